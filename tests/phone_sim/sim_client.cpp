/*
 * Blocking calls that throw on failure: the constructor leaves a finished TLS session, over which
 * requests run in turn until an upgrade hands the stream to a websocket.
 */
#include "tests/phone_sim/sim_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "tests/support/certificates.h"

namespace pelmora::testing {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

simClient::simClient(unsigned short port, const std::string& host)
    : tls_(asio::ssl::context::tls_client), host_(host) {
    tls_.set_verify_mode(asio::ssl::verify_none);
    // The session copies the context's settings when it is made, so the verify mode has to be set
    // before this.
    stream_ = std::make_unique<tlsSocket>(ioc_, tls_);
    auto& socket = stream_->next_layer();
    socket.connect({asio::ip::make_address(host), port});
    // Long enough for any healthy sim, short enough that a hung one fails the test.
    timeval limit{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socket.set_option(asio::ip::tcp::no_delay(true));
    stream_->handshake(asio::ssl::stream_base::client);
}

// Qualified because the member's own name hides the free function.
std::string simClient::presentedPin() { return testing::presentedPin(stream_->native_handle()); }

http::response<http::string_body> simClient::send(http::request<http::string_body> req) {
    http::write(*stream_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    // A HEAD answer may announce a length but carries no body; without this the read would wait
    // for one.
    if (req.method() == http::verb::head) parser.skip(true);
    // Bytes read past this response stay in buffer_ for the next call.
    http::read(*stream_, buffer_, parser);
    return parser.release();
}

std::unique_ptr<websocket::stream<tlsSocket&>> simClient::upgrade(const std::string& target) {
    auto ws = std::make_unique<websocket::stream<tlsSocket&>>(*stream_);
    ws->read_message_max(64 << 20);
    ws->handshake(host_, target);
    return ws;
}

http::request<http::string_body> makeRequest(http::verb method, const std::string& target, unsigned short port,
                                             std::string body) {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.body() = std::move(body);
    // Comes after the body is set, since Content-Length is taken from it: "abc" gives 3, an empty
    // POST 0, an empty GET no header.
    req.prepare_payload();
    return req;
}

}  // namespace pelmora::testing
