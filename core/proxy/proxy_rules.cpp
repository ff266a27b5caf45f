#include "core/proxy/proxy_rules.h"

#include <vector>

#include "core/base/text.h"

namespace pelmora {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view permissionsPolicy =
    "clipboard-read=(), clipboard-write=(), camera=(), microphone=(), geolocation=()";

constexpr std::string_view cspField = "Content-Security-Policy";

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The comma-separated tokens of a Connection header.
std::vector<std::string> connectionTokens(const http::fields& fields) {
    std::vector<std::string> tokens;
    for (auto [it, end] = fields.equal_range(http::field::connection); it != end; ++it) {
        std::string_view value = view(it->value());
        while (!value.empty()) {
            const auto comma = value.find(',');
            const auto token = trimSpace(value.substr(0, comma));
            if (!token.empty()) tokens.emplace_back(token);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    return tokens;
}

// Hop-by-hop headers, and every header the Connection header names. Content-Length and
// Transfer-Encoding stay: they frame the body that is relayed after the header.
void removeHopHeaders(http::fields& fields, bool upgrade) {
    for (const auto& token : connectionTokens(fields)) {
        if (upgrade && equalFoldAscii(token, "upgrade")) continue;
        if (equalFoldAscii(token, "content-length") || equalFoldAscii(token, "transfer-encoding")) continue;
        fields.erase(token);
    }
    for (const auto f : {http::field::keep_alive, http::field::proxy_connection, http::field::proxy_authenticate,
                         http::field::proxy_authorization, http::field::te, http::field::trailer})
        fields.erase(f);
    if (!upgrade) {
        fields.erase(http::field::connection);
        fields.erase(http::field::upgrade);
    }
}

}  // namespace

std::string proxyHostValue(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
std::string proxyOrigin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
std::string proxyCookieName(std::uint16_t port) { return "pm_proxy_" + std::to_string(port); }

bool proxyHostAllowed(std::string_view host, std::uint16_t port) {
    return equalFoldAscii(trimSpace(host), proxyHostValue(port));
}

bool allowedProxyOrigin(std::string_view method, std::string_view origin, std::string_view ownOrigin,
                        std::string_view shellOrigin) {
    const bool readOnly = method == "GET" || method == "HEAD";
    if (origin.empty()) return readOnly;
    if (equalFoldAscii(origin, ownOrigin)) return true;
    return readOnly && !shellOrigin.empty() && equalFoldAscii(origin, shellOrigin);
}

std::optional<std::string_view> cookieValue(std::string_view cookieHeader, std::string_view name) {
    while (!cookieHeader.empty()) {
        const auto semicolon = cookieHeader.find(';');
        const auto pair = trimSpace(cookieHeader.substr(0, semicolon));
        cookieHeader = semicolon == std::string_view::npos ? std::string_view() : cookieHeader.substr(semicolon + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
        auto value = pair.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

bool hasProxyCookie(const http::fields& fields, std::string_view name, std::string_view secret) {
    for (auto [it, end] = fields.equal_range(http::field::cookie); it != end; ++it) {
        if (auto value = cookieValue(view(it->value()), name)) return !secret.empty() && constantTimeEqual(*value, secret);
    }
    return false;
}

std::string proxyCookie(std::string_view name, std::string_view secret) {
    return std::string(name) + "=" + std::string(secret) + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string rewriteFrameAncestors(std::string_view policy, std::string_view origin) {
    if (policy.empty() || origin.empty()) return std::string(policy);
    const std::string replacement = " frame-ancestors " + std::string(origin);
    std::vector<std::string> parts;
    bool replaced = false;
    for (;;) {
        const auto semicolon = policy.find(';');
        const auto part = policy.substr(0, semicolon);
        if (startsWithFold(trimSpace(part), "frame-ancestors")) {
            parts.push_back(replacement);
            replaced = true;
        } else {
            parts.emplace_back(part);
        }
        if (semicolon == std::string_view::npos) break;
        policy = policy.substr(semicolon + 1);
    }
    if (!replaced) parts.push_back(replacement);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += ';';
        joined += parts[i];
    }
    return std::string(trimSpace(joined));
}

void rewriteRequestHeaders(http::fields& fields, const targetURL& target, std::string_view upgradeType) {
    const bool upgrade = !upgradeType.empty();
    removeHopHeaders(fields, false);
    // The phone learns nothing about the computer's side of the proxy.
    for (const auto* name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"})
        fields.erase(name);
    if (upgrade) {
        fields.set(http::field::connection, "Upgrade");
        fields.set(http::field::upgrade, upgradeType);
    }
    fields.set(http::field::host, target.hostPort());
    if (fields.find(http::field::origin) != fields.end()) fields.set(http::field::origin, target.text());
}

void removeResponseHopHeaders(http::fields& fields, bool upgrade) { removeHopHeaders(fields, upgrade); }

void secureResponseHeaders(http::fields& fields, std::string_view shellOrigin) {
    fields.set("X-Content-Type-Options", "nosniff");
    fields.set("Referrer-Policy", "no-referrer");
    fields.set("Permissions-Policy", permissionsPolicy);
    if (shellOrigin.empty()) return;
    // Every policy the phone sent keeps its other directives; each one lets the shell
    // frame the page.
    std::vector<std::string> policies;
    for (auto [it, end] = fields.equal_range(cspField); it != end; ++it) {
        if (!it->value().empty()) policies.push_back(rewriteFrameAncestors(view(it->value()), shellOrigin));
    }
    fields.erase(cspField);
    if (policies.empty()) policies.push_back("frame-ancestors " + std::string(shellOrigin));
    for (const auto& policy : policies) fields.insert(cspField, policy);
}

}  // namespace pelmora
