#pragma once
// Hand-built DNS messages for the answer tests: every byte is written here rather than
// by the library under test, so malformed, compressed and oddly classed records are
// easy to make.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::testing {

using bytes = std::vector<std::uint8_t>;

enum class section { answer, authority, additional };

inline constexpr std::uint16_t typePTR = 12;
inline constexpr std::uint16_t typeSRV = 33;
inline constexpr std::uint16_t typeTXT = 16;
inline constexpr std::uint16_t typeA = 1;
inline constexpr std::uint16_t classIN = 1;
inline constexpr std::uint16_t cacheFlushIN = 0x8001;

struct record {
    section where = section::answer;
    bytes owner;  // wire form, see wireName
    std::uint16_t type = typePTR;
    std::uint16_t klass = classIN;
    std::uint32_t ttl = 120;
    bytes rdata;
};

// "a.b.c." as length-prefixed labels and the root label; the text is split at dots and
// bytes are kept as they are.
bytes wireName(std::string_view dotted);

bytes ptrData(std::string_view target);
bytes srvData(std::uint16_t port, std::string_view target);

struct message {
    std::uint16_t id = 0;
    bool response = true;
    std::uint8_t rcode = 0;
    std::vector<record> records = {};  // written grouped by section, in list order

    bytes encode() const;
};

record ptr(std::string_view owner, std::string_view target, section where = section::answer);
record srv(std::string_view owner, std::uint16_t port, section where = section::answer);

}  // namespace pelmora::testing
