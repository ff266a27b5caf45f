#pragma once
// Network namespaces for the local-network tests and the demo: private links that no
// other process sees, so that multicast DNS and local dials run for real without
// touching the machine's own networks. A lab names its namespaces after a prefix and
// the process id, and removes them, by name, when it goes away. Making them needs root
// and the ip tool; `unavailable` says why they cannot be made.
//
// Code runs inside a namespace on a thread of its own (`runInNetns`): a thread that
// enters a network namespace takes it along into every socket it opens and every thread
// it starts, while the rest of the process stays where it was.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace pelmora {

// The names of a phone namespace and a core namespace joined by a veth pair.
struct netnsPair {
    std::string phone;
    std::string core;
};

class netnsLab {
public:
    // Namespaces are named "<prefix>-<pid>-<tag>".
    explicit netnsLab(std::string prefix = "pmlan") : prefix_(std::move(prefix)) {}
    ~netnsLab();
    netnsLab(const netnsLab&) = delete;
    netnsLab& operator=(const netnsLab&) = delete;

    // Why this process cannot make network namespaces; none when it can.
    static std::optional<std::string> unavailable();
    // The path of the ip tool; empty when it is not installed.
    static std::string ipTool();

    // Makes a namespace with its loopback up; the answer is its name.
    result<std::string> make(const std::string& tag);
    // Runs the ip tool; an error carrying its output when it fails.
    static result<void> ip(const std::vector<std::string>& args);
    // Runs the ip tool once for each step, in order, up to the first that fails.
    static result<void> ipSteps(const std::vector<std::vector<std::string>>& steps);

    // Makes a phone and a core namespace joined by a veth pair whose ends, both up, are
    // "<tag>-phone" and "<tag>-core": the phone's end with `phoneAddresses`, the core's
    // with `coreAddress`, each in a /24.
    result<netnsPair> makePair(const std::string& tag, const std::vector<std::string>& phoneAddresses,
                               const std::string& coreAddress);

    // Makes a namespace joined to this process's own by a veth pair: the end here is
    // `hostEnd` with `hostAddress`, the one inside has `addresses`, each in a /24.
    result<std::string> makeLinkedHere(const std::string& tag, const std::string& hostEnd,
                                       const std::string& hostAddress, const std::vector<std::string>& addresses);

    // Removes the namespaces of this prefix whose process has ended (left behind by a
    // process that was killed); the answer is how many.
    int removeStale() const;

private:
    const std::string prefix_;
    std::vector<std::string> made_;
};

// Runs `fn` on a new thread inside the namespace and waits for it to return.
result<void> runInNetns(const std::string& ns, const std::function<void()>& fn);

// The names of the namespaces the system has, from its namespace folder.
std::vector<std::string> namedNetns();

}  // namespace pelmora
