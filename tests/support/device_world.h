#pragma once
// The world the device tests run in: a thread pool, a simulated overlay node whose dial
// maps the phone's overlay address to a simulated phone on loopback, the hub, a token
// store, and the proxy set under test, all in a temporary state directory. Plus a
// blocking HTTP client for the proxies' loopback ports, a websocket client, and a
// reader of the hub's events. Every client call is bounded, so a fault fails a test
// instead of hanging it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/base/io_loops.h"
#include "core/proxy/proxy.h"
#include "core/devices/proxy_set.h"
#include "core/hub/hub.h"
#include "core/hub/subscriber_queue.h"
#include "core/storage/token_store.h"
#include "core/tailnet_sim/simulated_node.h"
#include "tests/support/child_process.h"
#include "tests/support/run_sync.h"
#include "tools/phone-sim/phone_sim.h"

namespace pelmora::testing {

namespace http = boost::beast::http;
using response = http::response<http::string_body>;
using headerList = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* phoneIP = "100.101.102.103";
inline constexpr const char* otherPhoneIP = "100.101.102.104";
inline constexpr const char* shellOrigin = "http://127.0.0.1:47829";

// A pool of I/O threads, like the core's.
class ioPool {
public:
    explicit ioPool(unsigned threads = 3);
    ~ioPool();
    boost::asio::io_context& io() { return io_; }

    // Runs a coroutine on the pool and waits for its result (from a test thread only).
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runOnPool(io_, std::move(task));
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Proxy connections are served on loops, as in the core; two, so that a pooled phone
// connection is taken up by requests on another loop.
inline constexpr std::size_t worldLoops = 2;

struct worldOptions {
    std::chrono::steady_clock::duration idleInterval = std::chrono::seconds(120);
    loopbackBinder bind;
    std::chrono::steady_clock::duration requestHeaderBound = std::chrono::seconds(10);
    std::chrono::steady_clock::duration responseHeaderBound = std::chrono::seconds(15);
    std::chrono::steady_clock::duration requestBodyIdleBound = std::chrono::seconds(10);
    std::size_t clientConnectionLimit = clientConnectionCap;
    std::size_t loops = worldLoops;
    // The node the proxy set dials the tailnet through; none: the world's simulated node.
    std::shared_ptr<tailnet::overlayNode> tailnetNode;
};

class deviceWorld {
public:
    explicit deviceWorld(worldOptions options = {});
    ~deviceWorld();

    // Starts (or restarts) the simulated phone with its key in the world's key folder
    // and maps `ip` to it.
    phoneSim& startPhone(bool rotateKey = false, const std::string& ip = phoneIP);
    void stopPhone();
    phoneSim& phone() { return *sim_; }

    // Trusts the running phone's pin for `ip`.
    void trust(const std::string& ip = phoneIP);
    // Opens the phone's proxy and exchanges a code for its cookie ("name=value").
    std::pair<std::uint16_t, std::string> openAndAuthorize(const std::string& ip = phoneIP);

    // Makes a fresh proxy set on the same state directory (as a restart would).
    void remakeSet(worldOptions options = {});

    // Moves the auth-code clock.
    void advanceClock(std::chrono::steady_clock::duration by) { clockOffset_ += by.count(); }

    std::vector<std::map<std::string, std::string>> events();  // events pushed so far, in order
    // Waits for `count` events of `type`; false after 10 s.
    bool waitForEvents(const std::string& type, std::size_t count);

    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& dir() const { return dir_.path(); }

    tempDir dir_;
    tempDir keys_;
    ioPool pool;
    std::shared_ptr<tailnet::simulatedNode> node;
    std::shared_ptr<hub> events_;
    std::unique_ptr<tokenStore> tokens;
    std::shared_ptr<ioLoops> loops;
    std::shared_ptr<proxySet> set;

private:
    proxySetConfig configFor(const worldOptions& options);

    std::unique_ptr<phoneSim> sim_;
    std::shared_ptr<subscriberQueue> queue_;
    std::vector<std::map<std::string, std::string>> seen_;
    std::atomic<std::chrono::steady_clock::rep> clockOffset_{0};
};

// One keep-alive connection to a proxy's port. A watchdog shuts the socket down 30 s
// after the connection was made, so a blocked read or write fails the test instead
// of hanging it.
class proxyConnection {
public:
    explicit proxyConnection(std::uint16_t port);
    ~proxyConnection();

    // Sends one request; Host is 127.0.0.1:port unless `headers` sets it. Throws when
    // the proxy closes the connection or says nothing for 10 s.
    response send(http::verb method, const std::string& target, const headerList& headers = {},
                  const std::string& body = {});
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // Turns the connection into a websocket on "/ws" with the cookie and Origin given.
    std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket&>> upgrade(
        const std::string& target, const headerList& headers);
    // True when the proxy closed the connection (reads EOF or a reset within 10 s).
    bool closedByPeer();
    // Sends raw bytes and returns everything the proxy sends until it closes the
    // connection (also when it closes before it has read them all).
    std::string exchangeRaw(const std::string& bytes);

private:
    std::uint16_t port_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::mutex watchMu_;
    std::condition_variable watchWake_;
    bool finished_ = false;  // guarded by watchMu_
    std::thread watchdog_;
};

// One request over a fresh connection.
response fetch(std::uint16_t port, http::verb method, const std::string& target, const headerList& headers = {},
               const std::string& body = {});

// The header's values in a logged phone request, in order.
std::vector<std::string> headerValues(const loggedRequest& request, const std::string& name);
std::vector<std::string> headerValues(const response& res, const std::string& name);

// Whether a TCP connection to 127.0.0.1:port is refused (nothing listens there).
bool connectionRefused(std::uint16_t port);

// Keeps a loopback port from the other sockets of this machine, whose outgoing
// connections take their local ports from the range a proxy's fresh port comes from,
// until `release`: a test of port reuse then finds the port free when the proxy set
// listens on it again. `held` is false when the port was taken already.
class portHold {
public:
    explicit portHold(std::uint16_t port);
    bool held() const { return acceptor_.is_open(); }
    void release();

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
};

// The copies of the state file `name` kept beside it as unreadable, oldest first.
std::vector<std::string> copiesOf(const deviceWorld& world, const std::string& name);

}  // namespace pelmora::testing
