// One TLS connection of the simulated phone: handshake, HTTP/1.1 requests with
// keep-alive through the route table, and the hand-over to a websocket route.

#include <charconv>
#include <chrono>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "tools/phone-sim/sim_service.h"

namespace pelmora::phonesim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

// Errors come back as the first element of a tuple instead of as exceptions.
constexpr auto tokenAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto handshakeTimeout = 10s;
// A keep-alive connection may wait this long for its next request; the core keeps its
// connections to a phone open for reuse, so this is generous.
constexpr auto idleTimeout = 120s;
constexpr auto writeTimeout = 30s;
constexpr std::uint32_t headerLimit = 64 * 1024;

loggedRequest entryOf(const request& req) {
    loggedRequest entry;
    entry.method = std::string(req.method_string());
    entry.target = std::string(req.target());
    for (const auto& field : req) {
        entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    entry.body = req.body().substr(0, phoneSim::requestBodyLimit);
    return entry;
}

// Writes an answer; false when the connection cannot go on.
asio::awaitable<bool> writeResponse(tlsStream& stream, response res, bool keepAlive) {
    // A false `keepAlive` gives a false result even when the write succeeds, so the caller ends
    // the connection once the answer is out.
    res.keep_alive(keepAlive);
    beast::get_lowest_layer(stream).expires_after(writeTimeout);
    auto [ec, n] = co_await http::async_write(stream, res, tokenAwait);
    co_return !ec && keepAlive;
}

asio::awaitable<void> runWebsocket(tlsStream& stream, const request& req, const wsTask& task,
                                   const context& ctx) {
    wsStream ws(std::move(stream));
    // The deadline set for the HTTP read would otherwise still run and cut the websocket off after
    // 120 seconds. The websocket's own timeouts, set next, take over.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "pelmora-phone-sim"); }));
    // A message is one frame however large, which is what benchmarks measure.
    ws.auto_fragment(false);
    ws.read_message_max(64 << 20);
    auto [ec] = co_await ws.async_accept(req, tokenAwait);
    if (ec) co_return;
    co_await task(ws, ctx);
}

}  // namespace

// The callback runs after the lock is released, so it may itself call `all` or `clear` without a
// deadlock. It gets this call's own copy, which another thread's `clear` cannot touch.
void requestLog::add(loggedRequest entry) {
    {
        std::lock_guard lock(mu);
        // At the limit the oldest entry makes room: with 4096 kept, the next one pushes out the
        // first.
        if (entries_.size() >= phoneSim::requestLogLimit) entries_.pop_front();
        entries_.push_back(entry);
    }
    if (onRequest_) onRequest_(entry);
}

std::vector<loggedRequest> requestLog::all() const {
    std::lock_guard lock(mu);
    return {entries_.begin(), entries_.end()};
}

void requestLog::clear() {
    std::lock_guard lock(mu);
    entries_.clear();
}

response textResponse(http::status status, std::string_view text) {
    response res(status, 11);
    res.set(http::field::server, "pelmora-phone-sim");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text) + "\n";
    // Sets Content-Length from the body, so it must follow the body's assignment.
    res.prepare_payload();
    return res;
}

response contentResponse(const request& req, std::string_view contentType, std::string body) {
    response res(http::status::ok, 11);
    res.set(http::field::server, "pelmora-phone-sim");
    res.set(http::field::content_type, contentType);
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.prepare_payload();
    // HEAD keeps the length of what GET would send, without the bytes.
    if (req.method() == http::verb::head) res.body().clear();
    return res;
}

// Splits at "&" and the first "=" without percent-decoding. "rate=30&&sink" gives rate the value
// "30", skips the empty piece and gives sink an empty value.
queryMap parseQuery(std::string_view query) {
    queryMap out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        out.emplace(std::string(name), std::string(value));
    }
    return out;
}

// A missing name gives `fallback`, which is not checked against the range.
result<std::uint64_t> queryNumber(const queryMap& query, std::string_view name, std::uint64_t fallback,
                                  std::uint64_t min, std::uint64_t max) {
    const auto it = query.find(name);
    if (it == query.end()) return fallback;
    std::uint64_t value = 0;
    const auto& text = it->second;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // `from_chars` stops at the first character that is no digit, so "30x" is caught by the test
    // on `end`. A leading sign or a number too large for 64 bits sets `ec`. Both bounds are
    // themselves allowed values.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return std::unexpected(error("bad " + std::string(name) + ": want a number from " + std::to_string(min) +
                                     " to " + std::to_string(max)));
    }
    return value;
}

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, asio::ssl::context& tls, service& svc) {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    tlsStream stream(beast::tcp_stream(std::move(socket)), tls);

    // Bounds the time a client can hold the connection without completing the handshake; later
    // steps set their own deadline.
    beast::get_lowest_layer(stream).expires_after(handshakeTimeout);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tokenAwait); ec) co_return;

    // Kept across requests: a read may take in the start of the next request along with the
    // current one, and those bytes must be there for the next round.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(headerLimit);
        parser.body_limit(phoneSim::requestBodyLimit);
        // One deadline for the whole read, from the wait for the first byte to the end of the
        // body.
        beast::get_lowest_layer(stream).expires_after(idleTimeout);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, tokenAwait);
        if (ec == http::error::body_limit) {
            // Logged as far as it came, so a test sees what was attempted.
            svc.log.add(entryOf(parser.get()));
            // The connection cannot be kept: the rest of the body is still unread, so the next
            // bytes could not be parsed as a request.
            co_await writeResponse(stream, textResponse(http::status::payload_too_large, "request body too large"),
                                   false);
            break;
        }
        if (ec) break;  // the peer closed, timed out or sent something that is no HTTP

        request req = parser.release();
        svc.log.add(entryOf(req));
        // `path` points into `req` and `routeReq` refers to it, so `req` must stay unmoved until
        // the handler has returned. For "/ws?sink=1" the path is "/ws" and the query text
        // "sink=1".
        const std::string_view target = req.target();
        const auto mark = target.find('?');
        const std::string_view path = target.substr(0, mark);
        const queryMap query = parseQuery(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
        const routeRequest routeReq{req, path, query};
        const bool keepAlive = req.keep_alive();

        const auto found = svc.routes.find(path);
        if (found == svc.routes.end()) {
            auto writing = writeResponse(stream, textResponse(http::status::not_found, "not found"), keepAlive);
            if (!co_await std::move(writing)) break;
            continue;
        }
        const route& r = found->second;
        // A plain request to a websocket route falls through to the HTTP handler, or to status 426
        // if the route has none.
        if (r.websocket && websocket::is_upgrade(req)) {
            auto task = r.websocket(routeReq);
            if (!task) {
                co_await writeResponse(stream, textResponse(http::status::bad_request, task.error().message()), false);
                break;
            }
            // The stream moves into the websocket, which closes it when it ends.
            co_await runWebsocket(stream, req, *task, svc.ctx);
            // Leaves without the shutdown below, because the stream has been moved from.
            co_return;
        }
        response res = r.http ? r.http(routeReq)
                              : textResponse(http::status::upgrade_required, "websocket upgrade required");
        auto writing = writeResponse(stream, std::move(res), keepAlive);
        if (!co_await std::move(writing)) break;
    }
    // Ends the sending side, so that the peer reads the last answer and then the end of the
    // stream. The error is ignored, as the peer may already be gone.
    beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace pelmora::phonesim
