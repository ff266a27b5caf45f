#pragma once
// Reads and writes of the proxy's two kinds of connection, the client's plain socket and
// the phone's TLS: each is tried at once and waits only for the readiness the side asks
// for. An asio operation that completes at once is posted (a round through the loop),
// and asio::async_write cuts a large buffer into 64 KiB sends; on the proxy's paths
// both showed as a large share of the time per request.
//
// The sockets must be non-blocking. Thread-safety: that of the connection.

#include <sys/uio.h>

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "core/base/bounded_parser.h"
#include "core/phonelink/phone_tls.h"

namespace pelmora {

// Writes all of `data`; false when the connection failed or was closed.
boost::asio::awaitable<bool> writeAll(boost::asio::ip::tcp::socket& to, const char* data, std::size_t size);
// Writes all of the pieces (moving them past what left); false as above.
boost::asio::awaitable<bool> writeAll(boost::asio::ip::tcp::socket& to, iovec* pieces, std::size_t count);
// Also waits until the records have left, so that nothing stays queued in user space.
boost::asio::awaitable<bool> writeAll(phoneTls& to, const char* data, std::size_t size);

// Writes what the side takes now, moving `data` and `size` past it; true when all of it
// has left. Otherwise `ec` says why: would_block (then writeAll the rest) or a failure.
// Lets a caller skip a coroutine for the usual write that needs no wait.
bool writeNow(boost::asio::ip::tcp::socket& to, const char*& data, std::size_t& size, boost::system::error_code& ec);
bool writeNow(phoneTls& to, const char*& data, std::size_t& size, boost::system::error_code& ec);

// Reads what the side has now, waiting only when it has nothing; 0 with `ec` set when
// the side ended or failed.
boost::asio::awaitable<std::size_t> readSome(boost::asio::ip::tcp::socket& from, char* buffer, std::size_t size,
                                             boost::system::error_code& ec);
boost::asio::awaitable<std::size_t> readSome(phoneTls& from, char* buffer, std::size_t size,
                                             boost::system::error_code& ec);

// Parsers of messages whose bodies pass through a buffer of the caller's.
using streamedRequestParser = boundedParser<true, boost::beast::http::buffer_body>;
using streamedAnswerParser = boundedParser<false, boost::beast::http::buffer_body>;

// Reads into `buffer` until `parser` has a whole header; what follows it stays in
// `buffer`. The errors are Beast's: end_of_stream when the side ended before a byte of
// it, partial_message when in the middle, the parser's own for a bad or long header.
boost::asio::awaitable<boost::system::error_code> readHeader(boost::asio::ip::tcp::socket& from,
                                                             boost::beast::flat_buffer& buffer,
                                                             streamedRequestParser& parser);
boost::asio::awaitable<boost::system::error_code> readHeader(phoneTls& from, boost::beast::flat_buffer& buffer,
                                                             streamedAnswerParser& parser);
// Reads until `parser` has taken the next part of the body (a chunk line, bytes of data
// into the body's buffer, the end), as Beast's read_some does: need_buffer when the
// body's buffer is full, the parser's own error for what it cannot read, and at the
// side's end its answer to that (none for a body that runs until the end).
boost::asio::awaitable<boost::system::error_code> readBodySome(boost::asio::ip::tcp::socket& from,
                                                               boost::beast::flat_buffer& buffer,
                                                               streamedRequestParser& parser);
boost::asio::awaitable<boost::system::error_code> readBodySome(phoneTls& from, boost::beast::flat_buffer& buffer,
                                                               streamedAnswerParser& parser);

// Appends the header as it goes on the wire: start line, fields, empty line.
void appendHeader(std::string& out, const boost::beast::http::request_header<>& header);
void appendHeader(std::string& out, const boost::beast::http::response_header<>& header);

}  // namespace pelmora
