/*
 * Measures one websocket path per call: bulk receive, bulk send, or echo round trips. openPath
 * connects, adds TLS when the path asks for it and upgrades to a websocket; the measuring function
 * then drives that client frame by frame on its own thread. Wall time and thread CPU are read
 * around the transfer and turned into rates by throughputOf. A throughput is returned only if the
 * counts agree: downstream checks what it received against what it requested, upstream compares
 * the sink's count with its own. No state is kept between calls, and a failed step returns its
 * error instead of figures.
 */
#include "bench/relay_runs.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "bench/ws_client.h"
#include "core/base/random.h"

namespace pelmora::bench {

namespace {

using clock = std::chrono::steady_clock;
constexpr auto ioTimeout = std::chrono::seconds(60);

// RUSAGE_THREAD covers the calling thread alone, so both readings of a difference must be taken on
// the same thread. User and system time are added, since socket work is largely system time.
double threadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double secondsSince(clock::time_point t0) { return std::chrono::duration<double>(clock::now() - t0).count(); }

// Connect, wrap and upgrade in that order, stopping at the first error. The stream moves into the
// returned client, which the caller then closes.
result<std::unique_ptr<wsClient>> openPath(const relayPath& path, const std::string& target) {
    auto fd = connectTo(path.host, path.port, ioTimeout, path.namespaced ? reach::namespaceLink : reach::loopback);
    if (!fd) return std::unexpected(fd.error());
    std::unique_ptr<byteStream> stream;
    if (path.tls) {
        auto tls = tlsClientStream(*fd, path.pin);
        if (!tls) return std::unexpected(tls.error());
        stream = std::move(*tls);
    } else {
        stream = plainStream(*fd);
    }
    httpTarget request{target, path.hostHeader, path.cookie};
    if (request.host.empty()) request.host = path.host + ":" + std::to_string(path.port);
    return wsClient::open(std::move(stream), request);
}

// For example, 500,000,000 bytes in 2 s with 1.5 s of CPU give 250 MB/s and a clientBusy of 0.75.
// Zero seconds give zeros rather than a division by zero.
throughputResult throughputOf(std::uint64_t bytes, double seconds, double cpu, const wsClient& client) {
    throughputResult r;
    r.bytes = bytes;
    r.seconds = seconds;
    r.megabytesPerSecond = seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
    r.clientBusy = seconds > 0 ? cpu / seconds : 0;
    r.stream = client.stream().describe();
    return r;
}

// The "bytes" member of the sink's {"bytes":N,"messages":M}.
std::uint64_t sinkBytes(std::string_view stats) {
    // from_chars skips no blanks, so the digits must follow the colon directly. When the key or
    // number is absent the result stays 0, which fails the comparison in measureUpstream after any
    // real transfer.
    constexpr std::string_view key = "\"bytes\":";
    const auto at = stats.find(key);
    std::uint64_t n = 0;
    if (at != std::string_view::npos) {
        const char* p = stats.data() + at + key.size();
        std::from_chars(p, stats.data() + stats.size(), n);
    }
    return n;
}

}  // namespace

result<throughputResult> measureDownstream(const relayPath& path, std::size_t messageBytes, std::uint64_t totalBytes) {
    // Rounds up to whole messages: 1,000,000 bytes in messages of 65,536 become 16 messages, or
    // 1,048,576 bytes. messageBytes must not be 0.
    const std::uint64_t count = (totalBytes + messageBytes - 1) / messageBytes;
    const std::string target =
        "/ws?stream=1&rate=0&size=" + std::to_string(messageBytes) + "&count=" + std::to_string(count);
    const double cpu0 = threadCpuSeconds();
    // The clock starts before the connection opens, because the upgrade request itself asks for
    // the stream. Connection and handshake time are therefore part of the figure.
    const auto t0 = clock::now();
    auto client = openPath(path, target);
    if (!client) return std::unexpected(client.error());
    (*client)->stream().pipeline(byteStream::direction::receive);
    std::uint64_t got = 0;
    std::uint64_t messages = 0;
    for (;;) {
        auto head = (*client)->readHead();
        if (!head) return std::unexpected(error("after " + std::to_string(got) + " bytes: " + head.error().message()));
        // A close frame is the one way out of this loop without an error; the totals are checked
        // after it.
        if (head->opcode == wsOpcode::close) break;
        if (auto s = (*client)->skipPayload(head->length); !s) return std::unexpected(s.error());
        // Other frames have their payload skipped but not counted. A fragmented message adds bytes
        // with each frame and counts once, at its final one.
        if (head->opcode == wsOpcode::binary || head->opcode == wsOpcode::continuation) {
            got += head->length;
            if (head->fin) ++messages;
        }
    }
    const double seconds = secondsSince(t0);
    const double cpu = threadCpuSeconds() - cpu0;
    if (got != count * messageBytes || messages != count) {
        return std::unexpected(error("stream incomplete: " + std::to_string(got) + " bytes in " +
                                     std::to_string(messages) + " messages"));
    }
    auto r = throughputOf(got, seconds, cpu, **client);
    (*client)->close();
    return r;
}

result<throughputResult> measureUpstream(const relayPath& path, std::size_t messageBytes, std::uint64_t totalBytes) {
    auto client = openPath(path, "/ws?sink=1");
    if (!client) return std::unexpected(client.error());
    (*client)->stream().pipeline(byteStream::direction::send);
    // One payload, masked once: the mask key is the connection's, so masking costs
    // nothing in the timed loop.
    std::vector<char> payload(messageBytes);
    randomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()));
    (*client)->maskInPlace(payload);
    const double cpu0 = threadCpuSeconds();
    const auto t0 = clock::now();
    std::uint64_t sent = 0;
    while (sent < totalBytes) {
        // The last message may be shorter. A prefix of the masked payload still unmasks correctly,
        // because the mask repeats from the start of each frame.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(messageBytes, totalBytes - sent));
        if (auto w = (*client)->sendMasked(wsOpcode::binary, std::span<const char>(payload.data(), n)); !w) {
            return std::unexpected(error("after " + std::to_string(sent) + " bytes: " + w.error().message()));
        }
        sent += n;
    }
    // Frames arrive in order, so the sink reads this request after the payload. Waiting for its
    // answer keeps the clock running until the data has arrived, not merely been handed to local
    // buffers.
    if (auto w = (*client)->send(wsOpcode::text, "stats"); !w) return std::unexpected(w.error());
    if (auto f = (*client)->flush(); !f) return std::unexpected(f.error());
    auto stats = (*client)->readText();
    if (!stats) return std::unexpected(stats.error());
    const double seconds = secondsSince(t0);
    const double cpu = threadCpuSeconds() - cpu0;
    if (sinkBytes(*stats) != sent) return std::unexpected(error("the sink counted other bytes: " + *stats));
    auto r = throughputOf(sent, seconds, cpu, **client);
    (*client)->close();
    return r;
}

result<latencyResult> measureEcho(const relayPath& path, std::size_t messageBytes, std::size_t count, std::size_t warmup) {
    auto client = openPath(path, "/ws");
    if (!client) return std::unexpected(client.error());
    std::vector<char> message(messageBytes);
    randomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(message.data()), message.size()));
    // The client sends the masked copy; servers send unmasked frames, so the echo is compared with
    // the plain one.
    std::vector<char> masked = message;
    (*client)->maskInPlace(masked);
    std::vector<char> back(messageBytes);
    std::vector<double> micros;
    micros.reserve(count);
    for (std::size_t i = 0; i < warmup + count; ++i) {
        const auto t0 = clock::now();
        if (auto w = (*client)->sendMasked(wsOpcode::binary, masked); !w) return std::unexpected(w.error());
        if (auto f = (*client)->flush(); !f) return std::unexpected(f.error());
        auto head = (*client)->readHead();
        if (!head) return std::unexpected(head.error());
        if (head->opcode != wsOpcode::binary || head->length != messageBytes) {
            return std::unexpected(error("unexpected echo frame"));
        }
        if (auto r = (*client)->readPayload(back); !r) return std::unexpected(r.error());
        const double us = secondsSince(t0) * 1e6;
        if (i >= warmup) micros.push_back(us);
        // Compared once, after the round's time was taken, so the check is in no sample.
        if (i == 0 && back != message) return std::unexpected(error("the echo differs from the message"));
    }
    (*client)->close();
    std::sort(micros.begin(), micros.end());
    // Nearest rank on the sorted samples: with 5 of them, q = 0.5 gives ceil(2.5) = 3, so index 2.
    // With 100, q = 0.999 gives the largest.
    const auto at = [&](double q) {
        const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(micros.size())));
        return micros[std::min(micros.size() - 1, i == 0 ? 0 : i - 1)];
    };
    latencyResult r;
    r.count = micros.size();
    if (micros.empty()) return r;
    r.p50 = at(0.50);
    r.p99 = at(0.99);
    r.p999 = at(0.999);
    double sum = 0;
    for (const double v : micros) sum += v;
    r.mean = sum / static_cast<double>(micros.size());
    return r;
}

}  // namespace pelmora::bench
