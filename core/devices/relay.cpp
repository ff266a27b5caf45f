#include "core/devices/relay.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/io_loops.h"

namespace pelmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// Both sides are tried non-blocking, and a pump waits only for the readiness a side
// asks for: an asio operation that completes at once would be posted (a round through
// the scheduler, on a pool a hand-off to another thread), and asio::async_write cuts a
// large buffer into 64 KiB sends.
asio::awaitable<bool> writeAll(tcp::socket& to, const char* data, std::size_t size) {
    while (size > 0) {
        boost::system::error_code ec;
        const std::size_t n = to.write_some(asio::buffer(data, size), ec);
        data += n;
        size -= n;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [waitError] = co_await to.async_wait(tcp::socket::wait_write, awaitTuple);
            if (waitError) co_return false;
        } else if (ec) {
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<bool> writeAll(phoneTls& to, const char* data, std::size_t size) {
    while (size > 0) {
        boost::system::error_code ec;
        auto wait = tcp::socket::wait_write;
        const std::size_t n = to.writeNow(data, size, ec, wait);
        data += n;
        size -= n;
        if (ec == asio::error::would_block) {
            auto [waitError] = co_await to.socket().async_wait(wait, awaitTuple);
            if (waitError) co_return false;
        } else if (ec) {
            co_return false;
        }
    }
    // The records are taken; done once they have all left.
    for (boost::system::error_code ec; !to.flushNow(ec);) {
        if (ec != asio::error::would_block) co_return false;
        auto [waitError] = co_await to.socket().async_wait(tcp::socket::wait_write, awaitTuple);
        if (waitError) co_return false;
    }
    co_return true;
}

// Reads what one side has now, waiting only when it has nothing; 0 with `ec` set when
// the side ended or failed.
asio::awaitable<std::size_t> readSome(phoneTls& from, char* buffer, std::size_t size, boost::system::error_code& ec) {
    for (;;) {
        auto wait = tcp::socket::wait_read;
        const std::size_t n = from.readNow(buffer, size, ec, wait);
        if (ec != asio::error::would_block) co_return n;
        auto [waitError] = co_await from.socket().async_wait(wait, awaitTuple);
        if (waitError) {
            ec = waitError;
            co_return 0;
        }
    }
}

asio::awaitable<std::size_t> readSome(tcp::socket& from, char* buffer, std::size_t size, boost::system::error_code& ec) {
    for (;;) {
        const std::size_t n = from.read_some(asio::buffer(buffer, size), ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return n;
        auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, awaitTuple);
        if (waitError) {
            ec = waitError;
            co_return 0;
        }
    }
}

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, char* buffer, std::size_t size) {
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await readSome(from, buffer, size, ec);
        if (n > 0 && !co_await writeAll(to, buffer, n)) co_return;
        if (ec) co_return;
    }
}

template <class To>
asio::awaitable<bool> flushPending(To& to, boost::beast::flat_buffer& pending) {
    if (pending.size() == 0) co_return true;
    auto [ec, n] = co_await asio::async_write(to, pending.data(), awaitTuple);
    pending.consume(pending.size());
    co_return !ec;
}

}  // namespace

asio::awaitable<void> relayUpgrade(tcp::socket& client, phoneTls& phone, boost::beast::flat_buffer& clientPending,
                                   boost::beast::flat_buffer& phonePending) {
    if (!co_await flushPending(client, phonePending)) co_return;
    if (!co_await flushPending(phone, clientPending)) co_return;
    boost::system::error_code ec;
    client.non_blocking(true, ec);
    if (ec) co_return;
    // One allocation for the life of the connection: a buffer per direction.
    auto buffers = std::make_unique_for_overwrite<char[]>(2 * relayBufferBytes);
    // The answer to what was just relayed, or the next chunk of a stream, usually comes
    // within the loop's polling time: the loop polls rather than sleeps while it relays.
    const auto polling = ioLoops::holdPolling();
    co_await (pump(phone, client, buffers.get(), relayBufferBytes) ||
              pump(client, phone, buffers.get() + relayBufferBytes, relayBufferBytes));
}

}  // namespace pelmora
