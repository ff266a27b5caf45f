// The simulated link facility: clients that reach registered phones on loopback.

#include "core/accountless/simulated_links.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/random.h"

namespace pelmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

linkKey randomKey() {
    linkKey key{};
    randomBytes(key);
    return key;
}

}  // namespace

// Keeps only the address and looks the phone up by its peer key at each use, so a new script or a
// removed phone takes effect on clients that are already open.
class simulatedLinks::client final : public linkClient {
public:
    client(std::shared_ptr<simulatedLinks> links, linkAddress address)
        : links_(std::move(links)), address_(std::move(address)), life_(context::withCancel(context::background())) {}
    // Ends dials still bound to the link, but does not add to the phone's closed count as close()
    // does.
    ~client() override { life_.second(); }

    asio::awaitable<result<tcp::socket>> dial(context ctx, std::uint16_t port) override {
        if (closed_.load()) co_return std::unexpected(error(linkClosedMessage, errorKind::closed));
        std::optional<tcp::endpoint> target;
        bool hang = false;
        {
            std::lock_guard lock(links_->mu_);
            auto it = links_->phones_.find(address_.peerKey);
            if (it == links_->phones_.end()) co_return std::unexpected(error(simulatedUnknownPeer));
            auto& entry = it->second;
            // Counted before the script is applied, so dials that fail or hang by script count
            // too; one on a closed link or to an unknown phone does not.
            ++entry.dials[port];
            // With failDials at 2, the next two dials fail, on whichever port or client of this
            // phone, and the third goes on.
            if (entry.script.failDials > 0) {
                --entry.script.failDials;
                co_return std::unexpected(error(simulatedDialFailure));
            }
            // The script's answer and the endpoint are copied out, so the lock is released before
            // the coroutine first suspends.
            hang = entry.script.hangDials;
            if (auto p = entry.ports.find(port); p != entry.ports.end()) target = p->second;
        }
        // A port the phone does not serve is refused as a host without a listener would do it. A
        // hanging dial needs no endpoint, so it is let through.
        if (!target && !hang) co_return std::unexpected(error::fromErrno(ECONNREFUSED));

        // The dial ends with the caller's context or with the link, whichever is first.
        auto [bounded, cancel] = context::withCancel(ctx);
        // Links the end of life_ to this dial's cancel. The registration is reset on both ways out
        // below, once the wait is over.
        auto closing = life_.first.onDone(cancel);
        if (hang) {
            co_await waitDone(bounded);
            closing.reset();
            cancel();
            // `bounded` ends for either reason, so the flag is tested first to tell a closed link
            // from an ended caller's context.
            if (closed_.load()) co_return std::unexpected(error(linkClosedMessage, errorKind::closed));
            co_return std::unexpected(contextError(ctx));
        }
        tcp::socket socket(co_await asio::this_coro::executor);
        // as_tuple turns a failed connect into a returned code instead of an exception.
        auto connecting = socket.async_connect(*target, asio::as_tuple(asio::use_awaitable));
        auto connected = co_await untilDone(bounded, std::move(connecting));
        closing.reset();
        cancel();
        // Also catches a connect that succeeded while the link was being closed: the socket is not
        // handed out and closes with the coroutine.
        if (closed_.load()) co_return std::unexpected(error(linkClosedMessage, errorKind::closed));
        if (!connected) co_return std::unexpected(connected.error());
        // Two layers of failure: the line above handles a wait that gave no result, this one an
        // error code from the connect itself.
        if (auto [ec] = *connected; ec) co_return std::unexpected(error::fromCode(ec));
        co_return std::move(socket);
    }

    // The script wins over the address, then the first listed relay, then the home region. An
    // address listing relay 5 gives 5, but a scripted 0 gives none, which makes the link look
    // direct.
    std::optional<int> relayRegion() override {
        std::optional<int> scripted;
        {
            std::lock_guard lock(links_->mu_);
            if (auto it = links_->phones_.find(address_.peerKey); it != links_->phones_.end())
                scripted = it->second.script.relayRegion;
        }
        const int region = scripted ? *scripted : !address_.relays.empty() ? address_.relays.front().id : address_.region;
        if (region <= 0) return std::nullopt;
        return region;
    }

    asio::awaitable<result<tailnet::pingResult>> discoveryPing(context ctx) override {
        if (closed_.load()) co_return std::unexpected(error(linkClosedMessage, errorKind::closed));
        if (ctx.done()) co_return std::unexpected(contextError(ctx));
        simulatedPing mode = simulatedPing::fail;
        {
            std::lock_guard lock(links_->mu_);
            auto it = links_->phones_.find(address_.peerKey);
            if (it == links_->phones_.end()) co_return std::unexpected(error(simulatedUnknownPeer));
            // Each ping that reaches a known phone counts, whatever the script makes of it.
            ++it->second.pings;
            mode = it->second.script.ping;
        }
        tailnet::pingResult answer;
        switch (mode) {
            case simulatedPing::direct: answer.Endpoint = std::string(simulatedDirectEndpoint); break;
            // relayRegion() takes mu_ itself, so this must run after the block above has released
            // it.
            case simulatedPing::relayed: answer.DERPRegionID = relayRegion().value_or(0); break;
            case simulatedPing::errText: answer.Err = "no reply from the peer"; break;
            // Unlike errText, which is a successful call whose answer carries an error text, this
            // makes the call itself fail.
            case simulatedPing::fail: co_return std::unexpected(error("simulated ping failed"));
        }
        co_return answer;
    }

    void close() override {
        // Only the first call goes on, so a client is counted as closed once. The flag is set
        // before life_ ends, so a dial woken by that already sees it and reports the closed link.
        if (closed_.exchange(true)) return;
        life_.second();
        // Taken only after life_ has ended, so nothing that runs from the cancellation finds mu_
        // held by this call.
        std::lock_guard lock(links_->mu_);
        if (auto it = links_->phones_.find(address_.peerKey); it != links_->phones_.end()) ++it->second.closed;
    }

private:
    const std::shared_ptr<simulatedLinks> links_;
    const linkAddress address_;
    // Ends with close(): every dial under way ends with it.
    const std::pair<context, std::function<void()>> life_;
    // Atomic because close() may run while dials and pings on other threads read it.
    std::atomic<bool> closed_{false};
};

// newClient uses shared_from_this, which needs the object to be owned by a shared pointer from the
// start.
std::shared_ptr<simulatedLinks> simulatedLinks::create() { return std::shared_ptr<simulatedLinks>(new simulatedLinks()); }

// Fails only when the address does not parse. For a phone that is not registered a client is still
// made, though nothing is recorded; its dials and pings then fail as to an unknown peer.
result<std::shared_ptr<linkClient>> simulatedLinks::newClient(std::string_view address,
                                                              const tailnet::nodePrivateKey& key) {
    auto parsed = parseLinkAddress(address);
    if (!parsed) return std::unexpected(parsed.error());
    {
        std::lock_guard lock(mu_);
        if (auto it = phones_.find(parsed->peerKey); it != phones_.end()) {
            ++it->second.made;
            // Only the public half of the node key is kept.
            it->second.nodeKeys.push_back(key.publicText());
            it->second.addresses.emplace_back(address);
        }
    }
    return std::shared_ptr<linkClient>(std::make_shared<client>(shared_from_this(), std::move(*parsed)));
}

// The key returned names the phone in every other call, and the two address functions put it into
// a link address.
linkKey simulatedLinks::addPhone(std::map<std::uint16_t, tcp::endpoint> ports, simulatedLinkScript script) {
    const linkKey peer = randomKey();
    std::lock_guard lock(mu_);
    auto& entry = phones_[peer];
    entry.ports = std::move(ports);
    entry.script = script;
    return peer;
}

// Replaces the whole script, including what is left of failDials, and keeps the counts. An unknown
// phone is ignored.
void simulatedLinks::setScript(const linkKey& peer, simulatedLinkScript script) {
    std::lock_guard lock(mu_);
    if (auto it = phones_.find(peer); it != phones_.end()) it->second.script = script;
}

// The phone's counts go with it. Clients made earlier live on, and their later dials and pings
// find no such peer.
void simulatedLinks::removePhone(const linkKey& peer) {
    std::lock_guard lock(mu_);
    phones_.erase(peer);
}

// Region 1 with no relays is the form invitationAddressAccepted wants. The discovery and preshared
// keys are drawn anew at each call, so two calls for one phone give different texts.
std::string simulatedLinks::invitationAddress(const linkKey& peer) const {
    linkAddress address{.peerKey = peer, .discoKey = randomKey(), .presharedKey = randomKey(), .relays = {}, .region = 1};
    return formatLinkAddress(address);
}

// Passes connectionAddressAccepted only when `relays` has at least one valid region; an empty list
// makes an address to test refusal with.
std::string simulatedLinks::connectionAddress(const linkKey& peer, std::vector<relayRegion> relays) const {
    linkAddress address{
        .peerKey = peer, .discoKey = randomKey(), .presharedKey = randomKey(), .relays = std::move(relays), .region = 1};
    return formatLinkAddress(address);
}

int simulatedLinks::clientsMade(const linkKey& peer) const {
    return readEntry(peer, [](const phoneEntry& e) { return e.made; });
}
int simulatedLinks::clientsClosed(const linkKey& peer) const {
    return readEntry(peer, [](const phoneEntry& e) { return e.closed; });
}
int simulatedLinks::pings(const linkKey& peer) const {
    return readEntry(peer, [](const phoneEntry& e) { return e.pings; });
}
std::vector<std::string> simulatedLinks::nodeKeys(const linkKey& peer) const {
    return readEntry(peer, [](const phoneEntry& e) { return e.nodeKeys; });
}
std::vector<std::string> simulatedLinks::addresses(const linkKey& peer) const {
    return readEntry(peer, [](const phoneEntry& e) { return e.addresses; });
}
int simulatedLinks::dials(const linkKey& peer, std::uint16_t port) const {
    return readEntry(peer, [port](const phoneEntry& e) {
        // The entry is const here, so find is used in place of []; a port never dialled gives 0.
        auto d = e.dials.find(port);
        return d == e.dials.end() ? 0 : d->second;
    });
}


}  // namespace pelmora
