#pragma once
// Running a coroutine from a test's thread until it is done. `runSync` runs it on an
// io_context on this thread (the caller's, restarted first, or one of its own), together
// with whatever else was handed to that context; `runOnPool` hands it to a new strand of
// an io_context that a pool of threads already runs and waits for it. Both return what
// the coroutine returns and throw what it throws. A result travels in an optional, so
// types that are not default-constructible (a socket, a result of one) come back too:
// co_spawn makes a default value of a coroutine's result type when it fails.
//
// Thread-safety: `runSync` runs the context on the calling thread, so no other thread
// may run it meanwhile; `runOnPool` may be called from any thread but the pool's.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace pelmora::testing {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> optionally(boost::asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

}  // namespace detail

template <class T>
T runSync(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    auto done = boost::asio::co_spawn(io, detail::optionally(std::move(op)), boost::asio::use_future);
    io.restart();
    io.run();
    return std::move(*done.get());
}

inline void runSync(boost::asio::io_context& io, boost::asio::awaitable<void> op) {
    auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.restart();
    io.run();
    done.get();
}

template <class T>
T runSync(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    return runSync(io, std::move(op));
}

// On a strand, as the core runs every coroutine: the two sides of an `||` inside must
// not run on two pool threads at once.
template <class T>
T runOnPool(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    auto done = boost::asio::co_spawn(boost::asio::make_strand(io), detail::optionally(std::move(op)),
                                      boost::asio::use_future);
    return std::move(*done.get());
}

}  // namespace pelmora::testing
