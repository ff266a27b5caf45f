#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/base/lazy_deadline.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A clock that moves only when the test moves it, so that every deadline is met at a
// known time and "not yet" is a fact rather than a race.
struct manualClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<manualClock>;
    static constexpr bool is_steady = true;

    static time_point now() { return time_point(duration(ticks.load())); }
    static void moveTo(time_point t) { ticks.store(t.time_since_epoch().count()); }

    static inline std::atomic<rep> ticks{0};
};

// The loop cannot sleep until a manual time: while a timer waits it looks at the clock
// again every millisecond.
struct manualWaitTraits {
    static constexpr manualClock::duration pollStep = 1ms;
    static manualClock::duration to_wait_duration(const manualClock::duration& d) { return std::min(d, pollStep); }
    static manualClock::duration to_wait_duration(const manualClock::time_point& t) {
        return to_wait_duration(t - manualClock::now());
    }
};

using manualTimer = asio::basic_waitable_timer<manualClock, manualWaitTraits>;
using manualDeadline = basicLazyDeadline<manualTimer>;
using timePoint = manualClock::time_point;

// One loop thread; the deadline lives and is used there only, as in the proxy.
class loopThread {
public:
    loopThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~loopThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    template <class F>
    auto run(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        asio::post(io_, [&task] { task(); });
        return done.get();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Moves the clock to `t` and returns once the loop has handled every timer due by
    // then: a timer of its own, due at `t`, has fired, and so has whatever was ready
    // with it.
    void settleAt(timePoint t) {
        manualClock::moveTo(t);
        std::promise<void> passed;
        std::unique_ptr<manualTimer> barrier;
        run([&] {
            barrier = std::make_unique<manualTimer>(io_, t);
            barrier->async_wait([&](boost::system::error_code) { passed.set_value(); });
        });
        passed.get_future().wait();
        run([&] { barrier.reset(); });
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// When each expiry ran, by the manual clock.
struct expiries {
    std::mutex mu;
    std::vector<timePoint> at;
    std::size_t count() {
        std::lock_guard lock(mu);
        return at.size();
    }
    timePoint get(std::size_t i) {
        std::lock_guard lock(mu);
        return at.at(i);
    }
    std::unique_ptr<manualDeadline> deadlineOn(const asio::any_io_executor& ex) {
        return std::make_unique<manualDeadline>(ex, [this] {
            std::lock_guard lock(mu);
            at.push_back(manualClock::now());
        });
    }
};

TEST(lazyDeadline, expiresOnceAtTheLatestTimeSetAndNeverEarly) {
    loopThread loop;
    expiries seen;
    std::unique_ptr<manualDeadline> deadline;
    const auto start = manualClock::now();
    loop.run([&] {
        deadline = seen.deadlineOn(loop.executor());
        deadline->set(start + 100ms);
    });
    // Moved later while the timer waits for the first time: it must wake, see the new
    // time and wait again.
    loop.settleAt(start + 30ms);
    loop.run([&] { deadline->set(start + 250ms); });
    loop.settleAt(start + 100ms);
    EXPECT_EQ(seen.count(), 0u) << "expired at the time it was first set to";
    loop.settleAt(start + 250ms - 1ns);
    EXPECT_EQ(seen.count(), 0u) << "expired early";
    loop.settleAt(start + 250ms);
    ASSERT_EQ(seen.count(), 1u);
    EXPECT_EQ(seen.get(0), start + 250ms);
    loop.settleAt(start + 1h);
    EXPECT_EQ(seen.count(), 1u) << "expired twice";
    loop.run([&] {
        EXPECT_FALSE(deadline->isSet());
        deadline.reset();
    });
}

TEST(lazyDeadline, anEarlierTimeReArmsAndAClearedOneNeverExpires) {
    loopThread loop;
    expiries seen;
    std::unique_ptr<manualDeadline> deadline;
    const auto start = manualClock::now();
    loop.run([&] {
        deadline = seen.deadlineOn(loop.executor());
        deadline->set(start + 1h);
        deadline->set(start + 80ms);
    });
    loop.settleAt(start + 80ms - 1ns);
    EXPECT_EQ(seen.count(), 0u) << "expired early";
    loop.settleAt(start + 80ms);
    ASSERT_EQ(seen.count(), 1u) << "the earlier time did not re-arm the timer";
    EXPECT_EQ(seen.get(0), start + 80ms);

    loop.run([&] {
        deadline->setAfter(50ms);
        deadline->clear();
    });
    loop.settleAt(start + 80ms + 50ms);
    loop.settleAt(start + 2h);
    EXPECT_EQ(seen.count(), 1u) << "a cleared deadline expired";

    loop.run([&] { deadline->setAfter(20ms); });
    loop.settleAt(start + 2h + 20ms);
    ASSERT_EQ(seen.count(), 2u);
    EXPECT_EQ(seen.get(1), start + 2h + 20ms);
    loop.run([&] { deadline.reset(); });
}

TEST(lazyDeadline, destroyedWhileItsTimerWaitsRunsNothing) {
    loopThread loop;
    std::atomic<int> expired = 0;
    const auto start = manualClock::now();
    loop.run([&] {
        for (int i = 0; i < 100; ++i) {
            manualDeadline deadline(loop.executor(), [&] { ++expired; });
            deadline.setAfter(std::chrono::milliseconds(i % 3));
        }
    });
    loop.settleAt(start + 3ms);
    EXPECT_EQ(expired.load(), 0);
}

}  // namespace
}  // namespace pelmora
