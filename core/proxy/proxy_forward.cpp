// The reverse proxy proper: one request from the shell's frame relayed to the phone and
// its response relayed back, bodies streamed through a buffer of the connection, an
// upgrade handed to the raw relay. Every failure before the response has begun is
// answered 502 with an empty body; one after that closes the client connection.

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include "core/proxy/proxy.h"
#include "core/proxy/proxy_connection.h"
#include "core/proxy/proxy_rules.h"
#include "core/phonelink/relay.h"
#include "core/phonelink/socket_io.h"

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
            // An empty buffer would go out as a chunk of its own: the end of the body is
            // told by no buffer at all.
            body.data = body.size > 0 ? buffer : nullptr;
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

// The length of the body that follows the header `p` has read, when it has one known
// in advance (maybe none): such a body passes as raw bytes, without Beast's framing.
template <bool isRequest>
std::optional<std::uint64_t> fixedLength(const http::parser<isRequest, http::buffer_body>& p) {
    if (p.is_done()) return 0;
    if (p.chunked()) return std::nullopt;
    if (const auto length = p.content_length_remaining()) return *length;
    return std::nullopt;
}

// Sends `head`, a header as text, and the `length` bytes of body that follow it in
// `inBuffer` and then on `in`: the header and what of the body has arrived leave in one
// write, the rest as it comes.
template <class In, class Out>
asio::awaitable<bool> relayFixed(In& in, beast::flat_buffer& inBuffer, std::string& head, std::uint64_t length,
                                 Out& out, char* buffer, std::size_t size) {
    const auto here = static_cast<std::size_t>(std::min<std::uint64_t>(length, inBuffer.size()));
    head.append(static_cast<const char*>(inBuffer.data().data()), here);
    inBuffer.consume(here);
    length -= here;
    const char* data = head.data();
    std::size_t left = head.size();
    if (boost::system::error_code ec; !writeNow(out, data, left, ec)) {
        if (ec != asio::error::would_block) co_return false;
        auto writing = writeAll(out, data, left);
        if (!co_await std::move(writing)) co_return false;
    }
    while (length > 0) {
        boost::system::error_code ec;
        auto reading = readSome(in, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, length)), ec);
        const std::size_t n = co_await std::move(reading);
        if (n > 0) {
            auto passing = writeAll(out, buffer, n);
            if (!co_await std::move(passing)) co_return false;
            length -= n;
        }
        if (ec) co_return length == 0;
    }
    co_return true;
}

bool wantsContinue(const http::request<http::buffer_body>& req) {
    return equalFoldAscii(view(req[http::field::expect]), "100-continue");
}

// What became of sending a request and waiting for the response header.
enum class exchangeOutcome { ok, phoneFailed, clientFailed };

}  // namespace

void proxy::warmSpares(const targetURL& to, const asio::any_io_executor& here) {
    // Made on this loop, whose thread is awake: on another, each step of a handshake
    // would wait for that thread to wake, and spares were ready later.
    for (std::size_t warming = warming_.load(); transport_.idle() + warming < spareConnections;) {
        if (!warming_.compare_exchange_weak(warming, warming + 1)) continue;
        asio::co_spawn(here, warmOne(shared_from_this(), to), asio::detached);
        ++warming;
    }
}

asio::awaitable<void> proxy::warmOne(std::shared_ptr<proxy> self, targetURL to) {
    auto connecting = self->transport_.connect(self->base_.first, to);
    auto made = co_await std::move(connecting);
    if (made) self->transport_.put(std::move(*made));
    self->warming_.fetch_sub(1);
}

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
    // Whether the request's body has all been read from the client (and sent on): only
    // then can the client's connection carry another request.
    bool bodySent = false;
    const auto requestRead = [&] { return bodySent || parser.is_done(); };
    std::unique_ptr<phoneTransport::connection> phone;
    std::optional<responseParser> res;
    // A reused connection may have been closed by the phone just now; a request without
    // a body that failed on one before any answer is sent once more on a new one.
    for (int attempt = 0;; ++attempt) {
        auto getting = attempt == 0 ? transport_.get(ctx, to, !hasBody) : transport_.connect(ctx, to);
        auto got = co_await std::move(getting);
        if (!got) co_return co_await badGateway(conn, clientKeepAlive && requestRead());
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
        if (outcome == exchangeOutcome::ok) {
            bool sent = false;
            if (const auto length = fixedLength(parser)) {
                conn.head.clear();
                appendHeader(conn.head, req.base());
                auto sending = relayFixed(conn.socket(), conn.buffer, conn.head, *length, *phone->tls,
                                          conn.bodyBuffer(), detail::clientConnection::bodyBufferBytes);
                sent = co_await std::move(sending);
                bodySent = sent;
            } else {
                auto sending = relayMessage(conn.stream, conn.buffer, parser, *phone->tls, conn.bodyBuffer(),
                                            detail::clientConnection::bodyBufferBytes);
                sent = co_await std::move(sending);
            }
            if (!sent) outcome = phone->tls->healthy() ? exchangeOutcome::clientFailed : exchangeOutcome::phoneFailed;
        }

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
                auto reading = readHeader(*phone->tls, phone->buffer, *res);
                const auto ec = co_await std::move(reading);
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
        co_return co_await badGateway(conn, clientKeepAlive && requestRead());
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
        if (!ec) {
            const auto here = co_await asio::this_coro::executor;
            warmSpares(to, here);
            co_await relayUpgrade(conn.socket(), *phone->tls, conn.buffer, phone->buffer, loops_.get());
        }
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
    bool complete = false;
    char* const body = conn.bodyBuffer();
    constexpr auto bodySize = detail::clientConnection::bodyBufferBytes;
    if (const auto length = fixedLength(*res)) {
        conn.head.clear();
        appendHeader(conn.head, answer.base());
        if (*length <= phone->buffer.size()) {
            auto relaying = relayFixed(*phone->tls, phone->buffer, conn.head, *length, conn.socket(), body, bodySize);
            complete = co_await std::move(relaying);
        } else {
            auto relaying = relayFixed(*phone->tls, phone->buffer, conn.head, *length, conn.socket(), body, bodySize) ||
                            watchClient(conn);
            auto relayed = co_await std::move(relaying);
            complete = relayed.index() == 0 && std::get<0>(relayed);
        }
    } else {
        auto relaying = relayMessage(*phone->tls, phone->buffer, *res, conn.stream, body, bodySize) || watchClient(conn);
        auto relayed = co_await std::move(relaying);
        complete = relayed.index() == 0 && std::get<0>(relayed) && res->is_done();
    }
    conn.phone = nullptr;
    if (complete && phoneKeepAlive && !untilClose) {
        transport_.put(std::move(phone));
    } else {
        phone->tls->close();
    }
    co_return complete && keepClient && !conn.closed;
}

}  // namespace pelmora
