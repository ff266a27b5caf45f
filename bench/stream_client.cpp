/*
 * Runs one timed websocket session against a simulated phone and collects latency samples and byte
 * counts. `runScreen` connects a socket, puts a `runState` on its own stack and drives one
 * coroutine to its end on a private io_context. The plain and TLS paths differ only in how they
 * reach an open websocket, then share `session`, which runs a sender and a reader side by side.
 * Both write into the same `runState` without a lock, because one thread resumes them. The sender
 * decides when the run ends: its close at the deadline is what makes the reader's loop finish.
 */
#include "bench/stream_client.h"

#include <openssl/ssl.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench/loopback_stream.h"

namespace pelmora::bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

// Turns an operation's error into a returned value, so the send and read loops can handle it in
// place. The handshakes use plain `use_awaitable` instead and throw.
constexpr auto tokenAwait = asio::as_tuple(asio::use_awaitable);
// The minimum also keeps the read of bytes 8 to 15 inside the message; shorter binary messages add
// to `bytes` but are not counted as frames.
constexpr std::size_t frameHeadBytes = 16;  // frame number, send time

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count());
}

// The default settings give "/ws?screen=1&fps=60&size=65536&key=409600&keyevery=2000".
std::string targetOf(const screenSettings& s) {
    if (s.fps == 0) return "/ws";
    return "/ws?screen=1&fps=" + std::to_string(s.fps) + "&size=" + std::to_string(s.frameBytes) +
           "&key=" + std::to_string(s.keyFrameBytes) + "&keyevery=" + std::to_string(s.keyEveryMs);
}

// Keeps a reference to the caller's settings, so it must not outlive them. Only the sender writes
// `failure`.
struct runState {
    const screenSettings& s;
    clock::time_point end;
    screenResult r;
    std::string failure;
};

// Input events: "i <send time in ns> " padded to `inputBytes`, sent as text; the phone
// answers each with the same text.
template <class WS>
asio::awaitable<void> sendInputs(WS& ws, runState& st, const std::function<void(runMark)>& mark) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The head needs at most 23 bytes, "i " plus 20 digits for the largest 64-bit number plus a
    // space, so with 24 it always fits and the message keeps its length.
    std::string message(std::max<std::size_t>(st.s.inputBytes, 24), 'x');
    if (st.s.inputRate > 0) {
        const auto period = std::chrono::nanoseconds(1'000'000'000 / st.s.inputRate);
        // Each send time follows from the schedule and not from the previous write's completion.
        // After a slow write the overdue timers expire at once, so the sender catches up instead
        // of drifting. At 120 a second the period is 8333333 ns.
        for (auto next = clock::now() + period; next < st.end; next += period) {
            timer.expires_at(next);
            (void)co_await timer.async_wait(tokenAwait);
            const std::string head = "i " + std::to_string(nowNs()) + " ";
            message.replace(0, head.size(), head);
            ws.text(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(message), tokenAwait);
            if (ec) {
                st.failure = "sending an input: " + ec.message();
                co_return;
            }
            ++st.r.inputsSent;
        }
    }
    // Keeps the session open for frames until the deadline; with an `inputRate` of 0 this wait is
    // the whole sending side.
    timer.expires_at(st.end);
    (void)co_await timer.async_wait(tokenAwait);
    if (mark) mark(runMark::closing);
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, tokenAwait);
    if (ec && st.failure.empty()) st.failure = "closing: " + ec.message();
}

template <class WS>
asio::awaitable<void> readAnswers(WS& ws, runState& st) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, tokenAwait);
        if (ec) co_return;  // the close, or the failure the sender reports
        const std::uint64_t arrived = nowNs();
        // A flat_buffer holds the message in one contiguous piece, so a single pointer reaches all
        // of it.
        const auto* bytes = static_cast<const char*>(buffer.data().data());
        const std::size_t size = buffer.size();
        st.r.bytes += size;
        if (ws.got_text()) {
            std::uint64_t sent = 0;
            // Parsing starts after "i " and stops at the space behind the digits. The comparison
            // keeps the unsigned subtraction from wrapping. A stamp of 5000000 read back at
            // 5250000 yields 250 microseconds.
            if (size > 2 && std::from_chars(bytes + 2, bytes + size, sent).ec == std::errc() && sent <= arrived)
                st.r.roundTrips.push_back(static_cast<double>(arrived - sent) / 1000.0);
        } else if (size >= frameHeadBytes) {
            std::uint64_t sent = 0;
            // The send time is little-endian in bytes 8 to 15: 0x10 0x27 followed by zeros is
            // 10000. The cast to unsigned char prevents sign extension from filling the upper
            // bits.
            for (std::size_t i = 0; i < 8; ++i) sent |= std::uint64_t{static_cast<unsigned char>(bytes[8 + i])} << (8 * i);
            ++st.r.frames;
            // Size alone marks a key frame, so the two configured sizes must differ for this count
            // to tell them apart.
            if (size == st.s.keyFrameBytes) ++st.r.keyFrames;
            if (sent <= arrived) st.r.frameDelays.push_back(static_cast<double>(arrived - sent) / 1000.0);
        }
        // async_read appends to the buffer, so without this the next message would be parsed from
        // the old one's first byte.
        buffer.consume(size);
    }
}

template <class WS>
asio::awaitable<void> session(WS& ws, runState& st, const std::function<void(runMark)>& mark) {
    using namespace asio::experimental::awaitable_operators;
    if (mark) mark(runMark::opened);
    // These calls only create the coroutines; the && below starts both and waits for both to
    // finish.
    auto reading = readAnswers(ws, st);
    auto sending = sendInputs(ws, st, mark);
    co_await (std::move(reading) && std::move(sending));
}

// Must run before the websocket handshake, since the decorator edits the upgrade request. It
// captures the cookie by value because the stream keeps the decorator.
template <class WS>
void decorate(WS& ws, const relayPath& path) {
    ws.read_message_max(64 << 20);
    ws.set_option(websocket::stream_base::decorator([cookie = path.cookie](websocket::request_type& req) {
        if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
    }));
}

std::string hostHeaderOf(const relayPath& path) {
    return path.hostHeader.empty() ? path.host + ":" + std::to_string(path.port) : path.hostHeader;
}

asio::awaitable<void> runPlain(const relayPath& path, int fd, runState& st, const std::function<void(runMark)>& mark) {
    // The socket adopts `fd` and closes it when the stream is destroyed.
    websocket::stream<beast::tcp_stream> ws(tcp::socket(co_await asio::this_coro::executor, tcp::v4(), fd));
    decorate(ws, path);
    const std::string host = hostHeaderOf(path);
    const std::string target = targetOf(st.s);
    co_await ws.async_handshake(host, target, asio::use_awaitable);
    co_await session(ws, st, mark);
}

asio::awaitable<void> runTLS(const relayPath& path, int fd, runState& st, const std::function<void(runMark)>& mark) {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);  // the pin is checked after the handshake
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(
        tcp::socket(co_await asio::this_coro::executor, tcp::v4(), fd), tls);
    decorate(ws, path);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    // Checked before the websocket handshake, so a peer that fails the pin never receives the
    // upgrade request or its cookie.
    if (auto pinned = checkPeerPin(ws.next_layer().native_handle(), path.pin); !pinned)
        throw std::runtime_error(pinned.error().message());
    const std::string host = hostHeaderOf(path);
    const std::string target = targetOf(st.s);
    co_await ws.async_handshake(host, target, asio::use_awaitable);
    co_await session(ws, st, mark);
}

}  // namespace

result<screenResult> runScreen(const relayPath& path, const screenSettings& s, const std::function<void(runMark)>& mark) {
    // connectTo holds the address to loopback or the benchmark's own namespaces.
    auto fd = connectTo(path.host, path.port, std::chrono::seconds(10), path.namespaced ? reach::namespaceLink : reach::loopback);
    if (!fd) return std::unexpected(fd.error());
    // The deadline counts from here, after the TCP connection, so the handshakes use up part of
    // `duration`.
    runState st{s, clock::now() + s.duration, {}, {}};
    asio::io_context ioc(1);
    std::string thrown;
    auto running = path.tls ? runTLS(path, *fd, st, mark) : runPlain(path, *fd, st, mark);
    // The coroutine's exception arrives here and is kept as text, to be returned as an error once
    // the loop has ended.
    asio::co_spawn(ioc, std::move(running), [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            thrown = ex.what();
        }
    });
    // Returns only when the coroutine has finished, which keeps its references to this function's
    // locals valid.
    ioc.run();
    if (!thrown.empty()) return std::unexpected(error(thrown));
    // A failed run returns the error alone and drops the samples gathered so far.
    if (!st.failure.empty()) return std::unexpected(error(st.failure));
    return std::move(st.r);
}

}  // namespace pelmora::bench
