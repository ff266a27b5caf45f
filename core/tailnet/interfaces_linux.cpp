/*
 * Lists the computer's network interfaces through getifaddrs and hands the visitor one entry for
 * each IPv4 or IPv6 address. The visitor runs while the system's list is still held, and the list
 * is freed after the last entry.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "core/tailnet/overlay_node.h"

namespace pelmora::tailnet {

namespace {

int prefixBits(const sockaddr* mask, int family) {
    if (!mask) return 0;
    const auto* bytes = family == AF_INET
                            ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                            : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    const int n = family == AF_INET ? 4 : 16;
    int bits = 0;
    for (int i = 0; i < n; ++i) bits += __builtin_popcount(bytes[i]);
    return bits;
}

}  // namespace

result<void> forEachInterface(const std::function<void(const interfaceAddress&)>& visit) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::unexpected(error::fromErrno(errno, "getifaddrs", "interfaces"));
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        // getifaddrs also lists interfaces that have no address; reading the family there would
        // follow a null pointer.
        if (!it->ifa_addr) continue;
        const int family = it->ifa_addr->sa_family;
        interfaceAddress entry;
        if (family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
            entry.address = ipAddr::v4(b[0], b[1], b[2], b[3]);
        } else if (family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            std::array<std::uint8_t, 16> bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, 16);
            entry.address = ipAddr::from16(bytes);
            // A non-zero scope marks an address that is meaningful on one link only, such as
            // fe80::1, so the interface name is kept as its zone.
            if (in6->sin6_scope_id != 0 && it->ifa_name) entry.address = entry.address.withZone(it->ifa_name);
        } else {
            continue;
        }
        entry.name = it->ifa_name ? it->ifa_name : "";
        entry.flags = it->ifa_flags;
        entry.prefixLength = prefixBits(it->ifa_netmask, family);
        visit(entry);
    }
    freeifaddrs(list);
    return {};
}

}  // namespace pelmora::tailnet
