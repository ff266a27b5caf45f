/*
 * Exercises the writer thread through coroutines that live on a separate single-threaded loop. A
 * coroutine hands a piece of work to the writer's executor with runOn, waits for its result, and
 * resumes on the loop it came from. The test's own thread blocks on futures until the coroutines
 * are done, which keeps the locals they capture by reference alive. The last test posts to the
 * executor directly, to check what the writer's destructor does with queued work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base/writer_thread.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;

// One thread runs the callers' coroutines, as a request's strand would.
struct callerLoop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Declared last because members are built in order: the thread uses `io` at once, and without
    // the work guard already in place run() could return before any coroutine was spawned.
    std::thread thread{[this] { io.run(); }};
    ~callerLoop() {
        // The guard must go before the join; while it stands, run() does not return and the join
        // would wait forever.
        work.reset();
        thread.join();
    }
};

TEST(writerThread, runsWorkOnItsOwnThreadAndResumesTheCallerOnItsOwn) {
    writerThread writer;
    // Declared after the writer, so it is destroyed first and its loop has ended before the writer
    // goes away.
    callerLoop caller;
    struct seen {
        std::thread::id before, work, after;
    };
    auto task = [&]() -> asio::awaitable<seen> {
        seen s;
        s.before = std::this_thread::get_id();
        auto running = runOn(writer.executor(), [&s] {
            s.work = std::this_thread::get_id();
            return 7;
        });
        const int answer = co_await std::move(running);
        s.after = std::this_thread::get_id();
        EXPECT_EQ(answer, 7);
        co_return s;
    };
    const seen s = asio::co_spawn(caller.io, task(), asio::use_future).get();
    EXPECT_EQ(s.before, caller.thread.get_id());
    EXPECT_NE(s.work, caller.thread.get_id());
    EXPECT_EQ(s.after, caller.thread.get_id());
}

TEST(writerThread, runsWorkOnePieceAtATimeInTheOrderItWasHandedOver) {
    writerThread writer;
    callerLoop caller;
    std::vector<int> order;  // written by the writer's thread only
    std::atomic<int> running = 0;
    std::atomic<bool> overlapped = false;
    // The number is a parameter: it lives in the coroutine's frame, not in the lambda.
    auto task = [&](int i) -> asio::awaitable<void> {
        auto writing = runOn(writer.executor(), [&, i] {
            // fetch_add returns the count before the addition, so anything but 0 means that
            // another piece is still inside.
            if (running.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            order.push_back(i);
            running.fetch_sub(1);
            return true;
        });
        co_await std::move(writing);
    };
    std::vector<std::future<void>> done;
    // The loop has a single thread, so the coroutines start in the order of i and hand over their
    // work in that order too.
    for (int i = 0; i < 16; ++i) done.push_back(asio::co_spawn(caller.io, task(i), asio::use_future));
    // Waiting for all futures first makes it sound to read `order` here without a lock: every push
    // has happened before its future is ready.
    for (auto& d : done) d.get();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(writerThread, anExceptionOfTheWorkReachesTheCaller) {
    writerThread writer;
    callerLoop caller;
    auto task = [&]() -> asio::awaitable<bool> {
        // The return type is spelled out because a body that only throws would otherwise be
        // deduced as void.
        auto failing = runOn(writer.executor(), []() -> int { throw std::runtime_error("disk on fire"); });
        try {
            (void)co_await std::move(failing);
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what()) == "disk on fire";
        }
        co_return false;
    };
    EXPECT_TRUE(asio::co_spawn(caller.io, task(), asio::use_future).get());
}

TEST(writerThread, itsEndLetsTheWorkHandedOverFinish) {
    std::atomic<int> finished = 0;
    {
        // The inner scope destroys the writer while most of the 4 * 5 ms of work is still queued.
        // The counter lives outside it, so the remaining pieces can still reach it.
        writerThread writer;
        for (int i = 0; i < 4; ++i)
            asio::post(writer.executor(), [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++finished;
            });
    }
    EXPECT_EQ(finished.load(), 4);
}

}  // namespace
}  // namespace pelmora
