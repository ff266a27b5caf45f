/*
 * Brings up the demo's phones inside a network namespace and takes them down again. start builds
 * the namespace and its link first, then enters it and starts a phone simulator and an mDNS
 * responder for each entry, in the given order. When the network or a phone fails to come up,
 * start returns the error, and the destructor of the half-built object stops what was already
 * running.
 */
#include "tools/demo/demo_lan.h"

#include <unistd.h>

namespace pelmora::demo {

result<std::unique_ptr<demoLan>> demoLan::start(const std::vector<lanPhone>& phones) {
    if (auto why = netnsLab::unavailable()) return std::unexpected(error(*why));
    std::unique_ptr<demoLan> lan(new demoLan());
    (void)lan->lab_.removeStale();

    std::vector<std::string> addresses;
    for (const auto& p : phones) addresses.push_back(p.address);
    // An interface name holds 15 bytes: "pmd" and a process id fit.
    const std::string hostEnd = "pmd" + std::to_string(::getpid());
    auto ns = lan->lab_.makeLinkedHere("lan", hostEnd, hostAddress, addresses);
    if (!ns) return std::unexpected(ns.error());
    lan->ns_ = *ns;

    // Made on a thread inside the namespace, the phones' sockets and threads stay there.
    result<void> started;
    // Two results are kept apart: `entered` is runInNetns's own, while `started` carries a phone's
    // failure out of the lambda, which returns nothing.
    auto entered = runInNetns(lan->ns_, [&] {
        for (const auto& p : phones) {
            auto sim = phoneSim::start({.keyDir = p.keyDir,
                                        .rotateKey = false,
                                        .listenAddress = p.address,
                                        .port = phoneSim::defaultPort,
                                        .name = p.name,
                                        .model = p.model,
                                        .threads = 1,
                                        .onRequest = {}});
            if (!sim) {
                started = std::unexpected(error("phone " + p.name + ": " + sim.error().message()));
                return;
            }
            // Stored before its responder starts, so that the destructor stops this phone too if
            // the responder fails.
            lan->sims_.push_back(std::move(*sim));
            auto responder = mdnsResponder::start({.address = p.address, .instance = p.label, .host = p.name});
            if (!responder) {
                started = std::unexpected(error("mDNS for " + p.name + ": " + responder.error().message()));
                return;
            }
            lan->responders_.push_back(std::move(*responder));
        }
    });
    if (!entered) return std::unexpected(entered.error());
    if (!started) return std::unexpected(started.error());
    return lan;
}

demoLan::~demoLan() {
    // The phones first, so that nothing holds the namespace when the lab deletes it.
    for (auto& r : responders_) r->stop();
    // lab_ is declared before both vectors and is therefore destroyed after them.
    for (auto& s : sims_) s->stop();
}

}  // namespace pelmora::demo
