#pragma once
// The relay benchmark's websocket client, written for speed rather than generality: a
// blocking client over a `byteStream`, with a 1 MiB read buffer, frames written
// straight from the caller's (already masked) payload, and payloads skipped without a
// copy where they are not needed. Also a one-shot HTTP/1.1 request for the proxy's auth
// step. One thread uses a client at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/loopback_stream.h"
#include "core/base/error.h"

namespace pelmora::bench {

enum class wsOpcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct wsFrameHead {
    bool fin = true;
    wsOpcode opcode = wsOpcode::binary;
    std::uint64_t length = 0;
};

// What the request carries besides the upgrade headers: the target, the Host header and
// the Cookie header (left out when empty).
struct httpTarget {
    std::string target;
    std::string host;
    std::string cookie;
};

struct httpAnswer {
    int status = 0;
    // Names in lower case, in the order they came.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(std::string_view name) const;
};

// A GET on a fresh stream, read up to a 64 KiB body; the stream is closed afterwards.
result<httpAnswer> httpGet(std::unique_ptr<byteStream> stream, const httpTarget& request);

// The proxy's auth step on 127.0.0.1:port: the single-use code buys its cookie, the
// answer ("pm_proxy_PORT=SECRET").
result<std::string> proxyCookie(std::uint16_t port, const std::string& code);

class wsClient {
public:
    // Sends the upgrade request and expects 101 with the right Sec-WebSocket-Accept.
    static result<std::unique_ptr<wsClient>> open(std::unique_ptr<byteStream> stream, const httpTarget& request);
    wsClient(const wsClient&) = delete;
    wsClient& operator=(const wsClient&) = delete;

    byteStream& stream() { return *stream_; }
    const byteStream& stream() const { return *stream_; }

    // The connection's mask key: `maskInPlace` applies it so a payload masked once can
    // be sent many times with `sendMasked`.
    void maskInPlace(std::span<char> payload) const;
    result<void> sendMasked(wsOpcode opcode, std::span<const char> maskedPayload);
    // Masks a copy and sends it; for commands and small messages.
    result<void> send(wsOpcode opcode, std::string_view payload);
    result<void> flush();

    result<wsFrameHead> readHead();
    result<void> readPayload(std::span<char> into);
    result<void> skipPayload(std::uint64_t length);
    // Reads frames until a text message, which it returns; binary payload bytes on the
    // way are added to `binaryBytes`; a close frame ends it with an error.
    result<std::string> readText(std::uint64_t* binaryBytes = nullptr);

    // Sends a close frame and reads until the peer's close or the end of the stream.
    void close();

private:
    explicit wsClient(std::unique_ptr<byteStream> stream);
    result<bool> fill(std::size_t need);

    std::unique_ptr<byteStream> stream_;
    std::array<std::uint8_t, 4> mask_{};
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::vector<char> scratch_;
};

}  // namespace pelmora::bench
