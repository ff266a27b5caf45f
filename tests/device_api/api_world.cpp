/*
 * Builds and tears down a complete in-process setup for the device routes, and provides the
 * blocking HTTP clients that drive it. The constructor starts the pool, then makes the hub, token
 * store and proxy set, and last the shell server that is given them. Tests start phones, map
 * addresses to their loopback ports, list them in the hub and send requests. Those requests run on
 * the calling thread while the pool serves them. A setup step that fails throws, so that a test
 * does not go on with half a world.
 */
#include "tests/device_api/api_world.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/base/random.h"
#include "core/devices/device_api.h"
#include "core/lan/lan_address.h"
#include "core/server/shell_server.h"
#include "core/storage/seal_box.h"

namespace pelmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto clientBound = 20s;
constexpr unsigned poolThreads = 3;

void boundSocket(tcp::socket& socket) {
    // Blocking calls ignore a stream's expiry, so the socket itself is bounded.
    const timeval bound{std::chrono::duration_cast<std::chrono::seconds>(clientBound).count(), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

}  // namespace

// The work guard keeps the pool's run() calls from returning while nothing is queued yet. `io` is
// declared before `work_`, so its executor exists by the time the guard is made.
apiWorld::apiWorld(apiWorldOptions options) : node(tailnet::simulatedNode::create()), work_(io.get_executor()) {
    for (unsigned i = 0; i < poolThreads; ++i) threads_.emplace_back([this] { io.run(); });
    h = std::make_shared<hub>("test", io.get_executor());
    std::vector<std::uint8_t> key(stateKeySize);
    randomBytes(key);
    auto box = newSealBox(key, pairingTokensStore);
    if (!box) throw std::runtime_error(box.error().message());
    tokens = std::make_unique<tokenStore>(dir.path(), std::move(*box));

    proxySetConfig config;
    config.dir = dir.path();
    config.executor = io.get_executor();
    config.node = node;
    config.events = h;
    // A plain pointer: the store stays owned by the world and is declared before `set`, so the
    // world releases its hold on the set first.
    config.tokens = tokens.get();
    config.shellOrigin = "http://127.0.0.1:47829";
    config.dialLan = dialLan;
    config.dialAccountless = [this](context, std::string, std::string hostPort) -> asio::awaitable<result<tcp::socket>> {
        // Counted before the address is looked at, so attempts that fail for want of a link count
        // too.
        ++accountlessDials_;
        auto split = splitHostPort(hostPort);
        unsigned short port = 0;
        if (split) {
            // The lock covers only the lookup and is released before the coroutine suspends; it
            // may resume on another pool thread, and a mutex must be unlocked by the thread that
            // locked it.
            std::lock_guard lock(linksMu_);
            if (auto it = links_.find(split->first); it != links_.end()) port = it->second;
        }
        // Port 0 stands for an unreadable address as well as for one with no link.
        if (port == 0) co_return std::unexpected(error("no link to " + hostPort));
        tcp::socket socket(co_await asio::this_coro::executor);
        auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(error::fromCode(ec));
        co_return std::move(socket);
    };
    config.now = [this] {
        // The offset is held as raw clock ticks so that it fits an atomic: after advanceClock(12s)
        // this clock reads 12 seconds ahead without anyone having slept.
        return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(clockOffset_.load());
    };
    config.probeSpacing = options.probeSpacing;
    config.watchInterval = options.watchInterval;
    auto made = proxySet::create(std::move(config));
    if (!made) throw std::runtime_error(made.error().message());
    set = *made;

    tcp::acceptor acceptor(io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Binding to port 0 lets the system choose a free port, so the real endpoint has to be read
    // back before the listen address and origin are built from it.
    endpoint_ = acceptor.local_endpoint();
    listenAddress_ = endpointText(endpoint_);
    shellKey_ = randomHex(32);
    shellConfig shell;
    shell.h = h;
    shell.key = shellKey_;
    shell.listenAddress = listenAddress_;
    shell.origin = "http://" + listenAddress_;
    shell.stateDir = dir.path();
    shell.restart = [](bool) {};
    shell.subsystemRoutes = deviceAPIRoutes({.h = h, .set = set, .tokens = tokens.get()});
    auto [ctx, cancel] = context::withCancel(context::background());
    stopServing_ = cancel;
    server_ = serveLoopback(std::move(acceptor), shellHandler(std::move(shell)), ctx);
}

apiWorld::~apiWorld() {
    // The server stops first so that no new request reaches what is closed next. Proxies, phones
    // and the node are closed while the pool still runs. Only then is the pool ended: stop() makes
    // run() return even with handlers pending, and the joins must come before the members are
    // destroyed, since destroying a joinable thread terminates the program.
    stopServing_();
    server_->close();
    set->closeAll();
    for (auto& sim : sims_) sim->stop();
    node->close();
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
}

phoneSim& apiWorld::startPhone(const std::string& keyName, const std::string& address, unsigned short port) {
    phoneSimOptions options;
    options.keyDir = keys.file(keyName);
    options.listenAddress = address;
    options.port = port;
    auto started = phoneSim::start(std::move(options));
    if (!started) throw std::runtime_error("phone sim: " + started.error().message());
    sims_.push_back(std::move(*started));
    // The vector holds pointers, so this reference stays valid when later phones make it grow.
    return *sims_.back();
}

void apiWorld::mapOverlay(const std::string& overlayIP, unsigned short port) {
    auto address = ipAddr::parse(overlayIP);
    if (!address) throw std::runtime_error("bad address " + overlayIP);
    auto mapped = node->mapAddress(*address, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!mapped) throw std::runtime_error(mapped.error().message());
}

void apiWorld::mapAccountless(const std::string& ip, unsigned short port) {
    std::lock_guard lock(linksMu_);
    // Mapping an address again replaces its port, and dials made from then on use the new one.
    links_[ip] = port;
}

void apiWorld::listOnTailnet(const std::vector<std::string>& ips) {
    std::vector<phone> phones;
    for (const auto& ip : ips) phones.push_back(phone{"pixel", ip, true, "direct", "", "", ""});
    h->setTailnet({{"state", "running"}}, std::move(phones));
}

void apiWorld::listOnLAN(const std::string& ip) { h->rememberLAN(phone{"pixel", ip, true, "lan", "", "", ""}); }

void apiWorld::listAccountless(const std::string& ip) {
    h->rememberAccountless(phone{"pixel", ip, true, "accountless", "", "", ""});
}

void apiWorld::trust(const std::string& ip, const std::string& pin) {
    if (auto trusted = set->resetPin(ip, pin, false); !trusted)
        throw std::runtime_error("trust: " + trusted.error().message());
}

response apiWorld::post(const std::string& path, const std::string& body) {
    return request(http::verb::post, path, body);
}

response apiWorld::request(http::verb method, const std::string& path, const std::string& body) {
    // A separate context for the client: its calls block the test's thread and take none from the
    // pool that has to answer them.
    asio::io_context client;
    beast::tcp_stream stream(client);
    stream.connect(endpoint_);
    boundSocket(stream.socket());
    http::request<http::string_body> req{method, path, 11};
    req.set(http::field::host, listenAddress_);
    req.set("X-Key", shellKey_);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    response res;
    http::read(stream, buffer, res);
    return res;
}

std::pair<std::string, bool> apiWorld::reroute(const std::string& ip, std::chrono::steady_clock::duration bound) {
    auto [ctx, cancel] = context::withTimeout(context::background(), bound);
    auto done = asio::co_spawn(asio::make_strand(io), set->reroute(ctx, ip), asio::use_future);
    // Blocks until the pool has run the coroutine, so this is to be called from a test's thread
    // and not from the pool. Cancelling comes after it, as an earlier cancel would cut the change
    // short.
    auto outcome = done.get();
    cancel();
    return outcome;
}

// Works like apiWorld::request but goes to a proxy's own port: it sends no shell key, only the
// cookie when there is one.
response fetchProxy(std::uint16_t port, const std::string& target, const std::string& cookie) {
    asio::io_context client;
    beast::tcp_stream stream(client);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    boundSocket(stream.socket());
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    http::write(stream, req);
    beast::flat_buffer buffer;
    response res;
    http::read(stream, buffer, res);
    return res;
}

std::pair<std::uint16_t, std::string> parseAuthURL(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    const auto path = url.find("/_pm_auth?k=");
    if (!url.starts_with(prefix) || path == std::string::npos) return {0, {}};
    const int port = std::stoi(url.substr(prefix.size(), path - prefix.size()));
    return {static_cast<std::uint16_t>(port), url.substr(path + 12)};
}

}  // namespace pelmora::testing
