#pragma once
// The loopback HTTP/1.1 server under the shell: one coroutine per connection on a strand
// of its own, a bounded time to read each request's header and to wait for each piece of
// its body, and no other time-out, so event streams stay open for as long as their
// clients keep them. A handler receives an `httpExchange`: the request, a context that
// ends when the client goes away, and the ways to answer (whole, or streamed part by
// part with a flush after each part). The open connections are capped
// (core/base/connection_cap.h): at the cap a newcomer closes the oldest connection that
// no handler has trusted.
//
// Thread-safety: `serveLoopback` and `loopbackServer::close` may be called from any
// thread. An exchange belongs to its connection's coroutine and is used only there.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/base/context.h"
#include "core/base/error.h"

namespace pelmora {

namespace detail {
struct connectionState;
}

class httpExchange {
public:
    using request = boost::beast::http::request<boost::beast::http::string_body>;
    using status = boost::beast::http::status;

    httpExchange(detail::connectionState& connection, request& req, context ctx);
    httpExchange(const httpExchange&) = delete;
    httpExchange& operator=(const httpExchange&) = delete;

    const request& req() const { return req_; }
    std::string_view method() const;
    // The target's path as sent (still percent-encoded) and its query without the "?".
    std::string_view rawPath() const { return rawPath_; }
    std::string_view rawQuery() const { return rawQuery_; }
    // Ends when the client goes away, the server stops, or the handler has returned.
    const context& ctx() const { return ctx_; }
    boost::asio::any_io_executor executor() const;

    // Header fields added to whatever answer follows.
    boost::beast::http::fields& headers() { return headers_; }
    // The request has shown it is the user's (the guard passed it): its connection is
    // never closed to make room for a newcomer under the server's connection cap.
    void trustConnection();

    boost::asio::awaitable<void> reply(status code, std::string_view contentType, std::string body);
    // A plain-text error answer: the message and a line feed.
    boost::asio::awaitable<void> replyText(status code, std::string_view message);
    boost::asio::awaitable<void> replyJSON(status code, std::string body);
    boost::asio::awaitable<void> replyEmpty(status code);
    boost::asio::awaitable<void> redirect(std::string location, status code);

    // Every connection of this server can stream: HTTP/1.1 in chunks, HTTP/1.0 until
    // the connection closes. Sends the header of a streamed answer; every `writePart` then goes out at once.
    boost::asio::awaitable<result<void>> beginStream(status code, std::string_view contentType);
    boost::asio::awaitable<result<void>> writePart(std::string_view bytes);

    bool answered() const { return answered_; }
    bool streamed() const { return streamed_; }

private:
    boost::asio::awaitable<result<void>> send(status code, std::string_view contentType,
                                              std::string body);

    detail::connectionState& connection_;
    request& req_;
    context ctx_;
    std::string_view rawPath_;
    std::string_view rawQuery_;
    boost::beast::http::fields headers_;
    bool answered_ = false;
    bool streamed_ = false;
};

using httpHandler = std::function<boost::asio::awaitable<void>(httpExchange&)>;

// The shell's page needs a handful of connections (a browser opens six per host, and
// the event stream); the cap leaves most of the raised open-file limit to the proxies,
// their phone connections and the files.
inline constexpr std::size_t shellConnectionCap = 512;

struct serverOptions {
    std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(10);
    // The longest a request body may go without a byte arriving. A client on loopback
    // sends its body at once, so a body that stalls this long is a stranger holding the
    // connection open; the connection ends without an answer, as after a late header.
    std::chrono::steady_clock::duration bodyIdleTimeout = std::chrono::seconds(10);
    std::size_t headerLimit = 64 * 1024;
    std::size_t bodyLimit = 1024 * 1024;
    // Open connections past which a newcomer closes the oldest untrusted one.
    std::size_t connectionLimit = shellConnectionCap;
};

// A running server. Connections that are open when it closes go on until their clients
// leave or the context given to `serveLoopback` ends.
class loopbackServer {
public:
    virtual ~loopbackServer() = default;
    // Stops accepting and closes the listener (on the server's executor, moments later).
    // Idempotent.
    virtual void close() = 0;
};

// Takes over `acceptor` and serves `handler` on it in the background until `close` or
// the end of `ctx`; `ctx` also ends every open connection. Each connection runs on a new
// strand of the acceptor's executor, so the acceptor should be made on the pool's
// executor itself, not on a strand.
std::shared_ptr<loopbackServer> serveLoopback(boost::asio::ip::tcp::acceptor acceptor,
                                              httpHandler handler, context ctx,
                                              serverOptions options = {});

// "127.0.0.1:47829" for an endpoint; "[::1]:80" for IPv6.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace pelmora
