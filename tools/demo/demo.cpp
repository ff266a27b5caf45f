// pelmora-demo: the real core with a simulated tailnet and three simulated phones on
// loopback. It prints the core's shell line and one line per phone with the code the
// phone shows, and runs until its standard input closes or it gets SIGINT or SIGTERM.
//
//   pelmora-demo [-dir <state directory>] [-phones <folder of the phones' keys>]

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/heap.h"
#include "core/base/open_files.h"
#include "core/base/stop_signals.h"
#include "core/process/start.h"
#include "core/tailnet_sim/simulated_node.h"
#include "tools/phone-sim/phone_sim.h"

namespace {

using namespace pelmora;

struct demoPhone {
    const char* hostName;
    const char* overlayAddress;
    const char* model;
    bool active;
};

// The tailnet as the demo shows it: three of the user's phones, one of them idle.
constexpr demoPhone demoPhones[] = {
    {"pelmora-pixel-8", "100.101.102.11", "Pixel 8", true},
    {"pelmora-galaxy-s24", "100.101.102.12", "Galaxy S24", true},
    {"pelmora-tablet", "100.101.102.13", "Tab S9", false},
};

void printLine(const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

std::string flagValue(const std::vector<std::string>& args, const std::string& name, std::string fallback) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-" + name || args[i] == "--" + name) return args[i + 1];
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stopSignals = pelmora::blockStopSignals();
    pelmora::keepFreedMemory();
    pelmora::raiseOpenFileLimit();

    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string dir = flagValue(args, "dir", "build/demo-state");
    const std::string phonesDir = flagValue(args, "phones", dir + "-phones");

    auto node = tailnet::simulatedNode::create();
    node->setBackendState("Running");
    node->setAddresses({*ipAddr::parse("100.100.1.1")});
    node->setSelf(tailnet::selfStatus{.DNSName = "pelmora-ctl-demo.tail-demo.ts.net.", .UserID = 1, .Online = true, .Tags = {}});
    node->setHasMonitor(true);

    std::vector<std::unique_ptr<phoneSim>> sims;
    std::vector<tailnet::peerStatus> peers;
    for (const auto& p : demoPhones) {
        auto sim = phoneSim::start({.keyDir = phonesDir + "/" + p.hostName,
                                    .rotateKey = false,
                                    .listenAddress = "127.0.0.1",
                                    .port = 0,
                                    .name = p.hostName,
                                    .model = p.model,
                                    .threads = 1,
                                    .onRequest = {}});
        if (!sim) {
            std::fprintf(stderr, "pelmora-demo: phone %s: %s\n", p.hostName, sim.error().message().c_str());
            return 1;
        }
        const ipAddr overlay = *ipAddr::parse(p.overlayAddress);
        (void)node->mapAddress(overlay, {boost::asio::ip::make_address("127.0.0.1"), (*sim)->port()});
        peers.push_back({.HostName = p.hostName,
                         .UserID = 1,
                         .AltSharerUserID = 0,
                         .ShareeNode = false,
                         .Tags = {},
                         .TailscaleIPs = {overlay},
                         .Online = true,
                         .Active = p.active,
                         .CurAddr = p.active ? "192.168.1.20:41641" : "",
                         .PeerRelay = "",
                         .Relay = "fra"});
        sims.push_back(std::move(*sim));
    }
    node->setPeers(peers);

    Options options;
    options.Dir = dir;
    options.Version = "0.0.0-demo";
    options.LicensesDir = flagValue(args, "licenses-dir", "tools/demo/licenses");
    options.ProcessName = "pelmora-demo";
    options.Node = node;
    options.Device = {.Name = "Demo Desktop", .Platform = "", .Model = "", .OS = ""};
    auto core = Start(std::move(options));
    if (!core) {
        printLine(encodeStringMap({{"message", core.error().message()}, {"type", "error"}}));
        return 1;
    }
    printLine(encodeStringMap({{"type", "shell"}, {"url", (*core)->URL()}}));
    for (std::size_t i = 0; i < sims.size(); ++i) {
        printLine(encodeStringMap({{"ip", demoPhones[i].overlayAddress},
                                   {"name", demoPhones[i].hostName},
                                   {"type", "phone"},
                                   {"verification", sims[i]->verificationCode()}}));
    }

    Core* running = core->get();
    std::thread([running] {
        char buf[256];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
        running->Stop();
        ::_exit(0);
    }).detach();
    pelmora::waitForStop(stopSignals);
    running->Stop();
    ::_exit(0);
}
