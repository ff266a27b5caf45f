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
//
// Most tests need a phone side and a core side on one link: `makePair`, or the fixture
// `netnsPairTest` around it, which skips a test that cannot have them.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace pelmora::testing {

// The names of a phone namespace and a core namespace joined by a veth pair.
struct netnsPair {
    std::string phone;
    std::string core;
};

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
    // Runs the ip tool once for each step, in order, up to the first that fails.
    result<void> ipSteps(const std::vector<std::vector<std::string>>& steps);

    // Makes a phone and a core namespace joined by a veth pair whose ends, both up, are
    // "<tag>-phone" and "<tag>-core": the phone's end with `phoneAddresses`, the core's
    // with `coreAddress`, each in a /24.
    result<netnsPair> makePair(const std::string& tag, const std::vector<std::string>& phoneAddresses,
                               const std::string& coreAddress);

private:
    std::vector<std::string> made_;
};

// Runs `fn` on a new thread inside the namespace and waits for it to return.
result<void> runInNetns(const std::string& ns, const std::function<void()>& fn);

// A test that runs on a pair of namespaces. Its SetUp calls `linkPair`, which skips the
// test, saying why, when this process cannot make namespaces, and fails it when the
// pair cannot be made; the namespaces go with the fixture.
class netnsPairTest : public ::testing::Test {
protected:
    void linkPair(const std::string& tag, const std::vector<std::string>& phoneAddresses,
                  const std::string& coreAddress);

    netnsLab lab;
    std::string phoneNs, coreNs;
};

}  // namespace pelmora::testing
