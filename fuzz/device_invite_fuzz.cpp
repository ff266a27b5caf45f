// Fuzz target for `parseDeviceInvite`. The input is "<channel>\n<invitation>", or just
// the invitation for channel "lan". Nothing may crash or leak; an accepted invitation
// must yield an order that meets every field rule and parses back to itself.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/ip.h"
#include "core/base/text.h"
#include "core/base/url_path.h"
#include "core/lan/pairing.h"
#include "fuzz/fuzz_checks.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "device_invite_fuzz: %s\n", what);
    std::abort();
}

bool digits(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The address ranges of the two channels, worked out from the bytes here. An
// IPv4-mapped IPv6 address counts as its IPv4 address for the overlay; zones are
// no part of either range.
bool channelAddress(const pelmora::ipAddr& a, std::string_view channel) {
    const auto b = a.as16();
    const bool mapped = a.is6() && b[10] == 0xff && b[11] == 0xff &&
                        std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
    if (channel == pelmora::lanChannel) {
        if (!a.is4()) return false;
        const auto v4 = a.as4();
        return v4[0] == 10 || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) || (v4[0] == 192 && v4[1] == 168);
    }
    if (a.is4() || mapped) {
        const std::array<std::uint8_t, 4> v4 = a.is4() ? a.as4() : std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]};
        const bool shared = v4[0] == 100 && v4[1] >= 64 && v4[1] <= 127;
        const bool excluded = v4[0] == 100 && v4[1] == 115 && (v4[2] == 92 || v4[2] == 93);
        return shared && !excluded;
    }
    return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view channel = pelmora::lanChannel;
    std::string_view invitation = input;
    if (const auto newline = input.find('\n'); newline != std::string_view::npos) {
        channel = input.substr(0, newline);
        invitation = input.substr(newline + 1);
    }

    const auto order = pelmora::parseDeviceInvite(invitation, channel);
    if (!order) {
        if (order.error().message() != pelmora::invalidInvitationMessage) fail("refusal with another message");
        return 0;
    }

    if (channel != pelmora::lanChannel && channel != pelmora::tailscaleChannel) fail("accepted for an unknown channel");
    if (invitation.size() > pelmora::maxInvitationBytes) fail("accepted an over-long invitation");
    if (invitation.find('#') != std::string_view::npos) fail("accepted a fragment");
    const std::string head = "pelmora://" + std::string(channel) + "?";
    if (invitation.size() < head.size() || !pelmora::equalFoldAscii(invitation.substr(0, head.size()), head) ||
        invitation.substr(head.size() - channel.size() - 1, channel.size() + 1) != std::string(channel) + "?") {
        fail("accepted another scheme, host or authority");
    }
    if (!pelmora::fuzz::lowerHex(order->pin, 64)) fail("pin is not 64 lower-case hex digits");
    if (!digits(order->code, pelmora::pairingCodeDigits)) fail("code is not six digits");
    if (order->manual || order->localOnly) fail("a flag is set");

    const auto address = pelmora::ipAddr::parse(order->ip);
    if (!address) fail("ip does not parse");
    if (address->text() != order->ip) fail("ip is not canonical");
    if (!channelAddress(*address, channel)) fail("ip is outside the channel's range");

    // The order written out plainly must read back as the same order.
    const std::string plain =
        head + "v=1&ip=" + pelmora::escapeQueryComponent(order->ip) + "&key=" + order->pin + "&code=" + order->code;
    if (plain.size() <= pelmora::maxInvitationBytes) {
        const auto again = pelmora::parseDeviceInvite(plain, channel);
        if (!again) fail("the plain form of an accepted order is refused");
        if (*again != *order) fail("the plain form reads as another order");
    }
    return 0;
}
