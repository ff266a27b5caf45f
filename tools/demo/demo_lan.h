#pragma once
// The demo's local network: a network namespace of its own joined to the demo's by a
// veth pair, with simulated phones on port 47820 of private addresses inside, each
// announced by mDNS, so that the core finds and pairs them for real. Namespaces need
// root; `start` says why they cannot be made otherwise.
//
// The namespace is named "pmdemo-<pid>-lan" and goes with the object; one left behind
// by a demo that was killed is removed by the next start.

#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "tools/netns/netns.h"
#include "tools/phone-sim/mdns_responder.h"
#include "tools/phone-sim/phone_sim.h"

namespace pelmora::demo {

struct lanPhone {
    std::string address;  // a private IPv4 address inside the namespace
    std::string name;   // its host name, also the SRV target
    std::string label;  // the instance label it announces, as the user named the phone
    std::string model;
    std::string keyDir;
};

class demoLan {
public:
    // The demo's own end of the link.
    static constexpr const char* hostAddress = "10.213.47.1";

    static result<std::unique_ptr<demoLan>> start(const std::vector<lanPhone>& phones);
    ~demoLan();
    demoLan(const demoLan&) = delete;
    demoLan& operator=(const demoLan&) = delete;

    // In the order `start` was given them.
    phoneSim& sim(std::size_t i) { return *sims_[i]; }

private:
    demoLan() : lab_("pmdemo") {}

    netnsLab lab_;
    std::string ns_;
    std::vector<std::unique_ptr<phoneSim>> sims_;
    std::vector<std::unique_ptr<mdnsResponder>> responders_;
};

}  // namespace pelmora::demo
