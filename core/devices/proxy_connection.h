#pragma once
// Internal to the proxy: one connection from the shell's frame, shared by the request
// loop and the forwarding code. It belongs to its coroutine's strand; `shutdown` runs
// there too (the proxy's close posts it), so nothing here needs a lock.

#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/devices/proxy_transport.h"

namespace pelmora::detail {

struct clientConnection {
    static constexpr std::size_t bodyBufferBytes = 64 * 1024;

    explicit clientConnection(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)) {}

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

    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    std::unique_ptr<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser;
    // The phone connection the current request uses, if any.
    phoneTransport::connection* phone = nullptr;
    bool closed = false;

private:
    std::unique_ptr<char[]> body;
};

}  // namespace pelmora::detail
