/*
 * Drives the bounded HTTP parser with whole, oversized and malformed messages and checks which
 * error stops it. The parse helper plays the reader: it delivers a message in pieces, feeds the
 * parser from a buffer and returns the body or the error, along with the fullest the buffer got. A
 * table of messages runs through it at several piece sizes, since a limit must hold however the
 * bytes arrive. The remaining tests cover a body reader that throws, the sorting of pending input,
 * and the status an error is answered with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/base/bounded_parser.h"
#include "tests/support/chunked_bodies.h"

namespace pelmora {
namespace {

namespace http = boost::beast::http;

struct outcome {
    boost::system::error_code ec;  // none when the message was read whole
    std::string body;
    bool trailerKept = false;
    // Taken before each feed, so it includes the piece that has just arrived.
    std::size_t mostBuffered = 0;
};

// Feeds `message` as the readers do: `piece` bytes arrive at a time behind what the
// parser left in the buffer, and the parser takes what it can.
outcome parse(const std::string& message, httpLimits limits, std::size_t piece) {
    boundedParser<true, http::string_body> parser(limits);
    // Eager parsing lets one feed go on from the header into the body and chunks, instead of
    // stopping after each element.
    parser.eager(true);
    boost::beast::flat_buffer buffer;
    // Counts the bytes of the message already delivered, which may be ahead of what the parser has
    // consumed.
    std::size_t at = 0;
    const auto arrive = [&] {
        // The last piece may be shorter: 250 bytes in pieces of 100 arrive as 100, 100 and 50.
        const std::size_t n = std::min(piece, message.size() - at);
        buffer.commit(boost::asio::buffer_copy(buffer.prepare(n), boost::asio::buffer(message.data() + at, n)));
        at += n;
    };
    outcome out;
    for (arrive();;) {
        out.mostBuffered = std::max(out.mostBuffered, buffer.size());
        boost::system::error_code ec;
        // Only what the parser used is dropped. An unfinished line stays in front and is offered
        // again with the next piece behind it.
        buffer.consume(parser.feed(buffer.data(), ec));
        if (!ec && parser.is_done()) {
            out.body = parser.get().body();
            out.trailerKept = parser.get().find("X-Late") != parser.get().end();
            return out;
        }
        // need_more only asks for further bytes. Every other error is final, and the parser must
        // remember the same one in failure().
        if (ec && ec != http::error::need_more) {
            EXPECT_EQ(parser.failure(), ec);
            out.ec = ec;
            return out;
        }
        // More bytes arrive only when the parser asks for them or has emptied the buffer.
        // Otherwise the loop feeds what is left once more.
        if (ec || buffer.size() == 0) {
            // With everything delivered and the message still not done, no later pass could finish
            // it, so this exit keeps the loop from running forever.
            if (at == message.size()) {
                out.ec = http::error::partial_message;
                return out;
            }
            arrive();
        }
    }
}

std::string chunked(const std::string& chunks) {
    return "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

const auto extension = testing::chunkExtension;
const auto trailerOf = testing::trailerFields;

TEST(boundedParser, holdsEveryPartOfAMessageToItsLimits) {
    // The header limit comes first, then the body limit. The chunk size 1001 in the table is
    // hexadecimal for 4097, one byte past this body limit.
    const httpLimits small{1024, 4096};
    // Limits past what Beast's fields hold: their own bound must stop a long field.
    const httpLimits wide{1 << 20, 1 << 20};
    std::string manyExtensions;
    // Each extension is asked for at 1000, under the header limit of 1024, so none is refused
    // alone. Five of them make 5000, past the body limit of 4096.
    for (int i = 0; i < 5; ++i) manyExtensions += "1" + extension(1000) + "\r\na\r\n";
    // A default error code means no error, which is what a message read to its end reports.
    const boost::system::error_code whole;
    struct {
        const char* name;
        httpLimits limits;
        std::string message;
        boost::system::error_code ec;
        std::string body;  // of a message read whole
    } cases[] = {
        {"a chunked body with an extension and a trailer", small,
         chunked("5;a=b\r\nhello\r\n6\r\n world\r\n0\r\nX-Late: 1\r\n\r\n"), whole, "hello world"},
        {"a chunked body of the last chunk alone", small, chunked("0\r\n\r\n"), whole, ""},
        {"a last chunk with an extension and a trailer alone", small, chunked("0;a\r\nX-Late: 1\r\n\r\n"), whole,
         ""},
        {"a body of a known length", small, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", whole, "hello"},
        {"an extension of half the header limit", small, chunked("1" + extension(512) + "\r\na\r\n0\r\n\r\n"), whole,
         "a"},
        {"an extension longer than the header limit", small, chunked("1" + extension(1100) + "\r\na\r\n0\r\n\r\n"),
         http::error::body_limit, ""},
        {"an unfinished extension longer than the header limit", small, chunked("1" + extension(5000)),
         http::error::body_limit, ""},
        {"extensions longer than the body limit together", small, chunked(manyExtensions + "0\r\n\r\n"),
         http::error::body_limit, ""},
        {"chunk data longer than the body limit", small, chunked("1001\r\n" + std::string(4097, 'd') + "\r\n0\r\n\r\n"),
         http::error::body_limit, ""},
        {"a known length longer than the body limit", small, "POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n",
         http::error::body_limit, ""},
        {"a trailer that fits with the header", small, chunked("1\r\na\r\n0\r\n" + trailerOf(40) + "\r\n"), whole, "a"},
        {"a trailer longer than the header limit with the header", small,
         chunked("1\r\na\r\n0\r\n" + trailerOf(100) + "\r\n"), http::error::header_limit, ""},
        {"an unfinished trailer longer than the header limit", small, chunked("1\r\na\r\n0\r\n" + trailerOf(500)),
         http::error::header_limit, ""},
        {"a trailer field longer than fields hold", wide,
         chunked("1\r\na\r\n0\r\nX-Late: " + std::string(65534, 'v') + "\r\n\r\n"), http::error::header_limit, ""},
        {"a header field longer than fields hold", wide,
         "GET / HTTP/1.1\r\nX-Long: " + std::string(65534, 'v') + "\r\n\r\n", http::error::header_limit, ""},
        {"a header field name longer than fields hold", wide,
         "GET / HTTP/1.1\r\n" + std::string(65534, 'n') + ": v\r\n\r\n", http::error::header_limit, ""},
        {"a header longer than the header limit", small,
         "GET / HTTP/1.1\r\nX-Long: " + std::string(2000, 'v') + "\r\n\r\n", http::error::header_limit, ""},
        {"a chunk size that is not hexadecimal", small, chunked("zz\r\nhello\r\n0\r\n\r\n"), http::error::bad_chunk,
         ""},
        {"chunk data without its line end", small, chunked("5\r\nhelloXX0\r\n\r\n"), http::error::bad_chunk, ""},
    };
    for (const auto& c : cases) {
        // One byte at a time splits every line at every place, 100 gives a mix, and the full size
        // delivers the message at once.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, c.message.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            // Spares the messages with a field of 65534 bytes the slowest run, where an unfinished
            // line would be offered again after each byte.
            if (piece == 1 && c.message.size() > 20000) continue;
            const auto out = parse(c.message, c.limits, piece);
            EXPECT_EQ(out.ec, c.ec) << out.ec.message();
            EXPECT_EQ(out.body, c.body);
            EXPECT_FALSE(out.trailerKept) << "a trailer's fields never join the header";
            // Delivered in one piece, the message is in the buffer from the start, so its size
            // there says nothing about the parser. In pieces of 100 under the small limits, at
            // most 1124 bytes may be waiting.
            if (piece < c.message.size()) {
                EXPECT_LE(out.mostBuffered, c.limits.header + piece) << "what the parser waits on is bounded";
            }
        }
    }
}

// A body whose reader throws, as an allocation that fails would.
struct throwingBody {
    using value_type = std::string;
    struct reader {
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}
        // Accepts any announced length, so that the failure comes from put and not from here.
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers&, boost::system::error_code&) {
            throw std::bad_alloc();
        }
        void finish(boost::system::error_code& ec) { ec = {}; }
    };
};

TEST(boundedParser, aThrowInsideTheParserIsReportedAsAnError) {
    boundedParser<true, throwingBody> parser({1024, 4096});
    const std::string message = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    boost::system::error_code ec;
    // This parser is not made eager, so the first call ends after the header without an error and
    // leaves the five body bytes unused.
    std::size_t used = parser.feed(boost::asio::buffer(message), ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(parser.is_header_done());
    // Starts where the first call stopped. These bytes reach put, which throws, and the exception
    // must come out as an error code.
    used += parser.feed(boost::asio::buffer(message.data() + used, message.size() - used), ec);
    EXPECT_EQ(ec, http::error::buffer_overflow);
    EXPECT_EQ(parser.failure(), http::error::buffer_overflow);
}

TEST(boundedParser, tellsAnUnfinishedTrailerFromAnUnfinishedChunkLine) {
    // A trailer starts only after the line of the last chunk, whose size is 0. In "\r\n0\r\nX" the
    // first line end closes the previous chunk's data, "0" is the last chunk and X begins a
    // trailer field.
    struct {
        std::string pending;
        bool trailer;
    } cases[] = {
        {"5;ext", false},     {"\r\n5;ext", false}, {"\r\n", false},
        {"0\r\nX-Late: 1", true}, {"\r\n0\r\nX", true}, {"0;ext\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pending);
        EXPECT_EQ(waitsOnTrailer(c.pending), c.trailer);
    }
}

TEST(boundedParser, answersWhatCannotBeReadAndNotWhatEnded) {
    struct {
        boost::system::error_code ec;
        // Empty for errors that get no answer, such as a peer that has gone. A throw inside the
        // parser, reported as buffer_overflow, is answered with 413.
        std::optional<unsigned> status;
        std::string_view text;
    } cases[] = {
        {http::error::header_limit, 431, "request header fields too large"},
        {http::error::body_limit, 413, "payload too large"},
        {http::error::buffer_overflow, 413, "payload too large"},
        {http::error::bad_chunk, 400, "bad request"},
        {http::error::bad_chunk_extension, 400, "bad request"},
        {http::error::bad_field, 400, "bad request"},
        {http::error::end_of_stream, std::nullopt, ""},
        {http::error::partial_message, std::nullopt, ""},
        {boost::asio::error::connection_reset, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ec.message());
        const auto answer = answerToUnreadable(c.ec);
        // Stops the test on a mismatch, so the expected status read below is known to be there
        // whenever an answer is.
        ASSERT_EQ(answer.has_value(), c.status.has_value());
        if (answer) {
            EXPECT_EQ(static_cast<unsigned>(answer->status), *c.status);
            EXPECT_EQ(answer->text, c.text);
        }
    }
}

}  // namespace
}  // namespace pelmora
