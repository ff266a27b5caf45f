// The invitation URI of local pairing and the address rules of the two channels.

#include <array>
#include <optional>

#include "core/base/text.h"
#include "core/devices/pins.h"
#include "core/lan/lan_address.h"
#include "core/lan/pairing.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora {

namespace {

constexpr std::string_view inviteScheme = "pelmora";
constexpr std::array<std::string_view, 4> inviteKeys = {"v", "ip", "key", "code"};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Query-component decoding: "%XX" escapes and "+" for a blank; none for a broken escape.
std::optional<std::string> unescapeQuery(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hexValue(s[i + 1]);
            const int lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool validSchemeText(std::string_view s) {
    if (s.empty()) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(s[0])) return false;
    for (const char c : s) {
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

bool pairingEndpoint(const ipAddr& address, std::string_view channel) {
    if (channel == tailscaleChannel) return tailnet::isOverlayAddress(address);
    if (channel == lanChannel) return lanAddress(address);
    return false;
}

bool isPairingCode(std::string_view s) {
    if (s.size() != pairingCodeDigits) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

result<lanInvite> parseDeviceInvite(std::string_view invitation, std::string_view channel) {
    const auto refused = [] { return std::unexpected(error(invalidInvitationMessage)); };
    if (invitation.size() > maxInvitationBytes) return refused();
    // A fragment, even an empty one, is no part of an invitation.
    if (invitation.find('#') != std::string_view::npos) return refused();

    const auto colon = invitation.find(':');
    if (colon == std::string_view::npos) return refused();
    const std::string_view scheme = invitation.substr(0, colon);
    if (!validSchemeText(scheme) || toLower(scheme) != inviteScheme) return refused();
    std::string_view rest = invitation.substr(colon + 1);
    if (!rest.starts_with("//")) return refused();
    rest.remove_prefix(2);

    // The authority runs to the query. A "/" before it starts a path, and "@" marks user
    // information; both are refused, as is a port, since the host must be the channel.
    const auto question = rest.find('?');
    if (question == std::string_view::npos) return refused();
    const std::string_view host = rest.substr(0, question);
    if (host.find('/') != std::string_view::npos || host.find('@') != std::string_view::npos) return refused();
    if (host != channel) return refused();

    std::array<std::optional<std::string>, inviteKeys.size()> values;
    std::string_view query = rest.substr(question + 1);
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.find(';') != std::string_view::npos) return refused();
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            auto key = unescapeQuery(pair.substr(0, eq));
            auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
            if (!key || !value) return refused();
            std::size_t slot = 0;
            while (slot < inviteKeys.size() && inviteKeys[slot] != *key) ++slot;
            if (slot == inviteKeys.size() || values[slot]) return refused();
            values[slot] = std::move(*value);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    for (const auto& v : values) {
        if (!v) return refused();
    }

    const std::string& version = *values[0];
    const std::string& ip = *values[1];
    const std::string& key = *values[2];
    const std::string& code = *values[3];
    if (version != "1") return refused();
    auto address = ipAddr::parse(ip);
    if (!address || !pairingEndpoint(*address, channel)) return refused();
    if (!isPin(key) || !isPairingCode(code)) return refused();

    lanInvite order;
    order.ip = address->text();
    order.pin = key;
    order.code = code;
    return order;
}

}  // namespace pelmora
