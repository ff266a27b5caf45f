#pragma once
// The raw relay after a protocol upgrade: bytes flow between the shell's loopback
// connection and the phone's TLS connection, both ways, until either side closes or
// fails. This is the product's hot path (a phone's screen stream runs through it), so
// the buffers are made once per connection and the phone side's reads hand out as much
// decrypted data as one receive brought in: nothing is allocated per message, and a
// write carries many TLS records' worth of data. While the traffic is interactive
// (small messages), the loops poll for the answer rather than sleep.
//
// Thread-safety: the phone's connection is only used on its own loop (or strand), and
// the client's on one loop at a time.

#include <cstddef>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/devices/phone_tls.h"

namespace pelmora {

inline constexpr std::size_t relayBufferBytes = 256 * 1024;

// Sends what each side sent ahead of the relay (`clientPending` to the phone,
// `phonePending` to the client), then pumps both ways until one direction ends; the
// other is then cancelled. The caller closes both connections afterwards.
//
// With `other`, a second event loop, the client's connection is served there for the
// relay's duration: one loop decrypts and encrypts the phone's records while the other
// sends and receives the client's bytes, chunk by chunk. Without, both directions run
// on the phone connection's loop.
boost::asio::awaitable<void> relayUpgrade(boost::asio::ip::tcp::socket& client, phoneTls& phone,
                                          boost::beast::flat_buffer& clientPending,
                                          boost::beast::flat_buffer& phonePending,
                                          std::optional<boost::asio::any_io_executor> other = std::nullopt);

}  // namespace pelmora
