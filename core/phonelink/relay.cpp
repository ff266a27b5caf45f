#include "core/phonelink/relay.h"

#include <atomic>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/io_loops.h"
#include "core/phonelink/socket_io.h"

namespace pelmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, char* buffer, std::size_t size) {
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await readSome(from, buffer, size, ec);
        if (n > 0) {
            auto writing = writeAll(to, buffer, n);
            if (!co_await std::move(writing)) co_return;
        }
        if (ec) co_return;
    }
}

// The downstream pipeline: chunks the relay's loop has decrypted, sent to the client by
// a second loop. Shared by both loops; each chunk belongs to one side at a time.
struct chunk {
    char* data = nullptr;
    std::size_t size = 0;  // 0: the end of the stream
};
using chunkChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, chunk)>;

struct downPipe {
    static constexpr std::size_t chunks = 3;

    downPipe(const asio::any_io_executor& relayLoop, tcp::socket out)
        : memory(std::make_unique_for_overwrite<char[]>(chunks * relayBufferBytes)),
          out(std::move(out)),
          full(this->out.get_executor(), chunks),
          free(relayLoop, chunks),
          drained(relayLoop, 1) {
        for (std::size_t i = 0; i < chunks; ++i)
            free.try_send(boost::system::error_code{}, chunk{memory.get() + i * relayBufferBytes, 0});
    }

    // Every wait on the pipe completes.
    void close() {
        full.close();
        free.close();
        drained.close();
    }

    std::unique_ptr<char[]> memory;
    tcp::socket out;  // a duplicate of the client's socket, on the second loop
    chunkChannel full;
    chunkChannel free;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> drained;
    ioLoops::seat seat;
};

// The second loop's side: sends chunks in order and hands them back; at the end of
// the stream says so. A failed send closes the pipe, and with it the relay's side.
asio::awaitable<void> sendChunks(std::shared_ptr<downPipe> pipe) {
    for (;;) {
        auto [ec, c] = co_await pipe->full.async_receive(awaitTuple);
        if (ec) break;
        if (c.size == 0) {
            pipe->drained.try_send(boost::system::error_code{});
            break;
        }
        auto writing = writeAll(pipe->out, c.data, c.size);
        if (!co_await std::move(writing)) {
            pipe->close();
            break;
        }
        pipe->free.try_send(boost::system::error_code{}, chunk{c.data, 0});
    }
    boost::system::error_code ignored;
    pipe->out.close(ignored);
}

std::atomic<std::size_t> pipelinesStarted{0};
std::atomic<std::size_t> readTakeovers{0};

// Starts the pipeline to `client` on a second loop; none when there is no second loop
// or the socket cannot be duplicated.
std::shared_ptr<downPipe> startPipe(tcp::socket& client, ioLoops& loops, const asio::any_io_executor& here) {
    const auto* loop = here.target<ioLoops::executor_type>();
    if (!loop) return nullptr;
    auto other = loops.spare(*loop);
    if (!other) return nullptr;
    boost::system::error_code ec;
    const auto protocol = client.local_endpoint(ec).protocol();
    if (ec) return nullptr;
    const int fd = ::dup(client.native_handle());
    if (fd < 0) return nullptr;
    tcp::socket out(*other);
    if (out.assign(protocol, fd, ec); ec) {
        ::close(fd);
        return nullptr;
    }
    if (out.non_blocking(true, ec); ec) return nullptr;
    auto pipe = std::make_shared<downPipe>(here, std::move(out));
    pipe->seat = loops.sit(*other);
    asio::co_spawn(*other, sendChunks(pipe), asio::detached);
    pipelinesStarted.fetch_add(1, std::memory_order_relaxed);
    return pipe;
}

// Reads that keep filling most of the buffer: the phone sends faster than one loop
// relays, and decrypting and sending are worth doing side by side.
class bulkDetector {
public:
    bool saw(std::size_t n) {
        // A read that filled the buffer often leaves the rest of a record for a short
        // next read, which is part of the same run.
        if (n >= relayBufferBytes / 2)
            ++run_;
        else if (!lastFull_)
            run_ = 0;
        lastFull_ = n == relayBufferBytes;
        return run_ >= bulkRun;
    }

private:
    static constexpr int bulkRun = 8;
    int run_ = 0;
    bool lastFull_ = false;
};

// Room for a relay buffer's worth of records received behind the partial record that
// the last receive left.
constexpr std::size_t recordsBufferBytes = relayBufferBytes + maxTlsRecordBytes;
constexpr std::size_t maxPieces = 128;

// Phone to client once the relay reads the phone's records itself: each receive lands
// in one buffer, its whole records are opened there and their data leaves from there,
// with no copy in between; the partial record at its end moves to the front. `data`
// (`recordsBufferBytes` long) holds `filled` bytes received before. False when the relay
// must stop at once (a failure, or a record that is not what the phone's key sealed);
// true at the phone's end, once what came before it has left.
asio::awaitable<bool> pumpRecords(phoneTls& phone, tcp::socket& client, char* data, std::size_t filled,
                                  tls13Opener& opener) {
    std::vector<iovec> pieces;
    pieces.reserve(maxPieces);
    const int fd = phone.socket().native_handle();
    std::size_t parsed = 0;
    for (bool ended = false; !ended;) {
        auto opened = opener.open(data + parsed, filled - parsed, pieces, maxPieces);
        if (!opened) co_return false;
        parsed += opened->consumed;
        if (opened->keyUpdateRequested) phone.answerKeyUpdate();
        ended = opened->closed;

        if (!ended && pieces.empty()) {
            // Only part of a record is here: it moves to the front, and more is received.
            std::memmove(data, data + parsed, filled - parsed);
            filled -= parsed;
            parsed = 0;
            const ssize_t n = ::recv(fd, data + filled, recordsBufferBytes - filled, MSG_DONTWAIT);
            if (n > 0) {
                filled += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                auto [waitError] = co_await phone.socket().async_wait(tcp::socket::wait_read, awaitTuple);
                if (waitError) co_return false;
                continue;
            }
            // Closed without an alert, or failed: the end either way.
            ended = true;
        }
        if (pieces.empty()) continue;
        auto writing = writeAll(client, pieces.data(), pieces.size());
        if (!co_await std::move(writing)) co_return false;
        pieces.clear();
    }
    co_return true;
}

// Phone to client: direct while interactive. Once bulk, from the phone's records
// themselves when the connection allows that (TLS 1.3), else through the pipeline.
asio::awaitable<void> pumpDown(phoneTls& phone, tcp::socket& client, char* buffer, ioLoops* loops) {
    std::shared_ptr<downPipe> pipe;
    // Cancelled (the client's side ended first), the pipeline stops where it is.
    struct closer {
        std::shared_ptr<downPipe>& pipe;
        ~closer() {
            if (pipe) pipe->close();
        }
    } closeOnExit{pipe};
    bulkDetector bulk;
    bool isBulk = false;
    bool pipeFailed = false;
    auto takeover = phoneTls::takeover::notNow;
    std::unique_ptr<char[]> records;
    chunk into{buffer, 0};
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await readSome(phone, into.data, relayBufferBytes, ec);
        if (n > 0) {
            if (pipe) {
                auto [sendError] = co_await pipe->full.async_send(boost::system::error_code{}, chunk{into.data, n},
                                                                  awaitTuple);
                if (sendError) co_return;
                auto [freeError, next] = co_await pipe->free.async_receive(awaitTuple);
                if (freeError) co_return;
                into = next;
            } else {
                auto writing = writeAll(client, into.data, n);
                if (!co_await std::move(writing)) co_return;
                isBulk = isBulk || bulk.saw(n);
                if (isBulk && takeover == phoneTls::takeover::never && loops && !pipeFailed) {
                    const auto here = co_await asio::this_coro::executor;
                    pipe = startPipe(client, *loops, here);
                    pipeFailed = !pipe;
                    if (pipe) {
                        auto [freeError, first] = co_await pipe->free.async_receive(awaitTuple);
                        if (freeError) co_return;
                        into = first;
                    }
                }
            }
        }
        if (ec) break;
        if (!isBulk || takeover == phoneTls::takeover::never) continue;
        // Opening the records where they arrive saves more than a second loop gains: it
        // spares OpenSSL's two copies of every byte, on one loop.
        if (!records) records = std::make_unique_for_overwrite<char[]>(recordsBufferBytes);
        std::optional<tls13Opener> opener;
        std::size_t carried = 0;
        takeover = phone.takeOverReads(opener, records.get(), recordsBufferBytes, carried);
        if (takeover != phoneTls::takeover::taken) continue;
        readTakeovers.fetch_add(1, std::memory_order_relaxed);
        auto relaying = pumpRecords(phone, client, records.get(), carried, *opener);
        if (!co_await std::move(relaying)) co_return;
        break;
    }
    // The phone's side ended: what is on its way still reaches the client.
    if (pipe) {
        auto [endError] = co_await pipe->full.async_send(boost::system::error_code{}, chunk{}, awaitTuple);
        if (!endError) (void)co_await pipe->drained.async_receive(awaitTuple);
    }
}

template <class To>
asio::awaitable<bool> flushPending(To& to, boost::beast::flat_buffer& pending) {
    if (pending.size() == 0) co_return true;
    auto writing = writeAll(to, static_cast<const char*>(pending.data().data()), pending.size());
    const bool written = co_await std::move(writing);
    pending.consume(pending.size());
    co_return written;
}

}  // namespace

std::size_t relayPipelinesStarted() { return pipelinesStarted.load(std::memory_order_relaxed); }
std::size_t relayReadTakeovers() { return readTakeovers.load(std::memory_order_relaxed); }

asio::awaitable<void> relayUpgrade(tcp::socket& client, phoneTls& phone, boost::beast::flat_buffer& clientPending,
                                   boost::beast::flat_buffer& phonePending, ioLoops* loops) {
    boost::system::error_code ec;
    client.non_blocking(true, ec);
    if (ec) co_return;
    auto flushingClient = flushPending(client, phonePending);
    if (!co_await std::move(flushingClient)) co_return;
    auto flushingPhone = flushPending(phone, clientPending);
    if (!co_await std::move(flushingPhone)) co_return;
    // One allocation for the life of the connection: a buffer per direction.
    auto buffers = std::make_unique_for_overwrite<char[]>(2 * relayBufferBytes);
    // The answer to what was just relayed, or the next chunk of a stream, usually comes
    // within the loop's polling time: the loop polls rather than sleeps while it relays.
    const auto polling = ioLoops::holdPolling();
    co_await (pumpDown(phone, client, buffers.get(), loops) ||
              pump(client, phone, buffers.get() + relayBufferBytes, relayBufferBytes));
}

}  // namespace pelmora
