/*
 * Wires the hub, token store, proxy set and loopback shell server onto one io_context run by a
 * small thread pool, and drives them from the blocking test thread. An order enters in two ways:
 * pair() spawns the exchange on the pool and waits for its future, while request() goes through
 * the HTTP routes over its own socket. Both ways use the same proxy set. A phone has to be started
 * before mapOverlay(), typedOrder() or pairBodies(), which dereference it.
 */
#include <boost/asio/strand.hpp>
#include "tests/lan_pairing/pairing_world.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/json.hpp>

#include "core/base/random.h"
#include "core/base/text.h"
#include "core/lan/lan_address.h"
#include "core/lan/pairing_routes.h"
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

}  // namespace

std::string headerValue(const loggedRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (equalFoldAscii(key, name)) return value;
    }
    return {};
}

pairingWorld::pairingWorld(std::shared_ptr<accountlessBranch> accountless)
    : node(tailnet::simulatedNode::create()), work_(io.get_executor()) {
    // The work guard from the initialiser list keeps run() from returning while nothing is queued,
    // so the threads can start before any component exists.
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
    // A plain pointer: the world keeps ownership. The store is declared before the proxy set, so
    // it is destroyed after the world's reference to the set is gone.
    config.tokens = tokens.get();
    config.shellOrigin = "http://127.0.0.1:47829";
    config.dialLan = dialLan;
    auto made = proxySet::create(std::move(config));
    if (!made) throw std::runtime_error(made.error().message());
    set = *made;

    // Port 0 lets the system pick a free port. The endpoint must be read back here, because the
    // origin and listen address are built from it and the acceptor is moved away at the end.
    tcp::acceptor acceptor(io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    endpoint_ = acceptor.local_endpoint();
    listenAddress_ = endpointText(endpoint_);
    shellKey_ = randomHex(32);
    shellConfig shell;
    shell.h = h;
    shell.key = shellKey_;
    shell.listenAddress = listenAddress_;
    shell.origin = "http://" + listenAddress_;
    shell.device = [this] { return local; };
    shell.stateDir = dir.path();
    shell.restart = [](bool) {};
    const lanPairingRoutes routes{h, set, [this] { return local; }, std::move(accountless)};
    shell.subsystemRoutes["/api/lan/verify"] = lanVerifyHandler(routes);
    shell.subsystemRoutes["/api/lan/pair"] = lanPairHandler(routes);
    auto [ctx, cancel] = context::withCancel(context::background());
    stopServing_ = cancel;
    server_ = serveLoopback(std::move(acceptor), shellHandler(std::move(shell)), ctx);
}

pairingWorld::~pairingWorld() {
    // Everything that may still use the pool is closed while its threads run. Only then is the
    // guard dropped and the context stopped, and the joins come last because destroying a joinable
    // std::thread ends the process.
    stopServing_();
    server_->close();
    set->closeAll();
    if (sim_) sim_->stop();
    node->close();
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
}

// The old phone is stopped and destroyed before the new one starts, so a fixed port can be taken
// again. References from an earlier call dangle afterwards. The key folder stays the same, so the
// pin survives a restart unless the key is rotated.
phoneSim& pairingWorld::startPhone(const std::string& address, unsigned short port, bool rotateKey) {
    if (sim_) sim_->stop();
    sim_.reset();
    phoneSimOptions options;
    options.keyDir = keys.file("phone");
    options.rotateKey = rotateKey;
    options.listenAddress = address;
    options.port = port;
    options.name = "  Pixel Sim Phone ";
    options.model = "Pixel 8 ";
    auto started = phoneSim::start(std::move(options));
    if (!started) throw std::runtime_error("phone sim: " + started.error().message());
    sim_ = std::move(*started);
    return *sim_;
}

void pairingWorld::mapOverlay(const std::string& overlayIP) {
    auto address = ipAddr::parse(overlayIP);
    if (!address) throw std::runtime_error("bad address " + overlayIP);
    // The mapping holds the port the phone has now, so a phone restarted on port 0 needs a new
    // mapping. The target is loopback, whatever address the phone was told to listen on.
    auto mapped = node->mapAddress(*address, tcp::endpoint(asio::ip::address_v4::loopback(), sim_->port()));
    if (!mapped) throw std::runtime_error(mapped.error().message());
}

void pairingWorld::listOnTailnet(const std::string& ip) {
    h->setTailnet({{"state", "running"}}, {phone{"pixel", ip, true, "direct", "", "", ""}});
}

lanInvite pairingWorld::typedOrder(const std::string& ip) const {
    lanInvite order;
    order.ip = ip;
    order.pin = sim_->pin();
    order.code = sim_->pairing().code();
    order.manual = true;
    order.localOnly = true;
    return order;
}

result<phone> pairingWorld::pair(lanInvite order, std::chrono::steady_clock::duration bound,
                                 accountlessBranch* accountless) {
    auto [ctx, cancel] = context::withTimeout(context::background(), bound);
    // On a strand, like every coroutine of the core: the bounds inside race operations
    // with ||, whose two sides must not run on two pool threads at once.
    auto done = asio::co_spawn(asio::make_strand(io), pairInvite(ctx, *set, std::move(order), local, accountless),
                               asio::use_future);
    // Blocks until the coroutine has ended, so the context, proxy set and accountless branch it
    // was given stay alive throughout. An exception leaving the coroutine is rethrown here.
    auto outcome = done.get();
    cancel();
    return outcome;
}

response pairingWorld::post(const std::string& path, const std::string& body) {
    return request(http::verb::post, path, body);
}

response pairingWorld::request(http::verb method, const std::string& path, const std::string& body) {
    // Used only for blocking calls, so nobody has to run this context.
    asio::io_context client;
    beast::tcp_stream stream(client);
    stream.connect(endpoint_);
    // Blocking calls ignore the stream's expiry, so the socket itself is bounded.
    const timeval bound{std::chrono::duration_cast<std::chrono::seconds>(clientBound).count(), 0};
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    http::request<http::string_body> req{method, path, 11};
    req.set(http::field::host, listenAddress_);
    req.set("X-Key", shellKey_);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, so it must follow the body assignment.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    response res;
    http::read(stream, buffer, res);
    return res;
}

std::vector<std::string> pairingWorld::pairBodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : sim_->requests()) {
        // The whole target is compared: "/api/pair?x=1" would not be collected.
        if (r.target == "/api/pair") bodies.push_back(r.body);
    }
    return bodies;
}

std::string pairingWorld::snapshotPhones() {
    return boost::json::serialize(boost::json::parse(h->snapshot()).at("phones"));
}

}  // namespace pelmora::testing
