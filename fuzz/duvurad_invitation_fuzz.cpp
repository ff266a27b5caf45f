// Fuzz target for `parseDuvuradInvitation`. Nothing may crash or leak; an accepted
// invitation must meet every field rule, and its plain form must read back as itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/accountless/duvurad_invitation.h"
#include "core/accountless/link_facility.h"
#include "core/base/url_path.h"
#include "fuzz/fuzz_checks.h"

namespace {

// Ends the run through abort, which libFuzzer reports as a crash for the input at hand. Since it
// never returns, code after a failed check can rely on that check, as the reads of `*again` below
// do.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "duvurad_invitation_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parsed = pelmora::parseDuvuradInvitation(input);
    if (!parsed) {
        if (parsed.error().message() != pelmora::invalidDuvuradInvitation) fail("refusal with another message");
        return 0;
    }
    if (input.size() > pelmora::maxDuvuradInvitationBytes) fail("accepted an over-long invitation");
    if (input.find('#') != std::string_view::npos) fail("accepted a fragment");
    // These two checks also guard the plain form below: hex digits hold no `&`, `%` or `#`, so pin
    // and id can go into the query as they are, and only the address is escaped.
    if (!pelmora::fuzz::lowerHex(parsed->pin, 64)) fail("pin is not 64 lower-case hex digits");
    if (!pelmora::fuzz::lowerHex(parsed->id, 32)) fail("id is not 32 lower-case hex digits");
    if (!pelmora::invitationAddressAccepted(parsed->address)) fail("address fails the invitation-address test");

    const std::string plain =
        "pelmora://duvurad?v=1&addr=" + pelmora::escapeQueryComponent(parsed->address) + "&pin=" + parsed->pin +
        "&id=" + parsed->id;
    // Escaping can make the address longer than it was in the input, so an accepted invitation
    // near the limit may have a plain form past it. That form is skipped, as a refusal for length
    // would prove nothing.
    if (plain.size() <= pelmora::maxDuvuradInvitationBytes) {
        const auto again = pelmora::parseDuvuradInvitation(plain);
        if (!again) fail("the plain form of an accepted invitation is refused");
        if (again->address != parsed->address || again->pin != parsed->pin || again->id != parsed->id)
            fail("the plain form reads as another invitation");
    }
    return 0;
}
