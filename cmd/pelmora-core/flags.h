#pragma once
// The command line of the process entry: single-dash flags (two dashes accepted), the
// value as the next argument or after "=", parsing stopped by the first non-flag.

#include <string>
#include <vector>

namespace pelmora {

struct commandLine {
    std::string dir;
    std::string version;
    std::string licensesDir;
    std::string tailscaledSocket;  // empty: the daemon's usual places
};

struct flagOutcome {
    enum class kind { parsed, help, bad } what = kind::parsed;
    commandLine values;
    std::string problem;  // for bad: the line printed before the usage
};

flagOutcome parseFlags(const std::vector<std::string>& args);
std::string usageText(const std::string& program);

}  // namespace pelmora
