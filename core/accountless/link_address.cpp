// The text form of link addresses and the two acceptance tests.

#include <algorithm>
#include <charconv>
#include <map>

#include "core/accountless/link_facility.h"
#include "core/base/base64.h"

namespace pelmora {

namespace {

constexpr int maxRegionNumber = 65535;
constexpr std::array<std::string_view, 6> memberNames = {"v", "peer", "disco", "psk", "region", "relays"};

result<linkAddress> refused() { return std::unexpected(error(invalidLinkAddressMessage)); }

bool allZero(const linkKey& key) {
    return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

// A decimal from `min` to 65535 without a sign or leading zeros.
std::optional<int> regionNumber(std::string_view text, int min) {
    // "0" passes and "07" does not. Five digits are at most 99999, which fits an int, so the
    // conversion below cannot overflow and its result needs no check; 70000 is then refused by the
    // range test.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    int n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    if (n < min || n > maxRegionNumber) return std::nullopt;
    return n;
}

bool relayNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The decoded length must be exactly linkKeyBytes; this also keeps the copy within the array. A
// key of all zeros passes here and is left to the acceptance tests.
std::optional<linkKey> keyOf(std::string_view text) {
    auto bytes = base64Decode(text);
    if (!bytes || bytes->size() != linkKeyBytes) return std::nullopt;
    linkKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// An empty text is a valid empty list, unlike nullopt, which means a bad one. "1:nyc,22:fra" gives
// {1, "nyc"} and {22, "fra"}. A trailing comma leaves an empty last item without a colon, so it is
// refused. Order and repeated numbers are kept as they come.
std::optional<std::vector<relayRegion>> relaysOf(std::string_view text) {
    std::vector<relayRegion> relays;
    if (text.empty()) return relays;
    while (true) {
        const auto comma = text.find(',');
        // Without a comma the position is npos, and substr then takes the whole rest as the last
        // item.
        const std::string_view item = text.substr(0, comma);
        const auto colon = item.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto id = regionNumber(item.substr(0, colon), 1);
        // Everything after the first colon is the name, so a second colon lands in it and fails
        // the character test.
        const std::string_view name = item.substr(colon + 1);
        if (!id || name.empty() || name.size() > maxRelayNameBytes ||
            !std::all_of(name.begin(), name.end(), relayNameChar))
            return std::nullopt;
        relays.push_back({*id, std::string(name)});
        if (comma == std::string_view::npos) return relays;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

result<linkAddress> parseLinkAddress(std::string_view text) {
    if (text.size() > maxLinkAddressBytes || !text.starts_with(linkAddressPrefix)) return refused();
    text.remove_prefix(linkAddressPrefix.size());

    // The views point into the caller's text; nothing is copied until the keys and relay names are
    // decoded into `out`.
    std::map<std::string_view, std::string_view> members;
    while (true) {
        const auto semicolon = text.find(';');
        const std::string_view pair = text.substr(0, semicolon);
        // Split at the first "=" only: base64 padding at the end of a key also uses that sign and
        // must stay in the value.
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) return refused();
        const std::string_view name = pair.substr(0, equals);
        if (std::find(memberNames.begin(), memberNames.end(), name) == memberNames.end()) return refused();
        if (!members.emplace(name, pair.substr(equals + 1)).second) return refused();
        if (semicolon == std::string_view::npos) break;
        text.remove_prefix(semicolon + 1);
    }
    // Names are known and unique by now, so six members means that none is missing. The lookups
    // with [] below therefore always find their entry and never add one.
    if (members.size() != memberNames.size() || members["v"] != linkAddressVersion) return refused();

    linkAddress out;
    auto peer = keyOf(members["peer"]);
    auto disco = keyOf(members["disco"]);
    auto psk = keyOf(members["psk"]);
    auto region = regionNumber(members["region"], 0);
    auto relays = relaysOf(members["relays"]);
    if (!peer || !disco || !psk || !region || !relays) return refused();
    out.peerKey = *peer;
    out.discoKey = *disco;
    out.presharedKey = *psk;
    out.region = *region;
    out.relays = std::move(*relays);
    return out;
}

// Checks nothing: a region out of range or a bad relay name is written as it stands and
// parseLinkAddress would refuse the text. For fields that keep the rules and fit
// maxLinkAddressBytes, parsing gives back an equal address.
std::string formatLinkAddress(const linkAddress& address) {
    std::string out(linkAddressPrefix);
    out += "v=";
    out += linkAddressVersion;
    out += ";peer=" + base64Encode(address.peerKey);
    out += ";disco=" + base64Encode(address.discoKey);
    out += ";psk=" + base64Encode(address.presharedKey);
    out += ";region=" + std::to_string(address.region);
    out += ";relays=";
    for (std::size_t i = 0; i < address.relays.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(address.relays[i].id) + ":" + address.relays[i].name;
    }
    return out;
}

// Stricter than the parser on the region: "region=0" parses but is refused here. The relay list
// must be empty, so no text passes both this test and connectionAddressAccepted.
bool invitationAddressAccepted(std::string_view text) {
    auto parsed = parseLinkAddress(text);
    return parsed && !allZero(parsed->peerKey) && !allZero(parsed->discoKey) && !allZero(parsed->presharedKey) &&
           parsed->region > 0 && parsed->relays.empty();
}

// Does not look at the peer key, the discovery key or the region number, so zeros there are
// accepted.
bool connectionAddressAccepted(std::string_view text) {
    auto parsed = parseLinkAddress(text);
    return parsed && !allZero(parsed->presharedKey) && !parsed->relays.empty();
}

}  // namespace pelmora
