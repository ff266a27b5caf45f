// Fuzz target for `parseLinkAddress` and the two acceptance tests. Nothing may crash or
// leak; an accepted address must keep every field rule, and its text form must read
// back as the same address.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/accountless/link_facility.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "link_address_fuzz: %s\n", what);
    std::abort();
}

// True when no byte is set, and so also for a key of no bytes; the loop stops at the first byte
// that is not zero.
bool zero(const pelmora::linkKey& k) {
    for (const auto b : k)
        if (b != 0) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parsed = pelmora::parseLinkAddress(input);
    // Both tests run on the raw input before the parse result is looked at, so a refused input can
    // be held against them too.
    const bool invitation = pelmora::invitationAddressAccepted(input);
    const bool connection = pelmora::connectionAddressAccepted(input);
    if (!parsed) {
        if (parsed.error().message() != pelmora::invalidLinkAddressMessage) fail("refusal with another message");
        if (invitation || connection) fail("an address that does not parse passed a test");
        return 0;
    }
    if (input.size() > pelmora::maxLinkAddressBytes) fail("accepted an over-long address");
    if (!input.starts_with(pelmora::linkAddressPrefix)) fail("accepted another prefix");
    // Zero is allowed here, though the invitation test below needs a region of at least 1.
    if (parsed->region < 0 || parsed->region > 65535) fail("region out of range");
    for (const auto& relay : parsed->relays) {
        if (relay.id < 1 || relay.id > 65535) fail("relay id out of range");
        if (relay.name.empty() || relay.name.size() > pelmora::maxRelayNameBytes) fail("relay name length");
        for (const char c : relay.name)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) fail("relay name character");
    }
    // The expected answers come from the parsed fields alone. With three nonzero keys, region 5
    // and no relays, the first is true and the second false; adding one relay swaps them. Both
    // can't be true at once, since one needs an empty relay list and the other a filled one.
    const bool wantInvitation = !zero(parsed->peerKey) && !zero(parsed->discoKey) && !zero(parsed->presharedKey) &&
                                parsed->region > 0 && parsed->relays.empty();
    const bool wantConnection = !zero(parsed->presharedKey) && !parsed->relays.empty();
    if (invitation != wantInvitation) fail("the invitation-address test disagrees with the fields");
    if (connection != wantConnection) fail("the connection-address test disagrees with the fields");

    // The parsed values are compared, not the texts, so the input may be spelled differently from
    // its text form. No length is checked first: a text form too long to parse fails as refused.
    const std::string text = pelmora::formatLinkAddress(*parsed);
    const auto again = pelmora::parseLinkAddress(text);
    if (!again) fail("the text form of an accepted address is refused");
    if (*again != *parsed) fail("the text form reads as another address");
    return 0;
}
