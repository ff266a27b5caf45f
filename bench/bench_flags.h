#pragma once
// Command-line flags of the benchmark programs: "--name value", "--name=value", or a
// bare "--name" for a switch; one leading dash works too. Sizes take the suffixes k, m
// and g (powers of 1024). Also where the programs beside this one are. Plain functions.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace pelmora::bench {

struct parsedFlags {
    std::map<std::string, std::string> values;
    std::set<std::string> switches;

    bool has(const std::string& name) const { return values.contains(name) || switches.contains(name); }
    std::string text(const std::string& name, std::string fallback = {}) const {
        const auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
};

// `switchNames` are the flags that take no value; every other flag must have one.
inline result<parsedFlags> parseFlags(int argc, char** argv, const std::set<std::string>& switchNames,
                                      const std::set<std::string>& valueNames) {
    parsedFlags out;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') return std::unexpected(error("unexpected argument: " + std::string(arg)));
        arg.remove_prefix(arg[1] == '-' ? 2 : 1);
        std::string name(arg.substr(0, arg.find('=')));
        if (switchNames.contains(name)) {
            if (arg.find('=') != std::string_view::npos) return std::unexpected(error("--" + name + " takes no value"));
            out.switches.insert(name);
            continue;
        }
        if (!valueNames.contains(name)) return std::unexpected(error("unknown flag --" + name));
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            out.values[name] = std::string(arg.substr(eq + 1));
        } else if (i + 1 < argc) {
            out.values[name] = argv[++i];
        } else {
            return std::unexpected(error("--" + name + " needs a value"));
        }
    }
    return out;
}

// "64k", "1m", "2g", "1000".
inline result<std::uint64_t> parseSize(std::string_view text) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
    std::uint64_t scale = 1;
    if (suffix == "k" || suffix == "K") scale = 1ull << 10;
    else if (suffix == "m" || suffix == "M") scale = 1ull << 20;
    else if (suffix == "g" || suffix == "G") scale = 1ull << 30;
    else if (!suffix.empty()) scale = 0;
    if (ec != std::errc() || end == text.data() || scale == 0 || n == 0) {
        return std::unexpected(error("not a size: " + std::string(text)));
    }
    return n * scale;
}

// `relative` to the folder of this program's executable.
inline std::string siblingProgram(const std::string& relative) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return relative;
    return (self.parent_path() / relative).lexically_normal().string();
}

}  // namespace pelmora::bench
