#pragma once
// What the HTTP fuzz targets share: the input's form and a reader that feeds a
// `boundedParser` the way the core's reads do (bytes arriving in pieces behind what the
// parser left in the buffer), checking after every step what must hold for any input.
//
// Input: the first byte chooses the target's variant (bit 0), the size of the pieces the
// bytes arrive in (bits 1 to 3) and a start of the message the target puts before the
// rest (bits 4 and 5: none, or one of the target's three), so that most of a short
// input can go to the part after a header; the rest is the message. In it, 0xff then a
// byte k other than 0xff stands for the byte before it repeated 2 to the power of
// (k mod 23) more times, so that a short input can hold the long fields, lines and
// trailers the limits are about, and a k changed at random passes a limit about one
// time in three; 0xff 0xff is one 0xff.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/base/bounded_parser.h"

namespace fuzzing {

[[noreturn]] inline void fail(const char* target, const char* what) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

struct input {
    bool variant = false;
    std::size_t piece = 0;
    std::string message;
};

// Larger than every limit the targets read with, several times over.
inline constexpr std::size_t maxMessageBytes = 4 << 20;
// A message arrives in at most this many pieces: a long one in larger pieces than its
// first byte asks for, so that one run stays short.
inline constexpr std::size_t maxPieces = 4096;

// `starts` are the target's three starts of a message.
inline input decode(const std::uint8_t* data, std::size_t size, const std::array<std::string_view, 3>& starts) {
    static constexpr std::array<std::size_t, 8> pieces = {1, 7, 100, 1024, 4096, 16384, 65536, maxMessageBytes};
    input in;
    if (size == 0) return in;
    in.variant = (data[0] & 1) != 0;
    in.piece = pieces[(data[0] >> 1) & 7];
    if (const unsigned start = (data[0] >> 4) & 3; start > 0) in.message = starts[start - 1];
    for (std::size_t i = 1; i < size && in.message.size() < maxMessageBytes; ++i) {
        if (data[i] != 0xff || i + 1 == size) {
            in.message.push_back(static_cast<char>(data[i]));
            continue;
        }
        const std::uint8_t k = data[++i];
        if (k == 0xff) {
            in.message.push_back('\xff');
        } else if (!in.message.empty()) {
            const std::size_t n = std::min<std::size_t>(std::size_t{1} << (k % 23), maxMessageBytes - in.message.size());
            in.message.append(n, in.message.back());
        }
    }
    in.piece = std::max(in.piece, in.message.size() / maxPieces);
    return in;
}

// The bytes of a message arriving in pieces, and the buffer the parser reads them from.
class arrivingBytes {
public:
    arrivingBytes(const char* target, std::string_view message, std::size_t piece)
        : target_(target), message_(message), piece_(piece) {}

    bool ended() const { return at_ == message_.size(); }
    boost::beast::flat_buffer& buffer() { return buffer_; }

    void arrive() {
        const std::size_t n = std::min(piece_, message_.size() - at_);
        buffer_.commit(boost::asio::buffer_copy(buffer_.prepare(n), boost::asio::buffer(message_.data() + at_, n)));
        at_ += n;
    }

    // Feeds what the buffer holds, as the readers do, and checks the step.
    template <class Parser>
    boost::system::error_code feed(Parser& parser, const pelmora::httpLimits& limits) {
        namespace http = boost::beast::http;
        boost::system::error_code ec;
        const std::size_t held = buffer_.size();
        const std::size_t used = parser.feed(buffer_.data(), ec);
        if (used > held) fail(target_, "the parser used more than it was given");
        buffer_.consume(used);
        // The header, and past it what the parser waits on, never exceed the header limit
        // in the buffer.
        if (ec == http::error::need_more && buffer_.size() > limits.header) fail(target_, "waits on too much");
        if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
            if (parser.failure() != ec) fail(target_, "the failure is not the error reported");
            if (!pelmora::answerToUnreadable(ec)) fail(target_, "an error the readers cannot answer");
        }
        return ec;
    }

private:
    const char* target_;
    std::string_view message_;
    std::size_t piece_;
    std::size_t at_ = 0;
    boost::beast::flat_buffer buffer_;
};

// The sizes of a header's fields as the parser counts them against the header limit.
template <class Fields>
std::size_t fieldBytes(const Fields& fields) {
    std::size_t n = 0;
    for (const auto& f : fields) n += f.name_string().size() + f.value().size() + 3;
    return n;
}

// Reads until the parser has the whole header: the error that ended it, or none.
template <class Parser>
boost::system::error_code readHeader(arrivingBytes& bytes, Parser& parser, const pelmora::httpLimits& limits) {
    namespace http = boost::beast::http;
    for (;;) {
        if (bytes.buffer().size() > 0) {
            const auto ec = bytes.feed(parser, limits);
            if (!ec && parser.is_header_done()) return ec;
            if (ec && ec != http::error::need_more) return ec;
        }
        if (bytes.ended()) return http::error::partial_message;
        bytes.arrive();
    }
}

// The end of the input where the parser still waits for bytes.
template <class Parser>
boost::system::error_code endOfInput(Parser& parser) {
    boost::system::error_code ec;
    parser.put_eof(ec);
    return ec;
}

// A body as the proxy relays it when its length is not known: each read takes the next
// part into the body's buffer. False when the body could not be read.
template <class Parser>
bool streamBody(const char* target, arrivingBytes& bytes, Parser& parser, const pelmora::httpLimits& limits,
                char* sink, std::size_t sinkSize) {
    namespace http = boost::beast::http;
    while (!parser.is_done()) {
        parser.get().body().data = sink;
        parser.get().body().size = sinkSize;
        boost::system::error_code ec = http::error::need_more;
        while (ec == http::error::need_more) {
            if (bytes.buffer().size() > 0) {
                ec = bytes.feed(parser, limits);
                if (ec != http::error::need_more) break;
            }
            if (bytes.ended()) {
                ec = endOfInput(parser);
                break;
            }
            bytes.arrive();
        }
        if (ec && ec != http::error::need_buffer) return false;
        if (parser.get().body().size > sinkSize) fail(target, "the body's buffer overran");
    }
    return true;
}

}  // namespace fuzzing
