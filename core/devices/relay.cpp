#include "core/devices/relay.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pelmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, char* buffer, std::size_t size) {
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer, size), awaitTuple);
        if (n > 0) {
            auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer, n), awaitTuple);
            if (writeError) co_return;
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

}  // namespace

asio::awaitable<void> relayUpgrade(asio::ip::tcp::socket& client, phoneTls& phone,
                                   boost::beast::flat_buffer& clientPending,
                                   boost::beast::flat_buffer& phonePending) {
    if (!co_await flushPending(client, phonePending)) co_return;
    if (!co_await flushPending(phone, clientPending)) co_return;
    // One allocation for the life of the connection: a buffer per direction.
    auto buffers = std::make_unique_for_overwrite<char[]>(2 * relayBufferBytes);
    char* down = buffers.get();
    char* up = buffers.get() + relayBufferBytes;
    co_await (pump(phone, client, down, relayBufferBytes) || pump(client, phone, up, relayBufferBytes));
}

}  // namespace pelmora
