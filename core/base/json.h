#pragma once
// The one JSON encoder of the core. Everything the core writes as JSON (controller
// lines, snapshots, events, API answers, store files) goes through it, so the wire
// rules live in one place:
//   - compact, no white space;
//   - members of maps in ascending byte order of their keys (std::map order), members
//     of records in the order the caller writes them;
//   - "<", ">", "&", U+2028 and U+2029 written as \u003c-style escapes, as are control
//     characters other than \n, \r and \t;
//   - byte sequences that are not valid UTF-8 replaced by U+FFFD;
//   - byte strings as standard base64 with padding.
// A jsonWriter is a plain value used by one thread at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

class jsonWriter {
public:
    jsonWriter& beginObject();
    jsonWriter& endObject();
    jsonWriter& beginArray();
    jsonWriter& endArray();

    // A member name inside an object; the value call that follows writes its value.
    jsonWriter& key(std::string_view name);

    jsonWriter& string(std::string_view value);
    jsonWriter& bytes(std::span<const std::uint8_t> value);  // base64 text
    jsonWriter& number(std::int64_t value);
    jsonWriter& number(std::uint64_t value);
    jsonWriter& number(int value) { return number(static_cast<std::int64_t>(value)); }
    jsonWriter& number(double value);
    jsonWriter& boolean(bool value);
    jsonWriter& null();
    // Already-encoded JSON inserted as a value (for example a snapshot inside a reply).
    jsonWriter& raw(std::string_view encoded);

    // key(name) followed by the value, for the common record member.
    jsonWriter& member(std::string_view name, std::string_view value) { return key(name).string(value); }
    jsonWriter& member(std::string_view name, const char* value) { return key(name).string(value); }
    jsonWriter& member(std::string_view name, bool value) { return key(name).boolean(value); }
    jsonWriter& member(std::string_view name, std::int64_t value) { return key(name).number(value); }
    jsonWriter& member(std::string_view name, std::uint64_t value) { return key(name).number(value); }
    jsonWriter& member(std::string_view name, int value) { return key(name).number(value); }

    const std::string& text() const& { return out_; }
    std::string text() && { return std::move(out_); }

private:
    void beforeValue();

    std::string out_;
    // One entry per open container: whether it already holds an element.
    std::vector<bool> nonEmpty_;
    bool afterKey_ = false;
};

// Appends `value` to `out` as a JSON string literal under the rules above.
void appendJsonString(std::string& out, std::string_view value);

// A map of texts as a JSON object, members in ascending key order.
std::string encodeStringMap(const std::map<std::string, std::string>& members);

}  // namespace pelmora
