#pragma once
// A proxy's connections to its phone. A new connection is dialled through the proxy
// set's dial (which picks the local network, the accountless link or the tailnet by the
// address) and secured by TLS whose certificate hook runs the pin checks, all within
// 8 s; requests then travel as HTTP/1.1 without protocol negotiation. Connections that
// finished a response cleanly wait in a small idle pool for the next request to the
// same target. The sessions the phone issues on connections that passed the key checks
// are kept per target address, so that the next new connection can resume one instead
// of running a full handshake.
//
// Thread-safety: `get`, `put`, `closeIdle` and `close` may be called from any thread.
// The pool is kept in shards, one per event loop (`ioLoops`), each with its own mutex:
// a request takes a connection its own loop put back, and only looks at the other
// shards when that has none, so loops serving the same phone do not queue on one lock.
// A connection taken out belongs to its caller alone.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/phonelink/phone_tls.h"
#include "core/phonelink/target_url.h"

namespace pelmora {

using dialFunction = std::function<boost::asio::awaitable<result<boost::asio::ip::tcp::socket>>(
    context ctx, std::string network, std::string hostPort)>;

class phoneTransport {
public:
    using clock = std::chrono::steady_clock;
    // Decides on the certificates presented by the phone at `dialled`.
    using keyCheck = std::function<result<void>(const targetURL& dialled, std::span<const derCertificate>)>;

    static constexpr auto dialTimeout = std::chrono::seconds(8);
    // As many as a busy page keeps in flight.
    static constexpr std::size_t maxIdle = 64;
    // Idle connections of one loop that keep their record buffers: the newest, which
    // the next requests take; the others hold none.
    static constexpr std::size_t buffered = 2;
    // An idle connection older than this is not trusted to be open on the phone's side.
    static constexpr auto maxIdleAge = std::chrono::seconds(90);
    // Idle for less than this, a connection is "put back just now" (see `get`).
    static constexpr auto recentlyUsed = std::chrono::milliseconds(1);

    struct connection {
        std::unique_ptr<phoneTls> tls;
        // Bytes read from the phone past the end of the last response.
        boost::beast::flat_buffer buffer;
        targetURL target;
        bool reused = false;
        clock::time_point idleSince{};
    };

    phoneTransport(std::shared_ptr<phoneTlsContext> tls, dialFunction dial, keyCheck check);
    phoneTransport(const phoneTransport&) = delete;
    phoneTransport& operator=(const phoneTransport&) = delete;
    ~phoneTransport();

    // An idle connection to `target` that is still usable, or a new one. `retried`: the
    // caller sends its request once more on a new connection when it fails on a reused
    // one before any answer (so a connection put back just now is taken as it is).
    boost::asio::awaitable<result<std::unique_ptr<connection>>> get(context ctx, targetURL target,
                                                                    bool retried = false);
    // A fresh connection, never one from the pool.
    boost::asio::awaitable<result<std::unique_ptr<connection>>> connect(context ctx, targetURL target);
    // Returns a connection after a cleanly finished response; anything else is closed.
    void put(std::unique_ptr<connection> conn);
    void closeIdle();
    // Connections waiting in the pool, to any target.
    std::size_t idle() const { return idleCount_.load(std::memory_order_relaxed); }
    // Closes the idle connections and refuses every later `put`.
    void close();

private:
    // The idle connection to `target` to try next, preferably one this loop put back;
    // drops those that went stale meanwhile.
    std::unique_ptr<connection> takeIdle(const targetURL& target);

    struct idleShard {
        std::mutex mu;
        // Guarded by mu; oldest first.
        std::vector<std::unique_ptr<connection>> conns;
    };
    static constexpr std::size_t shardCount = 16;
    // The shard of the calling thread's loop (the first one off the loops).
    idleShard& ownShard();
    // Takes the newest usable connection to `target` from `shard`; the stale ones go
    // to `stale`.
    std::unique_ptr<connection> takeFrom(idleShard& shard, const targetURL& target,
                                         std::vector<std::unique_ptr<connection>>& stale);

    // Shared with the connections, which feed it as sessions arrive, possibly after
    // the transport is gone. Once cleared, it takes no more.
    struct sessionCache {
        static constexpr std::size_t maxSessions = 8;
        tlsSession take(const std::string& hostPort);
        void add(const std::string& hostPort, tlsSession session);
        void clear();

        std::mutex mu;
        // Guarded by mu:
        std::map<std::string, std::deque<tlsSession>> byTarget;
        bool closed = false;
    };

    const std::shared_ptr<phoneTlsContext> tls_;
    const dialFunction dial_;
    const keyCheck check_;
    const std::shared_ptr<sessionCache> sessions_;

    std::array<idleShard, shardCount> shards_;
    // Idle connections in all shards, at most maxIdle.
    std::atomic<std::size_t> idleCount_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace pelmora
