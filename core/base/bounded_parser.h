#pragma once
// Beast's HTTP/1 parser for messages from outside (requests to the shell and the
// proxies, a phone's answers), with every part of a message held to the message's two
// limits:
//   - the header (start line and fields) to the header limit, as Beast checks it;
//   - a trailer's fields, counted together with the header's, to the header limit; they
//     are read and dropped, never merged into the header;
//   - each chunk's extensions to the header limit, and all of them, counted together
//     with the chunk data, to the body limit;
//   - what the parser waits on, an unfinished chunk line or trailer, to the header
//     limit, so that no more than that of one line is ever buffered;
//   - no field longer than Beast's fields can hold (they would throw).
// A reader feeds the parser through `feed` from a loop of its own: Beast's reads call
// `put` themselves, so its throws would escape to the I/O loop, and they buffer a chunk
// line of any length. `feed` never throws.
//
// Thread-safety: one parser per message, used by one coroutine.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

namespace pelmora {

struct httpLimits {
    std::uint32_t header = 0;
    std::optional<std::uint64_t> body;  // none: any length
};

// Whether bytes a chunked body's parser waits on (after its last whole element) are the
// last chunk and an unfinished trailer rather than an unfinished chunk line.
bool waitsOnTrailer(std::string_view pending);

// What input that cannot be read is answered with before its connection closes: 431
// for a header or trailer too large, 413 for a body (its extensions included) too large
// or too large to hold, 400 for anything else malformed. None when the input ended or
// the read failed: there is nobody to answer.
struct unreadableAnswer {
    boost::beast::http::status status;
    std::string_view text;
};
std::optional<unreadableAnswer> answerToUnreadable(const boost::system::error_code& ec);

template <bool isRequest, class Body>
class boundedParser final : public boost::beast::http::parser<isRequest, Body> {
public:
    explicit boundedParser(httpLimits limits) : limits_(limits) {
        this->header_limit(limits.header);
        if (limits.body) {
            this->body_limit(*limits.body);
        } else {
            this->body_limit(boost::none);
        }
    }

    // Parses what `bytes` holds, as `put` does, and answers how much of it was used;
    // `ec` is Beast's error, need_more while an element is unfinished, or one of
    // header_limit, body_limit or buffer_overflow (a parser that could not hold what it
    // read) for a limit above.
    std::size_t feed(boost::asio::const_buffer bytes, boost::system::error_code& ec) noexcept {
        namespace http = boost::beast::http;
        // Beast looks again at a last chunk it waits on only with five bytes or more (it
        // asserts so), which every whole rest of a chunked body holds.
        if (waiting_ && bytes.size() < lastChunkLook) {
            ec = http::error::need_more;
            return 0;
        }
        std::size_t used = 0;
        try {
            used = this->put(bytes, ec);
        } catch (const std::exception&) {
            ec = http::error::buffer_overflow;
        }
        if (ec == http::error::need_more && this->is_header_done() && bytes.size() - used > limits_.header) {
            const std::string_view pending(static_cast<const char*>(bytes.data()) + used, bytes.size() - used);
            ec = waitsOnTrailer(pending) ? http::error::header_limit : http::error::body_limit;
        }
        if (ec && ec != http::error::need_more && ec != http::error::need_buffer) failure_ = ec;
        waiting_ = ec == http::error::need_more && this->is_header_done();
        return used;
    }

    // The error that ended the parsing, once `feed` reported one.
    boost::system::error_code failure() const { return failure_; }

private:
    using string_view = boost::beast::string_view;

    void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                       boost::system::error_code& ec) override {
        // Beast keeps a field's name and value lengths, each with two bytes more, in 16 bits.
        constexpr std::size_t heldMax = std::numeric_limits<std::uint16_t>::max() - 2;
        // The fewest bytes the field takes on the wire (name, colon, value, line end), so
        // that the header's own fields never count for more than Beast's limit allows.
        fieldBytes_ += nameText.size() + value.size() + 3;
        if (nameText.size() > heldMax || value.size() > heldMax || fieldBytes_ > limits_.header) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        if (!this->is_header_done()) this->get().insert(name, nameText, value);
    }

    void on_chunk_header_impl(std::uint64_t size, string_view extensions, boost::system::error_code& ec) override {
        // Beast has checked `size` against what is left of the body limit.
        if (limits_.body) bodyBytes_ += size + extensions.size();
        if (extensions.size() > limits_.header || (limits_.body && bodyBytes_ > *limits_.body))
            ec = boost::beast::http::error::body_limit;
    }

    static constexpr std::size_t lastChunkLook = 5;

    const httpLimits limits_;
    bool waiting_ = false;  // past the header, the last feed needed more
    std::size_t fieldBytes_ = 0;
    std::uint64_t bodyBytes_ = 0;
    boost::system::error_code failure_;
};

}  // namespace pelmora
