#pragma once
// The world the device-API and route tests run in: a thread pool, a simulated overlay
// node, the hub, a token store, the proxy set (local addresses dialled over the local
// network for real, accountless addresses through a table of simulated links on
// loopback), the shell server with the six device routes, and simulated phones that
// answer on several addresses at once. Everything is made on the thread that makes the
// world, and so are the pool's threads: made inside a network namespace, the whole world
// lives there. Every client call is bounded.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>

#include "core/devices/proxy.h"
#include "core/devices/proxy_set.h"
#include "core/server/http_server.h"
#include "core/server/hub.h"
#include "core/storage/token_store.h"
#include "core/tailnet/simulated_node.h"
#include "tests/support/child_process.h"
#include "tools/phone-sim/phone_sim.h"

namespace pelmora::testing {

namespace http = boost::beast::http;
using response = http::response<http::string_body>;

inline constexpr const char* tailnetIP = "100.101.102.103";
inline constexpr const char* otherTailnetIP = "100.101.102.104";
inline constexpr const char* accountlessIP = "fd58:2f32:835b:4ff2::7";

struct apiWorldOptions {
    std::chrono::steady_clock::duration probeSpacing = std::chrono::seconds(12);
    std::chrono::steady_clock::duration watchInterval = std::chrono::seconds(15);
};

class apiWorld {
public:
    explicit apiWorld(apiWorldOptions options = {});
    ~apiWorld();
    apiWorld(const apiWorld&) = delete;
    apiWorld& operator=(const apiWorld&) = delete;

    // Starts a simulated phone on `address`:`port` whose key lives under `keyName`, so
    // two phones of the same name share a pin and phones of other names do not.
    phoneSim& startPhone(const std::string& keyName, const std::string& address = "127.0.0.1",
                         unsigned short port = 0);
    // Dials of the overlay address reach `port` on 127.0.0.1.
    void mapOverlay(const std::string& overlayIP, unsigned short port);
    // Dials of the accountless address reach `port` on 127.0.0.1 (a simulated link).
    void mapAccountless(const std::string& ip, unsigned short port);
    int accountlessDials() const { return accountlessDials_.load(); }

    // The hub lists these phones on the tailnet (online, route "direct").
    void listOnTailnet(const std::vector<std::string>& ips);
    void listOnLAN(const std::string& ip);
    void listAccountless(const std::string& ip);

    void trust(const std::string& ip, const std::string& pin);

    // A request to the shell server with its Host and key.
    response post(const std::string& path, const std::string& body);
    response request(http::verb method, const std::string& path, const std::string& body = {});

    // A route change run on the pool, bounded by `bound`.
    std::pair<std::string, bool> reroute(const std::string& ip,
                                         std::chrono::steady_clock::duration bound = std::chrono::seconds(3));

    // Moves the clock of auth codes and probe spacing.
    void advanceClock(std::chrono::steady_clock::duration by) { clockOffset_ += by.count(); }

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
    std::vector<std::unique_ptr<phoneSim>> sims_;
    std::mutex linksMu_;
    std::map<std::string, unsigned short> links_;  // guarded by linksMu_
    std::atomic<int> accountlessDials_{0};
    std::atomic<std::chrono::steady_clock::rep> clockOffset_{0};
    std::vector<phone> tailnetPhones_;
    std::string shellKey_;
    std::string listenAddress_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::function<void()> stopServing_;
    std::shared_ptr<loopbackServer> server_;
};

// One request to a proxy's loopback port over a fresh connection, Host set to it.
response fetchProxy(std::uint16_t port, const std::string& target, const std::string& cookie = {});

// The "url" of a connect answer split into its port and code; port 0 when malformed.
std::pair<std::uint16_t, std::string> parseAuthURL(const std::string& url);

}  // namespace pelmora::testing
