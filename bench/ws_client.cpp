/*
 * Speaks the client side of HTTP/1.1 and websocket framing over a blocking `byteStream`. Both
 * `httpGet` and `wsClient::open` send a head built by `requestHead`, then read the reply through
 * `readHeadBytes` and `parseHead`. After the upgrade, `buffer_` holds received bytes, of which
 * those from `pos_` up to `len_` are unread, and the frame readers advance `pos_` through them.
 * Each `readHead` must be followed by consuming exactly that frame's payload, by reading or
 * skipping it, or the next head is parsed from payload bytes. Outgoing data may need a `flush`
 * before the peer sees it.
 */
#include "bench/ws_client.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/base/base64.h"
#include "core/base/random.h"
#include "core/base/text.h"

namespace pelmora::bench {

namespace {

constexpr std::size_t readBufferBytes = 1024 * 1024;
// Applies to the bytes gathered while the blank line has not been found yet, and is checked before
// each read.
constexpr std::size_t headLimit = 64 * 1024;
constexpr std::size_t answerBodyLimit = 64 * 1024;
// Fixed by the websocket protocol, RFC 6455, for computing the accept value.
constexpr std::string_view websocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The server must return this value for the key it was sent, which shows that it handled this very
// upgrade request. The 20-byte digest becomes 28 base64 characters.
std::string acceptFor(std::string_view key) {
    const std::string joined = std::string(key) + std::string(websocketGuid);
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return base64Encode(std::span<const std::uint8_t>(digest));
}

// XORs eight bytes at a time with the mask repeated twice. Since 8 is a multiple of 4, every word
// starts at the mask's first byte. For 13 bytes, one word covers 0 to 7 and the last loop takes 8
// to 12 with `wide[0]` to `wide[4]`. Applying the same mask again restores the data.
void applyMask(char* p, std::size_t n, const std::array<std::uint8_t, 4>& mask) {
    std::uint8_t wide[8];
    for (int i = 0; i < 8; ++i) wide[i] = mask[static_cast<std::size_t>(i) & 3];
    std::uint64_t m64 = 0;
    std::memcpy(&m64, wide, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v = 0;
        // Copying through memcpy allows an unaligned `p`, and loading data and mask the same way
        // makes the result independent of the machine's byte order.
        std::memcpy(&v, p + i, 8);
        v ^= m64;
        std::memcpy(p + i, &v, 8);
    }
    for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ static_cast<char>(wide[i & 7]));
}

// Writes the head and returns its size, at most 2 + 8 + 4 = 14 bytes, which `out` must have room
// for. FIN is always set, so each message is a single frame, and the mask bit is set as the
// protocol demands of clients. A 200-byte binary payload gives 0x82 0xFE 0x00 0xC8 and the four
// mask bytes, 8 in all.
std::size_t encodeHead(std::uint8_t* out, wsOpcode opcode, std::uint64_t length, const std::array<std::uint8_t, 4>& mask) {
    std::size_t n = 0;
    out[n++] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
    if (length < 126) {
        out[n++] = static_cast<std::uint8_t>(0x80 | length);
    } else if (length <= 0xffff) {
        out[n++] = 0x80 | 126;
        out[n++] = static_cast<std::uint8_t>(length >> 8);
        out[n++] = static_cast<std::uint8_t>(length);
    } else {
        out[n++] = 0x80 | 127;
        // Extended lengths go out in network byte order, highest byte first.
        for (int i = 7; i >= 0; --i) out[n++] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    std::memcpy(out + n, mask.data(), 4);
    return n + 4;
}

// `extra` holds complete header lines, each with its own line end, because the blank line that
// closes the head is appended directly after it.
std::string requestHead(const httpTarget& request, std::string_view extra) {
    std::string head = "GET " + request.target + " HTTP/1.1\r\nHost: " + request.host + "\r\n";
    if (!request.cookie.empty()) head += "Cookie: " + request.cookie + "\r\n";
    head += extra;
    head += "\r\n";
    return head;
}

// Reads up to and including the blank line after the head; the bytes after it stay in
// `buffer` from `used` on.
result<std::string> readHeadBytes(byteStream& stream, std::vector<char>& buffer, std::size_t& used) {
    std::size_t scanned = 0;
    for (;;) {
        const std::string_view seen(buffer.data(), used);
        // Steps back three bytes so that a terminator split across two reads is still found. If
        // 100 bytes ended in "\r\n\r", the next search starts at 97.
        const auto end = seen.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
        if (end != std::string_view::npos) {
            std::string head(seen.substr(0, end + 4));
            // Bytes behind the head already belong to the body or to the first frames, so they
            // move to the front for the next reader.
            std::memmove(buffer.data(), buffer.data() + end + 4, used - end - 4);
            used -= end + 4;
            return head;
        }
        scanned = used;
        // Both callers pass a buffer larger than this limit, so the read below always has room.
        if (used >= headLimit) return std::unexpected(error("answer head too large"));
        auto got = stream.readSome(std::span<char>(buffer.data() + used, buffer.size() - used));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(error("the connection closed before the answer"));
        used += *got;
    }
}

// Expects a head from `readHeadBytes`, which is sure to contain a line end.
result<httpAnswer> parseHead(std::string_view head) {
    httpAnswer answer;
    const auto lineEnd = head.find("\r\n");
    const std::string_view status = head.substr(0, lineEnd);
    const auto space = status.find(' ');
    // The length check guarantees three characters after the space for the status code. In
    // "HTTP/1.1 302 Found" the space is at 8, so at least 12 characters are needed.
    if (!status.starts_with("HTTP/1.") || space == std::string_view::npos || status.size() < space + 4) {
        return std::unexpected(error("not an HTTP answer: " + quotedText(status)));
    }
    const auto code = status.substr(space + 1, 3);
    if (std::from_chars(code.data(), code.data() + 3, answer.status).ec != std::errc()) {
        return std::unexpected(error("bad status line: " + quotedText(status)));
    }
    std::size_t at = lineEnd + 2;
    while (at < head.size()) {
        const auto end = head.find("\r\n", at);
        if (end == at || end == std::string_view::npos) break;
        const std::string_view line = head.substr(at, end - at);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            answer.headers.emplace_back(toLower(trimSpace(line.substr(0, colon))),
                                        std::string(trimSpace(line.substr(colon + 1))));
        }
        at = end + 2;
    }
    return answer;
}

}  // namespace

// The first of several equal names wins. A missing header and one with an empty value both give an
// empty string.
std::string httpAnswer::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equalFoldAscii(n, name)) return v;
    }
    return {};
}

result<httpAnswer> httpGet(std::unique_ptr<byteStream> stream, const httpTarget& request) {
    // Asking the server to close lets the end of the stream mark the end of a body that has no
    // content-length.
    const std::string head = requestHead(request, "Connection: close\r\n");
    if (auto w = stream->write(head); !w) return std::unexpected(w.error());
    if (auto f = stream->flush(); !f) return std::unexpected(f.error());
    std::vector<char> buffer(headLimit + answerBodyLimit);
    std::size_t used = 0;
    auto answerHead = readHeadBytes(*stream, buffer, used);
    if (!answerHead) return std::unexpected(answerHead.error());
    auto answer = parseHead(*answerHead);
    if (!answer) return answer;
    std::size_t want = answerBodyLimit;
    if (const auto length = answer->header("content-length"); !length.empty()) {
        // A length that does not parse leaves `want` at the limit, so the body is then read up to
        // the limit or the end of the stream.
        std::from_chars(length.data(), length.data() + length.size(), want);
        want = std::min(want, answerBodyLimit);
    }
    while (used < want) {
        auto got = stream->readSome(std::span<char>(buffer.data() + used, want - used));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        used += *got;
    }
    // More than `want` bytes may have arrived together with the head, and the surplus is cut here.
    // A stream that ended early gives a shorter body and no error.
    answer->body.assign(buffer.data(), std::min(used, want));
    return answer;
}

result<std::string> proxyCookie(std::uint16_t port, const std::string& code) {
    auto fd = connectLoopback("127.0.0.1", port, std::chrono::seconds(10));
    if (!fd) return std::unexpected(fd.error());
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto answer = httpGet(plainStream(*fd), {"/_pm_auth?k=" + code, host, ""});
    if (!answer) return std::unexpected(answer.error());
    const std::string cookie = answer->header("set-cookie");
    if (answer->status != 302 || cookie.empty()) {
        return std::unexpected(error("the auth step answered " + std::to_string(answer->status) + " without a cookie"));
    }
    // Keeps only the name=value pair: "a=b; Path=/" becomes "a=b", ready for a Cookie header.
    // Without a semicolon the whole value is kept.
    return cookie.substr(0, cookie.find(';'));
}

wsClient::wsClient(std::unique_ptr<byteStream> stream) : stream_(std::move(stream)), buffer_(readBufferBytes) {
    // Drawn once per connection and used for every frame, which is what keeps a payload masked
    // earlier valid for later sends.
    randomBytes(mask_);
}

result<std::unique_ptr<wsClient>> wsClient::open(std::unique_ptr<byteStream> stream, const httpTarget& request) {
    std::unique_ptr<wsClient> client(new wsClient(std::move(stream)));
    std::array<std::uint8_t, 16> nonce{};
    randomBytes(nonce);
    const std::string key = base64Encode(std::span<const std::uint8_t>(nonce));
    const std::string head = requestHead(
        request, "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n");
    if (auto w = client->stream_->write(head); !w) return std::unexpected(w.error());
    if (auto f = client->stream_->flush(); !f) return std::unexpected(f.error());
    // Reads into the client's own buffer, so frames that arrive together with the 101 answer stay
    // there, from 0 to `len_`, for the first `readHead`.
    auto answerHead = readHeadBytes(*client->stream_, client->buffer_, client->len_);
    if (!answerHead) return std::unexpected(answerHead.error());
    auto answer = parseHead(*answerHead);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status != 101) {
        // Quotes at most 200 bytes of the refusal's body, and only what came along with the head;
        // nothing more is read for it.
        const std::string_view rest(client->buffer_.data(), std::min<std::size_t>(client->len_, 200));
        return std::unexpected(error("upgrade refused with " + std::to_string(answer->status) +
                                     (rest.empty() ? "" : ": " + quotedText(trimSpace(rest)))));
    }
    if (answer->header("sec-websocket-accept") != acceptFor(key)) {
        return std::unexpected(error("wrong Sec-WebSocket-Accept"));
    }
    return client;
}

void wsClient::maskInPlace(std::span<char> payload) const { applyMask(payload.data(), payload.size(), mask_); }

// The payload must have been masked with this client's key, because the head announces that key to
// the server.
result<void> wsClient::sendMasked(wsOpcode opcode, std::span<const char> maskedPayload) {
    std::uint8_t head[14];
    const std::size_t n = encodeHead(head, opcode, maskedPayload.size(), mask_);
    if (auto w = stream_->write(std::span<const char>(reinterpret_cast<const char*>(head), n)); !w) return w;
    return stream_->write(maskedPayload);
}

result<void> wsClient::send(wsOpcode opcode, std::string_view payload) {
    // Works on a copy, so the caller's payload stays unmasked, and reuses the capacity of
    // `scratch_` between sends.
    scratch_.assign(payload.begin(), payload.end());
    maskInPlace(scratch_);
    return sendMasked(opcode, scratch_);
}

result<void> wsClient::flush() { return stream_->flush(); }

// Makes at least `need` unread bytes available at `pos_`, and returns false if the stream ends
// first. `need` must fit in the buffer; `readHead` asks for 14 at most. It may move the unread
// bytes to the front, so pointers into `buffer_` are stale afterwards.
result<bool> wsClient::fill(std::size_t need) {
    while (len_ - pos_ < need) {
        if (pos_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + pos_, len_ - pos_);
            len_ -= pos_;
            pos_ = 0;
        }
        auto got = stream_->readSome(std::span<char>(buffer_.data() + len_, buffer_.size() - len_));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return false;
        len_ += *got;
    }
    return true;
}

result<wsFrameHead> wsClient::readHead() {
    auto have = fill(2);
    if (!have) return std::unexpected(have.error());
    if (!*have) return std::unexpected(error("the connection closed", errorKind::closed));
    const auto* b = reinterpret_cast<const std::uint8_t*>(buffer_.data() + pos_);
    wsFrameHead head;
    head.fin = (b[0] & 0x80) != 0;
    head.opcode = static_cast<wsOpcode>(b[0] & 0x0f);
    const bool masked = (b[1] & 0x80) != 0;
    const std::uint64_t shortLength = b[1] & 0x7f;
    // A 7-bit length up to 125 is the length itself, 126 announces two more bytes and 127 eight.
    // An unmasked head is thus 2, 4 or 10 bytes long.
    const std::size_t extra = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
    const std::size_t size = 2 + extra + (masked ? 4 : 0);
    have = fill(size);
    if (!have) return std::unexpected(have.error());
    if (!*have) return std::unexpected(error("the connection closed inside a frame head", errorKind::closed));
    // The second `fill` may have moved the bytes, so the pointer is taken again.
    b = reinterpret_cast<const std::uint8_t*>(buffer_.data() + pos_);
    if (masked) return std::unexpected(error("the server masked a frame"));
    head.length = shortLength;
    if (extra > 0) {
        head.length = 0;
        // The highest byte comes first: 0x01 0x00 gives 256.
        for (std::size_t i = 0; i < extra; ++i) head.length = (head.length << 8) | b[2 + i];
    }
    pos_ += size;
    return head;
}

// Takes what is buffered first, then reads the rest straight into the caller's memory, past
// `buffer_`, which is empty by then. It never takes more than `into` holds, so the next frame
// stays in place.
result<void> wsClient::readPayload(std::span<char> into) {
    const std::size_t buffered = std::min(into.size(), len_ - pos_);
    std::memcpy(into.data(), buffer_.data() + pos_, buffered);
    pos_ += buffered;
    into = into.subspan(buffered);
    while (!into.empty()) {
        auto got = stream_->readSome(into);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(error("the connection closed inside a payload", errorKind::closed));
        into = into.subspan(*got);
    }
    return ok();
}

result<void> wsClient::skipPayload(std::uint64_t length) {
    for (;;) {
        const auto buffered = static_cast<std::uint64_t>(len_ - pos_);
        if (length <= buffered) {
            pos_ += static_cast<std::size_t>(length);
            return ok();
        }
        // With 100000 bytes to skip and 30000 buffered, 70000 remain and the whole buffer is free
        // for the next read. Bytes received beyond the payload stay unread as the start of the
        // next frame.
        length -= buffered;
        pos_ = len_ = 0;
        auto got = stream_->readSome(buffer_);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(error("the connection closed inside a payload", errorKind::closed));
        len_ = *got;
    }
}

result<std::string> wsClient::readText(std::uint64_t* binaryBytes) {
    for (;;) {
        auto head = readHead();
        if (!head) return std::unexpected(head.error());
        if (head->opcode == wsOpcode::text) {
            std::string text(static_cast<std::size_t>(head->length), '\0');
            if (auto r = readPayload(text); !r) return std::unexpected(r.error());
            return text;
        }
        if (head->opcode == wsOpcode::close) return std::unexpected(error("the server closed the websocket", errorKind::closed));
        if (auto s = skipPayload(head->length); !s) return std::unexpected(s.error());
        // Counted only after the payload was skipped in full. Continuation frames count as binary
        // data, while pings and pongs are dropped uncounted.
        if (binaryBytes && (head->opcode == wsOpcode::binary || head->opcode == wsOpcode::continuation)) {
            *binaryBytes += head->length;
        }
    }
}

void wsClient::close() {
    // Status 1000, normal closure, as two bytes with the higher first: 0x03E8.
    const char normal[2] = {0x03, static_cast<char>(0xe8)};
    if (!send(wsOpcode::close, std::string_view(normal, 2)) || !flush()) return;
    for (;;) {
        auto head = readHead();
        // Data frames sent before the peer's close are drained here. Any error also ends the wait,
        // so closing reports nothing to the caller.
        if (!head || !skipPayload(head->length) || head->opcode == wsOpcode::close) return;
    }
}

}  // namespace pelmora::bench
