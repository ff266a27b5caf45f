#pragma once
// A phone of the device tests' own, for what the simulated phone does not do (stall,
// stream faster than any client reads, answer with a chosen framing): a TLS listener on
// loopback with the key and certificate of a simulated phone's identity, serving each
// connection on a thread of its own.

#include <sys/socket.h>

#include <csignal>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "tools/phone-sim/sim_identity.h"

namespace pelmora::testing {

class loopbackTlsPhone {
public:
    explicit loopbackTlsPhone(const std::string& keyDir) : tls_(boost::asio::ssl::context::tls_server) {
        auto id = phonesim::loadOrMakeIdentity(keyDir, false);
        if (!id) throw std::runtime_error(id.error().message());
        pin = id->pin;
        tls_.use_certificate_chain(boost::asio::buffer(id->certPem));
        tls_.use_private_key(boost::asio::buffer(id->keyPem), boost::asio::ssl::context::pem);
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
    }
    virtual ~loopbackTlsPhone() { stop(); }

    boost::asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

    std::string pin;

protected:
    // Starts serving: `answer` gets each accepted connection on a thread of its own.
    // Called at the end of the subclass's constructor.
    void start(std::function<void(boost::asio::ip::tcp::socket&)> answer) {
        // OpenSSL writes to the socket itself: a client that left (a spare connection the
        // proxy closes, say) must fail that write, not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        answer_ = std::move(answer);
        accepting_ = std::thread([this] { acceptAll(); });
    }
    using tlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;
    // Runs the TLS handshake on an accepted connection and serves its requests, which
    // come without bodies, in turn: `answer` gets each request line and writes what it
    // wants on the stream; it ends the connection by returning false.
    void serveRequests(boost::asio::ip::tcp::socket& socket,
                       const std::function<bool(const std::string& requestLine, tlsStream& stream)>& answer) {
        tlsStream stream(socket, tls_);
        boost::system::error_code ec;
        stream.handshake(boost::asio::ssl::stream_base::server, ec);
        std::string received;
        char chunk[4096];
        while (!ec) {
            std::size_t end;
            while ((end = received.find("\r\n\r\n")) == std::string::npos) {
                const auto n = stream.read_some(boost::asio::buffer(chunk), ec);
                if (ec) return;
                received.append(chunk, n);
            }
            const std::string line = received.substr(0, received.find("\r\n"));
            received.erase(0, end + 4);
            if (!answer(line, stream)) return;
        }
    }
    // The target of a request line.
    static std::string pathOf(const std::string& requestLine) {
        const auto start = requestLine.find(' ') + 1;
        return requestLine.substr(start, requestLine.rfind(' ') - start);
    }

    // Shuts the listener and every open connection down and waits for the threads;
    // called first in the subclass's destructor, while what they use is still there.
    void stop() {
        if (!accepting_.joinable()) return;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        accepting_.join();
        {
            std::lock_guard lock(mu_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& worker : workers_) worker.join();
    }

    boost::asio::ssl::context tls_;

private:
    void acceptAll() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec) return;
            std::lock_guard lock(mu_);
            open_.push_back(socket.native_handle());
            workers_.emplace_back([this, socket = std::move(socket)]() mutable {
                answer_(socket);
                std::lock_guard lock(mu_);
                std::erase(open_, socket.native_handle());
            });
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::function<void(boost::asio::ip::tcp::socket&)> answer_;
    std::thread accepting_;
    std::mutex mu_;
    std::vector<std::thread> workers_;  // guarded by mu_ until the accept thread has ended
    std::vector<int> open_;             // guarded by mu_
};

}  // namespace pelmora::testing
