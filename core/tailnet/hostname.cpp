/*
 * Builds the host name this computer carries on the overlay: the fixed prefix, then the device's
 * platform and name, both reduced to lower-case letters, digits and single dashes. The same prefix
 * is what isController looks for, so the two must change together.
 */
#include "core/tailnet/hostname.h"

#include "core/base/text.h"

namespace pelmora::tailnet {

namespace {

constexpr std::size_t maxHostnameLength = 63;

// Lower case, a-z and 0-9 kept, every run of anything else one "-" (none at the start),
// one trailing "-" dropped.
std::string cleanLabel(std::string_view text) {
    std::string out;
    bool pendingDash = false;
    for (char raw : toLower(text)) {
        const bool keep = (raw >= 'a' && raw <= 'z') || (raw >= '0' && raw <= '9');
        if (keep) {
            if (pendingDash && !out.empty()) out += '-';
            pendingDash = false;
            out += raw;
        } else {
            pendingDash = true;
        }
    }
    if (pendingDash && !out.empty()) out += '-';
    if (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

}  // namespace

std::string controllerHostname(const Device& device) {
    std::string name(controllerPrefix);
    name += cleanLabel(device.Platform);
    if (const std::string cleaned = cleanLabel(device.Name); !cleaned.empty()) {
        name += '-';
        name += cleaned;
    }
    // The cut falls at the end, so the prefix always survives and isController still matches. If
    // character 63 is a dash it goes too, leaving 62.
    if (name.size() > maxHostnameLength) {
        name.resize(maxHostnameLength);
        if (name.back() == '-') name.pop_back();
    }
    return name;
}

bool isController(std::string_view hostname) { return startsWithFold(hostname, controllerPrefix); }

}  // namespace pelmora::tailnet
