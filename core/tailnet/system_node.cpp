/*
 * Implements the overlay node on top of the system's Tailscale daemon. Status and ping are local
 * API requests whose JSON is turned into the core's own types; a status poll also starts the
 * interactive sign-in when the daemon needs one. A dial goes straight through the kernel when the
 * daemon has a TUN device, otherwise through the daemon, whose stream is relayed to a loopback TCP
 * socket. Requests and relays end when the node closes. What is remembered between calls sits
 * behind one mutex, which is not held while a coroutine waits.
 */
#include "core/tailnet/system_node.h"

#include <array>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include "core/base/json_decode.h"
#include "core/base/text.h"
#include "core/tailnet/local_api.h"

namespace pelmora::tailnet {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using stream = asio::local::stream_protocol;
using clock = context::clock;

constexpr std::size_t smallAnswerLimit = 64 * 1024;
// In bytes, counted after trimming; a longer text is cut here and gets "..." behind it.
constexpr std::size_t daemonTextLimit = 300;
constexpr std::size_t relayChunk = 16 * 1024;
constexpr const char* nodeClosed = "the Tailscale node is closed";

// Text the daemon wrote, made fit for a message: one line, bounded.
std::string daemonText(std::string_view text) {
    text = trimSpace(text);
    std::string out;
    // Line breaks and other control characters become spaces, so text from the daemon cannot split
    // a message or log line.
    for (char c : text.substr(0, daemonTextLimit)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    if (text.size() > daemonTextLimit) out += "...";
    return out;
}

// The text of an answer that is not a success: its JSON "error" member, else its body.
std::string failureText(const localApiReply& reply) {
    std::string detail;
    auto decoded = decodeRecord(reply.body, [&](const boost::json::object& o) { return readMember(o, "error", detail); });
    // A body that is not JSON, or has no usable "error", is shown as it is. Status 500 with
    // {"error":"no route"} reads "500: no route"; an empty body leaves just "500".
    if (!decoded || detail.empty()) detail = reply.body;
    std::string text = std::to_string(reply.status);
    if (auto d = daemonText(detail); !d.empty()) text += ": " + d;
    return text;
}

// One text that is not an address fails the whole list. The texts parsed before it are already in
// `out` then, so callers drop the record on an error.
result<void> readAddresses(const boost::json::object& o, std::string_view name, std::vector<ipAddr>& out) {
    std::vector<std::string> texts;
    if (auto r = readMember(o, name, texts); !r) return r;
    for (const auto& t : texts) {
        auto a = ipAddr::parse(t);
        if (!a) return std::unexpected(error(std::string(name) + ": " + quotedText(t) + " is not an address"));
        out.push_back(*a);
    }
    return {};
}

result<void> readSelf(const boost::json::value& v, std::optional<selfStatus>& out) {
    auto object = asRecord(v);
    if (!object) return std::unexpected(error("Self: " + object.error().message()));
    // A null record is accepted and leaves `out` empty, which says that the daemon has no record
    // of itself.
    if (!*object) return {};
    selfStatus self;
    auto r = readMembers(**object, "DNSName", self.DNSName, "UserID", self.UserID, "Online", self.Online, "Tags",
                         self.Tags);
    if (!r) return std::unexpected(error("Self: " + r.error().message()));
    out = std::move(self);
    return {};
}

result<void> readPeer(const boost::json::value& v, std::vector<peerStatus>& out) {
    auto object = asRecord(v);
    if (!object) return std::unexpected(error("Peer: " + object.error().message()));
    // A null peer is skipped without an error.
    if (!*object) return {};
    const auto& o = **object;
    peerStatus peer;
    auto r = readMembers(o, "HostName", peer.HostName, "UserID", peer.UserID, "AltSharerUserID",
                         peer.AltSharerUserID, "ShareeNode", peer.ShareeNode, "Tags", peer.Tags, "Online",
                         peer.Online, "Active", peer.Active, "CurAddr", peer.CurAddr, "PeerRelay", peer.PeerRelay,
                         "Relay", peer.Relay);
    if (r) r = readAddresses(o, "TailscaleIPs", peer.TailscaleIPs);
    if (!r) return std::unexpected(error("Peer: " + r.error().message()));
    // Added only once all its members have been read, so a failed peer never appears half filled.
    out.push_back(std::move(peer));
    return {};
}

// Dials `target` on the caller's executor, bounded by `ctx`.
asio::awaitable<result<tcp::socket>> connectTcp(context ctx, const tcp::endpoint& target) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto connecting = untilDone(ctx, socket.async_connect(target, asio::as_tuple(asio::use_awaitable)));
    auto connected = co_await std::move(connecting);
    // Two results are nested here: the first tells whether the wait was cut short by the context,
    // the second is the connect's own error code.
    if (!connected) co_return std::unexpected(connected.error());
    if (auto [ec] = *connected; ec) co_return std::unexpected(error::fromCode(ec));
    co_return std::move(socket);
}

result<tcp::endpoint> endpointOf(const std::string& hostPort) {
    auto split = splitHostPort(hostPort);
    if (!split) return std::unexpected(split.error());
    boost::system::error_code ec;
    auto address = asio::ip::make_address(split->first, ec);
    if (ec) return std::unexpected(error("dial " + hostPort + ": the host is not an address"));
    return tcp::endpoint(address, split->second);
}

// The upgraded stream of the daemon's dial, relayed to a loopback TCP connection whose
// other end is what the caller gets: the rest of the core speaks TCP sockets.
struct bridge : std::enable_shared_from_this<bridge> {
    bridge(stream::socket daemon, tcp::socket inner) : daemon(std::move(daemon)), inner(std::move(inner)) {}
    stream::socket daemon;
    tcp::socket inner;
    // Ties the bridge to the node's close; kept here so that it lasts as long as the bridge does.
    cancelRegistration stopAtClose;
    // Directions still running. The two pumps count it down, without a lock because both run on
    // the relay strand.
    int pumping = 2;

    // Closing also ends the other pump's pending read or write with an error, which is how one
    // failed direction stops both. A second call does no harm, since errors are ignored.
    void closeBoth() {
        boost::system::error_code ignored;
        daemon.close(ignored);
        inner.close(ignored);
    }

    // Copies one direction until it ends. `from` and `to` refer to sockets inside the bridge, so
    // `self` must be held for as long as the coroutine runs.
    template <class From, class To>
    static asio::awaitable<void> pump(std::shared_ptr<bridge> self, From& from, To& to) {
        std::array<char, relayChunk> buf;
        for (;;) {
            auto reading = from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            auto [readError, n] = co_await std::move(reading);
            // Bytes are passed on before the read's error is looked at, so data that arrives
            // together with an error is not lost.
            if (n > 0) {
                auto writing = asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
                auto [writeError, written] = co_await std::move(writing);
                (void)written;
                if (writeError) break;
            }
            // The end of one direction is passed on as a half-close, so a caller that has finished
            // sending can still receive the answer. The sockets are closed when the second
            // direction ends too: `pumping` goes 2, 1, 0.
            if (readError == asio::error::eof) {
                boost::system::error_code ignored;
                to.shutdown(asio::socket_base::shutdown_send, ignored);
                if (--self->pumping == 0) self->closeBoth();
                co_return;
            }
            if (readError) break;
        }
        // Any other failure stops both directions at once, since a stream with a gap is of no use
        // to either side.
        self->closeBoth();
        --self->pumping;
    }
};

// A connected loopback pair: the end the caller keeps, and the end the relay drives.
result<std::pair<tcp::socket, tcp::socket>> loopbackPair(const asio::any_io_executor& outer,
                                                         const asio::any_io_executor& relay) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(relay);
    // Port 0 lets the system choose a free port, which is read back from the acceptor for the
    // connect.
    const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
    acceptor.open(any.protocol(), ec);
    if (!ec) acceptor.bind(any, ec);
    if (!ec) acceptor.listen(4, ec);
    if (ec) return std::unexpected(error("tailnet dial: loopback relay: " + ec.message()));
    tcp::socket outside(outer);
    // This blocking connect returns before anything is accepted, because the kernel completes it
    // into the listener's queue; a single thread can therefore make both ends.
    outside.connect(acceptor.local_endpoint(), ec);
    if (ec) return std::unexpected(error("tailnet dial: loopback relay: " + ec.message()));
    const auto ours = outside.local_endpoint(ec);
    // Another local program may connect in the instant the listener is open; only our
    // own connection is taken. Ours is queued already, so the accepts end.
    for (int attempt = 0; attempt < 64 && !ec; ++attempt) {
        tcp::socket inside(relay);
        tcp::endpoint peer;
        acceptor.accept(inside, peer, ec);
        // The remote end of the accepted socket must be the local end of ours, address and port. A
        // stranger's connection is closed when `inside` leaves the loop body, and the next one is
        // taken.
        if (!ec && peer == ours) return std::make_pair(std::move(outside), std::move(inside));
    }
    return std::unexpected(error("tailnet dial: loopback relay: " + (ec ? ec.message() : "not connected")));
}

// Must be owned by a shared_ptr, because local() hands its client a weak reference obtained from
// the object itself.
class systemTailnetNode final : public overlayNode, public std::enable_shared_from_this<systemTailnetNode> {
public:
    explicit systemTailnetNode(systemTailnetNodeSettings settings)
        : settings_(std::move(settings)), life_(context::withCancel(context::background())) {}

    void configure(nodeConfig config) override {
        std::lock_guard lock(mu_);
        config_ = std::move(config);
    }

    // The daemon is run by the system, so there is nothing to bring up. Whether it can be reached
    // shows in the first status.
    asio::awaitable<result<void>> start() override { co_return ok(); }

    // The daemon's network monitor is not reachable through its local API.
    bool setChangeCallback(std::function<void(const networkChange&)>) override { return false; }

    asio::awaitable<result<std::shared_ptr<localClient>>> local() override {
        {
            std::lock_guard lock(mu_);
            // One client is made at the first call and shared by later ones.
            if (!client_) client_ = std::make_shared<client>(weak_from_this());
        }
        co_return std::shared_ptr<localClient>(client_);
    }

    asio::awaitable<result<tcp::socket>> dial(context ctx, std::string network, std::string hostPort) override;

    void close() override {
        // Nothing reaches the daemon: requests and relays of ours end, it runs on.
        life_.second();
    }

    asio::awaitable<result<nodeStatus>> status(context ctx);
    asio::awaitable<result<pingResult>> ping(context ctx, ipAddr address);

private:
    // Forwards to the node without owning it: the node owns the client, and a strong reference
    // back would keep both alive for ever.
    class client final : public localClient {
    public:
        explicit client(std::weak_ptr<systemTailnetNode> node) : node_(std::move(node)) {}
        asio::awaitable<result<nodeStatus>> status(context ctx) override {
            // The strong reference lives in this coroutine's frame, so the node cannot be
            // destroyed while the request is waiting.
            auto node = node_.lock();
            if (!node) co_return std::unexpected(error(nodeClosed, errorKind::closed));
            auto asking = node->status(std::move(ctx));
            co_return co_await std::move(asking);
        }
        asio::awaitable<result<pingResult>> ping(context ctx, ipAddr address) override {
            auto node = node_.lock();
            if (!node) co_return std::unexpected(error(nodeClosed, errorKind::closed));
            auto pinging = node->ping(std::move(ctx), std::move(address));
            co_return co_await std::move(pinging);
        }
        // Signing out of Pelmora leaves the computer on the tailnet: the daemon serves
        // other programs, and logging it out would take them off too.
        asio::awaitable<result<void>> logout(context) override { co_return ok(); }

    private:
        std::weak_ptr<systemTailnetNode> node_;
    };

    // A context that ends with `ctx`, with the node's close, and after `bound`.
    std::pair<context, std::function<void()>> bounded(const context& ctx, clock::duration bound,
                                                      cancelRegistration& registration) const {
        auto pair = context::withTimeout(ctx, bound);
        // The registration belongs to the caller and must stay alive during the request, so that
        // the node's close can cancel it. Whichever comes first of the caller's end, the bound and
        // the close ends the request.
        registration = life_.first.onDone(pair.second);
        return pair;
    }

    // Looked up again for each request, so a daemon that appears later at another usual place is
    // found without a restart.
    std::string socketPath() const { return findTailscaledSocket(settings_.socketPath); }

    // The daemon's answer made into the status the task maps; an error only when the
    // call ended with its context (then the task keeps what it showed).
    asio::awaitable<result<nodeStatus>> readStatus(context ctx, const std::string& path);
    // Asks once per sign-in for an interactive login; the message to show, if any.
    asio::awaitable<result<std::string>> loginMessage(context ctx, const std::string& path);
    asio::awaitable<result<bool>> hasTun(context ctx, const std::string& path);
    asio::awaitable<result<tcp::socket>> dialThroughDaemon(context ctx, const std::string& path,
                                                           const tcp::endpoint& target);

    // Never changed after construction, so it is read without the mutex.
    const systemTailnetNodeSettings settings_;
    // The node's lifetime as a context, with the function that ends it.
    const std::pair<context, std::function<void()>> life_;

    std::mutex mu_;
    // Guarded by mu_:
    std::optional<nodeConfig> config_;
    std::shared_ptr<client> client_;
    // Whether the daemon has a TUN device, as it last said; none while that is unknown.
    std::optional<bool> tun_;
    // Set while a login request is under way or has been answered for the current sign-in, so
    // polls do not repeat it.
    bool loginAsked_ = false;
    // The message shown after the daemon refused the login; empty when there is no refusal, in
    // which case the time below means nothing.
    std::string loginDenied_;
    clock::time_point loginDeniedAt_{};
};

asio::awaitable<result<nodeStatus>> systemTailnetNode::status(context ctx) {
    cancelRegistration registration;
    auto [c, cancel] = bounded(ctx, systemRequestBound, registration);
    // readStatus takes the path by reference, so it has to live in this frame until the wait is
    // over.
    const std::string path = socketPath();
    auto reading = readStatus(c, path);
    auto status = co_await std::move(reading);
    cancel();
    co_return status;
}

// Failures of the daemon come back as a status with no backend state and a message, because the
// user should read them.
asio::awaitable<result<nodeStatus>> systemTailnetNode::readStatus(context ctx, const std::string& path) {
    auto calling = localApiCall(ctx, path, {.method = "GET", .target = "/localapi/v0/status", .headers = {},
                                            .bodyLimit = systemStatusLimit});
    auto reply = co_await std::move(calling);
    // Comes before the reply is judged: a call that ran out of time or was cancelled says nothing
    // about the daemon and must not be shown as its failure.
    if (ctx.done()) co_return std::unexpected(contextError(ctx));

    nodeStatus failed;
    if (!reply) {
        // With the daemon out of reach the sign-in is forgotten, so a daemon that comes back and
        // needs a login is asked afresh.
        if (reply.error().is(errorKind::unavailable)) {
            std::lock_guard lock(mu_);
            loginAsked_ = false;
            loginDenied_.clear();
        }
        failed.Message = reply.error().is(errorKind::unavailable)
                             ? reply.error().message()
                             : unreadableStatusMessage + reply.error().message();
        co_return failed;
    }
    if (reply->status != 200) {
        failed.Message = "the Tailscale daemon did not give its status: " + failureText(*reply);
        co_return failed;
    }
    auto parsed = parseDaemonStatus(reply->body);
    if (!parsed) {
        failed.Message = unreadableStatusMessage + parsed.error().message();
        co_return failed;
    }
    nodeStatus status = std::move(parsed->status);
    {
        std::lock_guard lock(mu_);
        // Renewed by each status that can be read, so a daemon restarted in the other mode changes
        // the way of later dials.
        tun_ = parsed->TUN;
    }
    if (status.BackendState == "Stopped") status.Message = tailscaleStoppedMessage;
    // Leaving "NeedsLogin" ends the sign-in. If the state returns, loginMessage sends a new
    // request.
    if (status.BackendState != "NeedsLogin") {
        std::lock_guard lock(mu_);
        loginAsked_ = false;
        loginDenied_.clear();
    } else if (status.AuthURL.empty()) {
        // Reached only while there is no sign-in address yet; once the daemon gives one, there is
        // nothing left to ask. mu_ must be free here, as loginMessage takes it itself.
        auto asking = loginMessage(ctx, path);
        auto message = co_await std::move(asking);
        if (!message) co_return std::unexpected(message.error());
        status.Message = std::move(*message);
    }
    co_return status;
}

asio::awaitable<result<std::string>> systemTailnetNode::loginMessage(context ctx, const std::string& path) {
    {
        std::lock_guard lock(mu_);
        // A refusal is not final, as the user's rights may change. With a loginRetry of 60
        // seconds, polls up to second 59 repeat the stored message and the one at second 60 asks
        // again.
        const bool retryDenied = !loginDenied_.empty() && clock::now() - loginDeniedAt_ >= settings_.loginRetry;
        // An empty text here means that the request was accepted and its sign-in address is still
        // to come.
        if (loginAsked_ && !retryDenied) co_return loginDenied_;
        // Set before the lock is released, so a second status call running at the same time does
        // not send its own request.
        loginAsked_ = true;
    }
    auto calling = localApiCall(ctx, path, {.method = "POST", .target = "/localapi/v0/login-interactive",
                                            .headers = {}, .bodyLimit = smallAnswerLimit});
    auto reply = co_await std::move(calling);
    // Taken after the wait and held to the end; no further wait may be added below while it is
    // held.
    std::lock_guard lock(mu_);
    if (ctx.done()) {
        // The outcome is unknown, so the claim is given back and the next poll asks again.
        loginAsked_ = false;
        co_return std::unexpected(contextError(ctx));
    }
    // loginAsked_ stays set after a refusal, which is what makes the next request wait for
    // loginRetry.
    if (reply && reply->status == 403) {
        loginDenied_ = tailscaleLoginDeniedMessage;
        loginDeniedAt_ = clock::now();
    } else if (reply && reply->status / 100 == 2) {
        loginDenied_.clear();
    } else {
        // Not an answer about our rights: asked again at the next poll.
        loginAsked_ = false;
    }
    co_return loginDenied_;
}

asio::awaitable<result<pingResult>> systemTailnetNode::ping(context ctx, ipAddr address) {
    cancelRegistration registration;
    auto [c, cancel] = bounded(ctx, systemPingBound, registration);
    const ipAddr plain = address.is4in6() ? address.unmap() : address.withZone("");
    auto calling = localApiCall(c, socketPath(), {.method = "POST",
                                                  .target = "/localapi/v0/ping?ip=" + plain.text() +
                                                            "&type=disco&size=0",
                                                  .headers = {},
                                                  .bodyLimit = smallAnswerLimit});
    auto reply = co_await std::move(calling);
    cancel();
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status != 200) co_return std::unexpected(error("ping: " + failureText(*reply)));
    pingResult out;
    auto decoded = decodeRecord(reply->body, [&](const boost::json::object& o) {
        return readMembers(o, "Err", out.Err, "Endpoint", out.Endpoint, "DERPRegionID", out.DERPRegionID);
    });
    if (!decoded) co_return std::unexpected(error("ping: the daemon's answer cannot be read: " + decoded.error().message()));
    // A ping that nobody answered is still a successful call; its reason travels in Err, made into
    // one short line for display.
    out.Err = daemonText(out.Err);
    co_return out;
}

// Tells which way a dial takes. An error means that the daemon could not be asked; an unclear
// answer counts as no TUN device.
asio::awaitable<result<bool>> systemTailnetNode::hasTun(context ctx, const std::string& path) {
    {
        std::lock_guard lock(mu_);
        // Usually known from the status polls, so most dials need no extra request.
        if (tun_) co_return *tun_;
    }
    auto calling = localApiCall(ctx, path, {.method = "GET", .target = "/localapi/v0/status?peers=false",
                                            .headers = {}, .bodyLimit = systemStatusLimit});
    auto reply = co_await std::move(calling);
    if (!reply) co_return std::unexpected(reply.error());
    // Not remembered, so the next dial asks again.
    if (reply->status != 200) co_return false;
    auto parsed = parseDaemonStatus(reply->body);
    if (!parsed || !parsed->TUN) co_return false;  // the daemon's own dial serves both modes
    std::lock_guard lock(mu_);
    tun_ = parsed->TUN;
    co_return *parsed->TUN;
}

asio::awaitable<result<tcp::socket>> systemTailnetNode::dial(context ctx, std::string network, std::string hostPort) {
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
        co_return std::unexpected(error("dial: unsupported network " + quotedText(network)));
    // Checked before the daemon is asked, so a malformed target costs no request.
    auto target = endpointOf(hostPort);
    if (!target) co_return std::unexpected(target.error());
    cancelRegistration registration;
    // One bound covers both the question about the TUN device and the connect that follows.
    auto [c, cancel] = bounded(ctx, systemRequestBound, registration);
    const std::string path = socketPath();
    auto asking = hasTun(c, path);
    auto tun = co_await std::move(asking);
    if (!tun) {
        cancel();
        co_return std::unexpected(tun.error());
    }
    // With a TUN device the kernel routes the tailnet's addresses through the daemon.
    auto dialing = *tun ? connectTcp(c, *target) : dialThroughDaemon(c, path, *target);
    auto dialed = co_await std::move(dialing);
    // Ends the bound, not the connection: a relayed stream hangs on the node's lifetime, and a
    // direct socket belongs to the caller.
    cancel();
    co_return dialed;
}

// The daemon can answer in three ways: 200 with an address to dial directly, 101 with the
// connection itself, or anything else as a refusal.
asio::awaitable<result<tcp::socket>> systemTailnetNode::dialThroughDaemon(context ctx, const std::string& path,
                                                                   const tcp::endpoint& target) {
    const std::string host = target.address().to_string();
    auto calling = localApiUpgradeCall(ctx, path,
                                       {.method = "POST",
                                        .target = "/localapi/v0/dial",
                                        .headers = {{"Connection", "upgrade"},
                                                    {"Upgrade", "ts-dial"},
                                                    {"Dial-Host", host},
                                                    {"Dial-Port", std::to_string(target.port())},
                                                    {"Dial-Network", "tcp"}},
                                        .bodyLimit = smallAnswerLimit});
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(answer.error());
    const std::string where = joinHostPort(host, target.port());
    const auto& headers = answer->reply.headers;
    if (answer->reply.status == 200) {
        // Reply header names are kept in lower case, so the lookups must be too.
        auto self = headers.find("dial-self");
        auto addr = headers.find("dial-addr");
        // A 200 counts only with both headers; without an address there is nothing to connect to.
        if (self == headers.end() || !equalFoldAscii(self->second, "true") || addr == headers.end())
            co_return std::unexpected(error("tailnet dial " + where + ": the daemon answered 200 without a connection"));
        // The target is not on the tailnet: the daemon leaves the dial to us.
        auto direct = endpointOf(addr->second);
        if (!direct) co_return std::unexpected(error("tailnet dial " + where + ": " + direct.error().message()));
        auto connecting = connectTcp(ctx, *direct);
        co_return co_await std::move(connecting);
    }
    if (answer->reply.status != 101 || !answer->stream)
        co_return std::unexpected(error("tailnet dial " + where + ": " + failureText(answer->reply)));

    const auto outer = co_await asio::this_coro::executor;
    // Both pumps and the close handler touch the same sockets and counter; the strand runs them
    // one at a time, whatever thread each starts on.
    const auto relay = asio::make_strand(outer);
    auto pair = loopbackPair(outer, relay);
    if (!pair) co_return std::unexpected(pair.error());
    // The daemon's side starts as an empty socket on the relay strand and receives its descriptor
    // below.
    auto b = std::make_shared<bridge>(stream::socket(relay), std::move(pair->second));
    boost::system::error_code ec;
    // A socket object cannot change its executor, so the descriptor is released from the caller's
    // and adopted by the one on the strand.
    b->daemon.assign(stream(), answer->stream->release(ec), ec);
    if (ec) co_return std::unexpected(error("tailnet dial " + where + ": " + ec.message()));
    // Weak, because the bridge holds this registration: a strong pointer in the handler would make
    // the bridge keep itself alive.
    b->stopAtClose = postOnDone(life_.first, relay, [weak = std::weak_ptr<bridge>(b)] {
        if (auto s = weak.lock()) s->closeBoth();
    });
    std::string early = std::move(answer->early);
    // Runs on after this function has returned. co_spawn keeps the lambda until its coroutine
    // ends, and with it the bridge and the early bytes.
    asio::co_spawn(
        relay,
        [b, early = std::move(early)]() -> asio::awaitable<void> {
            // These are the first bytes of the daemon's stream, so they must be written before the
            // pump in that direction starts, or the caller would receive data out of order.
            if (!early.empty()) {
                auto writing = asio::async_write(b->inner, asio::buffer(early), asio::as_tuple(asio::use_awaitable));
                auto [writeError, written] = co_await std::move(writing);
                (void)written;
                if (writeError) {
                    b->closeBoth();
                    co_return;
                }
            }
            auto up = bridge::pump(b, b->inner, b->daemon);
            // The upward direction gets a coroutine of its own on the same strand, while this one
            // carries on with the downward direction.
            asio::co_spawn(co_await asio::this_coro::executor, std::move(up), asio::detached);
            co_await bridge::pump(b, b->daemon, b->inner);
        },
        asio::detached);
    // The caller owns this end. Closing it ends the relay, as the pumps then see the end of the
    // stream or an error.
    co_return std::move(pair->first);
}

}  // namespace

// Reads the daemon's JSON strictly: a member of the wrong kind fails the whole answer, and the
// caller then shows a message instead of a half-read status.
result<daemonStatus> parseDaemonStatus(std::string_view body) {
    auto value = parseFirstValue(body);
    if (!value) return std::unexpected(value.error());
    auto object = asRecord(*value);
    if (!object) return std::unexpected(object.error());
    if (!*object) return std::unexpected(error("the answer is null"));
    const auto& o = **object;

    daemonStatus out;
    nodeStatus& s = out.status;
    if (auto r = readMembers(o, "BackendState", s.BackendState, "AuthURL", s.AuthURL); !r) return std::unexpected(r.error());
    // The backend state decides what readStatus does next, and an empty one is how it reports its
    // own failures, so an answer without it is refused.
    if (s.BackendState.empty()) return std::unexpected(error("it has no backend state"));
    if (auto r = readAddresses(o, "TailscaleIPs", s.TailscaleIPs); !r) return std::unexpected(r.error());
    // An absent or null TUN leaves the value unset, which differs from false: hasTun then asks
    // again.
    if (const auto* tun = findMember(o, "TUN"); tun && !tun->is_null()) {
        if (!tun->is_bool()) return std::unexpected(error("TUN: not a boolean"));
        out.TUN = tun->as_bool();
    }
    if (const auto* self = findMember(o, "Self"))
        if (auto r = readSelf(*self, s.Self); !r) return std::unexpected(r.error());
    // Peers come as an object whose keys are not used; the list takes them in the order of the
    // answer. Null or absent means no peers.
    if (const auto* peers = findMember(o, "Peer"); peers && !peers->is_null()) {
        if (!peers->is_object()) return std::unexpected(error("Peer: not an object"));
        for (const auto& [key, peer] : peers->as_object()) {
            (void)key;
            // One unreadable peer fails the whole status, so the list is never silently
            // incomplete.
            if (auto r = readPeer(peer, s.Peers); !r) return std::unexpected(r.error());
        }
    }
    return out;
}

std::shared_ptr<overlayNode> newSystemTailnetNode(systemTailnetNodeSettings settings) {
    return std::make_shared<systemTailnetNode>(std::move(settings));
}

}  // namespace pelmora::tailnet
