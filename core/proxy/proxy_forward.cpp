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
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/base/text.h"
#include "core/proxy/proxy.h"
#include "core/proxy/proxy_connection.h"
#include "core/proxy/proxy_limits.h"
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
// Bytes of a pipelined next request kept while a response is relayed; past that the
// watch stops reading until the response is done.
constexpr std::size_t watchedBytesLimit = 64 * 1024;
constexpr std::size_t watchReadSize = 4096;
// Informational answers (other than 101) that are skipped before the real one.
constexpr int maxInformational = 8;

using responseParser = streamedAnswerParser;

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

// Bounds each wait for bytes of a request body from the client: set before the read and
// cleared after it, so the bound runs only while the proxy waits for the client, never
// while a slow phone takes what was read. Answers from the phone pass without one: an
// event stream may rightly stay quiet for long.
struct readBound {
    lazyDeadline* deadline = nullptr;
    lazyDeadline::clock::duration idle{};

    void waiting() const {
        if (deadline) deadline->setAfter(idle);
    }
    void arrived() const {
        if (deadline) deadline->clear();
    }
};

// Streams a message whose header has been read by `p` from `in` to `out` through
// `buffer`. The header goes first, as `p` holds it now; then whatever part of the body
// has arrived is passed on at once, so a slow or stalled sender never holds back what
// it already sent. A body that is already here leaves in the same write as the header.
// `began`, when given, is set once the first bytes are handed to `out`.
template <bool isRequest, class In, class Out>
asio::awaitable<bool> relayMessage(In& in, beast::flat_buffer& inBuffer, boundedParser<isRequest, http::buffer_body>& p,
                                   Out& out, char* buffer, std::size_t size, readBound bound = {},
                                   bool* began = nullptr) {
    http::serializer<isRequest, http::buffer_body> sr(p.get());
    if (!p.is_done() && inBuffer.size() == 0) {
        if (began) *began = true;
        if (auto [ec, n] = co_await http::async_write_header(out, sr, awaitTuple); ec) co_return false;
    }
    do {
        auto& body = p.get().body();
        if (!p.is_done()) {
            body.data = buffer;
            body.size = size;
            bound.waiting();
            auto reading = readBodySome(in, inBuffer, p);
            auto ec = co_await std::move(reading);
            bound.arrived();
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
        if (began) *began = true;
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
                                 Out& out, char* buffer, std::size_t size, readBound bound = {}) {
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
        bound.waiting();
        const std::size_t n = co_await std::move(reading);
        bound.arrived();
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

namespace detail {

// One request on its way through the proxy: what the client asked for, where it goes,
// the phone connection it is sent on and the parser of the phone's answer. It lives in
// `forward`'s frame.
struct forwarding {
    using requestParser = streamedRequestParser;

    forwarding(requestParser& p, targetURL target)
        : parser(p),
          to(std::move(target)),
          clientKeepAlive(p.get().keep_alive()),
          clientVersion(p.get().version()),
          head(p.get().method() == http::verb::head),
          hasBody(!p.is_done()),
          upgradeType(p.upgrade() ? std::string(view(p.get()[http::field::upgrade])) : std::string()),
          expectContinue(hasBody && wantsContinue(p.get())) {}

    // Whether the request's body has all been read from the client (and sent on): only
    // then can the client's connection carry another request.
    bool requestRead() const { return bodySent || parser.is_done(); }

    requestParser& parser;
    const targetURL to;
    const bool clientKeepAlive;
    const unsigned clientVersion;
    const bool head;
    const bool hasBody;
    const std::string upgradeType;  // empty when the client asked for none
    // Cleared once the client has been told to go on.
    bool expectContinue;
    bool bodySent = false;
    // Set once bytes of a framed answer have been handed to the client.
    bool answerBegan = false;
    std::unique_ptr<phoneTransport::connection> phone;
    std::optional<responseParser> res;
};

}  // namespace detail

namespace {

// Rewrites the request's header for the phone. An "Expect: 100-continue" is answered
// by the proxy itself, so it does not go on.
void rewriteForPhone(detail::forwarding& request) {
    auto& req = request.parser.get();
    if (request.expectContinue) req.erase(http::field::expect);
    rewriteRequestHeaders(req, request.to, request.upgradeType);
    req.version(11);
}

// Tells the client to send its body, once the phone is known to be reachable.
auto writeContinue(detail::clientConnection& conn) {
    static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
    return asio::async_write(conn.stream, asio::buffer(continueLine), awaitTuple);
}

// Sends the request to the phone: a body of known length (or none) as raw bytes behind
// the header, any other through Beast's framing. It hands back the relay's own
// coroutine, so the step costs no frame of its own. A body that stops arriving for
// `bodyIdle` ends the client's connection (its request deadline).
asio::awaitable<bool> sendRequest(detail::clientConnection& conn, phoneTransport::connection& phone,
                                  lazyDeadline::clock::duration bodyIdle) {
    auto& parser = *conn.parser;
    const readBound bound{&conn.requestDeadline, bodyIdle};
    if (const auto length = fixedLength(parser)) {
        conn.head.clear();
        appendHeader(conn.head, parser.get().base());
        return relayFixed(conn.socket(), conn.buffer, conn.head, *length, *phone.tls, conn.bodyBuffer(),
                          detail::clientConnection::bodyBufferBytes, bound);
    }
    return relayMessage(conn.socket(), conn.buffer, parser, *phone.tls, conn.bodyBuffer(),
                        detail::clientConnection::bodyBufferBytes, bound);
}

// The retry rule: a reused connection may have been closed by the phone just now, so a
// request without a body that failed on one, on the first attempt, before any byte of
// an answer arrived, is sent once more on a new connection. Not when the phone's
// deadline, the proxy's close or the client ended the attempt.
bool sendsAgain(exchangeOutcome outcome, const detail::forwarding& request, int attempt,
                const detail::clientConnection& conn, const context& ctx) {
    return outcome == exchangeOutcome::phoneFailed && request.phone->reused && !request.hasBody && attempt == 0 &&
           request.phone->buffer.size() == 0 && !conn.phoneTimedOut && !ctx.done() && !conn.closed;
}

// Lets go of the phone connection of a failed attempt; it is never reused.
void dropPhone(detail::clientConnection& conn, detail::forwarding& request) {
    conn.phone = nullptr;
    request.phone->tls->closeQuietly();
    request.phone.reset();
}

// A fresh parser for the next response header from the phone.
void expectAnswer(detail::forwarding& request) {
    auto& res = request.res.emplace(phoneAnswerLimits);
    if (request.head) res.skip(true);
}

// Whether the header just read is the answer to relay: informational ones are skipped,
// up to a limit, except a switch of protocols.
bool isFinalAnswer(const responseParser& res, int informational) {
    return res.get().result_int() / 100 != 1 || res.get().result() == http::status::switching_protocols ||
           informational >= maxInformational;
}

// Edits the answer's header for the client; the answer is whether the client's
// connection may carry another request after it.
bool prepareAnswer(detail::forwarding& request, bool untilClose, std::string_view shellOrigin) {
    auto& answer = request.res->get();
    bool keepClient = request.clientKeepAlive && !untilClose;
    removeResponseHopHeaders(answer, false);
    secureResponseHeaders(answer, shellOrigin);
    if (request.res->chunked() && request.clientVersion < 11) {
        // HTTP/1.0 has no chunks: the body runs until the connection closes.
        answer.chunked(false);
        keepClient = false;
    }
    answer.keep_alive(keepClient);
    return keepClient;
}

// Races the relay of a body that is still arriving with the client leaving: true when
// the relay ends first and passed the whole body on. `framed`, when given, must also
// have seen the body's end.
asio::awaitable<bool> relayUnlessClientLeaves(asio::awaitable<bool> relay, detail::clientConnection& conn,
                                              const responseParser* framed) {
    auto racing = std::move(relay) || watchClient(conn);
    auto relayed = co_await std::move(racing);
    co_return relayed.index() == 0 && std::get<0>(relayed) && (!framed || framed->is_done());
}

// Relays the answer's body behind its header. A body that has all arrived leaves
// without waiting on the phone, so nothing needs to watch for the client leaving
// meanwhile; that case costs no frame of its own.
asio::awaitable<bool> relayAnswer(detail::clientConnection& conn, detail::forwarding& request) {
    auto& phone = *request.phone;
    auto& res = *request.res;
    char* const body = conn.bodyBuffer();
    constexpr auto bodySize = detail::clientConnection::bodyBufferBytes;
    if (const auto length = fixedLength(res)) {
        conn.head.clear();
        appendHeader(conn.head, res.get().base());
        auto relaying = relayFixed(*phone.tls, phone.buffer, conn.head, *length, conn.socket(), body, bodySize);
        if (*length <= phone.buffer.size()) return relaying;
        return relayUnlessClientLeaves(std::move(relaying), conn, nullptr);
    }
    auto relaying = relayMessage(*phone.tls, phone.buffer, res, conn.stream, body, bodySize, {}, &request.answerBegan);
    return relayUnlessClientLeaves(std::move(relaying), conn, &res);
}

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
    detail::forwarding request(*conn.parser, target());
    rewriteForPhone(request);
    const context& ctx = base_.first;
    for (int attempt = 0;; ++attempt) {
        auto getting = attempt == 0 ? transport_.get(ctx, request.to, !request.hasBody)
                                    : transport_.connect(ctx, request.to);
        auto got = co_await std::move(getting);
        if (!got) co_return co_await badGateway(conn, request.clientKeepAlive && request.requestRead());
        request.phone = std::move(*got);
        conn.phone = request.phone.get();

        auto outcome = exchangeOutcome::ok;
        if (request.expectContinue) {
            request.expectContinue = false;
            auto continuing = writeContinue(conn);
            auto [ec, n] = co_await std::move(continuing);
            if (ec) outcome = exchangeOutcome::clientFailed;
        }
        if (outcome == exchangeOutcome::ok) {
            auto sending = sendRequest(conn, *request.phone, requestBodyIdleBound_);
            request.bodySent = co_await std::move(sending);
            if (!request.bodySent)
                outcome = request.phone->tls->healthy() ? exchangeOutcome::clientFailed : exchangeOutcome::phoneFailed;
        }
        if (outcome == exchangeOutcome::ok) {
            // The connection's own deadline bounds the wait, not a derived context: that
            // would take process-wide locks on every request. At the deadline it closes
            // the phone connection, and so does closing the proxy. A client that leaves
            // meanwhile is noticed when the answer is relayed.
            conn.phoneTimedOut = false;
            conn.responseDeadline.setAfter(responseHeaderBound_);
            for (int informational = 0; outcome == exchangeOutcome::ok; ++informational) {
                expectAnswer(request);
                auto reading = readHeader(*request.phone->tls, request.phone->buffer, *request.res);
                if (const auto ec = co_await std::move(reading); ec)
                    outcome = conn.closed ? exchangeOutcome::clientFailed : exchangeOutcome::phoneFailed;
                else if (isFinalAnswer(*request.res, informational))
                    break;
            }
            conn.responseDeadline.clear();
        }
        if (outcome == exchangeOutcome::ok) break;
        // A body the proxy cannot read (broken framing, past a limit) is answered as a
        // header would be; the phone's connection carries the request's start and ends.
        if (const auto unreadable = answerToUnreadable(conn.parser->failure())) {
            dropPhone(conn, request);
            co_await detail::refuseUnreadable(conn, *unreadable);
            co_return false;
        }

        const bool again = sendsAgain(outcome, request, attempt, conn, ctx);
        dropPhone(conn, request);
        if (again) continue;
        if (outcome == exchangeOutcome::clientFailed || conn.closed) co_return false;
        co_return co_await badGateway(conn, request.clientKeepAlive && request.requestRead());
    }

    if (request.res->get().result() == http::status::switching_protocols) {
        auto switching = relaySwitched(conn, request);
        co_return co_await std::move(switching);
    }
    const bool phoneKeepAlive = request.res->get().keep_alive();
    const bool untilClose = request.res->need_eof();
    const bool keepClient = prepareAnswer(request, untilClose, shellOrigin);
    auto relaying = relayAnswer(conn, request);
    const bool complete = co_await std::move(relaying);
    conn.phone = nullptr;
    if (complete && phoneKeepAlive && !untilClose) {
        transport_.put(std::move(request.phone));
    } else {
        request.phone->tls->close();
    }
    // An answer the proxy cannot read before any of it has left is a forwarding error.
    if (!complete && !request.answerBegan && request.res->failure() && !conn.closed)
        co_return co_await badGateway(conn, request.clientKeepAlive && request.requestRead());
    co_return complete && keepClient && !conn.closed;
}

// The phone switched protocols: the switch is passed on when it is to the protocol the
// client asked for (otherwise 502, and the connection ends), and the two connections
// are then relayed as raw bytes until one side ends. The client's connection carries
// no other request afterwards.
asio::awaitable<bool> proxy::relaySwitched(detail::clientConnection& conn, detail::forwarding& request) {
    auto& answer = request.res->get();
    auto& phone = *request.phone;
    if (request.upgradeType.empty() || !equalFoldAscii(view(answer[http::field::upgrade]), request.upgradeType)) {
        conn.phone = nullptr;
        phone.tls->closeQuietly();
        co_return co_await badGateway(conn, false);
    }
    removeResponseHopHeaders(answer, true);
    secureResponseHeaders(answer, shellOrigin);
    http::response<http::empty_body> switching(answer.base());
    auto [ec, n] = co_await http::async_write(conn.stream, switching, awaitTuple);
    if (!ec) {
        const auto here = co_await asio::this_coro::executor;
        warmSpares(request.to, here);
        co_await relayUpgrade(conn.socket(), *phone.tls, conn.buffer, phone.buffer, loops_.get());
    }
    conn.phone = nullptr;
    phone.tls->close();
    co_return false;
}

}  // namespace pelmora
