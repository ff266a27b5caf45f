/*
 * Turns the argument list into a `commandLine` and builds the matching usage text. One table maps
 * each flag name to the member it fills and to its help line, so `parseFlags` and `usageText`
 * cannot disagree about which value flags exist. Parsing runs left to right and returns at the
 * first help request or mistake.
 */
#include "cmd/pelmora-core/flags.h"

#include <map>

namespace pelmora {

namespace {

struct flagInfo {
    // A pointer to member, so one assignment in `parseFlags` serves every flag; a new flag needs
    // only a `commandLine` member and a table entry.
    std::string commandLine::*field;
    const char* help;
};

// Sorted by name, which is also the order of the usage text.
const std::map<std::string, flagInfo>& flagTable() {
    static const std::map<std::string, flagInfo> table = {
        {"dir", {&commandLine::dir, "state directory"}},
        {"licenses-dir", {&commandLine::licensesDir, "directory containing open-source license notices"}},
        {"tailscaled-socket",
         {&commandLine::tailscaledSocket,
          "path of the Tailscale daemon's local API socket (default: the daemon's usual places)"}},
        {"version", {&commandLine::version, "controller application version"}},
    };
    return table;
}

}  // namespace

flagOutcome parseFlags(const std::vector<std::string>& args) {
    flagOutcome out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" or an empty argument counts as a non-flag too.
        if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends parsing
        std::string name = arg.substr(1);
        if (name[0] == '-') {
            name.erase(0, 1);
            if (name.empty()) break;  // "--" ends the flags and is consumed
        }
        // Rejects forms such as "---dir" and "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            out.what = flagOutcome::kind::bad;
            out.problem = "bad flag syntax: " + arg;
            return out;
        }
        std::string value;
        bool hasValue = false;
        // Only the first "=" splits, so "-dir=a=b" gives "a=b". "-dir=" sets an empty value and
        // does not take the next argument.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            out.what = flagOutcome::kind::help;
            return out;
        }
        auto it = flagTable().find(name);
        if (it == flagTable().end()) {
            out.what = flagOutcome::kind::bad;
            out.problem = "flag provided but not defined: -" + name;
            return out;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                out.what = flagOutcome::kind::bad;
                out.problem = "flag needs an argument: -" + name;
                return out;
            }
            // The next argument is taken whatever it looks like: "-dir -version" sets `dir` to
            // "-version". Advancing `i` keeps it from being parsed again.
            value = args[++i];
        }
        // A repeated flag overwrites the earlier value.
        out.values.*(it->second.field) = value;
    }
    return out;
}

std::string usageText(const std::string& program) {
    std::string text = "Usage of " + program + ":\n";
    for (const auto& [name, info] : flagTable()) {
        text += "  -" + name + " string\n    \t";
        text += info.help;
        text += "\n";
    }
    return text;
}

}  // namespace pelmora
