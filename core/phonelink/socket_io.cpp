#include "core/phonelink/socket_io.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace pelmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t headerReadBytes = 16 * 1024;
// The most one read of a body takes in, as Beast's own reads.
constexpr std::size_t bodyReadBytes = 64 * 1024;

// writeNow for the phone's side; `wait` says what the connection waits for when `ec`
// is would_block.
bool sendNow(phoneTls& to, const char*& data, std::size_t& size, boost::system::error_code& ec,
             tcp::socket::wait_type& wait) {
    while (size > 0) {
        wait = tcp::socket::wait_write;
        const std::size_t n = to.writeNow(data, size, ec, wait);
        data += n;
        size -= n;
        if (ec) return false;
    }
    // The records are taken; done once they have all left.
    wait = tcp::socket::wait_write;
    return to.flushNow(ec);
}

// Reads what the side has now; would_block in `ec` with what to wait for in `wait`.
std::size_t readNow(tcp::socket& from, char* buffer, std::size_t size, boost::system::error_code& ec,
                    tcp::socket::wait_type& wait) {
    wait = tcp::socket::wait_read;
    const std::size_t n = from.read_some(asio::buffer(buffer, size), ec);
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return n;
}

std::size_t readNow(phoneTls& from, char* buffer, std::size_t size, boost::system::error_code& ec,
                    tcp::socket::wait_type& wait) {
    wait = tcp::socket::wait_read;
    return from.readNow(buffer, size, ec, wait);
}

tcp::socket& socketOf(tcp::socket& socket) { return socket; }
tcp::socket& socketOf(phoneTls& tls) { return tls.socket(); }

template <class Stream>
asio::awaitable<std::size_t> readSomeFrom(Stream& from, char* buffer, std::size_t size, boost::system::error_code& ec) {
    for (;;) {
        auto wait = tcp::socket::wait_read;
        const std::size_t n = readNow(from, buffer, size, ec, wait);
        if (ec != asio::error::would_block) co_return n;
        auto [waitError] = co_await socketOf(from).async_wait(wait, awaitTuple);
        if (waitError) {
            ec = waitError;
            co_return 0;
        }
    }
}

enum class readUntil { header, bodyPart };

// Reads until `parser` has a whole header, or the next part of the body. A header is
// read just after its side was sent something (the request, or the last response), so
// it is hardly ever there yet; the side is read through asio's own read, which waits for
// the socket, when it must, without re-arming the socket's watch as a wait does (a
// system call each time). A phone's bytes are received into its connection's inbox,
// where OpenSSL takes them from. One coroutine however many reads it takes.
template <class Stream, bool isRequest>
asio::awaitable<boost::system::error_code> readParsedFrom(Stream& from, beast::flat_buffer& buffer,
                                                          boundedParser<isRequest, http::buffer_body>& parser,
                                                          readUntil until) {
    bool any = buffer.size() > 0;
    for (;;) {
        boost::system::error_code ec;
        if (buffer.size() > 0) {
            buffer.consume(parser.feed(buffer.data(), ec));
            if (until == readUntil::bodyPart && ec != http::error::need_more) co_return ec;
            if (!ec && parser.is_header_done()) co_return ec;
            if (ec && ec != http::error::need_more) co_return ec;
        }
        const auto room = buffer.prepare(until == readUntil::header ? headerReadBytes
                                                                    : beast::read_size(buffer, bodyReadBytes));
        std::size_t n = 0;
        if constexpr (std::is_same_v<Stream, phoneTls>) {
            // OpenSSL asks for more bytes only once the inbox is empty.
            bool receive = !from.holdsUnread();
            for (auto wait = tcp::socket::wait_read;;) {
                if (receive) {
                    auto [error, got] = co_await from.socket().async_read_some(from.inboxRoom(), awaitTuple);
                    from.inboxFilled(got);
                    // An end is told by the TLS read that follows.
                    if (error && error != asio::error::eof) co_return error;
                }
                n = readNow(from, static_cast<char*>(room.data()), room.size(), ec, wait);
                if (ec != asio::error::would_block) break;
                receive = wait == tcp::socket::wait_read;
                if (!receive) {
                    auto [waitError] = co_await from.socket().async_wait(wait, awaitTuple);
                    if (waitError) co_return waitError;
                }
            }
        } else {
            auto [error, got] = co_await from.async_read_some(room, awaitTuple);
            ec = error;
            n = got;
        }
        buffer.commit(n);
        any = any || n > 0;
        if (ec == asio::error::eof) {
            if (n > 0) continue;  // parsed first; the end shows again on the next read
            if (until == readUntil::bodyPart) {
                boost::system::error_code end;
                parser.put_eof(end);
                co_return end;
            }
            co_return any ? http::error::partial_message : http::error::end_of_stream;
        }
        if (ec) co_return ec;
    }
}

void appendFields(std::string& out, const http::fields& fields) {
    for (const auto& field : fields) {
        out.append(field.name_string());
        out.append(": ");
        out.append(field.value());
        out.append("\r\n");
    }
    out.append("\r\n");
}

void appendVersion(std::string& out, unsigned version) {
    out.append("HTTP/");
    out.push_back(static_cast<char>('0' + version / 10 % 10));
    out.push_back('.');
    out.push_back(static_cast<char>('0' + version % 10));
}

}  // namespace

bool writeNow(tcp::socket& to, const char*& data, std::size_t& size, boost::system::error_code& ec) {
    while (size > 0) {
        const std::size_t n = to.write_some(asio::buffer(data, size), ec);
        data += n;
        size -= n;
        if (ec) {
            if (ec == asio::error::try_again) ec = asio::error::would_block;
            return false;
        }
    }
    return true;
}

bool writeNow(phoneTls& to, const char*& data, std::size_t& size, boost::system::error_code& ec) {
    auto wait = tcp::socket::wait_write;
    return sendNow(to, data, size, ec, wait);
}

asio::awaitable<bool> writeAll(tcp::socket& to, const char* data, std::size_t size) {
    for (boost::system::error_code ec; !writeNow(to, data, size, ec);) {
        if (ec != asio::error::would_block) co_return false;
        auto [waitError] = co_await to.async_wait(tcp::socket::wait_write, awaitTuple);
        if (waitError) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> writeAll(tcp::socket& to, iovec* pieces, std::size_t count) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = std::min<std::size_t>(count, IOV_MAX);
        const ssize_t sent = ::sendmsg(to.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
            auto [waitError] = co_await to.async_wait(tcp::socket::wait_write, awaitTuple);
            if (waitError) co_return false;
            continue;
        }
        auto left = static_cast<std::size_t>(sent);
        for (; count > 0 && left >= pieces->iov_len; ++pieces, --count) left -= pieces->iov_len;
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    co_return true;
}

asio::awaitable<bool> writeAll(phoneTls& to, const char* data, std::size_t size) {
    auto wait = tcp::socket::wait_write;
    for (boost::system::error_code ec; !sendNow(to, data, size, ec, wait);) {
        if (ec != asio::error::would_block) co_return false;
        auto [waitError] = co_await to.socket().async_wait(wait, awaitTuple);
        if (waitError) co_return false;
    }
    co_return true;
}

asio::awaitable<std::size_t> readSome(phoneTls& from, char* buffer, std::size_t size, boost::system::error_code& ec) {
    return readSomeFrom(from, buffer, size, ec);
}

asio::awaitable<std::size_t> readSome(tcp::socket& from, char* buffer, std::size_t size, boost::system::error_code& ec) {
    return readSomeFrom(from, buffer, size, ec);
}

// Not coroutines themselves: each hands back the one coroutine that does the work.
asio::awaitable<boost::system::error_code> readHeader(tcp::socket& from, beast::flat_buffer& buffer,
                                                      streamedRequestParser& parser) {
    return readParsedFrom(from, buffer, parser, readUntil::header);
}

asio::awaitable<boost::system::error_code> readHeader(phoneTls& from, beast::flat_buffer& buffer,
                                                      streamedAnswerParser& parser) {
    return readParsedFrom(from, buffer, parser, readUntil::header);
}

asio::awaitable<boost::system::error_code> readBodySome(tcp::socket& from, beast::flat_buffer& buffer,
                                                        streamedRequestParser& parser) {
    return readParsedFrom(from, buffer, parser, readUntil::bodyPart);
}

asio::awaitable<boost::system::error_code> readBodySome(phoneTls& from, beast::flat_buffer& buffer,
                                                        streamedAnswerParser& parser) {
    return readParsedFrom(from, buffer, parser, readUntil::bodyPart);
}

void appendHeader(std::string& out, const http::request_header<>& header) {
    out.append(header.method_string());
    out.push_back(' ');
    out.append(header.target());
    out.push_back(' ');
    appendVersion(out, header.version());
    out.append("\r\n");
    appendFields(out, header);
}

void appendHeader(std::string& out, const http::response_header<>& header) {
    appendVersion(out, header.version());
    out.push_back(' ');
    out.append(std::to_string(header.result_int()));
    out.push_back(' ');
    const auto reason = header.reason();
    out.append(reason.empty() ? http::obsolete_reason(header.result()) : reason);
    out.append("\r\n");
    appendFields(out, header);
}

}  // namespace pelmora
