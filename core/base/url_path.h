#pragma once
// Request-target helpers of the shell server: percent-decoding of paths, the clean form
// that every routed path must have, re-escaping for redirect targets, and query values.
// Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace pelmora {

// Decodes %XX escapes of a URL path ("+" stays "+"); nothing for a malformed escape.
std::optional<std::string> unescapePath(std::string_view raw);

// The clean form of a decoded path: a leading "/", "//" collapsed, "." and ".."
// segments resolved (never above the root), and a trailing "/" kept when there was one.
std::string cleanURLPath(std::string_view path);

// A decoded path escaped again for a Location header.
std::string escapePath(std::string_view path);

// A query name or value escaped: every byte but the unreserved ones (letters, digits,
// "-", ".", "_", "~") as %XX.
std::string escapeQueryComponent(std::string_view text);

// The first value of `name` in a raw query ("a=1&b=2"); "+" means a space and %XX is
// decoded. Pairs that do not decode, or that hold a ";", are skipped.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name);

// The values of an app link "<scheme>://<host>?<query>", one per name of `keys` and in
// that order: the scheme compared after lower-casing, the host exactly; no user
// information, port, path or fragment; every pair of the query decoding by the usual
// URL rules ("+" a blank, %XX escapes, no ";"), and each of `keys` there exactly once
// with no other key. Nothing when any rule is broken.
std::optional<std::vector<std::string>> appLinkValues(std::string_view uri, std::string_view scheme,
                                                      std::string_view host, std::span<const std::string_view> keys);

}  // namespace pelmora
