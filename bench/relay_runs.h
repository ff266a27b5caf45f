#pragma once
// The relay benchmark's measurements against a simulated phone's websocket, over one
// path: straight to the phone over TLS, or through a proxy in plain HTTP. Each opens a
// connection of its own and closes it at the end.
//   downstream: "/ws?stream=1&rate=0&size=S&count=C", the phone streams C messages;
//   upstream:   "/ws?sink=1", the client sends, then "stats" confirms the byte count;
//   echo:       "/ws", sequential round trips of one message.
// Plain functions, one thread each.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/error.h"

namespace pelmora::bench {

struct relayPath {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    // TLS straight to the phone, whose key must have this pin; plain HTTP otherwise.
    bool tls = false;
    std::string pin;
    // `host` is on a link of network namespaces the benchmark made, not loopback.
    bool namespaced = false;
    // The Host header (default host:port) and the Cookie header (none when empty).
    std::string hostHeader;
    std::string cookie;
};

struct throughputResult {
    std::uint64_t bytes = 0;
    double seconds = 0;
    double megabytesPerSecond = 0;  // 10^6 bytes of payload per second
    // CPU time of the client's own thread over the wall time: near 1 would mean the
    // client, not the path, set the pace.
    double clientBusy = 0;
    std::string stream;  // "plain" or the TLS version and cipher
};

struct latencyResult {
    std::size_t count = 0;
    double p50 = 0;
    double p99 = 0;
    double p999 = 0;
    double mean = 0;  // all in microseconds
};

result<throughputResult> measureDownstream(const relayPath& path, std::size_t messageBytes, std::uint64_t totalBytes);
result<throughputResult> measureUpstream(const relayPath& path, std::size_t messageBytes, std::uint64_t totalBytes);
result<latencyResult> measureEcho(const relayPath& path, std::size_t messageBytes, std::size_t count, std::size_t warmup);

}  // namespace pelmora::bench
