#pragma once
// Small text helpers shared by every subsystem. All work on bytes; "lower case" and
// "white space" mean ASCII, which is what every rule of the core compares.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmora {

std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWithFold(std::string_view s, std::string_view prefix);

// A double-quoted string in which quotation marks and backslashes are escaped with a
// backslash and control characters are written as escapes, for messages that name a
// path or value exactly.
std::string quotedText(std::string_view s);

// One UTF-8 sequence: how many bytes it takes and the code point it encodes.
struct utf8Sequence {
    std::size_t length = 0;  // 0: no valid sequence starts there
    char32_t codePoint = 0;
};

// The valid UTF-8 sequence that starts at s[i], for i < s.size(); length 0 for a byte
// that starts none: a stray continuation byte, a cut sequence, an overlong form, a
// surrogate or a code point past U+10FFFF.
utf8Sequence utf8SequenceAt(std::string_view s, std::size_t i);

// True when `s` is a run of valid UTF-8 sequences.
bool validUTF8(std::string_view s);

// Constant-time equality of two byte strings of equal length; strings of different
// lengths are unequal without their bytes being compared.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pelmora
