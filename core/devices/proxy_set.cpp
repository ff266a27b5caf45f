/*
 * Keeps one proxy per phone address: opens it on a loopback port, dials the phone on its behalf
 * and closes it once it has been idle. Opening needs a stored pin; it then reuses the entry in
 * byIP_ or binds a listener, trying the remembered port first, and gives the new proxy callbacks
 * that hold the set weakly. Requests are counted in and out through admitRequest and
 * requestFinished, and the idle timer spares both a proxy with requests in flight and the selected
 * one. The map, the selection and the port table are guarded by `mu`, which the methods ending in
 * Locked expect to be held.
 */
#include "core/devices/proxy_set.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>

#include <boost/json.hpp>

#include "core/base/fs.h"
#include "core/base/ip.h"
#include "core/base/json.h"
#include "core/base/json_decode.h"
#include "core/proxy/proxy.h"
#include "core/storage/atomic_file.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The path probe of a proxy at an accountless address: the store's, with the
// direct-path probe pinging over the link once a second. None without a store.
std::function<asio::awaitable<void>(context, std::string)> accountlessProbe(std::shared_ptr<accountlessStore> store) {
    if (!store) return {};
    return [store = std::move(store)](context ctx, std::string host) -> asio::awaitable<void> {
        auto probing = store->probePath(ctx, std::move(host), [](context probeCtx, linkPing ping) {
            return probeDirectPath(probeCtx, directPathInterval, std::move(ping));
        });
        co_await std::move(probing);
    };
}

// Checks the presented key of every new phone connection during its handshake: the pin
// of the dialled address when that is the phone's own address (a mismatch is reported
// to the shell there), and in every case the pin the proxy was opened with.
phoneTransport::keyCheck keyCheckFor(std::weak_ptr<proxySet> set, std::string address, std::string pin) {
    // The set owns the proxy and the proxy holds this check, so a shared pointer to the set here
    // would form a cycle that keeps both alive.
    return [set = std::move(set), address = std::move(address), pin = std::move(pin)](
               const targetURL& dialled, std::span<const derCertificate> certs) -> result<void> {
        if (dialled.host() == address) {
            auto owner = set.lock();
            if (!owner) return std::unexpected(error("proxy closed"));
            if (auto accepted = owner->pin(address, certs); !accepted) return accepted;
        }
        // This pin was copied at opening, so a key accepted for the address later does not pass
        // through a proxy opened with the old one.
        return verifyPhoneKey(pin, certs);
    };
}


constexpr std::int64_t lowestRememberedPort = 1024;
constexpr std::int64_t highestRememberedPort = 65535;

// Every phone remembers a port of its own from 1024 to 65535; one entry per port, each an
// address of at most 39 characters with its quotes and the port, stays under this bound.
constexpr std::size_t maxPortFileBytes = 4 << 20;

// None for content that does not parse as a JSON object of numbers.
std::optional<std::map<std::string, std::uint16_t>> decodePortFile(std::string_view content) {
    std::map<std::string, std::uint16_t> ports;
    auto decoded = decodeRecord(content, [&](const boost::json::object& o) -> result<void> {
        for (const auto& member : o) {
            const auto& value = member.value();
            // Out of range by default: an unsigned value above 65535 is not cast and keeps -1, so
            // the range check below skips it. A signed 70000 fails the same check, while 1024 is
            // kept.
            std::int64_t port = -1;
            if (value.is_int64()) {
                port = value.get_int64();
            } else if (value.is_uint64()) {
                if (value.get_uint64() <= static_cast<std::uint64_t>(highestRememberedPort))
                    port = static_cast<std::int64_t>(value.get_uint64());
            } else {
                // A string or a fraction such as 8080.5 rejects the whole file, whereas a port out
                // of range or an address that is not canonical loses only its entry.
                return std::unexpected(error("port is not a number"));
            }
            if (port < lowestRememberedPort || port > highestRememberedPort) continue;
            auto canonical = canonicalIP(member.key());
            if (!canonical || *canonical != member.key()) continue;
            ports[*canonical] = static_cast<std::uint16_t>(port);
        }
        return ok();
    });
    // Kept apart from an empty table: on none, loadPortsLocked marks the file unreadable, and
    // listenLocked then calls keepUnreadableFile before writing a new one.
    if (!decoded) return std::nullopt;
    return ports;
}

std::string encodePortFile(const std::map<std::string, std::uint16_t>& ports) {
    jsonWriter w;
    w.beginObject();
    for (const auto& [address, port] : ports) w.key(address).number(static_cast<std::int64_t>(port));
    w.endObject();
    return std::move(w).text();
}

}  // namespace

result<tcp::acceptor> bindLoopback(asio::any_io_executor executor, std::uint16_t port) {
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Set before bind so that a remembered port can be bound again while connections of an earlier
    // listener linger in TIME_WAIT. Each step runs only if the one before succeeded, so `ec` holds
    // the first failure.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(error("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message()));
    // A client speaks first: a connection is handed over once its request has begun to
    // arrive, so serving it starts with a read that finds the request rather than one
    // more wait. One that stays silent is handed over about a second later anyway and
    // then meets the request-header bound. Only a speed-up: a failure changes nothing.
    const int silentSeconds = 1;
    (void)::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &silentSeconds, sizeof silentSeconds);
    return acceptor;
}

// The set must be owned by a shared_ptr, since its callbacks and timers start from weak_from_this,
// which is empty otherwise.
result<std::shared_ptr<proxySet>> proxySet::create(proxySetConfig config) {
    auto tls = phoneTlsContext::create();
    if (!tls) return std::unexpected(tls.error());
    return std::shared_ptr<proxySet>(new proxySet(std::move(config), std::move(*tls)));
}

// A missing clock or binder is replaced here, so later code calls both without testing them. The
// idle timers read steady_clock directly, so a clock passed in the config does not move them.
proxySet::proxySet(proxySetConfig config, std::shared_ptr<phoneTlsContext> tls)
    : dir_(std::move(config.dir)),
      executor_(config.executor),
      loops_(std::move(config.loops)),
      node_(std::move(config.node)),
      hub_(std::move(config.events)),
      tokens_(config.tokens),
      shellOrigin_(std::move(config.shellOrigin)),
      dialLan_(std::move(config.dialLan)),
      accountless_(std::move(config.accountless)),
      dialAccountless_(std::move(config.dialAccountless)),
      duvuradDeadline_(config.duvuradDeadline),
      duvuradPollEvery_(config.duvuradPollEvery),
      idleInterval_(config.idleInterval),
      now_(config.now ? std::move(config.now) : [] { return std::chrono::steady_clock::now(); }),
      bind_(config.bind ? std::move(config.bind)
                        : loopbackBinder([ex = config.executor](std::uint16_t port) { return bindLoopback(ex, port); })),
      probeSpacing_(config.probeSpacing),
      watchInterval_(config.watchInterval),
      requestHeaderBound_(config.requestHeaderBound),
      responseHeaderBound_(config.responseHeaderBound),
      requestBodyIdleBound_(config.requestBodyIdleBound),
      clientConnectionLimit_(config.clientConnectionLimit),
      tls_(std::move(tls)) {}

proxySet::~proxySet() { closeAll(); }

result<openedProxy> proxySet::open(std::string_view address, std::string_view name) {
    auto target = phoneTarget(address);
    if (!target) return std::unexpected(target.error());
    // The host of the parsed target, not the caller's text, is the key into both the pins and
    // byIP_.
    const std::string ip = target->host();

    std::lock_guard lock(mu);
    const auto& pins = pinsLocked();
    const auto pinned = pins.find(ip);
    // Testing `closed_` under the lock keeps a proxy from being added after closeAll has emptied
    // the map.
    if (closed_ || pinned == pins.end() || pinned->second.empty())
        return std::unexpected(error(proxyUnavailableMessage));

    // An open proxy keeps its port and its first name; `name` matters only when a proxy is
    // created. An authorization code is issued for each opening.
    if (auto existing = byIP_.find(ip); existing != byIP_.end()) {
        auto p = existing->second.p;
        selectProxyLocked(ip, existing->second);
        p->probePath(false);
        return openedProxy{p->port, p->issueAuthCode()};
    }

    auto listener = listenLocked(ip);
    if (!listener) return std::unexpected(listener.error());
    auto p = proxy::create(proxySettings{.address = ip,
                                         .name = std::string(name),
                                         .pin = pinned->second,
                                         .shellOrigin = shellOrigin_,
                                         .target = *target,
                                         .owner = weak_from_this(),
                                         .tls = tls_,
                                         .dial = [weak = weak_from_this()](context ctx, std::string network,
                                                                           std::string hostPort)
                                             -> asio::awaitable<result<tcp::socket>> {
                                             // Once locked, `self` stays in the coroutine frame
                                             // until the dial ends, so the set cannot be destroyed
                                             // halfway through it.
                                             auto self = weak.lock();
                                             if (!self) co_return std::unexpected(error("proxy closed"));
                                             auto dialing = self->dial(std::move(ctx), std::move(network),
                                                                       std::move(hostPort));
                                             co_return co_await std::move(dialing);
                                         },
                                         .keyCheck = keyCheckFor(weak_from_this(), ip, pinned->second),
                                         .node = node_,
                                         .accountlessHosts = accountlessPrefix(),
                                         .probeAccountless = accountlessProbe(accountless_),
                                         .probeSpacing = probeSpacing_,
                                         .watchInterval = watchInterval_,
                                         .now = now_,
                                         .loops = loops_,
                                         .requestHeaderBound = requestHeaderBound_,
                                         .responseHeaderBound = responseHeaderBound_,
                                         .requestBodyIdleBound = requestBodyIdleBound_,
                                         .clientConnectionLimit = clientConnectionLimit_},
                           std::move(*listener), executor_);
    // The entry is made only after the listener is bound, so a failed bind leaves nothing in the
    // map. The proxy starts after it has been entered, because admitRequest turns away a proxy the
    // map does not hold.
    auto& opened = byIP_[ip];
    opened.p = p;
    selectProxyLocked(ip, opened);
    p->probePath(false);
    p->start();
    return openedProxy{p->port, p->issueAuthCode()};
}

void proxySet::closeAll() {
    duvurad_.stop("");
    // The proxies are collected under the lock and closed after it is released, since
    // requestFinished takes the same lock and a close that led there would block. A second call
    // finds the map empty.
    std::vector<std::shared_ptr<proxy>> open;
    {
        std::lock_guard lock(mu);
        closed_ = true;
        for (auto& [address, entry] : byIP_) {
            entry.idle.reset();
            open.push_back(entry.p);
        }
        byIP_.clear();
    }
    for (auto& p : open) p->close();
    if (accountless_) accountless_->resetClients(true);
}

asio::awaitable<result<tcp::socket>> proxySet::dial(context ctx, std::string network, std::string hostPort) {
    auto split = splitHostPort(hostPort);
    // A split error is carried into `host`, so a parsed host implies a valid `split`, which the
    // accountless branch relies on. Text that is not an IP address and port fails both address
    // tests and goes to the node unchanged.
    auto host = split ? ipAddr::parse(split->first) : result<ipAddr>(std::unexpected(split.error()));
    if (host && isLanAddress(*host)) {
        if (!dialLan_) co_return std::unexpected(error(lanDialUnavailableMessage, errorKind::unavailable));
        auto dialing = dialLan_(std::move(ctx), std::move(network), std::move(hostPort));
        co_return co_await std::move(dialing);
    }
    if (host && isAccountlessAddress(*host)) {
        if (network != "tcp" || split->second != phonePort)
            co_return std::unexpected(error(invalidAccountlessEndpoint));
        // The store takes precedence: dialAccountless_ serves only when there is no store, and a
        // failed dial through the store is not tried again there.
        if (accountless_) {
            auto dialing = accountless_->dial(std::move(ctx), host->text(), split->second);
            co_return co_await std::move(dialing);
        }
        if (!dialAccountless_)
            co_return std::unexpected(error(accountlessUnavailableMessage, errorKind::unavailable));
        auto dialing = dialAccountless_(std::move(ctx), std::move(network), std::move(hostPort));
        co_return co_await std::move(dialing);
    }
    if (!node_) co_return std::unexpected(error(tailnet::unavailableNodeMessage, errorKind::unavailable));
    auto dialing = node_->dial(std::move(ctx), std::move(network), std::move(hostPort));
    co_return co_await std::move(dialing);
}

// The caller shares ownership, so the proxy stays alive, but it may have left the map and been
// closed by the time it is used.
std::shared_ptr<proxy> proxySet::proxyFor(std::string_view address) {
    const std::string ip = canonicalPhoneAddress(address);
    if (ip.empty()) return nullptr;
    std::lock_guard lock(mu);
    auto it = byIP_.find(ip);
    return it == byIP_.end() ? nullptr : it->second.p;
}

// Gives the host the proxy targets now, which setRoute may have changed from `address`; empty when
// no proxy is open for it.
std::string proxySet::endpoint(std::string_view address) {
    auto p = proxyFor(address);
    return p ? p->target().host() : std::string();
}

// Changes the route only while `p` is still the open proxy of the address, so a decision made for
// a proxy since replaced does not touch its successor. The result is the host in use and whether
// it changed; an empty host means nothing was done.
std::pair<std::string, bool> proxySet::setRoute(std::string_view address, const std::shared_ptr<proxy>& p,
                                                const targetURL& target) {
    const std::string ip = canonicalPhoneAddress(address);
    bool changed = false;
    {
        std::lock_guard lock(mu);
        auto it = byIP_.find(ip);
        if (ip.empty() || it == byIP_.end() || it->second.p != p) return {std::string(), false};
        changed = p->setTarget(target);
    }
    // Idle connections were made for the previous target, so they are dropped when it changes,
    // after the lock is released.
    if (changed) p->transport().closeIdle();
    return {target.host(), changed};
}

void proxySet::loadPortsLocked() {
    // Every path below fills `ports_`, even after a failure, so the file is read at most once per
    // set.
    if (ports_) return;
    auto content = readFileAll(joinPath(dir_, portsFileName), maxPortFileBytes);
    if (!content) {
        ports_.emplace();
        // A file that does not exist is an ordinary first run; only other read errors count as
        // unreadable.
        portsUnreadable_ = !content.error().is(errorKind::notFound);
        return;
    }
    auto decoded = decodePortFile(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
    portsUnreadable_ = !decoded;
    ports_ = decoded ? std::move(*decoded) : std::map<std::string, std::uint16_t>{};
}

result<tcp::acceptor> proxySet::listenLocked(const std::string& address) {
    loadPortsLocked();
    if (auto remembered = ports_->find(address); remembered != ports_->end()) {
        // If the remembered port cannot be bound, the code falls through to a port picked by the
        // system, which then replaces the remembered one.
        if (auto listener = bind_(remembered->second)) return listener;
    }
    // Listeners on ports that other phones remember stay open until a free one is found,
    // so the system cannot hand the same port out again.
    std::vector<tcp::acceptor> kept;
    for (;;) {
        // Port 0 lets the system choose. The loop ends even when free ports run out, because each
        // rejected listener holds its port until a bind fails.
        auto listener = bind_(0);
        if (!listener) return std::unexpected(listener.error());
        boost::system::error_code ec;
        const auto port = listener->local_endpoint(ec).port();
        if (ec) return std::unexpected(error::fromCode(ec));
        bool taken = false;
        // If the system hands out 40001 and another phone remembers 40001, the listener is set
        // aside and another port is requested. The address's own old port is no conflict.
        for (const auto& [other, remembered] : *ports_)
            if (remembered == port && other != address) taken = true;
        if (taken) {
            kept.push_back(std::move(*listener));
            continue;
        }
        auto next = *ports_;
        next[address] = port;
        const std::string portsFile = joinPath(dir_, portsFileName);
        // Done before the write, which would otherwise replace content that could not be read. The
        // flag is cleared so that later writes do not repeat it.
        if (portsUnreadable_) {
            keepUnreadableFile(portsFile);
            portsUnreadable_ = false;
        }
        // A failed write leaves the file as it was; the port is remembered for this run.
        (void)writeFileAtomic(portsFile, encodePortFile(next), stateFileMode);
        ports_ = std::move(next);
        return listener;
    }
}

void proxySet::selectProxyLocked(const std::string& address, openProxy& open) {
    const std::string previous = selected_;
    // Must change before either call to armIdleLocked, which compares against it. Going from A to
    // B, B loses its timer and A's idle time starts now; a previous proxy that has left the map is
    // skipped.
    selected_ = address;
    armIdleLocked(address, open);
    if (previous.empty() || previous == address) return;
    if (auto it = byIP_.find(previous); it != byIP_.end()) armIdleLocked(previous, it->second);
}

void proxySet::armIdleLocked(const std::string& address, openProxy& open) {
    if (address == selected_) {
        open.idle.reset();
        // Destroying the timer cannot recall a handler already queued with success; the new
        // generation makes idleFired ignore it.
        ++open.idleGeneration;
        return;
    }
    // With an interval of 60 seconds, a proxy armed at 0 and again at 40 still wakes at 60, finds
    // the due time at 100 and waits on until then.
    open.idleDue = std::chrono::steady_clock::now() + idleInterval_;
    // A wait already pending ends no later than the new time and then waits on for it:
    // a proxy serving request after request touches no timer for each.
    if (open.idle) return;
    open.idle = std::make_unique<asio::steady_timer>(executor_, open.idleDue);
    waitIdleLocked(address, open, ++open.idleGeneration);
}

void proxySet::waitIdleLocked(const std::string& address, openProxy& open, std::uint64_t generation) {
    // The handler holds the set and the proxy weakly, so a pending wait keeps neither alive. Asio
    // does not run it inside async_wait, so starting the wait with `mu` held does not take the
    // lock twice.
    open.idle->async_wait([weak = weak_from_this(), address, target = std::weak_ptr<proxy>(open.p),
                           generation](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->idleFired(address, target, generation);
    });
}

void proxySet::idleFired(const std::string& address, const std::weak_ptr<proxy>& weak, std::uint64_t generation) {
    // Declared outside the locked block so that the proxy survives leaving the map and is closed
    // after the lock is released.
    auto p = weak.lock();
    if (!p) return;
    {
        std::lock_guard lock(mu);
        auto it = byIP_.find(address);
        // The address may have been closed and opened again since the wait began; a different
        // proxy there must not be closed.
        if (it == byIP_.end() || it->second.p != p) return;
        auto& open = it->second;
        if (open.idleGeneration != generation) return;
        // The spent timer has to be dropped, because armIdleLocked starts no new wait while one is
        // set.
        if (open.inFlight != 0) {
            // Armed again when the last of them ends.
            open.idle.reset();
            return;
        }
        if (std::chrono::steady_clock::now() < open.idleDue) {
            open.idle->expires_at(open.idleDue);
            // The same generation is passed on, as this continues the same wait with a later end.
            waitIdleLocked(address, open, generation);
            return;
        }
        detachLocked(address);
    }
    p->close();
}

// Counts a request only while the proxy is still the one in the map; false means it has been
// detached. Each true needs one matching requestFinished, or the count never returns to zero and
// the idle timer never closes the proxy.
bool proxySet::admitRequest(const std::string& address, const std::shared_ptr<proxy>& p) {
    std::lock_guard lock(mu);
    auto it = byIP_.find(address);
    if (it == byIP_.end() || it->second.p != p) return false;
    ++it->second.inFlight;
    return true;
}

void proxySet::requestFinished(const std::string& address, const std::shared_ptr<proxy>& p) {
    std::lock_guard lock(mu);
    // A proxy that has left the map is counted no more: it never returns to it.
    auto it = byIP_.find(address);
    // The identity test comes before the decrement, so a late finish cannot lower the count of a
    // successor. Going from 2 to 1 does nothing; from 1 to 0 the idle time starts, or for the
    // selected proxy any timer is dropped.
    if (it != byIP_.end() && it->second.p == p && --it->second.inFlight == 0) armIdleLocked(address, it->second);
}

// Erasing the entry also destroys its idle timer. The proxy is not closed here: that is left to
// the caller, once `mu` is released. `selected_` may go on naming the address, which
// selectProxyLocked allows for.
std::shared_ptr<proxy> proxySet::detachLocked(const std::string& address) {
    auto it = byIP_.find(address);
    if (it == byIP_.end()) return nullptr;
    auto p = std::move(it->second.p);
    byIP_.erase(it);
    return p;
}

}  // namespace pelmora
