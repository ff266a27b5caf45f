#include "core/hub/hub.h"

#include <algorithm>

#include "core/base/ip.h"
#include "core/base/json.h"
#include "core/base/text.h"

namespace pelmora {

hub::hub(std::string version, boost::asio::any_io_executor executor,
         std::function<clock::time_point()> now)
    : hub(std::move(version), std::move(executor), std::move(now),
          context::withCancel(context::background())) {}

hub::hub(std::string version, boost::asio::any_io_executor executor,
         std::function<clock::time_point()> now, std::pair<context, std::function<void()>> done)
    : tailnetChecks(executor, 0),
      tailnetDone(std::move(done.first)),
      version(std::move(version)),
      now_(now ? std::move(now) : [] { return clock::now(); }),
      closeDone(std::move(done.second)) {}

void hub::closeTailnetDone() { closeDone(); }

void hub::setTailnet(stateMap newState, std::vector<phone> tailnetPhones) {
    std::lock_guard lock(mu);
    if (newState == state && tailnetPhones == phones) return;
    state = std::move(newState);
    phones = std::move(tailnetPhones);
    publishSnapshotLocked();
}

void hub::setDuvuradPath(std::string_view ip, std::string_view path) {
    std::lock_guard lock(mu);
    auto it = accountless.find(std::string(ip));
    if (it == accountless.end() || it->second.DuvuradPath == path) return;
    it->second.DuvuradPath = path;
    publishSnapshotLocked();
}

void hub::rememberAccountless(const phone& p) {
    std::lock_guard lock(mu);
    if (p.Route.empty())
        accountless.erase(p.IP);
    else
        accountless.insert_or_assign(p.IP, p);
    publishSnapshotLocked();
}

void hub::seedAccountless(const phone& p) {
    std::lock_guard lock(mu);
    accountless.insert_or_assign(p.IP, p);
}

void hub::push(const std::map<std::string, std::string>& event) {
    auto message = std::make_shared<const std::string>(encodeStringMap(event));
    std::lock_guard lock(mu);
    pushLocked(message);
}

std::string hub::snapshot() {
    std::lock_guard lock(mu);
    return snapshotLocked();
}

std::optional<std::string> hub::tailnetErrorSnapshot() {
    std::lock_guard lock(mu);
    auto it = state.find("state");
    if (it == state.end() || it->second != "error") return std::nullopt;
    return snapshotLocked();
}

bool hub::hasPhone(std::string_view ip) {
    auto canonical = canonicalIP(trimSpace(ip));
    if (!canonical) return false;
    std::lock_guard lock(mu);
    const auto list = phonesLocked();
    return std::any_of(list.begin(), list.end(), [&](const phone& p) { return p.IP == *canonical; });
}

std::string hub::phoneName(std::string_view ip) {
    std::lock_guard lock(mu);
    for (const auto& p : phonesLocked())
        if (p.IP == ip) return p.Name;
    return {};
}

std::vector<phone> hub::mergedPhones() {
    std::lock_guard lock(mu);
    return phonesLocked();
}

void hub::publishSnapshotLocked() {
    ++revision;
    pushLocked(std::make_shared<const std::string>(snapshotLocked()));
}

void hub::pushLocked(const encodedMessage& message) {
    for (const auto& queue : clients) queue->offer(message);
}

std::string hub::snapshotLocked() {
    jsonWriter w;
    w.beginObject();
    w.key("phones").beginArray();
    for (const auto& p : phonesLocked()) writePhone(w, p);
    w.endArray();
    w.member("revision", revision);
    w.key("state").raw(encodeStringMap(state));
    w.member("version", version);
    w.endObject();
    return std::move(w).text();
}

std::vector<phone> hub::phonesLocked() {
    std::vector<phone> list = phones;
    list.reserve(phones.size() + accountless.size() + lan.size());
    for (const auto& [ip, p] : accountless) list.push_back(p);
    const auto current = now_();
    for (auto it = lan.begin(); it != lan.end();) {
        if (it->second.expires > current) {
            list.push_back(it->second.device);
            ++it;
        } else {
            it = lan.erase(it);
        }
    }
    std::sort(list.begin(), list.end(), [](const phone& a, const phone& b) { return a.IP < b.IP; });
    return list;
}

std::string hub::subscribe(const std::shared_ptr<subscriberQueue>& queue) {
    std::lock_guard lock(mu);
    clients.insert(queue);
    return snapshotLocked();
}

void hub::unsubscribe(const std::shared_ptr<subscriberQueue>& queue) {
    std::lock_guard lock(mu);
    clients.erase(queue);
}

std::size_t hub::subscriberCount() {
    std::lock_guard lock(mu);
    return clients.size();
}

bool hub::storeLAN(const phone& p, clock::time_point expires) {
    std::lock_guard lock(mu);
    return storeLANLocked(p, expires);
}

bool hub::storeLANLocked(const phone& p, clock::time_point expires) {
    auto it = lan.find(p.IP);
    if (it == lan.end() && lan.size() >= maxLAN) return false;
    lan.insert_or_assign(p.IP, lanDevice{p, expires});
    return true;
}

void hub::setDiscoverLAN(std::function<void()> fn) {
    std::lock_guard lock(mu);
    discoverLAN = std::move(fn);
}

void hub::startLANOnce() {
    std::function<void()> start;
    {
        std::lock_guard lock(mu);
        start = discoverLAN;
    }
    // Without a starter there is nothing to run, and the guard stays unspent.
    if (!start) return;
    startLAN.run(start);
}

}  // namespace pelmora
