#pragma once
// The world the pairing tests run in: a thread pool, a simulated overlay node whose
// dials map a phone's overlay address to a simulated phone, the hub, a token store, the
// proxy set (local addresses dialled over the local network for real), the shell server
// with the two pairing routes, and a simulated phone. Everything is made on the thread
// that makes the world, and so are the pool's threads: made inside a network namespace,
// the whole world lives there. Every client call is bounded.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>

#include "core/base/device.h"
#include "core/devices/proxy_set.h"
#include "core/lan/pairing.h"
#include "core/server/http_server.h"
#include "core/server/hub.h"
#include "core/storage/token_store.h"
#include "core/tailnet/simulated_node.h"
#include "tests/support/child_process.h"
#include "tools/phone-sim/phone_sim.h"
#include "tools/phone-sim/sim_pairing.h"

namespace pelmora::testing {

namespace http = boost::beast::http;
using response = http::response<http::string_body>;

inline constexpr const char* overlayPhoneIP = "100.101.102.103";

// The first value of a header of a logged phone request (names without regard to
// case); empty when it is absent.
std::string headerValue(const loggedRequest& request, std::string_view name);

class pairingWorld {
public:
    explicit pairingWorld(std::shared_ptr<accountlessBranch> accountless = nullptr);
    ~pairingWorld();
    pairingWorld(const pairingWorld&) = delete;
    pairingWorld& operator=(const pairingWorld&) = delete;

    // Starts the simulated phone (a new key when `rotateKey`) listening on `address`.
    phoneSim& startPhone(const std::string& address = "127.0.0.1", unsigned short port = 0, bool rotateKey = false);
    phoneSim& sim() { return *sim_; }
    simPairing& phonePairing() { return sim_->pairing(); }
    // Dials of the overlay address reach the phone.
    void mapOverlay(const std::string& overlayIP = overlayPhoneIP);
    // The hub's tailnet list holds the address as an online phone.
    void listOnTailnet(const std::string& ip = overlayPhoneIP);

    // The typed-code order for the running phone at `ip`, with its real code and pin.
    lanInvite typedOrder(const std::string& ip) const;

    // Runs the exchange on the pool, bounded by `bound`.
    result<phone> pair(lanInvite order, std::chrono::steady_clock::duration bound = std::chrono::seconds(10),
                       accountlessBranch* accountless = nullptr);

    // A request to the shell server with its Host and key.
    response post(const std::string& path, const std::string& body);
    response request(http::verb method, const std::string& path, const std::string& body = {});

    // The bodies of the "/api/pair" requests the phone received, in order.
    std::vector<std::string> pairBodies() const;

    // The phones of the hub's snapshot, as JSON text.
    std::string snapshotPhones();

    const Device local{"Desk", "linux", "ThinkPad X1", "Debian GNU/Linux 12 (bookworm)"};

    tempDir dir;
    tempDir keys;
    boost::asio::io_context io;
    std::shared_ptr<tailnet::simulatedNode> node;
    std::shared_ptr<hub> h;
    std::unique_ptr<tokenStore> tokens;
    std::shared_ptr<proxySet> set;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::unique_ptr<phoneSim> sim_;
    std::string shellKey_;
    std::string listenAddress_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::function<void()> stopServing_;
    std::shared_ptr<loopbackServer> server_;
};

}  // namespace pelmora::testing
