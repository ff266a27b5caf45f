/*
 * Checks when tryRun runs a completion body in place. A handler is posted to one executor and asks
 * tryRun about another; the body runs, and the answer is true, only where the asked executor is
 * already running on that thread. Nesting is then driven until tryRun refuses, which shows a depth
 * limit counted separately for each owner type.
 */
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/base/inline_completion.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;

// Empty tags: they only pick different instantiations of inlineCompletion, so each has a depth of
// its own.
struct ownerA {};
struct ownerB {};

// Runs `body` inside a handler of `ex` on `io`'s thread.
template <class Body>
void runInside(asio::io_context& io, const asio::any_io_executor& ex, Body body) {
    bool ran = false;
    asio::post(ex, [&] {
        body();
        ran = true;
    });
    io.run();
    // run() leaves the io_context stopped once it is out of work. Without restart() the next table
    // row's run() would return at once and its handler would never execute.
    io.restart();
    ASSERT_TRUE(ran);
}

// How many completions of Owner nest inside each other before one is refused.
template <class Owner>
int nestedRuns(const asio::any_io_executor& ex) {
    int depth = 0;
    // A lambda cannot name itself, so it receives itself as an argument. The recursion ends when
    // tryRun refuses: the body is skipped and depth stays at the number that ran.
    const auto nest = [&](const auto& self) -> void {
        (void)inlineCompletion<Owner>::tryRun(ex, [&] {
            ++depth;
            self(self);
        });
    };
    nest(nest);
    return depth;
}

TEST(inlineCompletion, runsOnlyOnTheExecutorThatIsRunning) {
    asio::io_context io;
    asio::io_context other;
    const auto strand = asio::make_strand(io);
    asio::thread_pool pool(1);
    const struct {
        const char* why;
        asio::any_io_executor inside;  // the handler the check runs in
        asio::any_io_executor asked;   // the executor the completion belongs to
        bool runs;
    } cases[] = {
        {"the io_context's own executor", io.get_executor(), io.get_executor(), true},
        {"the strand that is running", strand, strand, true},
        {"the io_context under a strand of it", strand, io.get_executor(), true},
        {"another strand of the same io_context", io.get_executor(), asio::make_strand(io), false},
        {"another io_context", io.get_executor(), other.get_executor(), false},
        {"an executor of another kind", io.get_executor(), pool.get_executor(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        bool ran = false;
        bool answered = false;
        runInside(io, c.inside, [&] { answered = inlineCompletion<ownerA>::tryRun(c.asked, [&] { ran = true; }); });
        EXPECT_EQ(answered, c.runs);
        EXPECT_EQ(ran, c.runs);
    }
    pool.join();
}

// No run() is on the stack here, so the calling thread is not running the executor. The refusal
// must also leave the body uncalled.
TEST(inlineCompletion, refusesOffItsThread) {
    asio::io_context io;
    bool ran = false;
    EXPECT_FALSE(inlineCompletion<ownerA>::tryRun(io.get_executor(), [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(inlineCompletion, boundsTheNestingOfEachOwnerOnItsOwn) {
    asio::io_context io;
    const asio::any_io_executor ex = io.get_executor();
    runInside(io, ex, [&] {
        EXPECT_EQ(nestedRuns<ownerA>(ex), inlineCompletion<ownerA>::maxDepth);
        // The depth unwinds with the completions: a later run nests as deep again.
        EXPECT_EQ(nestedRuns<ownerA>(ex), inlineCompletion<ownerA>::maxDepth);
        // At Owner A's limit, Owner B still runs in place.
        int depthB = -1;
        // Each level holds one ownerA completion open and counts down. With a limit of 3, the
        // calls with left 3, 2 and 1 each nest one, so at 0 all three are still running and a
        // fourth is refused.
        const auto nestA = [&](const auto& self, int left) -> void {
            if (left == 0) {
                EXPECT_FALSE(inlineCompletion<ownerA>::tryRun(ex, [] {}));
                depthB = nestedRuns<ownerB>(ex);
                return;
            }
            EXPECT_TRUE(inlineCompletion<ownerA>::tryRun(ex, [&] { self(self, left - 1); }));
        };
        nestA(nestA, inlineCompletion<ownerA>::maxDepth);
        EXPECT_EQ(depthB, inlineCompletion<ownerB>::maxDepth);
    });
}

}  // namespace
}  // namespace pelmora
