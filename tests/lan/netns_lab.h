#pragma once
// Network namespaces for the local-network tests: private links between a "phone" side
// and a "core" side that no other process sees, so that multicast DNS and local dials
// run for real without touching the machine's own networks. Namespaces are named after
// the test process and removed, by name, when the lab goes away. Making them needs
// root and the ip tool; `unavailable` says why they cannot be made.
//
// Code runs inside a namespace on a thread of its own (`runInNetns`): a thread that
// enters a network namespace takes it along into every socket it opens and every thread
// it starts, while the rest of the test process stays where it was.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace pelmora::testing {

class netnsLab {
public:
    netnsLab() = default;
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
    result<void> ip(const std::vector<std::string>& args);

private:
    std::vector<std::string> made_;
};

// Runs `fn` on a new thread inside the namespace and waits for it to return.
result<void> runInNetns(const std::string& ns, const std::function<void()>& fn);

}  // namespace pelmora::testing
