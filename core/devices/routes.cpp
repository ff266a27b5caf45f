// Route changes: the proxy set's `reroute`, `adoptKnownLANKey` and `networkChanged`.

#include "core/devices/routes.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/text.h"
#include "core/proxy/proxy.h"
#include "core/devices/proxy_set.h"
#include "core/hub/hub.h"

namespace pelmora {

namespace asio = boost::asio;
using clock = context::clock;

namespace {

// One slot: a candidate's probe answers once and never waits for the route change to
// take the answer, which it may never do.
using matchQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

struct candidate {
    targetURL target;
    std::shared_ptr<matchQueue> match;
};

asio::awaitable<void> probeCandidate(std::shared_ptr<proxySet> set, context ctx, std::string address,
                                     std::string pin, std::shared_ptr<matchQueue> match) {
    auto [bounded, cancel] = context::withTimeout(ctx, candidateProbeBound);
    auto probing = set->probeKey(bounded, std::move(address));
    auto key = co_await std::move(probing);
    cancel();
    match->try_send(boost::system::error_code{}, key && constantTimeEqual(*key, pin));
}

// Lower ranks first: the current target, then addresses with the phone's pin, then the
// rest; local-network entries before every other route.
int routeRank(const phone& entry, const std::string& currentHost, const std::string& entryPin,
              const std::string& phonePin) {
    const int base = entry.Route == lanRoute ? 0 : 3;
    if (entry.IP == currentHost) return base;
    if (!entryPin.empty() && constantTimeEqual(entryPin, phonePin)) return base + 1;
    return base + 2;
}

bool isLanText(const std::string& address) {
    auto parsed = ipAddr::parse(address);
    return parsed && isLanAddress(*parsed);
}

}  // namespace

std::vector<targetURL> routeCandidates(std::span<const phone> listed, const std::string& currentHost,
                                       const std::map<std::string, std::string>& pins, const std::string& phonePin,
                                       std::string_view requested) {
    const auto pinOf = [&](const std::string& a) {
        auto it = pins.find(a);
        return it == pins.end() ? std::string() : it->second;
    };
    std::vector<std::pair<int, const phone*>> ranked;
    ranked.reserve(listed.size() + 1);
    for (const auto& entry : listed) ranked.emplace_back(routeRank(entry, currentHost, pinOf(entry.IP), phonePin), &entry);
    // A local address the proxy was moved to stays a candidate after discovery lost it.
    const bool listedOnLan = std::any_of(listed.begin(), listed.end(), [&](const phone& e) {
        return e.IP == currentHost && e.Online && e.Route == lanRoute;
    });
    phone current;
    if (isLanText(currentHost) && !listedOnLan) {
        current.IP = currentHost;
        current.Online = true;
        current.Route = std::string(lanRoute);
        ranked.emplace_back(routeRank(current, currentHost, pinOf(current.IP), phonePin), &current);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    auto parsed = ipAddr::parse(requested);
    const bool accountlessRequest = parsed && isAccountlessAddress(*parsed);
    std::vector<targetURL> candidates;
    for (const auto& [rank, entry] : ranked) {
        if (candidates.size() >= maxRouteCandidates) break;
        if (!entry->Online) continue;
        // A phone opened through its link moves only to the local network.
        if (accountlessRequest && entry->Route != lanRoute) continue;
        const std::string entryPin = pinOf(entry->IP);
        if (entryPin.empty() || !constantTimeEqual(entryPin, phonePin)) continue;
        auto target = phoneTarget(entry->IP);
        if (!target) continue;
        candidates.push_back(std::move(*target));
    }
    return candidates;
}

asio::awaitable<std::pair<std::string, bool>> proxySet::reroute(context ctx, std::string address) {
    const std::string ip = canonicalPhoneAddress(address);
    if (ip.empty() || !hub_) co_return std::pair<std::string, bool>{};
    const std::string phonePin = pinFor(ip);
    auto p = proxyFor(ip);
    if (!p || phonePin.empty()) co_return std::pair<std::string, bool>{};
    std::unique_lock held(p->routeMu, std::try_to_lock);
    if (!held.owns_lock()) co_return std::pair<std::string, bool>{};
    // Candidate probes still running when the change is decided end with this context.
    auto [derived, cancel] = context::withCancel(ctx);
    struct cancelOnExit {
        std::function<void()> cancel;
        ~cancelOnExit() { cancel(); }
    } ending{cancel};
    auto changing = rerouteHeld(derived, ip, phonePin, p);
    co_return co_await std::move(changing);
}

asio::awaitable<std::pair<std::string, bool>> proxySet::rerouteHeld(context ctx, std::string address,
                                                                    std::string phonePin, std::shared_ptr<proxy> p) {
    std::map<std::string, std::string> pins;
    for (auto& entry : allPins()) pins[entry.ip] = std::move(entry.pin);
    const std::string currentHost = p->target().host();
    const std::vector<phone> listed = hub_->mergedPhones();

    auto targets = routeCandidates(listed, currentHost, pins, phonePin, address);
    std::vector<candidate> candidates;
    candidates.reserve(targets.size());
    for (auto& target : targets) {
        auto match = std::make_shared<matchQueue>(executor_, 1);
        // Each probe on a strand of its own: the bounds inside it race their operations
        // with `||`, whose branches must not run on two threads at once.
        asio::co_spawn(asio::make_strand(executor_), probeCandidate(shared_from_this(), ctx, target.host(), phonePin, match),
                       asio::detached);
        candidates.push_back({std::move(target), std::move(match)});
    }

    // Answers are taken in rank order, so a better address that answers later still
    // wins over a worse one that answered first.
    for (const auto& c : candidates) {
        auto receiving = c.match->async_receive(asio::as_tuple(asio::use_awaitable));
        auto got = co_await untilDone(ctx, std::move(receiving));
        if (!got) co_return std::pair<std::string, bool>{};
        const auto& [ec, matched] = *got;
        if (!ec && matched) co_return setRoute(address, p, c.target);
    }
    auto requested = ipAddr::parse(address);
    if (requested && isAccountlessAddress(*requested)) {
        if (auto own = phoneTarget(address)) co_return setRoute(address, p, *own);
    }
    co_return std::pair<std::string, bool>{};
}

bool proxySet::adoptKnownLANKey(std::string_view address, std::string_view pin) {
    auto parsed = ipAddr::parse(trimSpace(address));
    if (!parsed || !parsed->zone().empty() || !isLanAddress(*parsed)) return false;
    const std::string ip = parsed->text();
    for (const auto& entry : allPins()) {
        if (entry.ip == ip || !isLanText(entry.ip) || !constantTimeEqual(entry.pin, pin)) continue;
        return resetPin(ip, pin, false).has_value();
    }
    return false;
}

asio::awaitable<bool> proxySet::asyncAdoptKnownLANKey(std::string address, std::string pin) {
    // The caller's frame keeps the set alive, so it never ends on its own writer thread.
    auto self = shared_from_this();
    auto adopting = runOn(writer_.executor(), [this, &address, &pin] { return adoptKnownLANKey(address, pin); });
    co_return co_await std::move(adopting);
}

void proxySet::networkChanged() {
    std::lock_guard lock(mu);
    for (const auto& [address, open] : byIP_) open.p->probePath(true);
}

}  // namespace pelmora
