#pragma once
// The one cancellation model of the core. A `context` is a cheap, copyable handle on a
// shared state that ends once: when its cancel function is called, when its deadline
// passes, or when its parent ends. Ending reaches every derived context and runs every
// registered callback, so a pending operation started under a context is stopped
// however deep it sits. A context that has ended reports why: "context canceled"
// (errorKind::canceled) or "context deadline exceeded" (errorKind::timeout).
//
// Coroutines wait on a context with `waitDone`, bound an operation with `untilDone`, and
// pause with `sleepCtx`; all three stop the moment the context ends. Every operation
// here is safe from any thread. Callbacks run on the thread that ended the context (for
// deadlines, a timer thread of this module) and must own what they touch; one that acts
// on an executor is registered with `postOnDone`, since an I/O context may be shut down
// and destroyed at the very moment another thread ends a context.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/base/error.h"

namespace pelmora {

namespace detail {
struct contextState;
}

class cancelRegistration;

class context {
public:
    using clock = std::chrono::steady_clock;

    // The root: never ends by itself.
    static context background();

    // A child that ends when `cancel` is called or the parent ends.
    static std::pair<context, std::function<void()>> withCancel(const context& parent);
    // A child that also ends at `deadline` (or its parent's, if that is earlier).
    static std::pair<context, std::function<void()>> withDeadline(const context& parent,
                                                                  clock::time_point deadline);
    static std::pair<context, std::function<void()>> withTimeout(const context& parent,
                                                                 clock::duration timeout);

    bool done() const;
    // Why the context ended; no value while it lasts.
    std::optional<error> err() const;
    std::optional<clock::time_point> deadline() const;

    // Runs `fn` once when the context ends, at once if it has already ended. Dropping
    // the registration before then unregisters it; it does not wait for a callback
    // that is already running.
    [[nodiscard]] cancelRegistration onDone(std::function<void()> fn) const;

    // Blocks the calling thread until the context ends or `timeout` passes; true when
    // it ended (its callbacks may still be running on the thread that ended it). For
    // threads outside the I/O pool (start-up, the lock take-over).
    bool waitFor(clock::duration timeout) const;

private:
    explicit context(std::shared_ptr<detail::contextState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::contextState> state_;
    friend struct detail::contextState;
};

class cancelRegistration {
public:
    cancelRegistration() = default;
    cancelRegistration(cancelRegistration&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)), held_(std::move(other.held_)) {}
    cancelRegistration& operator=(cancelRegistration&& other) noexcept;
    cancelRegistration(const cancelRegistration&) = delete;
    cancelRegistration& operator=(const cancelRegistration&) = delete;
    ~cancelRegistration() { reset(); }

    void reset();

private:
    friend class context;
    friend cancelRegistration postOnDone(const context&, const boost::asio::any_io_executor&,
                                         std::function<void()>);
    cancelRegistration(std::weak_ptr<detail::contextState> s, std::uint64_t id)
        : state_(std::move(s)), id_(id) {}
    std::weak_ptr<detail::contextState> state_;
    std::uint64_t id_ = 0;
    // Let go with the registration: for `postOnDone`, the posted function.
    std::shared_ptr<void> held_;
};

// Posts `fn` to `executor` once the context ends (at once if it has ended already).
// The thread that ends the context reaches the executor's execution context only
// before that has begun to shut down: no post starts later, and `fn`, with what it
// holds, is released by the registration's holder or on the executor. Dropping the
// registration unregisters it.
[[nodiscard]] cancelRegistration postOnDone(const context& ctx, const boost::asio::any_io_executor& executor,
                                            std::function<void()> fn);

// The error of a context that ended (for callers that must report it).
error contextError(const context& ctx);

// Deadlines of contexts that are still waiting for them, process-wide (diagnostics).
std::size_t waitingDeadlines();

// Completes when the context ends. Cancelling the awaiting coroutine's operation (as
// the || operator does for the loser) ends the wait early.
boost::asio::awaitable<void> waitDone(context ctx);

// Waits `d` or until the context ends: success when the full time passed, otherwise the
// context's error.
boost::asio::awaitable<result<void>> sleepCtx(context ctx, context::clock::duration d);

// Runs `op` until it completes or the context ends, whichever is first; in the second
// case the operation is cancelled and the context's error is the result. Like every ||
// of awaitables, the caller must run on a strand (or a one-thread context): the two sides
// are spawned on the caller's executor and must never run on two threads at once.
template <class T>
boost::asio::awaitable<result<T>> untilDone(context ctx, boost::asio::awaitable<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(op) || waitDone(ctx));
    if (outcome.index() == 1) co_return std::unexpected(contextError(ctx));
    if constexpr (std::is_void_v<T>) {
        co_return result<void>{};
    } else {
        co_return std::move(std::get<0>(outcome));
    }
}

// The same for an operation that already returns a result.
template <class T>
boost::asio::awaitable<result<T>> untilDone(context ctx, boost::asio::awaitable<result<T>> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(op) || waitDone(ctx));
    if (outcome.index() == 1) co_return std::unexpected(contextError(ctx));
    co_return std::move(std::get<0>(outcome));
}

}  // namespace pelmora
