#include "core/devices/relay.h"

#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/io_loops.h"

namespace pelmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
// Reads smaller than this are taken for an interactive exchange (input, an echo, a
// small frame), whose loop then polls for the answer instead of sleeping. Bulk
// transfers fill the buffers and let the loops sleep while they wait.
constexpr std::size_t interactiveBytes = 16 * 1024;

// Holds the calling loop polling while the traffic it relays is interactive.
class pollingByTraffic {
public:
    void saw(std::size_t bytes) {
        if (bytes < interactiveBytes) {
            if (!held_) held_ = ioLoops::holdPolling();
        } else {
            held_.reset();
        }
    }

private:
    std::optional<ioLoops::pollHold> held_;
};

// Both sides are tried non-blocking, and a pump waits only for the readiness a side
// asks for: an asio operation that completes at once is posted, which hands the relay
// to another pool thread, and asio::async_write cuts a large buffer into 64 KiB sends.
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
asio::awaitable<void> pump(From& from, To& to, char* buffer, std::size_t size, pollingByTraffic& polling) {
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await readSome(from, buffer, size, ec);
        if (n > 0) {
            polling.saw(n);
            if (!co_await writeAll(to, buffer, n)) co_return;
        }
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

// Both directions on the phone connection's loop.
asio::awaitable<void> relayOnOneLoop(tcp::socket& client, phoneTls& phone) {
    // One allocation for the life of the connection: a buffer per direction.
    auto buffers = std::make_unique_for_overwrite<char[]>(2 * relayBufferBytes);
    pollingByTraffic polling;
    co_await (pump(phone, client, buffers.get(), relayBufferBytes, polling) ||
              pump(client, phone, buffers.get() + relayBufferBytes, relayBufferBytes, polling));
}

// The relay on two loops: the phone's TLS connection stays on its loop, which decrypts
// and encrypts; the shell's connection moves to a second loop, which sends and receives
// its plaintext. Filled buffers pass between the two, so one chunk is being decrypted
// while the one before it is being sent.
struct chunk {
    char* data = nullptr;
    std::size_t size = 0;
};
using chunkChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, chunk)>;

constexpr std::size_t chunksPerDirection = 2;

struct twoLoopRelay {
    twoLoopRelay(const asio::any_io_executor& phoneSide, const asio::any_io_executor& clientSide)
        : memory(std::make_unique_for_overwrite<char[]>(2 * chunksPerDirection * relayBufferBytes)),
          freeDown(clientSide, chunksPerDirection),
          fullDown(phoneSide, chunksPerDirection),
          freeUp(phoneSide, chunksPerDirection),
          fullUp(clientSide, chunksPerDirection),
          clientDone(clientSide, 1) {
        for (std::size_t i = 0; i < chunksPerDirection; ++i) {
            freeDown.try_send(boost::system::error_code{}, chunk{memory.get() + i * relayBufferBytes, 0});
            freeUp.try_send(boost::system::error_code{},
                            chunk{memory.get() + (chunksPerDirection + i) * relayBufferBytes, 0});
        }
    }

    // Either side ending ends the other: every wait on a channel completes.
    void end() {
        freeDown.close();
        fullDown.close();
        freeUp.close();
        fullUp.close();
    }

    std::unique_ptr<char[]> memory;
    chunkChannel freeDown;  // phone side takes, client side gives back
    chunkChannel fullDown;  // phone side gives, client side takes
    chunkChannel freeUp;    // client side takes, phone side gives back
    chunkChannel fullUp;    // client side gives, phone side takes
    asio::experimental::concurrent_channel<void(boost::system::error_code)> clientDone;
};

template <class From>
asio::awaitable<void> fillChunks(From& from, chunkChannel& free, chunkChannel& full, twoLoopRelay& relay,
                                 pollingByTraffic& polling) {
    for (;;) {
        auto [ec, c] = co_await free.async_receive(awaitTuple);
        if (ec) break;
        boost::system::error_code readError;
        c.size = co_await readSome(from, c.data, relayBufferBytes, readError);
        if (c.size > 0) {
            polling.saw(c.size);
            auto [sendError] = co_await full.async_send(boost::system::error_code{}, c, awaitTuple);
            if (sendError) break;
        }
        if (readError) break;
    }
    relay.end();
}

template <class To>
asio::awaitable<void> drainChunks(To& to, chunkChannel& full, chunkChannel& free, twoLoopRelay& relay) {
    for (;;) {
        auto [ec, c] = co_await full.async_receive(awaitTuple);
        if (ec) break;
        if (!co_await writeAll(to, c.data, c.size)) break;
        if (!free.try_send(boost::system::error_code{}, chunk{c.data, 0})) break;
    }
    relay.end();
}

asio::awaitable<void> clientSide(tcp::socket& client, twoLoopRelay& relay) {
    pollingByTraffic polling;
    co_await (drainChunks(client, relay.fullDown, relay.freeDown, relay) ||
              fillChunks(client, relay.freeUp, relay.fullUp, relay, polling));
}

asio::awaitable<void> relayOnTwoLoops(tcp::socket& client, phoneTls& phone, const asio::any_io_executor& other) {
    boost::system::error_code ec;
    const auto protocol = client.local_endpoint(ec).protocol();
    if (ec) co_return;
    // The descriptor leaves this loop's poller for the other's, and comes back at the
    // end for the caller to close.
    const int fd = client.release(ec);
    if (ec) co_return;
    tcp::socket moved(other);
    moved.assign(protocol, fd, ec);
    if (!ec) moved.non_blocking(true, ec);
    if (ec) {
        boost::system::error_code ignored;
        client.assign(protocol, moved.is_open() ? moved.release(ignored) : fd, ignored);
        co_return;
    }

    twoLoopRelay relay(phone.get_executor(), other);
    asio::co_spawn(other, clientSide(moved, relay), [&relay](std::exception_ptr) {
        relay.end();
        relay.clientDone.try_send(boost::system::error_code{});
    });
    {
        pollingByTraffic polling;
        co_await (fillChunks(phone, relay.freeDown, relay.fullDown, relay, polling) ||
                  drainChunks(phone, relay.fullUp, relay.freeUp, relay));
    }
    relay.end();
    // The client side uses `moved` and `relay` until it has finished.
    (void)co_await relay.clientDone.async_receive(awaitTuple);
    const int back = moved.release(ec);
    if (!ec) client.assign(protocol, back, ec);
}

}  // namespace

asio::awaitable<void> relayUpgrade(tcp::socket& client, phoneTls& phone, boost::beast::flat_buffer& clientPending,
                                   boost::beast::flat_buffer& phonePending, std::optional<asio::any_io_executor> other) {
    if (!co_await flushPending(client, phonePending)) co_return;
    if (!co_await flushPending(phone, clientPending)) co_return;
    boost::system::error_code ec;
    client.non_blocking(true, ec);
    if (ec) co_return;
    if (other) {
        co_await relayOnTwoLoops(client, phone, *other);
    } else {
        co_await relayOnOneLoop(client, phone);
    }
}

}  // namespace pelmora
