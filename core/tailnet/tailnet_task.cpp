#include "core/tailnet/tailnet_task.h"

#include <algorithm>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/text.h"
#include "core/tailnet/hostname.h"

namespace pelmora::tailnet {

namespace asio = boost::asio;

namespace {

constexpr std::string_view phonePrefix = "pelmora-";

stateMap errorState(const error& e) { return {{"state", "error"}, {"message", e.message()}}; }

std::string routeOf(const peerStatus& peer) {
    if (!peer.Active) return "";
    if (!peer.CurAddr.empty()) return "direct";
    if (!peer.PeerRelay.empty()) return "peerRelay";
    if (!peer.Relay.empty()) return "derp";
    return "";
}

bool isUsersPhone(const peerStatus& peer, const selfStatus& self) {
    return peer.UserID == self.UserID && !peer.ShareeNode && peer.AltSharerUserID == 0 &&
           peer.Tags.empty() && startsWithFold(peer.HostName, phonePrefix) && !isController(peer.HostName);
}

// Waits for the next poll time, a check request, or the end of `ctx`; returns the check
// request's reply queue if one came. A parallel group reports the results of both
// operations, so a request the channel handed over in the same instant as the timer
// fired is still seen rather than lost with the losing operation.
asio::awaitable<std::shared_ptr<tailnetReplyQueue>> waitForPollOrCheck(const context& ctx, hub& h,
                                                                      context::clock::duration interval) {
    const auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, interval);
    auto registration = postOnDone(ctx, ex, [timer] { timer->cancel(); });
    auto [order, timerError, checkError, reply] =
        co_await asio::experimental::make_parallel_group(timer->async_wait(asio::deferred),
                                                         h.tailnetChecks.async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timerError;
    if (checkError) co_return nullptr;
    co_return reply;
}

}  // namespace

stateMap tailnetState(const nodeStatus& status, const std::string& hostname) {
    const std::string& backend = status.BackendState;
    // A node that could not reach its backend says why.
    if (backend.empty() && !status.Message.empty()) return {{"state", "error"}, {"message", status.Message}};
    if (backend == "NeedsLogin") {
        if (status.AuthURL.starts_with("https://")) return {{"state", "needs_login"}, {"url", status.AuthURL}};
        if (!status.Message.empty()) return {{"state", "needs_login"}, {"message", status.Message}};
        return {{"state", "starting"}};
    }
    if (backend == "NeedsMachineAuth") return {{"state", "needs_approval"}};
    if (backend == "Running") {
        if (status.TailscaleIPs.empty()) return {{"state", "starting"}};
        std::string self = status.Self ? status.Self->DNSName : "";
        if (self.ends_with('.')) self.pop_back();
        if (self.empty()) self = hostname;
        return {{"state", "running"}, {"self", self}};
    }
    if (backend == "Stopped") {
        if (!status.Message.empty()) return {{"state", "error"}, {"message", status.Message}};
        return {{"state", "error"}};
    }
    return {{"state", "starting"}};
}

std::optional<ipAddr> phoneAddress(const std::vector<ipAddr>& addresses) {
    std::optional<ipAddr> firstV6;
    for (const auto& a : addresses) {
        if (!isOverlayAddress(a)) continue;
        if (a.is4()) return a;
        if (!firstV6) firstV6 = a;
    }
    return firstV6;
}

std::vector<phone> tailnetPhones(const nodeStatus& status) {
    std::vector<phone> phones;
    if (!status.Self) return phones;
    for (const auto& peer : status.Peers) {
        if (!isUsersPhone(peer, *status.Self)) continue;
        auto address = phoneAddress(peer.TailscaleIPs);
        if (!address) continue;
        phones.push_back({.Name = peer.HostName,
                          .IP = address->text(),
                          .Online = peer.Online,
                          .Route = routeOf(peer),
                          .DuvuradPath = "",
                          .DisplayName = "",
                          .Model = ""});
    }
    std::sort(phones.begin(), phones.end(), [](const phone& a, const phone& b) { return a.Name < b.Name; });
    return phones;
}

bool isRealNetworkChange(const networkChange& change) {
    if (change.initial) return false;
    return change.defaultInterfaceChanged || change.interfaceAddressesChanged || change.timeJump.count() > 0;
}

asio::awaitable<void> watchTailnet(context ctx, std::shared_ptr<localClient> client, hub& h,
                                   std::string hostname, const tailnetTaskHooks& hooks) {
    stateMap state{{"state", "starting"}};
    std::vector<phone> phones;
    std::shared_ptr<tailnetReplyQueue> pending;

    while (!ctx.done()) {
        auto [statusCtx, cancelStatus] = context::withTimeout(ctx, hooks.statusBound);
        auto status = co_await untilDone(statusCtx, client->status(statusCtx));
        cancelStatus();
        if (ctx.done()) break;

        bool ready = false;
        if (!status) {
            // The node said nothing: what we showed stays, but no route is known now.
            for (auto& p : phones) p.Route.clear();
        } else {
            state = tailnetState(*status, hostname);
            const std::string& s = state["state"];
            if (s == "starting") {
                ready = false;
            } else if (s == "running") {
                ready = status->Self && status->Self->Online;
            } else {
                ready = true;
            }
            const bool ownNodeQualifies = s == "running" && status->Self && status->Self->UserID != 0 &&
                                          status->Self->Tags.empty();
            phones = ownNodeQualifies ? tailnetPhones(*status) : std::vector<phone>{};
        }
        h.setTailnet(state, phones);

        if (pending) {
            // The reply queue has one slot of its own, so this never waits.
            pending->try_send(boost::system::error_code{},
                              ready ? tailnetAnswer(h.snapshot()) : tailnetAnswer(std::nullopt));
            pending.reset();
        }

        pending = co_await waitForPollOrCheck(ctx, h, hooks.pollInterval);
    }
}

asio::awaitable<void> joinTailnet(context ctx, std::shared_ptr<overlayNode> node, hub& h,
                                  std::string hostname, tailnetTaskHooks hooks) {
    struct closeDoneOnExit {
        hub& h;
        ~closeDoneOnExit() { h.closeTailnetDone(); }
    } closeDone{h};

    auto started = co_await node->start();
    if (!started) {
        // A start that fails because the core is shutting down reports nothing.
        if (!ctx.done()) h.setTailnet(errorState(started.error()), {});
        co_return;
    }
    node->setChangeCallback([&h, networkChanged = hooks.networkChanged](const networkChange& change) {
        if (!isRealNetworkChange(change)) return;
        if (networkChanged) networkChanged();
        h.push({{"type", "network_changed"}});
    });
    auto client = co_await node->local();
    if (!client) {
        if (!ctx.done()) h.setTailnet(errorState(client.error()), {});
        co_return;
    }
    if (hooks.onClient) hooks.onClient(*client);
    co_await watchTailnet(ctx, *client, h, std::move(hostname), hooks);
}

}  // namespace pelmora::tailnet
