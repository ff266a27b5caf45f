#pragma once
// A test world around the real shell server: a thread pool, a simulated overlay node,
// the hub, a token store, the proxy set (local addresses dialled over the local network
// for real), the shell server serving the routes a suite hands it, and simulated
// phones. Everything is made on the thread that makes the world, and so are the pool's
// threads: made inside a network namespace, the whole world lives there. Every client
// call is bounded.
//
// A suite's world derives from it and, in its constructor, calls `startProxySet` and
// then `startShell` with its own pieces of config. When those pieces call back into the
// derived world's members, its destructor calls `stop` first, so that nothing on the
// pool reaches members already gone.
//
// Thread-safety: the world is driven from the test's thread; what it hands the pool is
// safe there (the hub, the set and the token store have their own mutexes).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "core/base/context.h"
#include "core/devices/proxy_set.h"
#include "core/server/http_server.h"
#include "core/hub/hub.h"
#include "core/server/shell_server.h"
#include "core/storage/token_store.h"
#include "core/tailnet_sim/simulated_node.h"
#include "tests/support/child_process.h"
#include "tests/support/run_sync.h"
#include "tools/phone-sim/phone_sim.h"

namespace pelmora::testing {

namespace http = boost::beast::http;
using response = http::response<http::string_body>;

// One request over a fresh connection, the socket bounded both ways. The request goes
// as it is: the caller prepares its payload.
response sendOnce(const boost::asio::ip::tcp::endpoint& to, const http::request<http::string_body>& req);

class shellWorld {
public:
    ~shellWorld();
    shellWorld(const shellWorld&) = delete;
    shellWorld& operator=(const shellWorld&) = delete;

    // Dials of the overlay address reach `port` on 127.0.0.1.
    void mapOverlay(const std::string& overlayIP, unsigned short port);
    // The hub lists these phones on the tailnet (online, route "direct").
    void listOnTailnet(const std::vector<std::string>& ips);

    // A request to the shell server with its Host and key.
    response post(const std::string& path, const std::string& body);
    response request(http::verb method, const std::string& path, const std::string& body = {});

    // Runs the coroutine `make(ctx)` on the pool (`runOnPool`), `ctx` ending after
    // `bound`, and waits for its result.
    template <class Make>
    auto runBounded(std::chrono::steady_clock::duration bound, Make make) {
        auto [ctx, cancel] = context::withTimeout(context::background(), bound);
        auto outcome = runOnPool(io, make(ctx));
        cancel();
        return outcome;
    }

    tempDir dir;
    tempDir keys;
    boost::asio::io_context io;
    std::shared_ptr<tailnet::simulatedNode> node;
    std::shared_ptr<hub> h;
    std::unique_ptr<tokenStore> tokens;
    std::shared_ptr<proxySet> set;

protected:
    // The pool, the node, the hub and a token store in `dir`.
    shellWorld();

    // Makes `set` from `config`; its directory, executor, node, hub, token store, shell
    // origin and local dialling are filled in here.
    void startProxySet(proxySetConfig config = {});
    // Serves `shell` on a loopback port of its own; its hub, key, addresses, state
    // directory and a restart that does nothing are filled in here.
    void startShell(shellConfig shell);

    // A simulated phone, kept until `stopPhones` or `stop`.
    phoneSim& addPhone(phoneSimOptions options);
    // Stops every phone and lets it go.
    void stopPhones();

    // Ends the server, the proxies, the phones, the node and the pool. Idempotent; the
    // destructor runs it too.
    void stop();

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<phoneSim>> sims_;
    std::string shellKey_;
    std::string listenAddress_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::function<void()> stopServing_;
    std::shared_ptr<loopbackServer> server_;
    bool stopped_ = false;
};

}  // namespace pelmora::testing
