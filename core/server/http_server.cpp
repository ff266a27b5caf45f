#include "core/server/http_server.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/base/bounded_parser.h"
#include "core/base/connection_cap.h"
#include "core/base/ip.h"

namespace pelmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
// Bytes of a pipelined next request that the peer watcher keeps while a handler runs;
// past that it stops reading until the handler is done.
constexpr std::size_t watchedBytesLimit = 64 * 1024;
constexpr std::size_t watchReadSize = 4096;
// The most one read of a request takes in, as Beast's own reads.
constexpr std::size_t requestReadSize = 64 * 1024;
constexpr auto acceptRetryDelay = std::chrono::milliseconds(50);
}  // namespace

namespace detail {

struct connectionState {
    explicit connectionState(tcp::socket socket) : stream(std::move(socket)) {}

    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    // Set when the peer has closed its side or the connection failed: no further
    // request can come, so the connection ends after the current answer.
    bool peerGone = false;
    bool writeFailed = false;
    connectionCap::admission admission;

    void shutdownSocket() {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().cancel(ignored);
    }

    template <class Message>
    asio::awaitable<result<void>> writeMessage(Message& message, bool headOnly) {
        boost::system::error_code ec;
        if (headOnly) {
            http::serializer<false, typename Message::body_type, typename Message::fields_type> sr(message);
            std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, awaitTuple);
        } else {
            std::tie(ec, std::ignore) = co_await http::async_write(stream, message, awaitTuple);
        }
        if (ec) {
            writeFailed = true;
            co_return std::unexpected(error::fromCode(ec));
        }
        co_return ok();
    }
};

}  // namespace detail

httpExchange::httpExchange(detail::connectionState& connection, request& req, context ctx)
    : connection_(connection), req_(req), ctx_(std::move(ctx)) {
    const std::string_view target(req_.target().data(), req_.target().size());
    const auto question = target.find('?');
    rawPath_ = target.substr(0, question);
    if (question != std::string_view::npos) rawQuery_ = target.substr(question + 1);
}

std::string_view httpExchange::method() const {
    const auto m = req_.method_string();
    return {m.data(), m.size()};
}

asio::any_io_executor httpExchange::executor() const { return connection_.stream.get_executor(); }

void httpExchange::trustConnection() { connection_.admission.trust(); }

asio::awaitable<result<void>> httpExchange::send(status code, std::string_view contentType,
                                                 std::string body) {
    http::response<http::string_body> res(code, req_.version());
    for (const auto& field : headers_) res.insert(field.name_string(), field.value());
    if (!contentType.empty()) res.set(http::field::content_type, contentType);
    res.body() = std::move(body);
    res.keep_alive(req_.keep_alive());
    res.prepare_payload();
    answered_ = true;
    co_return co_await connection_.writeMessage(res, req_.method() == http::verb::head);
}

asio::awaitable<void> httpExchange::reply(status code, std::string_view contentType,
                                          std::string body) {
    (void)co_await send(code, contentType, std::move(body));
}

asio::awaitable<void> httpExchange::replyText(status code, std::string_view message) {
    std::string body(message);
    body += '\n';
    (void)co_await send(code, "text/plain; charset=utf-8", std::move(body));
}

asio::awaitable<void> httpExchange::replyJSON(status code, std::string body) {
    (void)co_await send(code, "application/json", std::move(body));
}

asio::awaitable<void> httpExchange::replyEmpty(status code) {
    (void)co_await send(code, {}, {});
}

asio::awaitable<void> httpExchange::redirect(std::string location, status code) {
    headers_.set(http::field::location, location);
    (void)co_await send(code, {}, {});
}

asio::awaitable<result<void>> httpExchange::beginStream(status code, std::string_view contentType) {
    http::response<http::empty_body> res(code, req_.version());
    for (const auto& field : headers_) res.insert(field.name_string(), field.value());
    res.set(http::field::content_type, contentType);
    if (req_.version() >= 11) {
        res.chunked(true);
    } else {
        // HTTP/1.0 has no chunks: the body runs until the connection closes.
        res.keep_alive(false);
    }
    answered_ = true;
    streamed_ = true;
    http::serializer<false, http::empty_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(connection_.stream, sr, awaitTuple);
    if (ec) {
        connection_.writeFailed = true;
        co_return std::unexpected(error::fromCode(ec));
    }
    co_return ok();
}

asio::awaitable<result<void>> httpExchange::writePart(std::string_view bytes) {
    if (req_.method() == http::verb::head || bytes.empty()) co_return ok();
    auto write = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
        if (req_.version() >= 11)
            co_return co_await asio::async_write(connection_.stream,
                                                 http::make_chunk(asio::buffer(bytes.data(), bytes.size())),
                                                 awaitTuple);
        co_return co_await asio::async_write(connection_.stream, asio::buffer(bytes.data(), bytes.size()),
                                             awaitTuple);
    };
    // A client that stops reading must not hold the stream past the end of its request.
    auto outcome = co_await untilDone(ctx_, write());
    if (!outcome) co_return std::unexpected(outcome.error());
    if (auto [ec, n] = *outcome; ec) {
        connection_.writeFailed = true;
        co_return std::unexpected(error::fromCode(ec));
    }
    co_return ok();
}

namespace {

// Shuts the connection's socket down on its own strand, if it is still there: whatever
// the connection waits for then completes, and it ends.
std::function<void()> shutdownLater(const std::shared_ptr<detail::connectionState>& conn) {
    return [weak = std::weak_ptr<detail::connectionState>(conn), strand = conn->stream.get_executor()] {
        asio::post(strand, [weak] {
            if (auto c = weak.lock()) c->shutdownSocket();
        });
    };
}

// Reads from the peer while a handler runs, so that the request's context ends as soon
// as the client goes away. Bytes of a pipelined next request stay in the buffer.
struct peerWatch {
    bool stopping = false;
    asio::cancellation_signal stop;
};

asio::awaitable<void> watchPeer(detail::connectionState& conn, peerWatch& watch,
                                const std::function<void()>& clientGone) {
    while (!watch.stopping && conn.buffer.size() < watchedBytesLimit) {
        auto [ec, n] = co_await conn.stream.async_read_some(
            conn.buffer.prepare(watchReadSize),
            asio::bind_cancellation_slot(watch.stop.slot(), awaitTuple));
        if (watch.stopping && ec == asio::error::operation_aborted) co_return;
        if (ec) {
            conn.peerGone = true;
            clientGone();
            co_return;
        }
        conn.buffer.commit(n);
    }
}

asio::awaitable<void> runHandler(const httpHandler& handler, httpExchange& exchange,
                                 peerWatch& watch) {
    bool failed = false;
    try {
        co_await handler(exchange);
    } catch (const std::exception&) {
        // A handler that throws has a bug; the client still gets an answer.
        failed = true;
    }
    if (failed && !exchange.answered())
        co_await exchange.replyText(http::status::internal_server_error, "internal server error");
    watch.stopping = true;
    watch.stop.emit(asio::cancellation_type::all);
}

using requestParser = boundedParser<true, http::string_body>;

enum class requestPart { header, whole };

// Reads into the connection's buffer until `parser` has `part` of the request. The
// errors are Beast's: end_of_stream when the client ended before a byte of it,
// partial_message when in the middle, the parser's own for what it cannot read.
// With `perRead`, each wait for more bytes is bounded by it; without, the stream's
// current expiry bounds the whole read.
asio::awaitable<boost::system::error_code> readRequest(detail::connectionState& conn, requestParser& parser,
                                                       requestPart part,
                                                       std::optional<std::chrono::steady_clock::duration> perRead = {}) {
    const auto done = [&] { return part == requestPart::header ? parser.is_header_done() : parser.is_done(); };
    // Past the header, as many chunks as have arrived are parsed at once.
    parser.eager(part == requestPart::whole);
    for (;;) {
        if (conn.buffer.size() > 0) {
            boost::system::error_code ec;
            conn.buffer.consume(parser.feed(conn.buffer.data(), ec));
            if (!ec && done()) co_return ec;
            if (ec && ec != http::error::need_more) co_return ec;
            if (!ec) continue;
        }
        if (perRead) conn.stream.expires_after(*perRead);
        auto [ec, n] = co_await conn.stream.async_read_some(
            conn.buffer.prepare(beast::read_size(conn.buffer, requestReadSize)), awaitTuple);
        conn.buffer.commit(n);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            boost::system::error_code end;
            parser.put_eof(end);
            co_return end;
        }
        if (ec) co_return ec;
    }
}

asio::awaitable<void> refuseRequest(detail::connectionState& conn, const unreadableAnswer& answer) {
    http::response<http::string_body> res(answer.status, 11);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(answer.text) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    (void)co_await conn.writeMessage(res, false);
}

asio::awaitable<void> runConnection(std::shared_ptr<detail::connectionState> conn,
                                    httpHandler handler, context serverCtx, serverOptions options) {
    // The end of the server's context ends this connection: shutting the socket down
    // completes whatever read or write is pending, on the connection's own strand.
    std::weak_ptr<detail::connectionState> weak = conn;
    auto strand = conn->stream.get_executor();
    auto stopRegistration = postOnDone(serverCtx, strand, [weak] {
        if (auto c = weak.lock()) c->shutdownSocket();
    });

    while (!serverCtx.done()) {
        requestParser parser({static_cast<std::uint32_t>(options.headerLimit), options.bodyLimit});

        conn->stream.expires_after(options.headerTimeout);
        auto readingHeader = readRequest(*conn, parser, requestPart::header);
        const auto headerError = co_await std::move(readingHeader);
        if (headerError) {
            // A malformed request is answered; a closed, failed or timed-out connection is
            // simply closed.
            if (const auto answer = answerToUnreadable(headerError)) co_await refuseRequest(*conn, *answer);
            break;
        }
        conn->stream.expires_never();

        if (!parser.is_done()) {
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> proceed(http::status::continue_, 11);
                (void)co_await conn->writeMessage(proceed, false);
            }
            // Each wait for more of the body is bounded, not the body as a whole: a body
            // that keeps coming is read however long it takes.
            auto readingBody = readRequest(*conn, parser, requestPart::whole, options.bodyIdleTimeout);
            const auto bodyError = co_await std::move(readingBody);
            conn->stream.expires_never();
            if (bodyError) {
                if (const auto answer = answerToUnreadable(bodyError)) co_await refuseRequest(*conn, *answer);
                break;
            }
        }

        auto req = parser.release();
        auto [reqCtx, cancelReq] = context::withCancel(serverCtx);
        {
            httpExchange exchange(*conn, req, reqCtx);
            peerWatch watch;
            co_await (runHandler(handler, exchange, watch) && watchPeer(*conn, watch, cancelReq));
            cancelReq();
            if (!exchange.answered()) co_await exchange.replyEmpty(http::status::ok);
            if (exchange.streamed()) {
                // A stream that its handler ended is closed by the last chunk, so that the
                // client reads a complete body and not a cut connection.
                if (req.version() >= 11 && req.method() != http::verb::head && !conn->peerGone &&
                    !conn->writeFailed) {
                    conn->stream.expires_after(options.bodyIdleTimeout);
                    (void)co_await asio::async_write(conn->stream, http::make_chunk_last(), awaitTuple);
                    conn->stream.expires_never();
                }
                break;
            }
            if (!req.keep_alive()) break;
        }
        if (conn->peerGone || conn->writeFailed) break;
    }

    boost::system::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->stream.close();
}

class acceptLoop : public loopbackServer, public std::enable_shared_from_this<acceptLoop> {
public:
    acceptLoop(tcp::acceptor acceptor, httpHandler handler, context ctx, serverOptions options)
        : acceptor_(std::move(acceptor)),
          handler_(std::move(handler)),
          serverCtx_(std::move(ctx)),
          options_(options),
          cap_(options.connectionLimit) {
        auto [listenCtx, stopListening] = context::withCancel(serverCtx_);
        listenCtx_ = std::move(listenCtx);
        stopListening_ = std::move(stopListening);
    }

    void close() override { stopListening_(); }

    // On a strand of the acceptor's executor, which may be a pool: the two sides of the
    // accept's || must never run on two threads at once.
    void start() {
        asio::co_spawn(asio::make_strand(acceptor_.get_executor()), run(shared_from_this()), asio::detached);
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<acceptLoop> self) {
        // Only this coroutine touches the acceptor; `close` reaches it through the
        // listening context, so closing is safe from any thread.
        for (;;) {
            auto outcome = co_await (
                self->acceptor_.async_accept(asio::make_strand(self->acceptor_.get_executor()),
                                             awaitTuple) ||
                waitDone(self->listenCtx_));
            if (outcome.index() == 1) break;
            auto [ec, socket] = std::move(std::get<0>(outcome));
            if (self->listenCtx_.done()) break;
            if (ec) {
                if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
                // A resource shortage (too many open files) passes; keep listening without
                // spinning on it, and free a descriptor a stranger holds for the next try.
                if (outOfDescriptors(ec)) self->cap_.closeOldestUntrusted();
                auto sleeping = sleepCtx(self->listenCtx_, acceptRetryDelay);
                if (!co_await std::move(sleeping)) break;
                continue;
            }
            auto conn = std::make_shared<detail::connectionState>(std::move(socket));
            self->cap_.admit(conn->admission, shutdownLater(conn));
            asio::co_spawn(conn->stream.get_executor(),
                           runConnection(conn, self->handler_, self->serverCtx_, self->options_),
                           [](std::exception_ptr) {});
        }
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
    }

    tcp::acceptor acceptor_;
    httpHandler handler_;
    context serverCtx_;
    serverOptions options_;
    connectionCap cap_;
    context listenCtx_ = context::background();
    std::function<void()> stopListening_;
};

}  // namespace

std::shared_ptr<loopbackServer> serveLoopback(tcp::acceptor acceptor, httpHandler handler,
                                              context ctx, serverOptions options) {
    auto server = std::make_shared<acceptLoop>(std::move(acceptor), std::move(handler),
                                               std::move(ctx), options);
    server->start();
    return server;
}

std::string endpointText(const tcp::endpoint& endpoint) {
    return joinHostPort(endpoint.address().to_string(), endpoint.port());
}

}  // namespace pelmora
