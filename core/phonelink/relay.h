#pragma once
// The raw relay after a protocol upgrade: bytes flow between the shell's loopback
// connection and the phone's TLS connection, both ways, until either side closes or
// fails. This is the product's hot path (a phone's screen stream runs through it), so
// the buffers are made once per connection and the phone side's reads hand out as much
// decrypted data as one receive brought in: nothing is allocated per message, and a
// write carries many TLS records' worth of data, both ways.
//
// Once the phone streams in bulk (its reads keep filling most of the buffer), the
// downstream direction becomes a pipeline over two loops: the relay's loop goes on
// receiving and decrypting the next chunk while a second loop sends the previous one to
// the client, through a duplicate of the client's socket. On TLS 1.3 the relay also reads
// the phone's records itself (tls_records.h): each is decrypted where it was received
// and its data sent from there, without OpenSSL's two copies; a phone on TLS 1.2 stays
// with OpenSSL. Interactive traffic (a screen's frames, answers to input) never
// switches and keeps the latency of one loop.
//
// Thread-safety: one relay runs on one loop (or strand); both pumps share it, so the
// phone's connection sees interleaved, never overlapping, operations. In pipeline mode
// the second loop touches only the duplicate socket and the chunks handed to it.

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/phonelink/phone_tls.h"

namespace pelmora {

class ioLoops;

inline constexpr std::size_t relayBufferBytes = 256 * 1024;

// Sends what each side sent ahead of the relay (`clientPending` to the phone,
// `phonePending` to the client), then pumps both ways until one direction ends; the
// other is then cancelled. The caller closes both connections afterwards. `loops`
// (may be null: no pipeline) lends the second loop.
boost::asio::awaitable<void> relayUpgrade(boost::asio::ip::tcp::socket& client, phoneTls& phone,
                                          boost::beast::flat_buffer& clientPending,
                                          boost::beast::flat_buffer& phonePending, ioLoops* loops);

// How many relays of this process have switched to the pipeline, and how many took over
// the reading of the phone's records (for tests and benches).
std::size_t relayPipelinesStarted();
std::size_t relayReadTakeovers();

}  // namespace pelmora
