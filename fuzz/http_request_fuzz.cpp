// Fuzz target for reading requests as the shell server does (variant 0: its limits, each
// body kept whole) and as the proxy does (variant 1: its limits, a chunked body streamed
// through a buffer of the connection's), one request after another on a connection until
// one cannot be read. Nothing may crash, throw or leak; no step may hold more than the
// limits allow (http_reading.h); a trailer's fields never join the header; a body read
// whole is within the body limit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/beast/http/string_body.hpp>

#include "core/phonelink/socket_io.h"
#include "core/proxy/proxy_limits.h"
#include "core/server/http_server.h"
#include "fuzz/http_reading.h"

namespace {

namespace http = boost::beast::http;
constexpr const char* target = "http_request_fuzz";
// Requests after which a connection is left, however many more it holds.
constexpr int maxRequests = 8;
constexpr std::array<std::string_view, 3> starts = {
    "POST / HTTP/1.1\r\nHost: 127.0.0.1:47829\r\nTransfer-Encoding: chunked\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: 127.0.0.1:47829\r\nContent-Length: 5\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:47829\r\n",
};

// The rest of the request, as the shell server reads it: every chunk that has arrived
// parsed at once, the body kept. False when the request could not be read.
bool readWholeBody(fuzzing::arrivingBytes& bytes, pelmora::boundedParser<true, http::string_body>& parser,
                   const pelmora::httpLimits& limits) {
    parser.eager(true);
    for (;;) {
        if (bytes.buffer().size() > 0) {
            const auto ec = bytes.feed(parser, limits);
            if (!ec && parser.is_done()) return true;
            if (ec && ec != http::error::need_more) return false;
            if (!ec) continue;
        }
        if (bytes.ended()) return !fuzzing::endOfInput(parser) && parser.is_done();
        bytes.arrive();
    }
}

void readAsShell(const fuzzing::input& in) {
    const pelmora::serverOptions options;
    const pelmora::httpLimits limits{static_cast<std::uint32_t>(options.headerLimit), options.bodyLimit};
    fuzzing::arrivingBytes bytes(target, in.message, in.piece);
    for (int request = 0; request < maxRequests; ++request) {
        pelmora::boundedParser<true, http::string_body> parser(limits);
        if (fuzzing::readHeader(bytes, parser, limits)) return;
        const auto header = parser.get().base();
        if (fuzzing::fieldBytes(header) > limits.header) fuzzing::fail(target, "a header past the header limit");
        if (!parser.is_done() && !readWholeBody(bytes, parser, limits)) return;
        const auto& req = parser.get();
        if (req.body().size() > *limits.body) fuzzing::fail(target, "a body past the body limit");
        if (fuzzing::fieldBytes(req.base()) != fuzzing::fieldBytes(header))
            fuzzing::fail(target, "a trailer joined the header");
        if (!req.keep_alive()) return;
    }
}

void readAsProxy(const fuzzing::input& in) {
    const auto& limits = pelmora::clientRequestLimits;
    constexpr std::size_t sinkSize = 64 * 1024;
    const auto sink = std::make_unique<char[]>(sinkSize);
    fuzzing::arrivingBytes bytes(target, in.message, in.piece);
    for (int request = 0; request < maxRequests; ++request) {
        pelmora::streamedRequestParser parser(limits);
        if (fuzzing::readHeader(bytes, parser, limits)) return;
        const auto header = parser.get().base();
        if (fuzzing::fieldBytes(header) > limits.header) fuzzing::fail(target, "a header past the header limit");
        // A body of a known length passes as raw bytes, without the parser.
        if (!parser.is_done() && !parser.chunked()) return;
        if (!fuzzing::streamBody(target, bytes, parser, limits, sink.get(), sinkSize)) return;
        if (fuzzing::fieldBytes(parser.get().base()) != fuzzing::fieldBytes(header))
            fuzzing::fail(target, "a trailer joined the header");
        if (!parser.get().keep_alive()) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = fuzzing::decode(data, size, starts);
    if (in.variant) {
        readAsProxy(in);
    } else {
        readAsShell(in);
    }
    return 0;
}
