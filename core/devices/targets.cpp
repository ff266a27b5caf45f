#include "core/devices/targets.h"

#include "core/base/text.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora {

namespace {

ipPrefix mustPrefix(std::string_view text) {
    auto p = ipPrefix::parse(text);
    return p ? *p : ipPrefix{};
}

}  // namespace

const ipPrefix& accountlessPrefix() {
    static const ipPrefix prefix = mustPrefix("fd58:2f32:835b:4ff2::/64");
    return prefix;
}

bool isAccountlessAddress(const ipAddr& address) { return accountlessPrefix().contains(address); }

bool isLanAddress(const ipAddr& address) {
    static const ipPrefix ranges[] = {mustPrefix("10.0.0.0/8"), mustPrefix("172.16.0.0/12"),
                                      mustPrefix("192.168.0.0/16")};
    if (!address.is4()) return false;
    for (const auto& range : ranges)
        if (range.contains(address)) return true;
    return false;
}

bool phoneEndpoint(const ipAddr& address) {
    return tailnet::isOverlayAddress(address) || isLanAddress(address) || isAccountlessAddress(address);
}

result<targetURL> phoneTarget(std::string_view address) {
    auto parsed = ipAddr::parse(address);
    if (!parsed || !parsed->zone().empty() || !phoneEndpoint(*parsed))
        return std::unexpected(error(invalidDeviceAddress));
    return targetURL{*parsed, phonePort};
}

std::string canonicalPhoneAddress(std::string_view address) {
    auto target = phoneTarget(trimSpace(address));
    return target ? target->host() : std::string();
}

}  // namespace pelmora
