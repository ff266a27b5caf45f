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

// Room for a relay buffer's worth of records received behind the partial record that
// the last receive left.
constexpr std::size_t recordsBufferBytes = relayBufferBytes + maxTlsRecordBytes;
constexpr std::size_t maxPieces = 128;

// The downstream pipeline: chunks the relay's loop has received (and decrypted), sent to
// the client by a second loop. Shared by both loops; each chunk belongs to one side at a
// time. A chunk is a buffer and where in it the data to send lies: one piece from
// OpenSSL's reads, or each record's data when the relay opens the records itself.
struct downPipe {
    static constexpr std::size_t chunks = 3;
    static constexpr std::size_t endOfStream = chunks;
    struct chunk {
        char* data = nullptr;
        std::vector<iovec> pieces;
    };
    using chunkChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

    downPipe(const asio::any_io_executor& relayLoop, tcp::socket out)
        : memory(std::make_unique_for_overwrite<char[]>(chunks * recordsBufferBytes)),
          out(std::move(out)),
          full(this->out.get_executor(), chunks),
          free(relayLoop, chunks),
          drained(relayLoop, 1) {
        for (std::size_t i = 0; i < chunks; ++i) {
            slots[i].data = memory.get() + i * recordsBufferBytes;
            slots[i].pieces.reserve(maxPieces);
            free.try_send(boost::system::error_code{}, i);
        }
    }

    // Every wait on the pipe completes.
    void close() {
        full.close();
        free.close();
        drained.close();
    }

    std::unique_ptr<char[]> memory;
    chunk slots[chunks];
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
        auto [ec, i] = co_await pipe->full.async_receive(awaitTuple);
        if (ec) break;
        if (i == downPipe::endOfStream) {
            pipe->drained.try_send(boost::system::error_code{});
            break;
        }
        auto& pieces = pipe->slots[i].pieces;
        auto writing = writeAll(pipe->out, pieces.data(), pieces.size());
        if (!co_await std::move(writing)) {
            pipe->close();
            break;
        }
        pieces.clear();
        pipe->free.try_send(boost::system::error_code{}, i);
    }
    boost::system::error_code ignored;
    pipe->out.close(ignored);
}

std::atomic<std::size_t> pipelinesStarted{0};
std::atomic<std::size_t> readTakeovers{0};

// Starts the pipeline to `client` on a second loop; none when there is no second loop
// or the socket cannot be duplicated.
std::shared_ptr<downPipe> startPipe(tcp::socket& client, ioLoops* loops, const asio::any_io_executor& here) {
    if (!loops) return nullptr;
    const auto* loop = here.target<ioLoops::executor_type>();
    if (!loop) return nullptr;
    auto other = loops->spare(*loop);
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
    pipe->seat = loops->sit(*other);
    asio::co_spawn(*other, sendChunks(pipe), asio::detached);
    pipelinesStarted.fetch_add(1, std::memory_order_relaxed);
    return pipe;
}

// Hands chunk `i` to the second loop and takes the next free one; false when the pipe
// closed.
asio::awaitable<bool> passOn(downPipe& pipe, std::size_t& i) {
    auto [sendError] = co_await pipe.full.async_send(boost::system::error_code{}, i, awaitTuple);
    if (sendError) co_return false;
    auto [freeError, next] = co_await pipe.free.async_receive(awaitTuple);
    if (freeError) co_return false;
    i = next;
    co_return true;
}

// The phone's side ended: what is on its way still reaches the client.
asio::awaitable<void> drain(downPipe& pipe) {
    auto [endError] = co_await pipe.full.async_send(boost::system::error_code{}, downPipe::endOfStream, awaitTuple);
    if (!endError) (void)co_await pipe.drained.async_receive(awaitTuple);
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

// Phone to client once the relay reads the phone's records itself: each receive lands
// in one buffer, its whole records are opened there and their data leaves from there,
// with no copy in between; the partial record at its end moves to the front of the next
// receive. With a pipeline, a buffer of opened records goes to the second loop while
// this one receives into the next. `data` (`recordsBufferBytes` long; the pipeline's
// chunk `slot` when there is one) holds `filled` bytes received before. False when the
// relay must stop at once (a failure, or a record that is not what the phone's key
// sealed); true at the phone's end, once what came before it is on its way.
asio::awaitable<bool> pumpRecords(phoneTls& phone, tcp::socket& client, downPipe* pipe, std::size_t slot, char* data,
                                  std::size_t filled, tls13Opener& opener) {
    downPipe::chunk own{data, {}};
    if (!pipe) own.pieces.reserve(maxPieces);
    downPipe::chunk* c = pipe ? &pipe->slots[slot] : &own;
    const int fd = phone.socket().native_handle();
    std::size_t parsed = 0;
    for (bool ended = false; !ended;) {
        auto opened = opener.open(c->data + parsed, filled - parsed, c->pieces, maxPieces);
        if (!opened) co_return false;
        parsed += opened->consumed;
        if (opened->keyUpdateRequested) phone.answerKeyUpdate();
        ended = opened->closed;

        if (!ended && c->pieces.empty()) {
            // Only part of a record is here: it moves to the front, and more is received.
            std::memmove(c->data, c->data + parsed, filled - parsed);
            filled -= parsed;
            parsed = 0;
            const ssize_t n = ::recv(fd, c->data + filled, recordsBufferBytes - filled, MSG_DONTWAIT);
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
        if (c->pieces.empty()) continue;
        if (!pipe) {
            auto writing = writeAll(client, c->pieces.data(), c->pieces.size());
            if (!co_await std::move(writing)) co_return false;
            c->pieces.clear();
            continue;
        }
        // The second loop only reads the chunk, and only where its pieces lie: the
        // partial record behind them can be taken from it after it is handed over.
        const char* rest = c->data + parsed;
        auto passing = passOn(*pipe, slot);
        if (!co_await std::move(passing)) co_return false;
        c = &pipe->slots[slot];
        filled -= parsed;
        parsed = 0;
        std::memcpy(c->data, rest, filled);
    }
    co_return true;
}

// Phone to client: direct while interactive. Once bulk, sending moves to a second loop
// when there is one, and the relay opens the phone's records itself when the
// connection allows that (TLS 1.3): that spares OpenSSL's two copies of every byte.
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
    std::size_t slot = 0;
    char* into = buffer;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await readSome(phone, into, relayBufferBytes, ec);
        if (n > 0) {
            if (pipe) {
                pipe->slots[slot].pieces.push_back({into, n});
                auto passing = passOn(*pipe, slot);
                if (!co_await std::move(passing)) co_return;
                into = pipe->slots[slot].data;
            } else {
                auto writing = writeAll(client, into, n);
                if (!co_await std::move(writing)) co_return;
                isBulk = isBulk || bulk.saw(n);
            }
        }
        if (ec) break;
        if (!isBulk) continue;
        if (!pipe && !pipeFailed) {
            const auto here = co_await asio::this_coro::executor;
            pipe = startPipe(client, loops, here);
            pipeFailed = !pipe;
            if (pipe) {
                auto [freeError, first] = co_await pipe->free.async_receive(awaitTuple);
                if (freeError) co_return;
                slot = first;
                into = pipe->slots[slot].data;
            }
        }
        if (takeover == phoneTls::takeover::never) continue;
        if (!pipe && !records) records = std::make_unique_for_overwrite<char[]>(recordsBufferBytes);
        char* target = pipe ? into : records.get();
        std::optional<tls13Opener> opener;
        std::size_t carried = 0;
        takeover = phone.takeOverReads(opener, target, recordsBufferBytes, carried);
        if (takeover != phoneTls::takeover::taken) continue;
        readTakeovers.fetch_add(1, std::memory_order_relaxed);
        auto relaying = pumpRecords(phone, client, pipe.get(), slot, target, carried, *opener);
        if (!co_await std::move(relaying)) co_return;
        break;
    }
    if (pipe) {
        auto draining = drain(*pipe);
        co_await std::move(draining);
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
