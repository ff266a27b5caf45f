#include "core/proxy/proxy.h"

#include <algorithm>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/random.h"
#include "core/base/text.h"
#include "core/proxy/proxy_connection.h"
#include "core/proxy/proxy_rules.h"

namespace pelmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t secretBytes = 32;
constexpr std::size_t authCodeBytes = 32;
// A failing accept (too many open files) is retried after this pause, not in a spin.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(50);

std::uint16_t portOf(const tcp::acceptor& listener) {
    boost::system::error_code ec;
    const auto endpoint = listener.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

}  // namespace

std::shared_ptr<proxy> proxy::create(proxySettings settings, tcp::acceptor listener, asio::any_io_executor executor) {
    const auto port = portOf(listener);
    return std::shared_ptr<proxy>(new proxy(std::move(settings), std::move(listener), std::move(executor), port));
}

proxy::proxy(proxySettings settings, tcp::acceptor listener, asio::any_io_executor executor, std::uint16_t boundPort)
    : port(boundPort),
      name(std::move(settings.name)),
      secret(randomHex(secretBytes)),
      address(std::move(settings.address)),
      pin(std::move(settings.pin)),
      shellOrigin(std::move(settings.shellOrigin)),
      hostValue(proxyHostValue(boundPort)),
      ownOrigin(proxyOrigin(boundPort)),
      cookieName(proxyCookieName(boundPort)),
      executor_(std::move(executor)),
      loops_(std::move(settings.loops)),
      owner_(std::move(settings.owner)),
      node_(std::move(settings.node)),
      accountlessHosts_(settings.accountlessHosts),
      probeAccountless_(std::move(settings.probeAccountless)),
      probeSpacing_(settings.probeSpacing),
      watchInterval_(settings.watchInterval),
      now_(settings.now ? std::move(settings.now) : [] { return clock::now(); }),
      requestHeaderBound_(settings.requestHeaderBound),
      responseHeaderBound_(settings.responseHeaderBound),
      requestBodyIdleBound_(settings.requestBodyIdleBound),
      clients_(settings.clientConnectionLimit),
      base_(context::withCancel(context::background())),
      transport_(std::move(settings.tls), std::move(settings.dial), std::move(settings.keyCheck)),
      target_(settings.target),
      listener_(std::move(listener)) {}

proxy::~proxy() { base_.second(); }

void proxy::start() { acceptNext(); }

void proxy::acceptNext() {
    std::lock_guard lock(listenerMu_);
    if (listenerClosed_) return;
    asio::any_io_executor home;
    if (loops_) {
        // The listener waits on the loop that will serve the next connection: accepted on
        // the pool, a connection would cost two thread wake-ups before its first read.
        const auto listening = listener_.get_executor();
        const auto* current = listening.target<ioLoops::executor_type>();
        home = loops_->place(current ? *current : loops_->next());
        moveListenerLocked(home);
    } else {
        home = asio::make_strand(executor_);
    }
    listener_.async_accept(home, [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // A descriptor a stranger holds is freed for the next try.
            if (outOfDescriptors(ec)) self->clients_.closeOldestUntrusted();
            self->retryAcceptLater();
            return;
        }
        auto conn = std::make_shared<detail::clientConnection>(std::move(socket));
        const auto ex = conn->stream.get_executor();
        if (self->loops_) {
            if (const auto* loop = ex.target<ioLoops::executor_type>()) conn->seat = self->loops_->sit(*loop);
        }
        self->clients_.admit(conn->admission, detail::shutdownLater(conn));
        asio::co_spawn(ex, serveClient(self, std::move(conn)), [](std::exception_ptr) {
            // A throw is a bug of the connection's code; the connection is gone with it.
        });
        self->acceptNext();
    });
}

void proxy::moveListenerLocked(const asio::any_io_executor& home) {
    if (&asio::query(listener_.get_executor(), asio::execution::context) ==
        &asio::query(home, asio::execution::context))
        return;
    // Left where it is on any failure: it still accepts, only from another thread.
    boost::system::error_code ec;
    const auto protocol = listener_.local_endpoint(ec).protocol();
    if (ec) return;
    const auto fd = listener_.release(ec);
    if (ec) return;
    tcp::acceptor moved(home);
    if (moved.assign(protocol, fd, ec); !ec) {
        listener_ = std::move(moved);
    } else if (listener_.assign(protocol, fd, ec); ec) {
        ::close(fd);
    }
}

void proxy::retryAcceptLater() {
    std::lock_guard lock(listenerMu_);
    if (listenerClosed_) return;
    acceptRetry_ = std::make_unique<asio::steady_timer>(executor_, acceptRetryDelay);
    acceptRetry_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->acceptNext();
    });
}

void proxy::close() {
    base_.second();
    {
        std::lock_guard lock(listenerMu_);
        listenerClosed_ = true;
        boost::system::error_code ignored;
        listener_.close(ignored);
        if (acceptRetry_) acceptRetry_->cancel();
    }
    transport_.close();
}

std::string proxy::issueAuthCode() {
    std::lock_guard lock(mu);
    const auto now = now_();
    std::erase_if(authCodes_, [&](const auto& entry) { return entry.second <= now; });
    while (authCodes_.size() >= maxAuthCodes) {
        auto earliest = std::min_element(authCodes_.begin(), authCodes_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
        authCodes_.erase(earliest);
    }
    std::string code = randomHex(authCodeBytes);
    authCodes_[code] = now + authCodeLifetime;
    return code;
}

bool proxy::consumeAuthCode(std::string_view code) {
    if (code.empty()) return false;
    std::lock_guard lock(mu);
    const auto now = now_();
    bool accepted = false;
    // Every live code is compared, so the time taken says nothing about which matched.
    for (auto it = authCodes_.begin(); it != authCodes_.end();) {
        if (it->second <= now) {
            it = authCodes_.erase(it);
            continue;
        }
        if (!accepted && constantTimeEqual(it->first, code)) {
            accepted = true;
            it = authCodes_.erase(it);
            continue;
        }
        ++it;
    }
    return accepted;
}

targetURL proxy::target() {
    std::lock_guard lock(mu);
    return target_;
}

bool proxy::setTarget(const targetURL& next) {
    std::lock_guard lock(mu);
    const bool changed = !(next == target_);
    target_ = next;
    return changed;
}

int proxy::activeWebsockets() {
    std::lock_guard lock(mu);
    return active_;
}

}  // namespace pelmora
