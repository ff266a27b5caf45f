#include "core/phonelink/bounded_reply.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <openssl/crypto.h>

#include "core/phonelink/socket_io.h"

namespace pelmora {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {
// The reply's header, and its trailer and each chunk's extensions with it; of the body
// no more is read than the caller's limit.
constexpr httpLimits replyLimits{16 * 1024, std::nullopt};
}  // namespace

asio::awaitable<result<boundedReply>> readBoundedReply(phoneTls& tls, std::size_t bodyLimit) {
    boost::beast::flat_buffer buffer;
    streamedAnswerParser parser(replyLimits);
    auto readingHeader = readHeader(tls, buffer, parser);
    if (const auto ec = co_await std::move(readingHeader); ec)
        co_return std::unexpected(error("read reply: " + ec.message()));

    boundedReply reply;
    reply.status = parser.get().result_int();
    reply.body.assign(bodyLimit, '\0');
    std::size_t got = 0;
    while (!parser.is_done() && got < reply.body.size()) {
        parser.get().body().data = reply.body.data() + got;
        parser.get().body().size = reply.body.size() - got;
        auto reading = readBodySome(tls, buffer, parser);
        const auto ec = co_await std::move(reading);
        got = reply.body.size() - parser.get().body().size;
        if (ec == http::error::need_buffer) continue;
        if (ec) {
            OPENSSL_cleanse(reply.body.data(), reply.body.size());
            got = 0;
            reply.whole = false;
            break;
        }
    }
    reply.body.resize(got);
    // The flat buffer may hold the start of the body too.
    if (buffer.size() > 0) OPENSSL_cleanse(buffer.data().data(), buffer.size());
    co_return reply;
}

}  // namespace pelmora
