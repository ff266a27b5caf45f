#pragma once
// A deadline that is cheap to move: for bounds set on every request of a connection
// (the time allowed for a header, say), where arming a timer each time would cost a
// system call and a timer-queue update per request.
//
// `set` only records the time when the timer already fires no later than that; when
// the timer fires early it re-arms itself for the recorded time. So a connection
// serving back-to-back requests touches its timer once per bound, not once per request,
// and `expire` still runs at the deadline, never early.
//
// The product uses `lazyDeadline`, on the steady clock. The timer is a parameter so that
// a test can drive a deadline by a clock of its own, with a `boost::asio::
// basic_waitable_timer` of that clock.
//
// Thread-safety: none; every call, and `expire`, runs on the executor given at
// construction (a loop's thread or a strand).

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pelmora {

template <class Timer>
class basicLazyDeadline {
public:
    using clock = typename Timer::clock_type;

    // `expire` runs once per deadline that passes while set.
    basicLazyDeadline(const boost::asio::any_io_executor& executor, std::function<void()> expire);
    ~basicLazyDeadline();

    basicLazyDeadline(const basicLazyDeadline&) = delete;
    basicLazyDeadline& operator=(const basicLazyDeadline&) = delete;

    void set(typename clock::time_point at);
    void setAfter(typename clock::duration d) { set(clock::now() + d); }
    // Nothing happens at the deadline; the timer may still fire once, harmlessly.
    void clear() { at_ = clock::time_point::max(); }
    bool isSet() const { return at_ != clock::time_point::max(); }

private:
    void arm(typename clock::time_point when);
    void fired();

    Timer timer_;
    std::function<void()> expire_;
    typename clock::time_point at_ = clock::time_point::max();
    // When the pending wait ends; max when none is pending.
    typename clock::time_point armedFor_ = clock::time_point::max();
    // Shared with the pending wait, which must not touch a destroyed deadline.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <class Timer>
basicLazyDeadline<Timer>::basicLazyDeadline(const boost::asio::any_io_executor& executor,
                                            std::function<void()> expire)
    : timer_(executor), expire_(std::move(expire)) {}

template <class Timer>
basicLazyDeadline<Timer>::~basicLazyDeadline() { *alive_ = false; }

template <class Timer>
void basicLazyDeadline<Timer>::set(typename clock::time_point at) {
    at_ = at;
    if (at < armedFor_) arm(at);
}

template <class Timer>
void basicLazyDeadline<Timer>::arm(typename clock::time_point when) {
    armedFor_ = when;
    // Replacing the expiry cancels a pending wait; its handler sees the error and leaves.
    timer_.expires_at(when);
    timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
        if (ec || !*alive) return;
        fired();
    });
}

template <class Timer>
void basicLazyDeadline<Timer>::fired() {
    armedFor_ = clock::time_point::max();
    if (at_ == clock::time_point::max()) return;
    if (clock::now() < at_) {
        arm(at_);
        return;
    }
    at_ = clock::time_point::max();
    expire_();
}

// The product's deadline is compiled once, in lazy_deadline.cpp.
extern template class basicLazyDeadline<boost::asio::steady_timer>;

using lazyDeadline = basicLazyDeadline<boost::asio::steady_timer>;

}  // namespace pelmora
