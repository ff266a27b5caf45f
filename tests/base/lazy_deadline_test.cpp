#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/base/lazy_deadline.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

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

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// When each expiry ran, seen from the test thread.
struct expiries {
    std::mutex mu;
    std::vector<clock::time_point> at;
    std::size_t count() {
        std::lock_guard lock(mu);
        return at.size();
    }
    clock::time_point first() {
        std::lock_guard lock(mu);
        return at.at(0);
    }
    std::unique_ptr<lazyDeadline> deadlineOn(const asio::any_io_executor& ex) {
        return std::make_unique<lazyDeadline>(ex, [this] {
            std::lock_guard lock(mu);
            at.push_back(clock::now());
        });
    }
};

TEST(lazyDeadline, expiresOnceAtTheLatestTimeSetAndNeverEarly) {
    loopThread loop;
    expiries seen;
    std::unique_ptr<lazyDeadline> deadline;
    const auto start = clock::now();
    loop.run([&] {
        deadline = seen.deadlineOn(loop.executor());
        deadline->set(start + 100ms);
    });
    // Moved later while the timer waits for the first time: it must wake, see the new
    // time and wait again.
    std::this_thread::sleep_for(30ms);
    loop.run([&] {
        deadline->set(start + 250ms);
    });
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(seen.count(), 1u);
    EXPECT_GE(seen.first() - start, 250ms);
    loop.run([&] {
        EXPECT_FALSE(deadline->isSet());
        deadline.reset();
    });
}

TEST(lazyDeadline, anEarlierTimeReArmsAndAClearedOneNeverExpires) {
    loopThread loop;
    expiries seen;
    std::unique_ptr<lazyDeadline> deadline;
    const auto start = clock::now();
    loop.run([&] {
        deadline = seen.deadlineOn(loop.executor());
        deadline->set(start + 1h);
        deadline->set(start + 80ms);
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(seen.count(), 1u);
    EXPECT_GE(seen.first() - start, 80ms);
    EXPECT_LT(seen.first() - start, 1h);

    loop.run([&] {
        deadline->setAfter(50ms);
        deadline->clear();
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen.count(), 1u);
    loop.run([&] {
        deadline->setAfter(20ms);
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen.count(), 2u);
    loop.run([&] {
        deadline.reset();
    });
}

TEST(lazyDeadline, destroyedWhileItsTimerWaitsRunsNothing) {
    loopThread loop;
    std::atomic<int> expired = 0;
    loop.run([&] {
        for (int i = 0; i < 100; ++i) {
            lazyDeadline deadline(loop.executor(), [&] { ++expired; });
            deadline.setAfter(std::chrono::milliseconds(i % 3));
        }
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(expired.load(), 0);
}

}  // namespace
}  // namespace pelmora
