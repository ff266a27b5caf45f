/*
 * Assembles the parts of a core inside the test process and takes them apart again. The
 * constructor starts the pool, then makes the hub on its executor and the token store. A derived
 * constructor adds the proxy set and then the server, after which requests go out from the test's
 * thread over real loopback sockets. Setup steps that return an error are turned into exceptions.
 * `stop` undoes all this from the server inward and joins the threads last.
 */
#include "tests/support/shell_world.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/base/random.h"
#include "core/lan/lan_address.h"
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

response sendOnce(const tcp::endpoint& to, const http::request<http::string_body>& req) {
    asio::io_context client;
    beast::tcp_stream stream(client);
    stream.connect(to);
    // Blocking calls ignore a stream's expiry, so the socket itself is bounded.
    const timeval bound{std::chrono::duration_cast<std::chrono::seconds>(clientBound).count(), 0};
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    http::write(stream, req);
    beast::flat_buffer buffer;
    response res;
    http::read(stream, buffer, res);
    return res;
}

shellWorld::shellWorld() : node(tailnet::simulatedNode::create()), work_(io.get_executor()) {
    // work_ already holds the context, so `run` does not return while there is nothing to do;
    // without it these threads could end at once.
    for (unsigned i = 0; i < poolThreads; ++i) threads_.emplace_back([this] { io.run(); });
    h = std::make_shared<hub>("test", io.get_executor());
    std::vector<std::uint8_t> key(stateKeySize);
    randomBytes(key);
    auto box = newSealBox(key, pairingTokensStore);
    if (!box) throw std::runtime_error(box.error().message());
    tokens = std::make_unique<tokenStore>(dir.path(), std::move(*box));
}

shellWorld::~shellWorld() { stop(); }

void shellWorld::startProxySet(proxySetConfig config) {
    // These assignments replace whatever the caller put in the same fields. The token store goes
    // in as a raw pointer and has to outlive the set; `set` is declared after `tokens`, so the
    // world releases it first.
    config.dir = dir.path();
    config.executor = io.get_executor();
    config.node = node;
    config.events = h;
    config.tokens = tokens.get();
    config.shellOrigin = "http://127.0.0.1:47829";
    config.dialLan = dialLan;
    auto made = proxySet::create(std::move(config));
    if (!made) throw std::runtime_error(made.error().message());
    set = *made;
}

void shellWorld::startShell(shellConfig shell) {
    // Port 0 lets the system choose a free port. The acceptor is bound before the config is filled
    // in because the address and origin need the real number.
    tcp::acceptor acceptor(io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    endpoint_ = acceptor.local_endpoint();
    listenAddress_ = endpointText(endpoint_);
    shellKey_ = randomHex(32);
    shell.h = h;
    shell.key = shellKey_;
    shell.listenAddress = listenAddress_;
    shell.origin = "http://" + listenAddress_;
    shell.stateDir = dir.path();
    shell.restart = [](bool) {};
    auto [ctx, cancel] = context::withCancel(context::background());
    stopServing_ = cancel;
    server_ = serveLoopback(std::move(acceptor), shellHandler(std::move(shell)), ctx);
}

void shellWorld::stop() {
    // A derived destructor may have called this already, and joining the same threads twice would
    // throw.
    if (stopped_) return;
    stopped_ = true;
    // Serving ends before the things it uses are closed, and the pool runs until they are. The
    // null checks matter when a derived constructor throws between its two starts, since this
    // base's destructor still runs.
    if (stopServing_) stopServing_();
    if (server_) server_->close();
    if (set) set->closeAll();
    for (auto& sim : sims_) sim->stop();
    node->close();
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
}

phoneSim& shellWorld::addPhone(phoneSimOptions options) {
    auto started = phoneSim::start(std::move(options));
    if (!started) throw std::runtime_error("phone sim: " + started.error().message());
    sims_.push_back(std::move(*started));
    // The list holds pointers, so this reference stays valid when more phones are added, until
    // stopPhones clears the list.
    return *sims_.back();
}

void shellWorld::stopPhones() {
    for (auto& sim : sims_) sim->stop();
    sims_.clear();
}

void shellWorld::mapOverlay(const std::string& overlayIP, unsigned short port) {
    auto address = ipAddr::parse(overlayIP);
    if (!address) throw std::runtime_error("bad address " + overlayIP);
    auto mapped = node->mapAddress(*address, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!mapped) throw std::runtime_error(mapped.error().message());
}

void shellWorld::listOnTailnet(const std::vector<std::string>& ips) {
    std::vector<phone> phones;
    for (const auto& ip : ips) phones.push_back(phone{"pixel", ip, true, "direct", "", "", ""});
    h->setTailnet({{"state", "running"}}, std::move(phones));
}

response shellWorld::post(const std::string& path, const std::string& body) {
    return request(http::verb::post, path, body);
}

response shellWorld::request(http::verb method, const std::string& path, const std::string& body) {
    http::request<http::string_body> req{method, path, 11};
    req.set(http::field::host, listenAddress_);
    req.set("X-Key", shellKey_);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    return sendOnce(endpoint_, req);
}

}  // namespace pelmora::testing
