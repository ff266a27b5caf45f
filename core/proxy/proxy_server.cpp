// The proxy's side facing the shell: one coroutine per client connection reading
// requests with a bounded time for their headers, the front handler (host, origin, the
// auth path and the cookie), and the counting handler in front of the forwarding.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/base/text.h"
#include "core/base/url_path.h"
#include "core/phonelink/socket_io.h"
#include "core/proxy/proxy.h"
#include "core/proxy/proxy_connection.h"
#include "core/proxy/proxy_limits.h"
#include "core/proxy/proxy_rules.h"

namespace pelmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// A plain-text answer of the proxy itself: the message and a line feed.
asio::awaitable<bool> replyText(detail::clientConnection& conn, http::status status, std::string_view message,
                                bool keepAlive) {
    http::response<http::string_body> res(status, 11);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(message) + "\n";
    res.keep_alive(keepAlive);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(conn.stream, res, awaitTuple);
    co_return !ec && keepAlive;
}

}  // namespace

asio::awaitable<void> detail::refuseUnreadable(clientConnection& conn, const unreadableAnswer& answer) {
    (void)co_await replyText(conn, answer.status, answer.text, false);
}

asio::awaitable<void> proxy::serveClient(std::shared_ptr<proxy> self, std::shared_ptr<detail::clientConnection> conn) {
    // Closing the proxy ends this connection wherever it waits: the shutdown runs on the
    // connection's strand and closes the client socket and the phone connection in use.
    std::weak_ptr<detail::clientConnection> weak = conn;
    auto strand = conn->stream.get_executor();
    auto stopRegistration = postOnDone(self->base_.first, strand, [weak] {
        if (auto c = weak.lock()) c->shutdown();
    });
    boost::system::error_code ignored;
    conn->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    conn->socket().non_blocking(true, ignored);

    while (!self->base_.first.done() && !conn->closed) {
        conn->parser = std::make_unique<streamedRequestParser>(clientRequestLimits);
        conn->requestDeadline.setAfter(self->requestHeaderBound_);
        auto reading = readHeader(conn->socket(), conn->buffer, *conn->parser);
        const auto ec = co_await std::move(reading);
        conn->requestDeadline.clear();
        if (ec) {
            if (const auto answer = answerToUnreadable(ec)) co_await detail::refuseUnreadable(*conn, *answer);
            break;
        }
        auto handling = self->handleRequest(*conn);
        if (!co_await std::move(handling)) break;
    }
    conn->parser.reset();
    conn->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    conn->socket().close(ignored);
}

asio::awaitable<bool> proxy::handleRequest(detail::clientConnection& conn) {
    auto& req = conn.parser->get();
    // A request whose body has not been read cannot be followed by another on this
    // connection when it is answered here.
    const bool keepAlive = req.keep_alive() && conn.parser->is_done();

    // Two Host or two Origin headers leave open which one counts; a browser never sends
    // them, so the request is refused rather than judged by the first.
    if (req.count(http::field::host) != 1 || !proxyHostAllowed(view(req[http::field::host]), port))
        co_return co_await replyText(conn, http::status::forbidden, "forbidden host", keepAlive);
    if (req.count(http::field::origin) > 1 ||
        !allowedProxyOrigin(view(req.method_string()), view(req[http::field::origin]), ownOrigin, shellOrigin))
        co_return co_await replyText(conn, http::status::forbidden, "forbidden origin", keepAlive);

    const std::string_view rawTarget = view(req.target());
    const auto question = rawTarget.find('?');
    const auto path = unescapePath(rawTarget.substr(0, question)).value_or(std::string());
    const std::string_view rawQuery =
        question == std::string_view::npos ? std::string_view() : rawTarget.substr(question + 1);

    if (path == proxyAuthPath) {
        if (req.method() != http::verb::get)
            co_return co_await replyText(conn, http::status::method_not_allowed, "method not allowed", keepAlive);
        const auto code = firstQueryValue(rawQuery, "k").value_or(std::string());
        if (!consumeAuthCode(code))
            co_return co_await replyText(conn, http::status::forbidden, "forbidden", keepAlive);
        conn.admission.trust();
        http::response<http::string_body> res(http::status::found, 11);
        res.set(http::field::set_cookie, proxyCookie(cookieName, secret));
        res.set(http::field::cache_control, "no-store");
        res.set(http::field::location, "/");
        res.keep_alive(keepAlive);
        res.prepare_payload();
        auto [ec, n] = co_await http::async_write(conn.stream, res, awaitTuple);
        co_return !ec && keepAlive;
    }

    if (!hasProxyCookie(req, cookieName, secret))
        co_return co_await replyText(conn, http::status::forbidden, "forbidden", keepAlive);
    conn.admission.trust();
    // The shell's cookies, this proxy's included, are none of the phone's business.
    req.erase(http::field::cookie);

    const bool websocket = path == proxyWebsocketPath && equalFoldAscii(view(req[http::field::upgrade]), "websocket");
    co_return co_await countAndForward(conn, websocket);
}

asio::awaitable<bool> proxy::countAndForward(detail::clientConnection& conn, bool websocket) {
    auto owner = owner_.lock();
    auto self = shared_from_this();
    if (!owner || !owner->admitRequest(address, self)) {
        const bool keepAlive = conn.parser->get().keep_alive() && conn.parser->is_done();
        co_return co_await replyText(conn, http::status::service_unavailable, "proxy closed", keepAlive);
    }
    // Undone however the request ends, so a proxy never stays counted busy.
    struct counted {
        std::shared_ptr<proxy> p;
        std::shared_ptr<proxyOwner> owner;
        bool websocket;
        std::function<void()> stopWatch;
        ~counted() {
            if (stopWatch) stopWatch();
            if (websocket) {
                std::lock_guard lock(p->mu);
                --p->active_;
            }
            owner->requestFinished(p->address, p);
        }
    } guard{self, owner, websocket, {}};
    if (websocket) {
        {
            std::lock_guard lock(mu);
            ++active_;
        }
        guard.stopWatch = watchWhileOpen(co_await asio::this_coro::executor);
    }
    co_return co_await forward(conn);
}

}  // namespace pelmora
