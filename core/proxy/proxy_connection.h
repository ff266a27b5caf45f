#pragma once
// Internal to the proxy: one connection from the shell's frame, shared by the request
// loop and the forwarding code. It belongs to its coroutine's executor (a loop's thread
// or a strand); `shutdown` and the deadlines run there too (the proxy's close posts
// it), so nothing here needs a lock.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/base/connection_cap.h"
#include "core/base/bounded_parser.h"
#include "core/base/inline_completion.h"
#include "core/base/io_loops.h"
#include "core/base/lazy_deadline.h"
#include "core/phonelink/phone_transport.h"
#include "core/phonelink/socket_io.h"

namespace pelmora::detail {

// The client's socket as a stream for Beast. A write the socket takes at once
// completes inside the call when that runs on the socket's own executor (asio would
// post it: a round through the event loop for each response).
class clientStream {
public:
    using executor_type = boost::asio::any_io_executor;

    explicit clientStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& data) {
                boost::system::error_code ec;
                std::size_t n = 0;
                if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
                if (!ec) n = socket_.write_some(data, ec);
                if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
                    socket_.async_write_some(data, std::move(handler));
                    return;
                }
                const auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
                if (inlineCompletion<clientStream>::tryRun(ex, [&] { std::move(handler)(ec, n); })) return;
                boost::asio::post(ex, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            },
            token, buffers);
    }

private:
    boost::asio::ip::tcp::socket socket_;
};

struct clientConnection {
    static constexpr std::size_t bodyBufferBytes = 64 * 1024;

    explicit clientConnection(boost::asio::ip::tcp::socket socket)
        : stream(std::move(socket)),
          requestDeadline(stream.get_executor(), [this] { shutdown(); }),
          responseDeadline(stream.get_executor(), [this] {
              // The phone kept its answer too long: the request fails (502), and the
              // connection, maybe mid-record, is not reused or tried again.
              phoneTimedOut = true;
              if (phone) phone->tls->closeQuietly();
          }) {}

    boost::asio::ip::tcp::socket& socket() { return stream.socket(); }

    // Ends whatever the connection is waiting for, on the client's side and the phone's.
    void shutdown() {
        closed = true;
        boost::system::error_code ignored;
        socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket().cancel(ignored);
        if (phone) phone->tls->closeQuietly();
    }

    // Request and response bodies pass through this buffer, made once per connection.
    char* bodyBuffer() {
        if (!body) body = std::make_unique_for_overwrite<char[]>(bodyBufferBytes);
        return body.get();
    }

    clientStream stream;
    boost::beast::flat_buffer buffer;
    std::unique_ptr<streamedRequestParser> parser;
    // The phone connection the current request uses, if any.
    phoneTransport::connection* phone = nullptr;
    // A header being sent, as text; kept for its capacity.
    std::string head;
    bool closed = false;
    bool phoneTimedOut = false;
    // The bounds on the client's request header (and on each wait for a byte of its
    // body) and on the phone's response header.
    lazyDeadline requestDeadline;
    lazyDeadline responseDeadline;
    // Counts the connection on its loop, which new connections then avoid when busy.
    ioLoops::seat seat;
    // Its place under the proxy's connection cap; trusted once it shows the cookie or a
    // valid auth code.
    connectionCap::admission admission;

private:
    std::unique_ptr<char[]> body;
};

// Ends the connection on its own executor, if it is still there; safe from any thread.
inline std::function<void()> shutdownLater(const std::shared_ptr<clientConnection>& conn) {
    return [weak = std::weak_ptr<clientConnection>(conn), executor = conn->stream.get_executor()] {
        boost::asio::post(executor, [weak] {
            if (auto c = weak.lock()) c->shutdown();
        });
    };
}

// Answers a request whose header or body cannot be read (core/base/bounded_parser.h);
// the connection carries nothing after it.
boost::asio::awaitable<void> refuseUnreadable(clientConnection& conn, const unreadableAnswer& answer);

}  // namespace pelmora::detail
