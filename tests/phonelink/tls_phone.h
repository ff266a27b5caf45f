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
