#pragma once
// Where a phone's HTTPS service is reached: always https, an address and a port (47820
// unless a test says otherwise). Which addresses are phone addresses is decided above
// the phone link (core/devices/targets.h).

#include <cstdint>
#include <string>

#include "core/base/ip.h"

namespace pelmora {

inline constexpr std::uint16_t phonePort = 47820;

// Where a proxy sends its requests: always https, a host and a port.
struct targetURL {
    ipAddr address;
    std::uint16_t port = phonePort;

    // The address in canonical text, without brackets or port.
    std::string host() const { return address.text(); }
    // "100.101.102.103:47820", "[fd58:2f32:835b:4ff2::7]:47820".
    std::string hostPort() const { return joinHostPort(address.text(), port); }
    // "https://" followed by hostPort().
    std::string text() const { return "https://" + hostPort(); }

    friend bool operator==(const targetURL&, const targetURL&) = default;
};

}  // namespace pelmora
