#pragma once
// One phone's reverse proxy on its own loopback port. It admits the shell's frame only
// after a single-use auth code has been exchanged for its cookie, checks Host and Origin
// on every request, and relays each request, websockets included, to the phone's HTTPS
// service over TLS connections that must present the pinned key. Proxies are made and
// kept by their owner, the proxy set (core/devices), which also counts their requests,
// runs their idle timers and decides which keys a phone connection must present.
//
// Every client connection is a coroutine served start to end by one thread: one of the
// set's event loops when it has them, else a strand of its own. `close` ends all of
// them (and their phone connections) through the proxy's base context.
//
// Thread-safety: every public operation may be called from any thread. `mu` guards the
// target, the auth codes and the websocket count. The proxy set counts the proxy's
// requests and runs its idle timer under the set's own mutex, which may be held while
// this proxy's is taken, never the other way round (proxy_set.h states the lock order).
// The cap on client connections has a lock of its own, taken with no other held, when a
// connection comes, is first trusted and ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/connection_cap.h"
#include "core/base/context.h"
#include "core/base/io_loops.h"
#include "core/base/ip.h"
#include "core/phonelink/phone_transport.h"
#include "core/phonelink/target_url.h"
#include "core/proxy/path_probe.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora {

class proxy;
namespace detail {
struct clientConnection;
struct forwarding;
}

// What a proxy asks of the set that owns it, for every request it relays.
class proxyOwner {
public:
    // Counts a request of `p` as in flight; false when the owner has closed.
    virtual bool admitRequest(const std::string& address, const std::shared_ptr<proxy>& p) = 0;
    // Undoes `admitRequest` once the request has ended, however it ended.
    virtual void requestFinished(const std::string& address, const std::shared_ptr<proxy>& p) = 0;

protected:
    ~proxyOwner() = default;
};

// A phone's page in the frame needs a handful of connections and its websockets; each
// trusted one may hold a phone connection too, and several proxies, the shell and the
// files share the raised open-file limit, so each proxy keeps well under it.
inline constexpr std::size_t clientConnectionCap = 256;

struct proxySettings {
    std::string address;      // canonical phone address
    std::string name;         // as given to the first open
    std::string pin;          // the address's pin when the proxy was made
    std::string shellOrigin;  // "http://127.0.0.1:47829"; empty leaves policies alone
    targetURL target;         // where the phone is reached at first
    std::weak_ptr<proxyOwner> owner;
    std::shared_ptr<phoneTlsContext> tls;
    dialFunction dial;
    // Runs on every new phone connection during its handshake.
    phoneTransport::keyCheck keyCheck;
    // The node whose paths are probed; none: overlay hosts are not probed.
    std::shared_ptr<tailnet::overlayNode> node;
    // The path probe of hosts in `accountlessHosts` (the accountless store's), bounded
    // by its context; none: such hosts are not probed.
    ipPrefix accountlessHosts;
    std::function<boost::asio::awaitable<void>(context, std::string host)> probeAccountless;
    std::chrono::steady_clock::duration probeSpacing = pathProbeSpacing;
    std::chrono::steady_clock::duration watchInterval = pathWatchInterval;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Where client connections are served; none: on strands of the proxy's executor.
    std::shared_ptr<ioLoops> loops;
    // The time a request header may take to arrive from the shell, and a response
    // header from the phone.
    std::chrono::steady_clock::duration requestHeaderBound = std::chrono::seconds(10);
    std::chrono::steady_clock::duration responseHeaderBound = std::chrono::seconds(15);
    // The longest a request body from the shell's frame may go without a byte arriving
    // while the proxy waits for it; then the connection ends. The phone's answers have
    // no such bound: a stream of events may rightly stay quiet for long.
    std::chrono::steady_clock::duration requestBodyIdleBound = std::chrono::seconds(10);
    // Open client connections past which a newcomer closes the oldest one that has shown
    // neither the cookie nor a valid auth code (core/base/connection_cap.h).
    std::size_t clientConnectionLimit = clientConnectionCap;
};

class proxy : public std::enable_shared_from_this<proxy> {
public:
    using clock = std::chrono::steady_clock;

    static constexpr std::size_t maxAuthCodes = 16;
    // Once a websocket opened, connections to the phone are made ahead, up to this many
    // idle or on their way: a page's next websockets (its reconnects too) then skip the
    // dial and the handshake. Only a request that passed the proxy's checks starts one.
    static constexpr std::size_t spareConnections = 3;
    static constexpr auto authCodeLifetime = std::chrono::seconds(120);

    // Serves nothing until `start`. The listener must belong to the pool's executor.
    static std::shared_ptr<proxy> create(proxySettings settings, boost::asio::ip::tcp::acceptor listener,
                                         boost::asio::any_io_executor executor);
    ~proxy();
    proxy(const proxy&) = delete;
    proxy& operator=(const proxy&) = delete;

    void start();

    // 64 lower-case hex digits, valid for 120 s, usable once; at most 16 are kept, and a
    // new one beyond that drops the one that expires first.
    std::string issueAuthCode();
    bool consumeAuthCode(std::string_view code);

    // Ends every request still served (websockets included), closes the listener at
    // once, so the port is free when this returns, and closes idle phone connections.
    void close();

    targetURL target();
    // Stores a new target; true when its host or port differ from the old one.
    bool setTarget(const targetURL& next);
    int activeWebsockets();
    phoneTransport& transport() { return transport_; }

    // Starts a path probe of the current target in the background when the rules allow
    // (path_probe.cpp): never while one runs; forced probes and accountless hosts only with
    // a websocket open; unforced probes at least the set's probe spacing apart. True
    // when a probe was started.
    bool probePath(bool forced);
    // Asks for an unforced probe every watch interval until `ctx` ends.
    boost::asio::awaitable<void> watchPath(context ctx);

    // Held by the route change of this proxy that is under way (the set's
    // reroute); only ever tried.
    routeLatch routeMu;

    const std::uint16_t port;
    const std::string name;
    const std::string secret;
    const std::string address;
    const std::string pin;
    const std::string shellOrigin;
    const std::string hostValue;
    const std::string ownOrigin;
    const std::string cookieName;

private:
    proxy(proxySettings settings, boost::asio::ip::tcp::acceptor listener, boost::asio::any_io_executor executor,
          std::uint16_t boundPort);

    void acceptNext();
    void retryAcceptLater();
    static boost::asio::awaitable<void> serveClient(std::shared_ptr<proxy> self,
                                                    std::shared_ptr<detail::clientConnection> conn);
    // Answers one request; false when the connection must close afterwards.
    boost::asio::awaitable<bool> handleRequest(detail::clientConnection& conn);
    // The counting handler and the reverse proxy.
    boost::asio::awaitable<bool> countAndForward(detail::clientConnection& conn, bool websocket);
    boost::asio::awaitable<bool> forward(detail::clientConnection& conn);
    // The upgrade branch of `forward`, once the phone has switched protocols.
    boost::asio::awaitable<bool> relaySwitched(detail::clientConnection& conn, detail::forwarding& request);
    // Probes and watches the path for as long as a websocket lasts; the answer stops
    // the watch. The watch runs on `home`, the websocket's own executor, so opening
    // one wakes no other thread.
    std::function<void()> watchWhileOpen(const boost::asio::any_io_executor& home);
    static boost::asio::awaitable<void> runPathProbe(std::shared_ptr<proxy> self, targetURL target);
    void warmSpares(const targetURL& to, const boost::asio::any_io_executor& here);
    static boost::asio::awaitable<void> warmOne(std::shared_ptr<proxy> self, targetURL to);

    const boost::asio::any_io_executor executor_;
    const std::shared_ptr<ioLoops> loops_;
    const std::weak_ptr<proxyOwner> owner_;
    const std::shared_ptr<tailnet::overlayNode> node_;
    const ipPrefix accountlessHosts_;
    const std::function<boost::asio::awaitable<void>(context, std::string)> probeAccountless_;
    const clock::duration probeSpacing_;
    const clock::duration watchInterval_;
    const std::function<clock::time_point()> now_;
    const clock::duration requestHeaderBound_;
    const clock::duration responseHeaderBound_;
    const clock::duration requestBodyIdleBound_;
    // The client connections under the cap; it has its own lock.
    connectionCap clients_;
    // Ends with close(): every client connection and phone connection ends with it.
    const std::pair<context, std::function<void()>> base_;
    phoneTransport transport_;
    std::atomic<std::size_t> warming_{0};

    std::mutex mu;
    // Guarded by mu:
    targetURL target_;
    std::map<std::string, clock::time_point> authCodes_;
    int active_ = 0;
    clock::time_point nextProbe_{};
    bool probeRunning_ = false;

    // The accept loop is a plain callback chain so that `close` can close the listener
    // itself, under this mutex, rather than ask the loop to close it later.
    std::mutex listenerMu_;
    // Guarded by listenerMu_:
    boost::asio::ip::tcp::acceptor listener_;
    bool listenerClosed_ = false;
    std::unique_ptr<boost::asio::steady_timer> acceptRetry_;
    void moveListenerLocked(const boost::asio::any_io_executor& home);
};

}  // namespace pelmora
