/*
 * Turns a body into a Boost.JSON tree and copies single members out of it into typed targets. The
 * readMember overloads share one pattern: look the member up, check its kind, and only then write
 * the target. A failed read therefore leaves its own target as it was, while targets filled by
 * earlier reads keep their new values. Kind mismatches come back as errors that name the kind
 * found and the type wanted.
 */
#include "core/base/json_decode.h"

#include <boost/json/stream_parser.hpp>

#include <cmath>
#include <limits>

#include "core/base/base64.h"
#include "core/base/text.h"

namespace pelmora {

namespace json = boost::json;

namespace {

// The three numeric kinds share one name, so reading 1.5 as an integer reports a "number" that
// does not fit type "integer".
const char* kindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return "bool";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return "number";
        case json::kind::string: return "string";
        case json::kind::array: return "array";
        case json::kind::object: return "object";
    }
    return "value";
}

error mismatch(const json::value& v, std::string_view name, std::string_view want) {
    std::string text = "json: cannot decode ";
    text += kindName(v);
    text += " into member ";
    text += quotedText(name);
    text += " of type ";
    text += want;
    return error(std::move(text));
}

// Null and absent members leave the target alone; so does the common prologue.
const json::value* present(const json::object& o, std::string_view name) {
    const json::value* v = findMember(o, name);
    return (v && !v->is_null()) ? v : nullptr;
}

}  // namespace

result<json::value> parseFirstValue(std::string_view body) {
    json::stream_parser parser;
    boost::system::error_code ec;
    // write_some stops after the first complete value, so the x in "{} x" is no error; write would
    // reject it as extra data.
    parser.write_some(body.data(), body.size(), ec);
    // A top-level number such as 12 is not done yet, since more digits could follow; finish marks
    // the end of input and completes it. For a cut-off body such as "[1," finish sets ec instead.
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) return std::unexpected(error("json: " + ec.message()));
    if (!parser.done()) return std::unexpected(error("json: unexpected end of input"));
    return parser.release();
}

const json::value* findMember(const json::object& object, std::string_view name) {
    // With {"IP":1,"ip":2}, asking for "ip" gives 2 by the exact lookup, while "Ip" falls through
    // to the scan and gives 1.
    if (auto it = object.find(name); it != object.end()) return &it->value();
    for (const auto& member : object)
        if (equalFoldAscii(member.key(), name)) return &member.value();
    return nullptr;
}

result<const json::object*> asRecord(const json::value& v) {
    // A null value succeeds with a null pointer, so callers must test the pointer as well as the
    // result. A non-null pointer refers into `v` and is valid only as long as that value lives
    // unchanged.
    if (v.is_null()) return static_cast<const json::object*>(nullptr);
    if (!v.is_object()) return std::unexpected(mismatch(v, "", "object"));
    return &v.get_object();
}

result<void> readMember(const json::object& o, std::string_view name, std::string& out) {
    const json::value* v = present(o, name);
    if (!v) return {};
    if (!v->is_string()) return std::unexpected(mismatch(*v, name, "string"));
    out.assign(v->get_string().data(), v->get_string().size());
    return {};
}

result<void> readMember(const json::object& o, std::string_view name, bool& out) {
    const json::value* v = present(o, name);
    if (!v) return {};
    if (!v->is_bool()) return std::unexpected(mismatch(*v, name, "bool"));
    out = v->get_bool();
    return {};
}

result<void> readMember(const json::object& o, std::string_view name, std::int64_t& out) {
    const json::value* v = present(o, name);
    if (!v) return {};
    // The parser stores integers that fit as int64 and uses uint64 for larger ones, so
    // 9223372036854775808 reaches the range check below and is refused.
    if (v->is_int64()) {
        out = v->get_int64();
    } else if (v->is_uint64() &&
               v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v->get_uint64());
    } else {
        // A fraction or an exponent ("1.0", "1e2") is not an integer's text.
        return std::unexpected(mismatch(*v, name, "integer"));
    }
    return {};
}

result<void> readMember(const json::object& o, std::string_view name, std::uint64_t& out) {
    const json::value* v = present(o, name);
    if (!v) return {};
    // Both integer kinds must be accepted: 42 is parsed as int64, 18446744073709551615 as uint64.
    // A negative value such as -1 is a mismatch.
    if (v->is_uint64()) {
        out = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
        out = static_cast<std::uint64_t>(v->get_int64());
    } else {
        return std::unexpected(mismatch(*v, name, "unsigned integer"));
    }
    return {};
}

result<void> readMember(const json::object& o, std::string_view name, int& out) {
    // Starting from the current value lets an absent or null member pass the range check and be
    // written back unchanged.
    std::int64_t wide = out;
    if (auto r = readMember(o, name, wide); !r) return r;
    // `wide` can leave the int range only if a present member set it, so findMember does not
    // return null here.
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        return std::unexpected(mismatch(*findMember(o, name), name, "int"));
    out = static_cast<int>(wide);
    return {};
}

result<void> readMember(const json::object& o, std::string_view name, double& out) {
    const json::value* v = present(o, name);
    if (!v) return {};
    if (!v->is_number()) return std::unexpected(mismatch(*v, name, "number"));
    // Integers are accepted too, so 3 gives 3.0; those too large for a double's precision are
    // rounded.
    out = v->to_number<double>();
    return {};
}

result<void> readMember(const json::object& o, std::string_view name,
                        std::vector<std::string>& out) {
    const json::value* v = present(o, name);
    if (!v) return {};
    if (!v->is_array()) return std::unexpected(mismatch(*v, name, "array of strings"));
    // Collected aside so that a wrong item halfway through leaves `out` whole. An empty array
    // replaces `out` with an empty list, whereas null leaves it alone.
    std::vector<std::string> items;
    for (const auto& item : v->get_array()) {
        if (!item.is_string()) return std::unexpected(mismatch(item, name, "array of strings"));
        items.emplace_back(item.get_string().data(), item.get_string().size());
    }
    out = std::move(items);
    return {};
}

result<void> readMember(const json::object& o, std::string_view name,
                        std::vector<std::uint8_t>& out) {
    const json::value* v = present(o, name);
    if (!v) return {};
    if (!v->is_string()) return std::unexpected(mismatch(*v, name, "base64 string"));
    auto decoded = base64Decode(std::string_view(v->get_string().data(), v->get_string().size()));
    // The decoder's message does not know the member, so its name is put in front.
    if (!decoded) return std::unexpected(error("json: member " + quotedText(name) + ": " + decoded.error().message()));
    out = std::move(*decoded);
    return {};
}

result<void> readMember(const json::object& o, std::string_view name,
                        std::map<std::string, std::string>& out) {
    const json::value* v = present(o, name);
    if (!v) return {};
    if (!v->is_object()) return std::unexpected(mismatch(*v, name, "object of strings"));
    // Filled aside for the same reason as the list of strings: one non-string value fails the
    // whole read without changing `out`. On success the old entries are replaced, not merged.
    std::map<std::string, std::string> members;
    for (const auto& member : v->get_object()) {
        if (!member.value().is_string())
            return std::unexpected(mismatch(member.value(), name, "object of strings"));
        members[std::string(member.key())] =
            std::string(member.value().get_string().data(), member.value().get_string().size());
    }
    out = std::move(members);
    return {};
}

}  // namespace pelmora
