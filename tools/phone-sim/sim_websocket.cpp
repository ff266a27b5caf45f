// The page's websocket at "/ws": echo by default, a frame stream, a screen stream
// that answers input at once, or a sink that counts what arrives.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <deque>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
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

struct screenSpec {
    std::uint64_t fps = 60;
    std::uint64_t size = 64 << 10;
    std::uint64_t keySize = 400 << 10;
    std::uint64_t keyEveryMs = 2000;
};

// What the reader hands the writer: the input messages to answer, and a timer whose
// cancelling wakes the writer early. Both run on the connection's strand, so the
// writer is always suspended, waiting or writing, when the reader touches these.
struct screenShared {
    explicit screenShared(const asio::any_io_executor& ex) : wake(ex) {}
    std::deque<std::string> inputs;
    bool ended = false;
    asio::steady_timer wake;
};

asio::awaitable<void> screenInput(wsStream& ws, screenShared& shared) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, tokenAwait);
        if (ec) {
            shared.ended = true;
        } else {
            shared.inputs.push_back(beast::buffers_to_string(buffer.data()));
        }
        buffer.consume(buffer.size());
        shared.wake.cancel();
        if (ec) co_return;
    }
}

// Frames at `fps`, a key frame of `keySize` every `keyEveryMs`; each starts with its
// frame number and the time it was sent (steady clock, nanoseconds, little-endian).
// Input messages go out before the next frame, as a phone answers a touch at once.
asio::awaitable<void> screenOutput(wsStream& ws, screenSpec spec, screenShared& shared) {
    using clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> frame(std::max(spec.size, spec.keySize));
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / static_cast<std::int64_t>(spec.fps));
    const auto keyEvery = std::chrono::milliseconds(spec.keyEveryMs);
    auto nextFrame = clock::now();
    auto nextKey = nextFrame;
    for (std::uint64_t seq = 0;;) {
        if (shared.ended) co_return;
        if (!shared.inputs.empty()) {
            const std::string input = std::move(shared.inputs.front());
            shared.inputs.pop_front();
            ws.text(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(input), tokenAwait);
            if (ec) co_return;
            continue;
        }
        const auto now = clock::now();
        if (now < nextFrame) {
            // Woken early by an input; either way the loop looks again.
            shared.wake.expires_at(nextFrame);
            (void)co_await shared.wake.async_wait(tokenAwait);
            continue;
        }
        const bool key = now >= nextKey;
        if (key) nextKey += keyEvery;
        const std::size_t size = key ? spec.keySize : spec.size;
        const auto sent = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count());
        for (std::size_t i = 0; i < 8; ++i) {
            frame[i] = static_cast<std::uint8_t>(seq >> (8 * i));
            frame[8 + i] = static_cast<std::uint8_t>(sent >> (8 * i));
        }
        ++seq;
        ws.binary(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(frame.data(), size), tokenAwait);
        if (ec) co_return;
        nextFrame += period;
        // A slow reader does not earn a burst afterwards.
        if (nextFrame < clock::now() - period) nextFrame = clock::now();
    }
}

asio::awaitable<void> screen(wsStream& ws, screenSpec spec) {
    using namespace asio::experimental::awaitable_operators;
    screenShared shared(ws.get_executor());
    co_await (screenInput(ws, shared) || screenOutput(ws, spec, shared));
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
    const bool screening = r.query.contains("screen");
    if (int(streaming) + int(sinking) + int(screening) > 1)
        return std::unexpected(error("stream, screen and sink exclude each other"));
    if (sinking) return wsTask([](wsStream& ws, context) { return sink(ws); });
    if (screening) {
        screenSpec spec;
        struct bound {
            const char* name;
            std::uint64_t screenSpec::*field;
            std::uint64_t low, high;
        };
        for (const bound& b : {bound{"fps", &screenSpec::fps, 1, 1000}, bound{"size", &screenSpec::size, 16, maxFrameSize},
                               bound{"key", &screenSpec::keySize, 16, maxFrameSize},
                               bound{"keyevery", &screenSpec::keyEveryMs, 1, 3600000}}) {
            auto value = queryNumber(r.query, b.name, spec.*b.field, b.low, b.high);
            if (!value) return std::unexpected(value.error());
            spec.*b.field = *value;
        }
        return wsTask([spec](wsStream& ws, context) { return screen(ws, spec); });
    }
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
