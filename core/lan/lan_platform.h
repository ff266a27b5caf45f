#pragma once
// The platform calls of the local-network module, kept apart because their structures
// and headers differ between systems: an interface's index by name, and the outgoing
// multicast interface of a browse socket. Both keep no state; a socket is configured
// by the one browse that owns it.

#include <string>

#include <boost/asio/ip/udp.hpp>

#include "core/lan/lan_address.h"

namespace pelmora {

// The system's index of the interface, 0 when it knows no interface of that name.
unsigned interfaceIndex(const std::string& name);

// Makes multicast sent on `socket` leave through the network's interface: by index
// when the system knows it, else by the computer's own address there. False when the
// system refuses.
bool setMulticastInterface(boost::asio::ip::udp::socket& socket, const lanNetwork& network);

}  // namespace pelmora
