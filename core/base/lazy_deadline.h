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
// Thread-safety: none; every call, and `expire`, runs on the executor given at
// construction (a loop's thread or a strand).

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pelmora {

class lazyDeadline {
public:
    using clock = std::chrono::steady_clock;

    // `expire` runs once per deadline that passes while set.
    lazyDeadline(const boost::asio::any_io_executor& executor, std::function<void()> expire);
    ~lazyDeadline();

    lazyDeadline(const lazyDeadline&) = delete;
    lazyDeadline& operator=(const lazyDeadline&) = delete;

    void set(clock::time_point at);
    void setAfter(clock::duration d) { set(clock::now() + d); }
    // Nothing happens at the deadline; the timer may still fire once, harmlessly.
    void clear() { at_ = clock::time_point::max(); }
    bool isSet() const { return at_ != clock::time_point::max(); }

private:
    void arm(clock::time_point when);
    void fired();

    boost::asio::steady_timer timer_;
    std::function<void()> expire_;
    clock::time_point at_ = clock::time_point::max();
    // When the pending wait ends; max when none is pending.
    clock::time_point armedFor_ = clock::time_point::max();
    // Shared with the pending wait, which must not touch a destroyed deadline.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pelmora
