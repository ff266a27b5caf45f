#include "core/devices/proxy_transport.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace pelmora {

namespace asio = boost::asio;

namespace {

constexpr std::size_t readBufferBytes = 16 * 1024;

bool sameLoop(const asio::any_io_executor& a, const asio::any_io_executor& b) {
    return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

}  // namespace

tlsSession phoneTransport::sessionCache::take(const std::string& hostPort) {
    std::lock_guard lock(mu);
    auto it = byTarget.find(hostPort);
    if (it == byTarget.end() || it->second.empty()) return nullptr;
    // Newest first; each is used once, as a phone may refuse a ticket seen before.
    tlsSession session = std::move(it->second.back());
    it->second.pop_back();
    return session;
}

void phoneTransport::sessionCache::add(const std::string& hostPort, tlsSession session) {
    tlsSession dropped;
    std::lock_guard lock(mu);
    if (closed) return;
    auto& kept = byTarget[hostPort];
    kept.push_back(std::move(session));
    if (kept.size() > maxSessions) {
        dropped = std::move(kept.front());
        kept.pop_front();
    }
}

void phoneTransport::sessionCache::clear() {
    std::map<std::string, std::deque<tlsSession>> dropped;
    std::lock_guard lock(mu);
    closed = true;
    dropped.swap(byTarget);
}

phoneTransport::phoneTransport(std::shared_ptr<phoneTlsContext> tls, dialFunction dial, keyCheck check)
    : tls_(std::move(tls)), dial_(std::move(dial)), check_(std::move(check)),
      sessions_(std::make_shared<sessionCache>()) {}

phoneTransport::~phoneTransport() { close(); }

std::unique_ptr<phoneTransport::connection> phoneTransport::takeIdle(const targetURL& target,
                                                                     const asio::any_io_executor& here) {
    std::vector<std::unique_ptr<connection>> stale;
    std::unique_ptr<connection> found;
    {
        std::lock_guard lock(mu);
        const auto now = clock::now();
        std::erase_if(idle_, [&](std::unique_ptr<connection>& candidate) {
            if (candidate->target == target && now - candidate->idleSince < maxIdleAge) return false;
            stale.push_back(std::move(candidate));
            return true;
        });
        // One already on the caller's loop saves moving it; newest first, as the most
        // recently used connection is the likeliest to be open.
        auto pick = std::find_if(idle_.rbegin(), idle_.rend(),
                                 [&](const auto& candidate) { return sameLoop(candidate->tls->get_executor(), here); });
        if (pick == idle_.rend() && !idle_.empty()) pick = idle_.rbegin();
        if (pick != idle_.rend()) {
            found = std::move(*pick);
            idle_.erase(std::next(pick).base());
        }
    }
    for (auto& conn : stale) conn->tls->close();
    return found;
}

asio::awaitable<result<std::unique_ptr<phoneTransport::connection>>> phoneTransport::get(context ctx,
                                                                                         targetURL target) {
    const auto here = co_await asio::this_coro::executor;
    while (auto found = takeIdle(target, here)) {
        if (found->buffer.size() == 0 && found->tls->stillUsable() &&
            (sameLoop(found->tls->get_executor(), here) || found->tls->moveTo(here))) {
            found->reused = true;
            co_return std::move(found);
        }
        found->tls->close();
    }
    auto connecting = connect(std::move(ctx), std::move(target));
    co_return co_await std::move(connecting);
}

asio::awaitable<result<std::unique_ptr<phoneTransport::connection>>> phoneTransport::connect(context ctx,
                                                                                             targetURL target) {
    auto [dialCtx, cancelDial] = context::withTimeout(ctx, dialTimeout);
    // GCC 12 mishandles temporaries inside a co_await expression (a hook converted from a
    // lambda there was destroyed twice), so here and throughout this subsystem every
    // coroutine is called in a statement of its own and only the named result awaited.
    auto dialing = dial_(dialCtx, "tcp", target.hostPort());
    auto socket = co_await untilDone(dialCtx, std::move(dialing));
    if (!socket) {
        cancelDial();
        co_return std::unexpected(socket.error());
    }
    auto tls = phoneTls::make(std::move(*socket), tls_);
    if (!tls) {
        cancelDial();
        co_return std::unexpected(tls.error());
    }
    certificateHook hook = [check = check_, target](std::span<const derCertificate> certs) {
        return check(target, certs);
    };
    const std::string key = target.hostPort();
    (*tls)->offerSession(sessions_->take(key));
    auto handshaking = (*tls)->handshake(std::move(hook));
    auto shaken = co_await untilDone(dialCtx, std::move(handshaking));
    cancelDial();
    if (!shaken) {
        (*tls)->closeQuietly();
        co_return std::unexpected(shaken.error());
    }
    // The key passed the checks, or the phone proved it holds a session of one that did.
    (*tls)->keepSessions([weak = std::weak_ptr<sessionCache>(sessions_), key](tlsSession session) {
        if (auto cache = weak.lock()) cache->add(key, std::move(session));
    });
    auto conn = std::make_unique<connection>();
    // Room for a whole header and a small body, so one read takes all that has arrived.
    conn->buffer.reserve(readBufferBytes);
    conn->tls = std::move(*tls);
    conn->target = std::move(target);
    co_return std::move(conn);
}

void phoneTransport::put(std::unique_ptr<connection> conn) {
    if (!conn) return;
    std::unique_ptr<connection> dropped;
    {
        std::lock_guard lock(mu);
        if (closed_ || !conn->tls->healthy() || conn->buffer.size() != 0) {
            dropped = std::move(conn);
        } else {
            conn->idleSince = clock::now();
            conn->tls->releaseBuffers();
            idle_.push_back(std::move(conn));
            if (idle_.size() > maxIdle) {
                dropped = std::move(idle_.front());
                idle_.erase(idle_.begin());
            }
        }
    }
    if (dropped) dropped->tls->close();
}

void phoneTransport::closeIdle() {
    std::vector<std::unique_ptr<connection>> idle;
    {
        std::lock_guard lock(mu);
        idle.swap(idle_);
    }
    for (auto& conn : idle) conn->tls->close();
}

void phoneTransport::close() {
    {
        std::lock_guard lock(mu);
        closed_ = true;
    }
    sessions_->clear();
    closeIdle();
}

}  // namespace pelmora
