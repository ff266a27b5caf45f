#include "core/phonelink/phone_transport.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core/base/io_loops.h"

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

phoneTransport::idleShard& phoneTransport::ownShard() {
    const std::size_t loop = ioLoops::currentIndex();
    return shards_[loop == ioLoops::noLoop ? 0 : loop % shardCount];
}

std::unique_ptr<phoneTransport::connection> phoneTransport::takeFrom(idleShard& shard, const targetURL& target,
                                                                     std::vector<std::unique_ptr<connection>>& stale) {
    std::unique_ptr<connection> found;
    std::lock_guard lock(shard.mu);
    const auto before = shard.conns.size();
    const auto now = clock::now();
    std::erase_if(shard.conns, [&](std::unique_ptr<connection>& candidate) {
        if (candidate->target == target && now - candidate->idleSince < maxIdleAge) return false;
        stale.push_back(std::move(candidate));
        return true;
    });
    // Newest first: the most recently used connection is the likeliest to be open.
    if (!shard.conns.empty()) {
        found = std::move(shard.conns.back());
        shard.conns.pop_back();
    }
    idleCount_.fetch_sub(before - shard.conns.size(), std::memory_order_relaxed);
    return found;
}

std::unique_ptr<phoneTransport::connection> phoneTransport::takeIdle(const targetURL& target) {
    std::vector<std::unique_ptr<connection>> stale;
    idleShard& own = ownShard();
    auto found = takeFrom(own, target, stale);
    for (auto& shard : shards_) {
        if (found || idleCount_.load(std::memory_order_relaxed) == 0) break;
        if (&shard != &own) found = takeFrom(shard, target, stale);
    }
    for (auto& conn : stale) conn->tls->close();
    return found;
}

asio::awaitable<result<std::unique_ptr<phoneTransport::connection>>> phoneTransport::get(context ctx,
                                                                                         targetURL target,
                                                                                         bool retried) {
    const auto here = co_await asio::this_coro::executor;
    while (auto found = takeIdle(target)) {
        // Asking the socket whether the phone closed the connection costs a system call
        // for every request of a busy page; a request that is sent again when it fails
        // skips it on a connection put back just now.
        const bool recent = retried && clock::now() - found->idleSince < recentlyUsed;
        if (found->buffer.size() == 0 && found->tls->stillUsable(!recent) &&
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
    if (!conn->tls->healthy() || conn->buffer.size() != 0) {
        dropped = std::move(conn);
    } else {
        conn->idleSince = clock::now();
        idleShard& own = ownShard();
        std::lock_guard lock(own.mu);
        // Checked under the shard's mutex: `close` sweeps every shard after setting it.
        if (closed_.load()) {
            dropped = std::move(conn);
        } else if (idleCount_.fetch_add(1, std::memory_order_relaxed) < maxIdle) {
            own.conns.push_back(std::move(conn));
        } else if (!own.conns.empty()) {
            // Full: the newest stays, in place of this loop's oldest.
            idleCount_.fetch_sub(1, std::memory_order_relaxed);
            dropped = std::move(own.conns.front());
            own.conns.erase(own.conns.begin());
            own.conns.push_back(std::move(conn));
        } else {
            idleCount_.fetch_sub(1, std::memory_order_relaxed);
            dropped = std::move(conn);
        }
        // The newest are taken first and keep their record buffers, which a busy page
        // would otherwise make and free again for every request; one that has fallen
        // behind them gives its buffers up.
        if (own.conns.size() > buffered) own.conns[own.conns.size() - 1 - buffered]->tls->releaseBuffers();
    }
    if (dropped) dropped->tls->close();
}

void phoneTransport::closeIdle() {
    std::vector<std::unique_ptr<connection>> idle;
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mu);
        idleCount_.fetch_sub(shard.conns.size(), std::memory_order_relaxed);
        for (auto& conn : shard.conns) idle.push_back(std::move(conn));
        shard.conns.clear();
    }
    for (auto& conn : idle) conn->tls->close();
}

void phoneTransport::close() {
    closed_.store(true);
    sessions_->clear();
    closeIdle();
}

}  // namespace pelmora
