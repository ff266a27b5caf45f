#pragma once
// Which addresses are phone addresses, and the HTTPS target of each: https on port 47820
// of the address, the address in its canonical text (in brackets for IPv6). A phone is
// reached under up to three kinds of address: an overlay address on the tailnet, a
// private IPv4 address on the local network, and an address of an accountless link.
// Plain functions and values; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/ip.h"
#include "core/phonelink/target_url.h"

namespace pelmora {

inline constexpr const char* invalidDeviceAddress = "invalid device address";

// fd58:2f32:835b:4ff2::/64: every address of an accountless link lies in it.
const ipPrefix& accountlessPrefix();
bool isAccountlessAddress(const ipAddr& address);

// A plain IPv4 address (not IPv4-mapped, no zone) in 10.0.0.0/8, 172.16.0.0/12 or
// 192.168.0.0/16: a phone on the local network.
bool isLanAddress(const ipAddr& address);

// An overlay address, a local-network address or an accountless address.
bool phoneEndpoint(const ipAddr& address);

// The target of a phone address: "invalid device address" when the text does not parse
// as an address, carries a zone or is no phone endpoint. No white space is trimmed.
result<targetURL> phoneTarget(std::string_view address);

// The canonical text of a phone address after trimming white space; empty when it is
// none (does not parse, has a zone, or is no phone endpoint).
std::string canonicalPhoneAddress(std::string_view address);

}  // namespace pelmora
