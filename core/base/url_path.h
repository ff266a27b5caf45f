#pragma once
// Request-target helpers of the shell server: percent-decoding of paths, the clean form
// that every routed path must have, re-escaping for redirect targets, and query values.
// Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// Decodes %XX escapes of a URL path ("+" stays "+"); nothing for a malformed escape.
std::optional<std::string> unescapePath(std::string_view raw);

// The clean form of a decoded path: a leading "/", "//" collapsed, "." and ".."
// segments resolved (never above the root), and a trailing "/" kept when there was one.
std::string cleanURLPath(std::string_view path);

// A decoded path escaped again for a Location header.
std::string escapePath(std::string_view path);

// The first value of `name` in a raw query ("a=1&b=2"); "+" means a space and %XX is
// decoded. Pairs that do not decode, or that hold a ";", are skipped.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace pelmora
