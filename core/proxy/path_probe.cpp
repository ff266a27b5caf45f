// Path probes: the direct-path probe and the proxy's `probePath` and `watchPath`.

#include "core/proxy/path_probe.h"

#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/proxy/proxy.h"

namespace pelmora {

namespace asio = boost::asio;
using clock = context::clock;

asio::awaitable<std::string> probeDirectPath(context ctx, clock::duration interval, pingOperation ping,
                                             clock::duration pingBound) {
    std::string answer;
    if (!ping) co_return answer;
    auto nextTick = clock::now() + interval;
    while (!ctx.done()) {
        auto [bounded, cancel] = context::withTimeout(ctx, pingBound);
        auto pinging = ping(bounded);
        auto pinged = co_await untilDone(bounded, std::move(pinging));
        cancel();
        if (pinged && pinged->Err.empty()) {
            if (!pinged->Endpoint.empty()) co_return std::string(directPath);
            if (pinged->DERPRegionID != 0) answer = relayPath;
        }
        const auto now = clock::now();
        if (nextTick > now) {
            auto sleeping = sleepCtx(ctx, nextTick - now);
            if (!co_await std::move(sleeping)) break;
            nextTick += interval;
        } else {
            // The tick that fell due during a slow ping is taken at once, as a ticker
            // keeps one.
            nextTick = now + interval;
        }
    }
    co_return answer;
}

bool proxy::probePath(bool forced) {
    if (owner_.expired()) return false;
    targetURL probed;
    {
        std::lock_guard lock(mu);
        probed = target_;
        // Local hosts need no nudging. An accountless link is probed only while the
        // user looks at its phone, that is while a websocket is open.
        const bool accountlessHost = probeAccountless_ && accountlessHosts_.contains(probed.address);
        const bool overlayHost = node_ && tailnet::isOverlayAddress(probed.address);
        if ((!accountlessHost && !overlayHost) || probeRunning_) return false;
        if ((forced || accountlessHost) && active_ <= 0) return false;
        const auto now = now_();
        if (!forced && now < nextProbe_) return false;
        probeRunning_ = true;
        nextProbe_ = now + probeSpacing_;
    }
    asio::co_spawn(asio::make_strand(executor_), runPathProbe(shared_from_this(), probed), [self = shared_from_this()](std::exception_ptr thrown) {
        // A throw is a bug of the probe; the next probe must still be allowed.
        if (!thrown) return;
        std::lock_guard lock(self->mu);
        self->probeRunning_ = false;
    });
    return true;
}

asio::awaitable<void> proxy::runPathProbe(std::shared_ptr<proxy> self, targetURL probed) {
    const bool live = !self->owner_.expired();
    std::shared_ptr<tailnet::overlayNode> node = live ? self->node_ : nullptr;
    if (live && self->probeAccountless_ && self->accountlessHosts_.contains(probed.address)) {
        // The store records the path label the shell shows.
        auto [ctx, cancel] = context::withTimeout(self->base_.first, pathProbeBound);
        auto probing = self->probeAccountless_(ctx, probed.address.text());
        co_await std::move(probing);
        cancel();
    } else if (node) {
        auto [ctx, cancel] = context::withTimeout(self->base_.first, pathProbeBound);
        auto connecting = node->local();
        auto client = co_await untilDone(ctx, std::move(connecting));
        if (client && *client) {
            // The path kind is not kept: the tailnet task reports each phone's route
            // from the node's status. The pings are what nudge the node.
            auto local = *client;
            const ipAddr host = probed.address;
            auto probing = probeDirectPath(ctx, directPathInterval,
                                           [local, host](context pingCtx) { return local->ping(pingCtx, host); });
            (void)co_await std::move(probing);
        }
        cancel();
    }
    std::lock_guard lock(self->mu);
    self->probeRunning_ = false;
}

asio::awaitable<void> proxy::watchPath(context ctx) {
    for (;;) {
        if (owner_.expired()) co_return;
        auto sleeping = sleepCtx(ctx, watchInterval_);
        if (!co_await std::move(sleeping)) co_return;
        probePath(false);
    }
}

std::function<void()> proxy::watchWhileOpen(const asio::any_io_executor& home) {
    // Without an overlay node and without accountless links there is nothing to probe.
    if (owner_.expired() || (!node_ && !probeAccountless_)) return {};
    probePath(false);
    auto [ctx, cancel] = context::withCancel(base_.first);
    asio::co_spawn(home, watchPath(ctx), [self = shared_from_this()](std::exception_ptr) {});
    return cancel;
}

}  // namespace pelmora
