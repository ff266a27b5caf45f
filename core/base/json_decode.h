#pragma once
// Reading JSON the way every route and store of the core reads it: the first JSON value
// of a body (anything after it is ignored), member names matched without regard to
// case, unknown members ignored, absent or null members leaving the target as it was,
// and a value of the wrong type a decoding error. Callers bound the body before they
// parse it; nothing here trusts a length it read.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/base/error.h"

namespace pelmora {

// The first complete JSON value of `body`; an error if there is none or it is cut off.
result<boost::json::value> parseFirstValue(std::string_view body);

// The member named `name`: an exact match wins, otherwise the first member whose name
// equals it ignoring ASCII case. Null when there is none.
const boost::json::value* findMember(const boost::json::object& object, std::string_view name);

// Typed reads of one member of an object. Absent or null: success, `out` unchanged.
result<void> readMember(const boost::json::object& o, std::string_view name, std::string& out);
result<void> readMember(const boost::json::object& o, std::string_view name, bool& out);
result<void> readMember(const boost::json::object& o, std::string_view name, std::int64_t& out);
result<void> readMember(const boost::json::object& o, std::string_view name, std::uint64_t& out);
result<void> readMember(const boost::json::object& o, std::string_view name, int& out);
result<void> readMember(const boost::json::object& o, std::string_view name, double& out);
result<void> readMember(const boost::json::object& o, std::string_view name,
                        std::vector<std::string>& out);
// A byte string written as standard base64.
result<void> readMember(const boost::json::object& o, std::string_view name,
                        std::vector<std::uint8_t>& out);
result<void> readMember(const boost::json::object& o, std::string_view name,
                        std::map<std::string, std::string>& out);

// Several members at once: readMembers(o, "ip", req.ip, "name", req.name). Stops at the
// first type mismatch.
inline result<void> readMembers(const boost::json::object&) { return {}; }
template <class T, class... Rest>
result<void> readMembers(const boost::json::object& o, std::string_view name, T& out,
                         Rest&... rest) {
    if (auto r = readMember(o, name, out); !r) return r;
    return readMembers(o, rest...);
}

// The object a record decodes from: an object, or null for "nothing to fill" (the
// target stays empty). Any other value is a type mismatch.
result<const boost::json::object*> asRecord(const boost::json::value& v);

// Decodes a body into a record: `fill(object)` reads the members it knows.
//   auto r = decodeRecord(body, [&](const boost::json::object& o) {
//       return readMember(o, "ip", req.ip); });
template <class Fill>
result<void> decodeRecord(std::string_view body, Fill&& fill) {
    auto value = parseFirstValue(body);
    if (!value) return std::unexpected(value.error());
    auto object = asRecord(*value);
    if (!object) return std::unexpected(object.error());
    if (!*object) return {};
    return fill(**object);
}

}  // namespace pelmora
