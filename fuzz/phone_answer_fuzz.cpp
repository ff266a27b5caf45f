// Fuzz target for reading a phone's answer as the proxy does: headers until the final
// one (informational answers skipped, up to the proxy's count), then a body whose length
// is not known (chunked, or until the end) streamed through a buffer of the
// connection's; variant 1 answers a HEAD request, whose answer has no body. Nothing may
// crash, throw or leak; no step may hold more than the limits allow (http_reading.h);
// a trailer's fields never join the header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/phonelink/socket_io.h"
#include "core/proxy/proxy_limits.h"
#include "fuzz/http_reading.h"

namespace {

namespace http = boost::beast::http;
constexpr const char* target = "phone_answer_fuzz";
// As the proxy: informational answers (other than 101) skipped before the real one.
constexpr int maxInformational = 8;
constexpr std::array<std::string_view, 3> starts = {
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
    "HTTP/1.1 200 OK\r\n",
    "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = fuzzing::decode(data, size, starts);
    const auto& limits = pelmora::phoneAnswerLimits;
    constexpr std::size_t sinkSize = 64 * 1024;
    const auto sink = std::make_unique<char[]>(sinkSize);
    fuzzing::arrivingBytes bytes(target, in.message, in.piece);
    for (int informational = 0;; ++informational) {
        pelmora::streamedAnswerParser parser(limits);
        if (in.variant) parser.skip(true);
        if (fuzzing::readHeader(bytes, parser, limits)) return 0;
        const auto header = parser.get().base();
        if (fuzzing::fieldBytes(header) > limits.header) fuzzing::fail(target, "a header past the header limit");
        const int status = parser.get().result_int();
        if (status / 100 == 1 && status != 101 && informational < maxInformational) continue;
        // A switch of protocols is relayed as raw bytes, and so is a body of a known length.
        if (status == 101 || parser.is_done() || (!parser.chunked() && parser.content_length_remaining())) return 0;
        if (!fuzzing::streamBody(target, bytes, parser, limits, sink.get(), sinkSize)) return 0;
        if (fuzzing::fieldBytes(parser.get().base()) != fuzzing::fieldBytes(header))
            fuzzing::fail(target, "a trailer joined the header");
        return 0;
    }
}
