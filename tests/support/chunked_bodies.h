#pragma once
// Pieces of chunked bodies for the tests of the readers of outside input (the shell
// server, the proxy's two sides, the pairing reply): extensions and trailers of a chosen
// size, and bodies whose framing is broken, each of which a reader must refuse.

#include <cstddef>
#include <string>
#include <vector>

namespace pelmora::testing {

// A chunk extension of `n` bytes, its ";" included.
inline std::string chunkExtension(std::size_t n) { return ";" + std::string(n - 1, 'e'); }

// A trailer of `count` fields "X-Late: b", each 11 bytes with its line end.
inline std::string trailerFields(std::size_t count) {
    std::string trailer;
    for (std::size_t i = 0; i < count; ++i) trailer += "X-Late: b\r\n";
    return trailer;
}

struct namedChunks {
    const char* name;
    std::string chunks;
};

// Chunked bodies with broken framing, from the first chunk line to the end.
inline std::vector<namedChunks> malformedChunks() {
    return {
        {"a size that is not hexadecimal", "zz\r\nhello\r\n0\r\n\r\n"},
        {"a negative size", "-5\r\nhello\r\n0\r\n\r\n"},
        {"a size past 64 bits", "10000000000000005\r\nhello\r\n0\r\n\r\n"},
        {"chunk data without its line end", "5\r\nhelloXX0\r\n\r\n"},
        {"a size line without its carriage return", "5\nhello\r\n0\r\n\r\n"},
        {"a trailer line that is no field", "5\r\nhello\r\n0\r\nnot a field\r\n\r\n"},
    };
}

}  // namespace pelmora::testing
