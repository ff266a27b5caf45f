#include "core/hub/hub.h"

namespace pelmora {

void hub::refreshLAN(const std::map<std::string, phone>& found) {
    std::lock_guard lock(mu);
    const auto expires = now_() + lanLifetime;
    for (const auto& [ip, p] : found) storeLANLocked(p, expires);
    // Every cycle publishes, so the shell sees expired phones leave even when no phone
    // answered at all.
    publishSnapshotLocked();
}

void hub::rememberLAN(const phone& p) {
    std::lock_guard lock(mu);
    storeLANLocked(p, now_() + lanLifetime);
    publishSnapshotLocked();
}

bool hub::hasDiscoveredLAN(std::string_view ip) {
    std::lock_guard lock(mu);
    const auto it = lan.find(std::string(ip));
    return it != lan.end() && now_() < it->second.expires;
}

}  // namespace pelmora
