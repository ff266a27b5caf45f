/*
 * Builds JSON text by appending straight to one string. Each value call first passes through
 * beforeValue, which decides whether a comma is due from two pieces of state: a stack with one
 * flag per open container, and a mark that a member name was just written. Names and text values
 * share appendJsonString, which escapes while it copies. The caller must pair each begin with its
 * end and follow each key with exactly one value.
 */
#include "core/base/json.h"

#include <charconv>
#include <cmath>

#include "core/base/base64.h"
#include "core/base/text.h"

namespace pelmora {

namespace {

void appendEscape(std::string& out, unsigned code) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    out += digits[(code >> 12) & 0xf];
    out += digits[(code >> 8) & 0xf];
    out += digits[(code >> 4) & 0xf];
    out += digits[code & 0xf];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view value) {
    out.reserve(out.size() + value.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < value.size()) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<':
                case '>':
                case '&': appendEscape(out, c); break;
                default:
                    if (c < 0x20)
                        appendEscape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const auto [n, cp] = utf8SequenceAt(value, i);
        if (n == 0) {
            // Only one byte is skipped, so scanning resumes at the very next byte and the loop
            // still advances.
            out += "\\ufffd";
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            appendEscape(out, static_cast<unsigned>(cp));
            i += n;
        } else {
            out.append(value.substr(i, n));
            i += n;
        }
    }
    out += '"';
}

// For {"a":1,"b":2}, key("a") finds the flag false and sets it, the number after it only clears
// afterKey_, and key("b") finds the flag true and writes the comma. At the top level the stack is
// empty and no separator is written.
void jsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!nonEmpty_.empty()) {
        if (nonEmpty_.back()) out_ += ',';
        nonEmpty_.back() = true;
    }
}

jsonWriter& jsonWriter::beginObject() {
    // Must run before the push, so that the comma and the flag belong to the parent and not to the
    // new container.
    beforeValue();
    out_ += '{';
    nonEmpty_.push_back(false);
    return *this;
}

jsonWriter& jsonWriter::endObject() {
    out_ += '}';
    nonEmpty_.pop_back();
    return *this;
}

jsonWriter& jsonWriter::beginArray() {
    beforeValue();
    out_ += '[';
    nonEmpty_.push_back(false);
    return *this;
}

jsonWriter& jsonWriter::endArray() {
    out_ += ']';
    nonEmpty_.pop_back();
    return *this;
}

jsonWriter& jsonWriter::key(std::string_view name) {
    beforeValue();
    appendJsonString(out_, name);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

jsonWriter& jsonWriter::string(std::string_view value) {
    beforeValue();
    appendJsonString(out_, value);
    return *this;
}

jsonWriter& jsonWriter::bytes(std::span<const std::uint8_t> value) {
    beforeValue();
    out_ += '"';
    out_ += base64Encode(value);
    out_ += '"';
    return *this;
}

jsonWriter& jsonWriter::number(std::int64_t value) {
    beforeValue();
    char buf[24];
    // The longest 64-bit integer takes 20 characters, so the buffer suffices and ec needs no
    // check.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, end);
    return *this;
}

jsonWriter& jsonWriter::number(std::uint64_t value) {
    beforeValue();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, end);
    return *this;
}

jsonWriter& jsonWriter::number(double value) {
    beforeValue();
    // JSON has no infinities or NaN; such a value is a bug of the caller.
    if (!std::isfinite(value)) value = 0;
    char buf[32];
    // Without a precision argument, to_chars writes the shortest text that reads back as the same
    // double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, end);
    return *this;
}

jsonWriter& jsonWriter::boolean(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
    return *this;
}

jsonWriter& jsonWriter::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

jsonWriter& jsonWriter::raw(std::string_view encoded) {
    beforeValue();
    out_.append(encoded);
    return *this;
}

std::string encodeStringMap(const std::map<std::string, std::string>& members) {
    jsonWriter w;
    w.beginObject();
    for (const auto& [name, value] : members) w.member(name, value);
    w.endObject();
    return std::move(w).text();
}

}  // namespace pelmora
