#pragma once
// Test harness of the shell server: the real server started in-process on a listener
// bound to 127.0.0.1:0 and served by a small thread pool, and HTTP clients over real
// loopback connections (Beast for ordinary requests, raw bytes for malformed ones, and
// an event-stream reader). Every client call is bounded so that a fault fails the test
// instead of hanging it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/base/context.h"
#include "core/server/http_server.h"
#include "core/hub/hub.h"
#include "core/server/shell_server.h"
#include "tests/support/child_process.h"

namespace pelmora::testing {

namespace http = boost::beast::http;
using response = http::response<http::string_body>;

class serverHarness {
public:
    // `adjust` may change the config before the server starts; the key, addresses and
    // hub are filled in already.
    explicit serverHarness(const std::function<void(shellConfig&)>& adjust = {},
                           serverOptions options = {});
    ~serverHarness();
    serverHarness(const serverHarness&) = delete;
    serverHarness& operator=(const serverHarness&) = delete;

    hub& h() { return *config_.h; }
    const shellConfig& config() const { return config_; }
    const std::string& key() const { return config_.key; }
    const std::string& address() const { return config_.listenAddress; }
    boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
    boost::asio::io_context& io() { return io_; }

    // A request with the listener's Host and, unless `key` is null, the shell key.
    response fetch(http::verb method, std::string target,
                   std::map<std::string, std::string> headers = {}, std::string body = {});
    response fetchAs(std::string method, std::string target,
                     std::map<std::string, std::string> headers = {});
    response fetchWithoutKey(http::verb method, std::string target,
                             std::map<std::string, std::string> headers = {});

    // Ends the server's context, as the core's shut-down does.
    void stopServing() { cancel_(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    shellConfig config_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::function<void()> cancel_;
    std::shared_ptr<loopbackServer> server_;
};

// One request over a fresh connection.
response roundTrip(const boost::asio::ip::tcp::endpoint& to, http::request<http::string_body> req);

// Sends raw bytes and returns everything the server sends until it closes (also when it
// closes before it has read them all).
std::string rawExchange(const boost::asio::ip::tcp::endpoint& to, const std::string& bytes);

// One connection that sends raw bytes when told and reads what comes back, every wait
// bounded.
class rawConnection {
public:
    explicit rawConnection(const boost::asio::ip::tcp::endpoint& to);
    void send(const std::string& bytes);
    // The next whole answer; throws when none comes within 10 s.
    response read();
    response exchange(const std::string& bytes) {
        send(bytes);
        return read();
    }
    // True when the server closes the connection within 10 s with nothing more to say.
    bool closedByPeer();

private:
    boost::asio::io_context io_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
};

// A client of "/api/events" that reads one frame ("data: ...", ": keep-alive") at a time.
class eventStream {
public:
    eventStream(const boost::asio::ip::tcp::endpoint& to, http::request<http::string_body> req);
    ~eventStream();

    const http::response_header<>& header() const { return parser_.get().base(); }
    unsigned status() const { return parser_.get().result_int(); }
    // The next frame without its closing blank line; throws when none comes in 10 s.
    std::string next();
    // The next frame that is not a keep-alive comment.
    std::string nextData();
    void close();

private:
    boost::asio::io_context io_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    http::response_parser<http::empty_body> parser_;
    std::string pending_;
    // The parser keeps a reference to its chunk callback.
    std::function<std::size_t(std::uint64_t, std::string_view, boost::system::error_code&)> onChunk_;
};

std::string readFile(const std::string& path);
std::string upperCase(std::string s);

}  // namespace pelmora::testing
