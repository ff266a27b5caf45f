// The page's websocket at "/ws": echo by default, a frame stream, or a sink that
// counts what arrives.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "core/base/json.h"
#include "tools/phone-sim/sim_service.h"

namespace pelmora::phonesim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto tokenAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t maxFrameSize = 16 << 20;
constexpr std::uint64_t maxRate = 10000;
constexpr std::string_view statsRequest = "stats";

struct streamSpec {
    std::uint64_t size = 0;
    std::uint64_t rate = 0;   // frames per second; 0: unpaced
    std::uint64_t count = 0;  // 0: until the peer closes
};

asio::awaitable<void> echo(wsStream& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, tokenAwait);
        if (ec) co_return;
        ws.text(ws.got_text());
        auto [wec, wn] = co_await ws.async_write(buffer.data(), tokenAwait);
        if (wec) co_return;
        buffer.consume(buffer.size());
    }
}

// Reads and drops whatever the peer sends while the stream runs, so control frames
// (pings, the close) are answered; ends when the peer closes.
asio::awaitable<void> drain(wsStream& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, tokenAwait);
        if (ec) co_return;
        buffer.consume(buffer.size());
    }
}

asio::awaitable<void> produce(wsStream& ws, streamSpec spec, context ctx) {
    using clock = std::chrono::steady_clock;
    // One buffer for every frame, only its frame number rewritten: nothing is allocated
    // per frame, so the sim is not what limits a benchmark.
    std::vector<std::uint8_t> frame(spec.size);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const clock::duration period =
        spec.rate ? std::chrono::nanoseconds(1'000'000'000 / static_cast<std::int64_t>(spec.rate)) : clock::duration::zero();
    auto next = clock::now();
    ws.binary(true);
    for (std::uint64_t seq = 0; spec.count == 0 || seq < spec.count; ++seq) {
        for (std::size_t i = 0; i < std::min<std::size_t>(8, frame.size()); ++i) {
            frame[i] = static_cast<std::uint8_t>(seq >> (8 * i));
        }
        auto [ec, n] = co_await ws.async_write(asio::buffer(frame), tokenAwait);
        if (ec) co_return;
        if (spec.rate == 0) continue;
        next += period;
        const auto now = clock::now();
        // A slow reader does not earn a burst afterwards.
        if (next < now - period) next = now;
        if (next > now) {
            auto sleeping = sleepCtx(ctx, next - now);
            if (!co_await std::move(sleeping)) co_return;
        }
    }
    co_await ws.async_close(websocket::close_code::normal, tokenAwait);
}

asio::awaitable<void> stream(wsStream& ws, streamSpec spec, context ctx) {
    using namespace asio::experimental::awaitable_operators;
    co_await (drain(ws) || produce(ws, spec, ctx));
}

asio::awaitable<void> sink(wsStream& ws) {
    beast::flat_buffer buffer;
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, tokenAwait);
        if (ec) co_return;
        const bool asked = ws.got_text() && beast::buffers_to_string(buffer.data()) == statsRequest;
        if (!asked) {
            bytes += buffer.size();
            ++messages;
            buffer.consume(buffer.size());
            continue;
        }
        buffer.consume(buffer.size());
        jsonWriter w;
        w.beginObject().member("bytes", bytes).member("messages", messages).endObject();
        ws.text(true);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(w.text()), tokenAwait);
        if (wec) co_return;
    }
}

result<wsTask> chooseMode(const routeRequest& r) {
    const bool streaming = r.query.contains("stream");
    const bool sinking = r.query.contains("sink");
    if (streaming && sinking) return std::unexpected(error("stream and sink exclude each other"));
    if (sinking) return wsTask([](wsStream& ws, context) { return sink(ws); });
    if (!streaming) return wsTask([](wsStream& ws, context) { return echo(ws); });

    streamSpec spec;
    auto size = queryNumber(r.query, "size", 1024, 1, maxFrameSize);
    if (!size) return std::unexpected(size.error());
    auto rate = queryNumber(r.query, "rate", 30, 0, maxRate);
    if (!rate) return std::unexpected(rate.error());
    auto count = queryNumber(r.query, "count", 0, 0, UINT64_MAX);
    if (!count) return std::unexpected(count.error());
    spec.size = *size;
    spec.rate = *rate;
    spec.count = *count;
    return wsTask([spec](wsStream& ws, context ctx) { return stream(ws, spec, std::move(ctx)); });
}

}  // namespace

void addWebsocketRoutes(service& svc) {
    svc.routes["/ws"] = route{{}, chooseMode};
}

}  // namespace pelmora::phonesim
