/*
 * Checks how contexts end, by cancellation or by deadline, and what hears of it. Contexts form a
 * tree in which an end travels from parent to child and not back, with callbacks registered
 * through onDone. The postOnDone tests move such a callback onto an executor, and the last group
 * ties coroutines to a context, run to completion by runSync. Registrations are held in named
 * variables throughout, because dropping one withdraws its callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/context.h"
#include "tests/support/run_sync.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(context, cancellationReachesEveryDescendantOnce) {
    auto [root, cancelRoot] = context::withCancel(context::background());
    auto [child, cancelChild] = context::withCancel(root);
    auto [grandchild, cancelGrandchild] = context::withTimeout(child, 1h);
    int calls = 0;
    // Hangs on the lowest context, so a call shows that the cancellation passed through both
    // levels.
    auto reg = grandchild.onDone([&] { ++calls; });

    EXPECT_FALSE(grandchild.done());
    EXPECT_FALSE(grandchild.err());
    cancelRoot();
    // Neither this second cancel nor the grandchild's own may run the callback again.
    cancelRoot();
    cancelGrandchild();
    EXPECT_TRUE(child.done());
    ASSERT_TRUE(grandchild.err());
    // The reason is inherited from the root: canceled, not the timeout the grandchild could have
    // ended with.
    EXPECT_TRUE(grandchild.err()->is(errorKind::canceled));
    EXPECT_EQ(grandchild.err()->message(), "context canceled");
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(context::background().done());
}

TEST(context, cancellingAChildLeavesTheParentRunning) {
    auto [parent, cancelParent] = context::withCancel(context::background());
    auto [child, cancelChild] = context::withCancel(parent);
    cancelChild();
    EXPECT_TRUE(child.done());
    EXPECT_FALSE(parent.done());
}

TEST(context, deadlineEndsTheContextAndItsChildren) {
    auto [timed, cancel] = context::withTimeout(context::background(), 30ms);
    // Asks for an hour but ends with its parent after 30 ms, and reports that parent's timeout.
    auto [child, cancelChild] = context::withTimeout(timed, 1h);
    ASSERT_TRUE(child.deadline());
    EXPECT_EQ(*child.deadline(), *timed.deadline()) << "a child keeps the earlier deadline";
    // A second set_value would throw, so the promise also demands that the callback run no more
    // than once.
    std::promise<void> called;
    auto reg = child.onDone([&] { called.set_value(); });
    EXPECT_TRUE(child.waitFor(5s));
    ASSERT_TRUE(timed.err());
    EXPECT_TRUE(timed.err()->is(errorKind::timeout));
    EXPECT_EQ(child.err()->message(), "context deadline exceeded");
    // The deadline thread runs the callbacks once the end is visible, so waitFor may
    // return before they ran.
    EXPECT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
}

TEST(context, aDeadlineIsForgottenWhenItsContextEndsOrGoesAway) {
    // A busy proxy makes a bounded context per request; a deadline kept until it passes
    // would pile up by the hundred thousand.
    const std::size_t before = waitingDeadlines();
    // Outlives the contexts below, so the cancel functions remain when the contexts have gone.
    std::vector<std::function<void()>> cancels;
    {
        std::vector<context> kept;
        for (int i = 0; i < 1000; ++i) {
            auto [ctx, cancel] = context::withTimeout(context::background(), 1h);
            kept.push_back(ctx);
            // Even passes end their context at once, which must drop its deadline although a copy
            // is kept. The 500 odd ones keep waiting.
            if (i % 2 == 0) cancel();
            else cancels.push_back(cancel);
        }
        EXPECT_EQ(waitingDeadlines(), before + 500);
    }
    // The contexts are gone but 500 cancel functions still exist, and these alone must not keep a
    // deadline waiting.
    EXPECT_EQ(waitingDeadlines(), before);
    // Cancelling after the context has gone away must do no harm.
    for (auto& cancel : cancels) cancel();
}

TEST(context, registrationOnAnEndedContextRunsAtOnceAndDroppedOnesNever) {
    auto [ctx, cancel] = context::withCancel(context::background());
    int dropped = 0;
    { auto reg = ctx.onDone([&] { ++dropped; }); }
    cancel();
    EXPECT_EQ(dropped, 0);
    int late = 0;
    auto reg = ctx.onDone([&] { ++late; });
    // The callback has run inside onDone itself, so no waiting is needed before the count is read.
    EXPECT_EQ(late, 1);
    // A child of an ended context is born ended.
    auto [child, cancelChild] = context::withCancel(ctx);
    EXPECT_TRUE(child.done());
}

TEST(context, waitForReturnsFalseWhenTheContextLasts) {
    auto [ctx, cancel] = context::withCancel(context::background());
    EXPECT_FALSE(ctx.waitFor(10ms));
    std::thread canceller([cancel = cancel] { std::this_thread::sleep_for(10ms); cancel(); });
    // The 10 s are only an upper bound; the wait ends when the other thread cancels, after about
    // 10 ms.
    EXPECT_TRUE(ctx.waitFor(10s));
    canceller.join();
}

TEST(postOnDone, runsOnTheExecutorOnceTheContextEnds) {
    asio::io_context io;
    auto [ctx, cancel] = context::withCancel(context::background());
    int runs = 0;
    std::thread::id ranOn;
    auto registration = postOnDone(ctx, io.get_executor(), [&] {
        ++runs;
        ranOn = std::this_thread::get_id();
    });
    std::thread ender([cancel = cancel] { cancel(); });
    ender.join();
    // Nobody runs the I/O context yet, so a posted function is still queued, and a count of 1
    // would mean it ran directly.
    EXPECT_EQ(runs, 0) << "ran on the thread that ended the context";
    // Runs the queued function on this thread and returns when no work is left.
    io.run();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    // Registered on a context that has ended: posted at once.
    auto late = postOnDone(ctx, io.get_executor(), [&] { ++runs; });
    // An I/O context that ran out of work counts as stopped, and run would return at once without
    // this.
    io.restart();
    io.run();
    EXPECT_EQ(runs, 2);
}

TEST(postOnDone, aDroppedRegistrationPostsNothingAndLetsItsFunctionGo) {
    asio::io_context io;
    auto [ctx, cancel] = context::withCancel(context::background());
    // The use count shows whether the registered function still exists, since its capture holds
    // the second reference.
    auto held = std::make_shared<int>(0);
    auto registration = postOnDone(ctx, io.get_executor(), [held] { ++*held; });
    registration.reset();
    EXPECT_EQ(held.use_count(), 1);
    cancel();
    io.run();
    EXPECT_EQ(*held, 0);
}

TEST(postOnDone, anEndAfterTheExecutorsContextIsGoneReachesNothing) {
    auto [ctx, cancel] = context::withCancel(context::background());
    auto held = std::make_shared<int>(0);
    // Declared outside the block so that it is still registered when the I/O context is destroyed.
    cancelRegistration registration;
    {
        asio::io_context io;
        registration = postOnDone(ctx, io.get_executor(), [held] { ++*held; });
    }
    // Posting now would reach an I/O context that no longer exists.
    cancel();
    EXPECT_EQ(*held, 0);
    registration.reset();
    EXPECT_EQ(held.use_count(), 1) << "the function outlived its registration";
}

TEST(contextAsync, sleepCtxEndsWithTheContext) {
    auto [ctx, cancel] = context::withTimeout(context::background(), 20ms);
    auto started = context::clock::now();
    auto slept = testing::runSync(sleepCtx(ctx, 1h));
    ASSERT_FALSE(slept);
    EXPECT_TRUE(slept.error().is(errorKind::timeout));
    // Far below the hour asked for and far above the 20 ms deadline, so a slow machine does not
    // fail the test.
    EXPECT_LT(context::clock::now() - started, 30min);

    auto full = testing::runSync(sleepCtx(context::background(), 1ms));
    EXPECT_TRUE(full);

    // Ended before the sleep begins, so there is no later end to wake it and it must notice at the
    // start.
    auto [ended, cancelEnded] = context::withCancel(context::background());
    cancelEnded();
    auto early = testing::runSync(sleepCtx(ended, 1h));
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().is(errorKind::canceled));
}

TEST(contextAsync, untilDoneCancelsAPendingSocketOperation) {
    asio::io_context io;
    // Port 0 lets the system choose a free port. Nobody connects, so the accept stays pending
    // until it is cancelled.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto [ctx, cancel] = context::withCancel(context::background());
    std::thread canceller([cancel = cancel] { std::this_thread::sleep_for(20ms); cancel(); });

    // The coroutine reaches the acceptor through this lambda's captures, so the lambda must be
    // kept in a variable while it runs.
    auto accept = [&]() -> asio::awaitable<int> {
        // As a tuple, an aborted accept comes back as an error code instead of an exception.
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        co_return ec ? 1 : 0;
    };
    // Must run on the acceptor's own I/O context. The result is the context's error, not the 1
    // that the aborted accept returns.
    auto outcome = testing::runSync(io, untilDone(ctx, accept()));
    canceller.join();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is(errorKind::canceled));
}

TEST(contextAsync, untilDoneReturnsTheOperationsResult) {
    // The operation already returns a result, and untilDone hands it on without wrapping it again:
    // one dereference gives 42.
    auto value = []() -> asio::awaitable<result<int>> { co_return 42; };
    auto outcome = testing::runSync(untilDone(context::background(), value()));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 42);
    // An error of the operation's own passes through unchanged while the context is still running.
    auto failing = []() -> asio::awaitable<result<int>> { co_return std::unexpected(error("boom")); };
    auto failed = testing::runSync(untilDone(context::background(), failing()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "boom");
}

}  // namespace
}  // namespace pelmora
