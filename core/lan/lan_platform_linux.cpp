#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/lan/lan_platform.h"

namespace pelmora {

unsigned interfaceIndex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

bool setMulticastInterface(boost::asio::ip::udp::socket& socket, const lanNetwork& network) {
    // ip_mreqn carries both, so the query leaves through the right interface even when
    // two interfaces share an address.
    ip_mreqn request{};
    const auto own = network.prefix.addr.as4();
    static_assert(sizeof request.imr_address == 4);
    std::memcpy(&request.imr_address, own.data(), own.size());
    request.imr_ifindex = static_cast<int>(network.iface.index);
    return ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) == 0;
}

}  // namespace pelmora
