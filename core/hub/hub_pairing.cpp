/*
 * Answers whether an address may be paired with over a channel; nothing is locked here, because
 * both lookups take the mutex themselves.
 */
#include "core/base/ip.h"
#include "core/hub/hub.h"

namespace pelmora {

bool hub::hasPairingDevice(std::string_view ip, std::string_view channel,
                           const std::function<bool(const ipAddr&)>& onLocalNetwork) {
    if (channel == "tailscale") return hasPhone(ip);
    auto address = ipAddr::parse(ip);
    if (!address || !onLocalNetwork || !onLocalNetwork(*address)) return false;
    // Looks up the canonical text, since the table matches exact strings.
    return hasDiscoveredLAN(address->text());
}

}  // namespace pelmora
