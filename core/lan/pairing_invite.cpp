// The invitation URI of local pairing and the address rules of the two channels.

#include <array>
#include <optional>

#include "core/base/url_path.h"
#include "core/devices/pins.h"
#include "core/lan/lan_address.h"
#include "core/lan/pairing.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora {

namespace {

constexpr std::string_view inviteScheme = "pelmora";
constexpr std::array<std::string_view, 4> inviteKeys = {"v", "ip", "key", "code"};

}  // namespace

bool pairingEndpoint(const ipAddr& address, std::string_view channel) {
    if (channel == tailscaleChannel) return tailnet::isOverlayAddress(address);
    if (channel == lanChannel) return lanAddress(address);
    return false;
}

bool isPairingCode(std::string_view s) {
    if (s.size() != pairingCodeDigits) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

result<lanInvite> parseDeviceInvite(std::string_view invitation, std::string_view channel) {
    const auto refused = [] { return std::unexpected(error(invalidInvitationMessage)); };
    if (invitation.size() > maxInvitationBytes) return refused();
    auto values = appLinkValues(invitation, inviteScheme, channel, inviteKeys);
    if (!values) return refused();

    const std::string& version = (*values)[0];
    const std::string& ip = (*values)[1];
    const std::string& key = (*values)[2];
    const std::string& code = (*values)[3];
    if (version != "1") return refused();
    auto address = ipAddr::parse(ip);
    if (!address || !pairingEndpoint(*address, channel)) return refused();
    if (!isPin(key) || !isPairingCode(code)) return refused();

    lanInvite order;
    order.ip = address->text();
    order.pin = key;
    order.code = code;
    return order;
}

}  // namespace pelmora
