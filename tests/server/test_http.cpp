/*
 * Runs a real server on a free loopback port and provides blocking clients for it. The harness
 * serves from its own io_context on three threads, while each client has a private io_context that
 * runSync drives on the calling thread, so a test reads as plain sequential code. Each network
 * wait has a deadline; when it passes, the operation fails and in most clients that surfaces as an
 * exception.
 */
#include "tests/server/test_http.h"

#include <fstream>
#include <sstream>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/base/random.h"
#include "tests/support/run_sync.h"

namespace pelmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto clientBound = 10s;

}  // namespace

serverHarness::serverHarness(const std::function<void(shellConfig&)>& adjust, serverOptions options)
    : work_(io_.get_executor()) {
    // Port 0 lets the system pick a free port, so harnesses do not collide.
    tcp::acceptor acceptor(io_.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    endpoint_ = acceptor.local_endpoint();
    config_.h = std::make_shared<hub>("1.2.3", io_.get_executor());
    config_.key = randomHex(32);
    config_.listenAddress = endpointText(endpoint_);
    config_.origin = "http://" + config_.listenAddress;
    if (adjust) adjust(config_);

    auto [ctx, cancel] = context::withCancel(context::background());
    cancel_ = cancel;
    server_ = serveLoopback(std::move(acceptor), shellHandler(config_), ctx, options);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
}

serverHarness::~serverHarness() {
    server_->close();
    cancel_();
    // Without this guard run() returns once no work is left, which is what turns stopped() true
    // below.
    work_.reset();
    // Connections end once their sockets are shut down; anything left is stopped.
    testing::eventually([this] { return io_.stopped(); }, clientBound);
    io_.stop();
    // A std::thread destroyed while joinable ends the program, and the handlers use members, so
    // the threads must finish first.
    for (auto& t : threads_) t.join();
}

response serverHarness::fetch(http::verb method, std::string target,
                              std::map<std::string, std::string> headers, std::string body) {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, address());
    req.set("X-Key", key());
    // set replaces a field of the same name, so a caller can override the Host or the key given
    // above.
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = std::move(body);
    return roundTrip(endpoint_, std::move(req));
}

response serverHarness::fetchAs(std::string method, std::string target,
                                std::map<std::string, std::string> headers) {
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, address());
    req.set("X-Key", key());
    for (const auto& [name, value] : headers) req.set(name, value);
    return roundTrip(endpoint_, std::move(req));
}

// Only the default key is left out; a test can still pass its own X-Key in the headers, as
// keyCheck does.
response serverHarness::fetchWithoutKey(http::verb method, std::string target,
                                        std::map<std::string, std::string> headers) {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, address());
    for (const auto& [name, value] : headers) req.set(name, value);
    return roundTrip(endpoint_, std::move(req));
}

response roundTrip(const tcp::endpoint& to, http::request<http::string_body> req) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    response res;
    // The lambda is called at once, and its closure lives until runSync returns, so the captured
    // references stay valid throughout.
    runSync(io, [&]() -> asio::awaitable<void> {
        // One deadline for connecting, writing and reading together, not 10 s for each.
        stream.expires_after(clientBound);
        co_await stream.async_connect(to, asio::use_awaitable);
        req.prepare_payload();
        co_await http::async_write(stream, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(8 * 1024 * 1024);
        // A HEAD answer may announce a Content-Length but carries no body; without skip the parser
        // would wait for one.
        if (req.method() == http::verb::head) parser.skip(true);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        res = parser.release();
    }());
    return res;
}

// Reads until the server closes, so a request the server would keep open needs Connection: close;
// otherwise the deadline passes and this throws.
std::string rawExchange(const tcp::endpoint& to, const std::string& bytes) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    std::string received;
    runSync(io, [&]() -> asio::awaitable<void> {
        stream.expires_after(clientBound);
        co_await stream.async_connect(to, asio::use_awaitable);
        // A server that refuses a request may close before it has taken all of it; what
        // it answered is still read.
        auto [writeError, written] =
            co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        if (writeError && writeError != asio::error::broken_pipe && writeError != asio::error::connection_reset)
            throw boost::system::system_error(writeError);
        char chunk[4096];
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk),
                                                           asio::as_tuple(asio::use_awaitable));
            // Appended before the error is looked at, so bytes that arrived are kept.
            received.append(chunk, n);
            if (ec == asio::error::eof || ec == asio::error::connection_reset) break;
            if (ec) throw boost::system::system_error(ec);
        }
    }());
    return received;
}

rawConnection::rawConnection(const tcp::endpoint& to) : stream_(io_) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        stream_.expires_after(clientBound);
        co_await stream_.async_connect(to, asio::use_awaitable);
    }());
}

void rawConnection::send(const std::string& bytes) {
    runSync(io_, [&]() -> asio::awaitable<void> {
        stream_.expires_after(clientBound);
        co_await asio::async_write(stream_, asio::buffer(bytes), asio::use_awaitable);
    }());
}

// buffer_ outlives the call, so bytes of a following answer that were read early are there for the
// next read. The parser is new each time because it handles one message only.
response rawConnection::read() {
    response res;
    runSync(io_, [&]() -> asio::awaitable<void> {
        stream_.expires_after(clientBound);
        http::response_parser<http::string_body> parser;
        co_await http::async_read(stream_, buffer_, parser, asio::use_awaitable);
        res = parser.release();
    }());
    return res;
}

// Bytes left over from read() mean the server said more, so the answer is false without waiting. A
// timeout gives false too.
bool rawConnection::closedByPeer() {
    if (buffer_.size() > 0) return false;
    return runSync(io_, [&]() -> asio::awaitable<bool> {
        stream_.expires_after(clientBound);
        char byte = 0;
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        co_return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
    }());
}

eventStream::eventStream(const tcp::endpoint& to, http::request<http::string_body> req) : stream_(io_) {
    // An event stream has no end, so a limit on the total body size would cut it off.
    parser_.body_limit(boost::none);
    // Collects the chunks in pending_, since the parser's empty body cannot hold them. Returning
    // the full size marks them as consumed.
    onChunk_ = [this](std::uint64_t, std::string_view body, boost::system::error_code&) {
        pending_.append(body);
        return body.size();
    };
    parser_.on_chunk_body(onChunk_);
    runSync(io_, [&]() -> asio::awaitable<void> {
        stream_.expires_after(clientBound);
        co_await stream_.async_connect(to, asio::use_awaitable);
        req.prepare_payload();
        co_await http::async_write(stream_, req, asio::use_awaitable);
        co_await http::async_read_header(stream_, buffer_, parser_, asio::use_awaitable);
    }());
}

eventStream::~eventStream() { close(); }

// Reads only while no whole frame is pending. From "data: a\n\ndata: b" it returns "data: a" and
// keeps "data: b" for the next call.
std::string eventStream::next() {
    runSync(io_, [&]() -> asio::awaitable<void> {
        stream_.expires_after(clientBound);
        while (pending_.find("\n\n") == std::string::npos)
            co_await http::async_read_some(stream_, buffer_, parser_, asio::use_awaitable);
    }());
    const auto end = pending_.find("\n\n");
    std::string frame = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return frame;
}

std::string eventStream::nextData() {
    for (;;) {
        auto frame = next();
        if (frame != ": keep-alive") return frame;
    }
}

// Can run twice, by hand and again from the destructor, so the error of shutting down a closed
// socket is ignored.
void eventStream::close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
}

// Returns "" for a file that cannot be opened; binary mode keeps line ends unchanged for byte
// comparisons.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string upperCase(std::string s) {
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace pelmora::testing
