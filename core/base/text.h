#pragma once
// Small text helpers shared by every subsystem. All work on bytes; "lower case" and
// "white space" mean ASCII, which is what every rule of the core compares.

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

// Constant-time equality of two byte strings of equal length; strings of different
// lengths are unequal without their bytes being compared.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pelmora
