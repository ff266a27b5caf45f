/*
 * Builds a proxy set with its surroundings and drives it through real loopback sockets. A test
 * constructs the world, starts a phone, trusts its pin, and calls `openAndAuthorize`, whose port
 * and cookie then go into `fetch` or a `proxyConnection`. The set dials through the node, whose
 * address map leads to the simulated phone's current port. Hub events collect in a queue until the
 * test asks for them. Setup steps that fail throw, so a test does not go on with half a world.
 */
#include "tests/support/device_world.h"

#include <algorithm>
#include <filesystem>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include <boost/json.hpp>

#include "core/base/random.h"
#include "core/base/text.h"
#include "core/storage/seal_box.h"

namespace pelmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The work guard keeps `run` from returning while there is nothing to do yet; without it the
// threads could end before the first task is posted.
ioPool::ioPool(unsigned threads) : work_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

ioPool::~ioPool() {
    work_.reset();
    // Drops handlers that have not started; those already running finish before the joins return.
    io_.stop();
    for (auto& t : threads_) t.join();
}

deviceWorld::deviceWorld(worldOptions options) : node(tailnet::simulatedNode::create()) {
    events_ = std::make_shared<hub>("test", pool.io().get_executor());
    // Subscribed before the proxy set exists, so that events from its creation are seen too.
    queue_ = std::make_shared<subscriberQueue>(pool.io().get_executor());
    (void)events_->subscribe(queue_);
    // The key is random for each world, and `remakeSet` keeps the same token store, so tokens
    // sealed before a remake still open after it.
    std::vector<std::uint8_t> key(stateKeySize);
    randomBytes(key);
    auto box = newSealBox(key, pairingTokensStore);
    if (!box) throw std::runtime_error(box.error().message());
    tokens = std::make_unique<tokenStore>(dir_.path(), std::move(*box));
    loops = std::make_shared<ioLoops>(options.loops, proxyLoopSpin);
    auto made = proxySet::create(configFor(options));
    if (!made) throw std::runtime_error(made.error().message());
    set = *made;
}

deviceWorld::~deviceWorld() {
    // `set` is null here when `remakeSet` threw after dropping the old one.
    if (set) set->closeAll();
    // The set goes first because its config holds a raw pointer to `tokens` and a clock that reads
    // `clockOffset_`, a member that would otherwise be destroyed before `set`.
    set.reset();
    loops->stop();
    if (sim_) sim_->stop();
    node->close();
}

proxySetConfig deviceWorld::configFor(const worldOptions& options) {
    proxySetConfig config;
    config.dir = dir_.path();
    config.executor = pool.io().get_executor();
    config.loops = loops;
    // `startPhone` maps addresses in the world's own node even when the options name another one
    // here.
    config.node = options.tailnetNode ? options.tailnetNode : node;
    config.events = events_;
    config.tokens = tokens.get();
    config.shellOrigin = shellOrigin;
    config.idleInterval = options.idleInterval;
    // After `advanceClock(60s)` the set sees a time 60 s ahead at once. The offset is atomic
    // because the set may read it on other threads than the test's.
    config.now = [this] { return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(clockOffset_.load()); };
    config.bind = options.bind;
    config.requestHeaderBound = options.requestHeaderBound;
    config.responseHeaderBound = options.responseHeaderBound;
    config.requestBodyIdleBound = options.requestBodyIdleBound;
    config.clientConnectionLimit = options.clientConnectionLimit;
    return config;
}

// Closes and drops the old set before making the new one, so the two do not share the directory.
// Hub, node, tokens and loops carry on, so `options.loops` has no effect here.
void deviceWorld::remakeSet(worldOptions options) {
    set->closeAll();
    set.reset();
    auto made = proxySet::create(configFor(options));
    if (!made) throw std::runtime_error(made.error().message());
    set = *made;
}

// Destroys the previous phone, so references returned by earlier calls become invalid. The key
// folder outlives the phone and lies outside the state directory.
phoneSim& deviceWorld::startPhone(bool rotateKey, const std::string& ip) {
    if (sim_) sim_->stop();
    sim_.reset();
    phoneSimOptions options;
    options.keyDir = keys_.file("phone");
    options.rotateKey = rotateKey;
    options.port = 0;
    auto started = phoneSim::start(std::move(options));
    if (!started) throw std::runtime_error("phone sim: " + started.error().message());
    sim_ = std::move(*started);
    auto address = ipAddr::parse(ip);
    if (!address) throw std::runtime_error("bad address " + ip);
    // Port 0 leaves the choice of port open, so the real one is read back and mapped anew at every
    // start.
    if (auto mapped = node->mapAddress(*address, tcp::endpoint(asio::ip::address_v4::loopback(), sim_->port()));
        !mapped)
        throw std::runtime_error(mapped.error().message());
    return *sim_;
}

void deviceWorld::stopPhone() {
    // The object is kept, so `phone()` can still be used after the stop.
    if (sim_) sim_->stop();
}

// Needs an earlier `startPhone`, since the pin is taken from `sim_`.
void deviceWorld::trust(const std::string& ip) {
    if (auto trusted = set->resetPin(ip, sim_->pin(), false); !trusted)
        throw std::runtime_error("trust: " + trusted.error().message());
}

std::pair<std::uint16_t, std::string> deviceWorld::openAndAuthorize(const std::string& ip) {
    auto opened = set->open(ip, "Test Phone");
    if (!opened) throw std::runtime_error("open: " + opened.error().message());
    auto res = fetch(opened->port, http::verb::get, "/_pm_auth?k=" + opened->code);
    if (res.result() != http::status::found) throw std::runtime_error("auth answered " + std::to_string(res.result_int()));
    const std::string cookie(res[http::field::set_cookie]);
    // Cuts the attributes off: "a=b; Path=/" becomes "a=b". Without a semicolon the whole value is
    // kept.
    return {opened->port, cookie.substr(0, cookie.find(';'))};
}

// Moves what is queued into `seen_` and returns the whole history, not just the new events.
// Messages that are not JSON objects with a "type" are skipped, and only string members are kept.
// `seen_` has no lock, so call this from one thread at a time.
std::vector<std::map<std::string, std::string>> deviceWorld::events() {
    while (auto message = queue_->take()) {
        boost::system::error_code ec;
        auto value = boost::json::parse(**message, ec);
        if (ec || !value.is_object() || !value.as_object().contains("type")) continue;
        std::map<std::string, std::string> event;
        for (const auto& member : value.as_object())
            if (member.value().is_string()) event[std::string(member.key())] = std::string(member.value().get_string());
        seen_.push_back(std::move(event));
    }
    return seen_;
}

// Counts from the start of the world: if two events of the type were seen before, waiting for one
// more takes a `count` of 3.
bool deviceWorld::waitForEvents(const std::string& type, std::size_t count) {
    return eventually([&] {
        std::size_t n = 0;
        for (const auto& e : events())
            if (e.at("type") == type) ++n;
        return n >= count;
    });
}

namespace {

bool hasHeader(const headerList& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (equalFoldAscii(n, name)) return true;
    return false;
}

}  // namespace

proxyConnection::proxyConnection(std::uint16_t port) : port_(port), socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    watchdog_ = std::thread([this, fd = socket_.native_handle()] {
        std::unique_lock lock(watchMu_);
        // Shutdown rather than close: it wakes a blocked read or write, yet the descriptor number
        // stays taken until the destructor closes it.
        if (!watchWake_.wait_for(lock, 30s, [this] { return finished_; })) ::shutdown(fd, SHUT_RDWR);
    });
}

proxyConnection::~proxyConnection() {
    {
        std::lock_guard lock(watchMu_);
        // Set under the lock so the watchdog cannot miss it between its check and its sleep. The
        // join then comes before the close, so a late shutdown cannot hit a reused descriptor.
        finished_ = true;
    }
    watchWake_.notify_all();
    watchdog_.join();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

response proxyConnection::send(http::verb method, const std::string& target, const headerList& headers,
                               const std::string& body) {
    http::request<http::string_body> req(method, target, 11);
    if (!hasHeader(headers, "Host")) req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    // `insert` keeps repeated names as separate fields, so a test can send duplicates.
    for (const auto& [name, value] : headers) req.insert(name, value);
    req.body() = body;
    // A POST without a body still announces Content-Length: 0.
    if (!body.empty() || method == http::verb::post) req.prepare_payload();
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    // Limits of 64 MiB for the body and 64 KiB for the header, above Beast's defaults.
    parser.body_limit(64 << 20);
    parser.header_limit(64 << 10);
    // A HEAD response may state a length but carries no body; without the skip the parser would
    // wait for one.
    if (method == http::verb::head) parser.skip(true);
    // `buffer_` belongs to the connection because a read may take in bytes of the next response.
    http::read(socket_, buffer_, parser);
    return parser.release();
}

std::unique_ptr<websocket::stream<tcp::socket&>> proxyConnection::upgrade(const std::string& target,
                                                                          const headerList& headers) {
    // The stream only refers to `socket_`, so this connection must outlive it.
    auto ws = std::make_unique<websocket::stream<tcp::socket&>>(socket_);
    ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        // `set` replaces a field Beast has already filled in, such as Host.
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws->handshake("127.0.0.1:" + std::to_string(port_), target);
    return ws;
}

bool proxyConnection::closedByPeer() {
    // Bounded here, not by the watchdog: its shutdown would read as the peer's close.
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(10s).count())) != 1) return false;
    char byte = 0;
    boost::system::error_code ec;
    // If data arrives instead of a close, the answer is false and one byte of it is consumed.
    const auto n = socket_.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

std::string proxyConnection::exchangeRaw(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    // The proxy may refuse and close before taking all the bytes; its answer can still be read
    // then, so these two errors are let through.
    if (ec && ec != asio::error::broken_pipe && ec != asio::error::connection_reset) throw boost::system::system_error(ec);
    std::string received;
    char chunk[4096];
    for (;;) {
        const auto n = socket_.read_some(asio::buffer(chunk), ec);
        received.append(chunk, n);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) return received;
        if (ec) throw boost::system::system_error(ec);
    }
}

response fetch(std::uint16_t port, http::verb method, const std::string& target, const headerList& headers,
               const std::string& body) {
    proxyConnection conn(port);
    return conn.send(method, target, headers, body);
}

std::vector<std::string> headerValues(const loggedRequest& request, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [n, v] : request.headers)
        if (equalFoldAscii(n, name)) values.push_back(v);
    return values;
}

std::vector<std::string> headerValues(const response& res, const std::string& name) {
    std::vector<std::string> values;
    for (auto [it, end] = res.equal_range(name); it != end; ++it) values.emplace_back(it->value());
    return values;
}

bool connectionRefused(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    // A successful connect and any other error both give false.
    return ec == asio::error::connection_refused;
}

portHold::portHold(std::uint16_t port) {
    // If the bind fails, the acceptor stays closed and `held` is false.
    if (auto listener = bindLoopback(io_.get_executor(), port)) acceptor_ = std::move(*listener);
}

void portHold::release() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

std::vector<std::string> copiesOf(const deviceWorld& world, const std::string& name) {
    std::vector<std::string> copies;
    // Matches by prefix: for "a.json", "a.json.unreadable-1" counts and "a.json" itself does not.
    for (const auto& entry : std::filesystem::directory_iterator(world.dir()))
        if (auto file = entry.path().filename().string(); file.rfind(name + ".unreadable-", 0) == 0) copies.push_back(file);
    // Directory order is unspecified. The sort compares names as text, so the order by age rests
    // on the suffixes.
    std::sort(copies.begin(), copies.end());
    return copies;
}

}  // namespace pelmora::testing
