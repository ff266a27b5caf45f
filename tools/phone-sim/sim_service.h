#pragma once
// The inside of the simulated phone: the request log, the route table and the
// connection handler that serves one TLS connection through it. A `service` is built
// once before the first listener opens and is only read afterwards (its log has a
// mutex of its own), so every connection task may use it from any I/O thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/base/context.h"
#include "tools/phone-sim/phone_sim.h"

namespace pelmora::phonesim {

namespace http = boost::beast::http;
using request = http::request<http::string_body>;
using response = http::response<http::string_body>;
using tlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using wsStream = boost::beast::websocket::stream<tlsStream>;

class requestLog {
public:
    explicit requestLog(std::function<void(const loggedRequest&)> onRequest)
        : onRequest_(std::move(onRequest)) {}
    requestLog(const requestLog&) = delete;
    requestLog& operator=(const requestLog&) = delete;

    // Keeps the newest `phoneSim::requestLogLimit` entries.
    void add(loggedRequest entry);
    std::vector<loggedRequest> all() const;
    void clear();

private:
    std::function<void(const loggedRequest&)> onRequest_;
    mutable std::mutex mu;
    // Guarded by mu.
    std::deque<loggedRequest> entries_;
};

// Query parameters of a target, undecoded; the first of repeated names wins.
using queryMap = std::map<std::string, std::string, std::less<>>;

struct routeRequest {
    const request& req;
    std::string_view path;
    const queryMap& query;
};

// A websocket route checks the request before the upgrade is accepted: an error
// (the answer is 400 with its message) or the task that runs the accepted connection.
using wsTask = std::function<boost::asio::awaitable<void>(wsStream&, context)>;
using wsHandler = std::function<result<wsTask>(const routeRequest&)>;
using httpHandler = std::function<response(const routeRequest&)>;

struct route {
    httpHandler http;       // empty: the path speaks only websocket (426 otherwise)
    wsHandler websocket;    // empty: upgrade requests are served as plain requests
};

struct pageInfo {
    std::string name;
    std::string model;
    std::string pin;
    std::string verification;
};

struct service {
    service(context c, std::function<void(const loggedRequest&)> onRequest)
        : ctx(std::move(c)), log(std::move(onRequest)) {}

    context ctx;  // ends when the sim stops
    requestLog log;
    std::map<std::string, route, std::less<>> routes;
};

// The page at "/" with its script and styles.
void addPageRoutes(service& svc, const pageInfo& page);
// "/ws": echo, stream and sink.
void addWebsocketRoutes(service& svc);

// Serves one accepted connection: TLS handshake, then HTTP/1.1 requests with keep-alive
// until the peer closes, a websocket ends or the sim stops.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             boost::asio::ssl::context& tls, service& svc);

// Answer helpers shared by the routes.
response textResponse(http::status status, std::string_view text);
response contentResponse(const request& req, std::string_view contentType, std::string body);

// Splits "a=1&b=2" into its pairs.
queryMap parseQuery(std::string_view query);
// The parameter `name` as a whole decimal number in [min, max]; `fallback` when absent,
// an error naming the parameter when it is anything else.
result<std::uint64_t> queryNumber(const queryMap& query, std::string_view name,
                                  std::uint64_t fallback, std::uint64_t min, std::uint64_t max);

}  // namespace pelmora::phonesim
