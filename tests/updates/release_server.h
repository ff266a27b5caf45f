#pragma once
// A release site on loopback for the update tests: real TLS with a certificate signed by
// a test authority of its own, answering for several host names (all resolved to it by
// the dial hook it hands out), with answers scripted per host and path and able to
// misbehave: a wrong announced length, a body cut off part-way, a stall until released,
// any status and any redirect.
//
// Thread-safety: scripting and the request log may be used from any thread while the
// server runs; each connection is served on a thread of its own.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/updates/release_client.h"

namespace pelmora::testing {

// The names the server's certificate holds; the first three are the ones a test's
// service allows redirects to, the fourth is valid for TLS but not allowed.
inline constexpr const char* siteHost = "releases.test";
inline constexpr const char* assetHostA = "assets-a.test";
inline constexpr const char* assetHostB = "assets-b.test";
inline constexpr const char* strayHost = "stray.test";

struct scriptedReply {
    unsigned status = 200;
    std::string body;
    std::string location;  // sent as "Location" when not empty
    // "Content-Length" to announce instead of the body's size; none with `chunked`.
    std::optional<std::uint64_t> announce;
    bool chunked = false;
    // Close the connection after this many body bytes.
    std::optional<std::size_t> cutAfter;
    // Stop after this many body bytes until `release` is called or the client leaves.
    std::optional<std::size_t> stallAfter;
};

struct loggedRequest {
    std::string host;
    std::string target;
    std::string userAgent;
};

class releaseServer {
public:
    releaseServer();
    ~releaseServer();
    releaseServer(const releaseServer&) = delete;
    releaseServer& operator=(const releaseServer&) = delete;

    // The PEM of the authority that signed the server's certificate.
    const std::string& caPem() const { return caPem_; }
    unsigned short port() const { return port_; }
    // "https://releases.test/owner/app/releases/"
    std::string base() const;
    std::vector<std::string> allowedHosts() const { return {siteHost, assetHostA, assetHostB}; }
    // Sends every name of the test to the server when it asks for port 443; a name the
    // certificate does not hold goes there too, so the host check is what refuses it.
    dialHook dial() const;

    // The answer for GET host+target; unscripted paths get 404.
    void script(const std::string& host, const std::string& target, scriptedReply reply);
    // The manifest path under `base()`.
    static std::string manifestTarget() { return "/owner/app/releases/latest/download/release.json"; }
    static std::string assetTarget(const std::string& tag, const std::string& name) {
        return "/owner/app/releases/download/" + tag + "/" + name;
    }

    std::vector<loggedRequest> requests() const;
    std::size_t requestCount(const std::string& target) const;
    void clearLog();
    // Lets every stalled answer go on; later stalls stall again.
    void release();
    // Blocks until some answer is stalled (at most 10 s); true when one is.
    bool waitStalled();
    // Connections that are still being served.
    int openConnections() const { return open_.load(); }

private:
    void acceptLoop();
    void serve(boost::asio::ip::tcp::socket socket);

    std::string caPem_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> open_{0};

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::map<std::string, scriptedReply> replies_;  // host + target
    std::vector<loggedRequest> log_;
    std::vector<int> sockets_;
    std::vector<std::thread> connections_;
    std::uint64_t releases_ = 0;
    int stalled_ = 0;
};

}  // namespace pelmora::testing
