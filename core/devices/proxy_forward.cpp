// The reverse proxy proper: one request from the shell's frame relayed to the phone and
// its response relayed back, bodies streamed through a buffer of the connection, an
// upgrade handed to the raw relay. Every failure before the response has begun is
// answered 502 with an empty body; one after that closes the client connection.

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/base/text.h"
#include "core/devices/proxy.h"
#include "core/devices/proxy_connection.h"
#include "core/devices/proxy_rules.h"
#include "core/devices/relay.h"

namespace pelmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t responseHeaderLimit = 64 * 1024;
// Bytes of a pipelined next request kept while a response is relayed; past that the
// watch stops reading until the response is done.
constexpr std::size_t watchedBytesLimit = 64 * 1024;
constexpr std::size_t watchReadSize = 4096;
// Informational answers (other than 101) that are skipped before the real one.
constexpr int maxInformational = 8;

using responseParser = http::response_parser<http::buffer_body>;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// Completes when the client has gone away (its side closed or failed). Bytes of a
// pipelined next request stay in the connection's buffer for the request loop.
asio::awaitable<void> watchClient(detail::clientConnection& conn) {
    while (conn.buffer.size() < watchedBytesLimit) {
        auto [ec, n] = co_await conn.socket().async_read_some(conn.buffer.prepare(watchReadSize), awaitTuple);
        if (ec) co_return;
        conn.buffer.commit(n);
    }
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(awaitTuple);
    // Cancelled: the response finished first. Either way the result is already decided.
}

// Streams a message whose header has been read by `p` from `in` to `out` through
// `buffer`. The header goes first, as `p` holds it now; then whatever part of the body
// has arrived is passed on at once, so a slow or stalled sender never holds back what
// it already sent. A body that is already here leaves in the same write as the header.
template <bool isRequest, class In, class Out>
asio::awaitable<bool> relayMessage(In& in, beast::flat_buffer& inBuffer, http::parser<isRequest, http::buffer_body>& p,
                                   Out& out, char* buffer, std::size_t size) {
    http::serializer<isRequest, http::buffer_body> sr(p.get());
    if (!p.is_done() && inBuffer.size() == 0) {
        if (auto [ec, n] = co_await http::async_write_header(out, sr, awaitTuple); ec) co_return false;
    }
    do {
        auto& body = p.get().body();
        if (!p.is_done()) {
            body.data = buffer;
            body.size = size;
            auto [ec, n] = co_await http::async_read_some(in, inBuffer, p, awaitTuple);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return false;
            body.size = size - body.size;
            body.data = buffer;
            body.more = !p.is_done();
            // Only framing was read (a chunk header, say): nothing to pass on yet.
            if (body.size == 0 && body.more) continue;
        } else {
            body.data = nullptr;
            body.size = 0;
            body.more = false;
        }
        auto [ec, n] = co_await http::async_write(out, sr, awaitTuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return false;
    } while (!p.is_done() && !sr.is_done());
    co_return true;
}

asio::awaitable<bool> badGateway(detail::clientConnection& conn, bool keepAlive) {
    http::response<http::empty_body> res(http::status::bad_gateway, 11);
    res.keep_alive(keepAlive);
    res.content_length(0);
    auto [ec, n] = co_await http::async_write(conn.stream, res, awaitTuple);
    co_return !ec && keepAlive;
}

// Whether the rest of the message whose header `p` has read is all in `buffer`.
bool bodyAllHere(const responseParser& p, const beast::flat_buffer& buffer) {
    if (p.is_done()) return true;
    const auto length = p.content_length_remaining();
    return !p.chunked() && length && *length <= buffer.size();
}

bool wantsContinue(const http::request<http::buffer_body>& req) {
    return equalFoldAscii(view(req[http::field::expect]), "100-continue");
}

// What became of sending a request and waiting for the response header.
enum class exchangeOutcome { ok, phoneFailed, clientFailed };

}  // namespace

asio::awaitable<bool> proxy::forward(detail::clientConnection& conn) {
    auto& parser = *conn.parser;
    auto& req = parser.get();
    const bool clientKeepAlive = req.keep_alive();
    const unsigned clientVersion = req.version();
    const bool head = req.method() == http::verb::head;
    const bool hasBody = !parser.is_done();
    const std::string upgradeType = parser.upgrade() ? std::string(view(req[http::field::upgrade])) : std::string();
    bool expectContinue = hasBody && wantsContinue(req);
    if (expectContinue) req.erase(http::field::expect);

    const targetURL to = target();
    rewriteRequestHeaders(req, to, upgradeType);
    req.version(11);

    const context& ctx = base_.first;
    std::unique_ptr<phoneTransport::connection> phone;
    std::optional<responseParser> res;
    // A reused connection may have been closed by the phone just now; a request without
    // a body that failed on one before any answer is sent once more on a new one.
    for (int attempt = 0;; ++attempt) {
        auto getting = attempt == 0 ? transport_.get(ctx, to) : transport_.connect(ctx, to);
        auto got = co_await std::move(getting);
        if (!got) co_return co_await badGateway(conn, clientKeepAlive && parser.is_done());
        phone = std::move(*got);
        conn.phone = phone.get();

        auto outcome = exchangeOutcome::ok;
        if (expectContinue) {
            // Answered here, once the phone is known to be reachable.
            static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(continueLine), awaitTuple);
            expectContinue = false;
            if (ec) outcome = exchangeOutcome::clientFailed;
        }
        if (outcome == exchangeOutcome::ok &&
            !co_await relayMessage(conn.stream, conn.buffer, parser, *phone->tls, conn.bodyBuffer(),
                                   detail::clientConnection::bodyBufferBytes))
            outcome = phone->tls->healthy() ? exchangeOutcome::clientFailed : exchangeOutcome::phoneFailed;

        if (outcome == exchangeOutcome::ok) {
            // The connection's own deadline bounds the wait, not a derived context: that
            // would take process-wide locks on every request. At the deadline it closes
            // the phone connection, and so does closing the proxy. A client that leaves
            // meanwhile is noticed when the answer is relayed.
            conn.phoneTimedOut = false;
            conn.responseDeadline.setAfter(responseHeaderBound_);
            for (int informational = 0; outcome == exchangeOutcome::ok; ++informational) {
                res.emplace();
                res->header_limit(responseHeaderLimit);
                res->body_limit(boost::none);
                if (head) res->skip(true);
                auto [ec, n] = co_await http::async_read_header(*phone->tls, phone->buffer, *res, awaitTuple);
                if (ec) {
                    outcome = conn.closed ? exchangeOutcome::clientFailed : exchangeOutcome::phoneFailed;
                } else if (res->get().result_int() / 100 != 1 || res->get().result() == http::status::switching_protocols ||
                           informational >= maxInformational) {
                    break;
                }
            }
            conn.responseDeadline.clear();
        }
        if (outcome == exchangeOutcome::ok) break;

        const bool retry = outcome == exchangeOutcome::phoneFailed && phone->reused && !hasBody && attempt == 0 &&
                           phone->buffer.size() == 0 && !conn.phoneTimedOut && !ctx.done() && !conn.closed;
        conn.phone = nullptr;
        phone->tls->closeQuietly();
        phone.reset();
        if (retry) continue;
        if (outcome == exchangeOutcome::clientFailed || conn.closed) co_return false;
        co_return co_await badGateway(conn, clientKeepAlive && parser.is_done());
    }

    auto& answer = res->get();
    if (answer.result() == http::status::switching_protocols) {
        if (upgradeType.empty() || !equalFoldAscii(view(answer[http::field::upgrade]), upgradeType)) {
            conn.phone = nullptr;
            phone->tls->closeQuietly();
            co_return co_await badGateway(conn, false);
        }
        removeResponseHopHeaders(answer, true);
        secureResponseHeaders(answer, shellOrigin);
        http::response<http::empty_body> switching(answer.base());
        auto [ec, n] = co_await http::async_write(conn.stream, switching, awaitTuple);
        if (!ec) co_await relayUpgrade(conn.socket(), *phone->tls, conn.buffer, phone->buffer, loops_.get());
        conn.phone = nullptr;
        phone->tls->close();
        co_return false;
    }

    const bool phoneKeepAlive = answer.keep_alive();
    const bool untilClose = res->need_eof();
    bool keepClient = clientKeepAlive && !untilClose;
    removeResponseHopHeaders(answer, false);
    secureResponseHeaders(answer, shellOrigin);
    if (res->chunked() && clientVersion < 11) {
        // HTTP/1.0 has no chunks: the body runs until the connection closes.
        answer.chunked(false);
        keepClient = false;
    }
    answer.keep_alive(keepClient);

    // A body that has all arrived leaves without waiting on the phone, so nothing needs
    // to watch for the client leaving meanwhile.
    bool relayedWhole = false;
    if (bodyAllHere(*res, phone->buffer)) {
        relayedWhole = co_await relayMessage(*phone->tls, phone->buffer, *res, conn.stream, conn.bodyBuffer(),
                                             detail::clientConnection::bodyBufferBytes);
    } else {
        auto relaying = relayMessage(*phone->tls, phone->buffer, *res, conn.stream, conn.bodyBuffer(),
                                     detail::clientConnection::bodyBufferBytes) ||
                        watchClient(conn);
        auto relayed = co_await std::move(relaying);
        relayedWhole = relayed.index() == 0 && std::get<0>(relayed);
    }
    const bool complete = relayedWhole && res->is_done();
    conn.phone = nullptr;
    if (complete && phoneKeepAlive && !untilClose) {
        transport_.put(std::move(phone));
    } else {
        phone->tls->close();
    }
    co_return complete && keepClient && !conn.closed;
}

}  // namespace pelmora
