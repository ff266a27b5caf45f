#pragma once
// A plain blocking TLS client for the phone sim tests: it connects to a loopback port
// without verifying anything, reads the pin of the certificate it was shown with its
// own OpenSSL calls, and speaks HTTP/1.1 or websocket over the connection. Reads give
// up after a generous time so a hung sim fails a test instead of stalling it. One
// client per thread.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace pelmora::testing {

namespace http = boost::beast::http;
using tlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

class simClient {
public:
    explicit simClient(unsigned short port, const std::string& host = "127.0.0.1");

    // SHA-256 of the DER SubjectPublicKeyInfo of the certificate the server presented.
    std::string presentedPin();

    // One request on the connection, which stays open for the next.
    http::response<http::string_body> send(http::request<http::string_body> req);

    // Turns the connection into a websocket for `target`; from then on the client only
    // carries it and must outlive it.
    std::unique_ptr<boost::beast::websocket::stream<tlsSocket&>> upgrade(const std::string& target);

    tlsSocket& stream() { return *stream_; }

private:
    boost::asio::io_context ioc_;
    boost::asio::ssl::context tls_;
    std::unique_ptr<tlsSocket> stream_;
    std::string host_;
    boost::beast::flat_buffer buffer_;
};

http::request<http::string_body> makeRequest(http::verb method, const std::string& target,
                                             unsigned short port, std::string body = "");

}  // namespace pelmora::testing
