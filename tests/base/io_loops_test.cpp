/*
 * Checks a set of event loops that each run on a thread of their own, and the window that adapts
 * to the gaps between inputs. The loops are tested for round-robin picks, for a stop that waits up
 * to a grace period, and for placement by the number of seats held on each loop. The window is
 * tested by feeding it gaps one at a time and comparing its width after each.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/io_loops.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Blocks until the loop has run the handler, so it must be called from outside that loop's thread;
// there, get() would wait for a handler that cannot start.
std::thread::id threadOf(const ioLoops::executor_type& ex) {
    std::promise<std::thread::id> id;
    asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

TEST(ioLoops, spreadsWorkRoundRobinOverThreadsOfTheirOwn) {
    for (const auto spin : {0us, 100us}) {
        SCOPED_TRACE(spin.count());
        ioLoops loops(3, spin);
        ASSERT_EQ(loops.size(), 3u);
        std::vector<ioLoops::executor_type> picked;
        // Six picks over three loops give two full rounds, so pick i and pick i + 3 must be the
        // same loop.
        for (int i = 0; i < 6; ++i) picked.push_back(loops.next());
        std::set<std::thread::id> threads;
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(picked[i] == picked[i + 3]) << "the fourth pick is the first loop again";
            const auto id = threadOf(picked[i]);
            EXPECT_EQ(threadOf(picked[i]), id) << "a loop's work always runs on its thread";
            EXPECT_NE(id, std::this_thread::get_id());
            threads.insert(id);
        }
        EXPECT_EQ(threads.size(), 3u);
    }
}

TEST(ioLoops, stopLetsWorkFinishAndAbandonsWhatOutlastsTheGrace) {
    ioLoops loops(2, 100us);
    bool finished = false;
    asio::steady_timer quick(loops.next(), 20ms);
    // A cancelled wait also calls the handler, but with an error, so finished becomes true only if
    // stop() let the 20 ms run out.
    quick.async_wait([&](boost::system::error_code ec) { finished = !ec; });
    loops.stop();
    EXPECT_TRUE(finished);

    ioLoops stuck(1);
    asio::steady_timer never(stuck.next(), 1h);
    never.async_wait([](boost::system::error_code) {});
    // Returns after the grace instead of waiting an hour for the timer.
    stuck.stop(50ms);
}

TEST(ioLoops, placeKeepsConnectionsTogetherUntilALoopServesTooManyMore) {
    ioLoops loops(3);
    const auto first = loops.next();
    const auto second = loops.next();
    const auto third = loops.next();
    EXPECT_TRUE(loops.place(second) == second) << "an idle set stays where it is";

    std::vector<ioLoops::seat> onFirst;
    // Seats on the first loop go from 1 up to placeSlack while the others have none. A lead equal
    // to the slack still stays; the seat added after the loop makes it one too many.
    for (int i = 0; i < ioLoops::placeSlack; ++i) {
        onFirst.push_back(loops.sit(first));
        EXPECT_TRUE(loops.place(first) == first) << i;
    }
    onFirst.push_back(loops.sit(first));
    EXPECT_TRUE(loops.place(first) == second) << "too many more than the least busy: the first of those";
    auto onSecond = loops.sit(second);
    EXPECT_TRUE(loops.place(first) == third);
    EXPECT_TRUE(loops.place(second) == second);

    // Seats count for as long as they last, moved ones included.
    onFirst.pop_back();
    EXPECT_TRUE(loops.place(first) == first);
    ioLoops::seat moved = std::move(onSecond);
    // The seat was moved away, so this release must not lower the count. The second loop then has
    // three seats (moved, another, more) against none on the third and is left; after
    // moved.release() a lead of two stays.
    onSecond.release();
    auto another = loops.sit(second);
    auto more = loops.sit(second);
    EXPECT_TRUE(loops.place(second) == third);
    moved.release();
    EXPECT_TRUE(loops.place(second) == second);
}

// The window follows the gaps a loop sees: answers that come a little after it ends
// widen it, gaps that no window would catch narrow it down to none.
TEST(pollWindow, widensForGapsItWouldCatchAndNarrowsForOnesPastTheLongest) {
    struct step {
        std::chrono::microseconds gap;
        std::chrono::microseconds after;
    };
    struct row {
        const char* name;
        std::vector<step> steps;
    };
    // A gap longer than the window but within the longest doubles it, starting at 10 us: 0, 10,
    // 20, 40, and 160 becomes 250 rather than 320. A gap past the longest halves it, and 10 goes
    // to 0 because 5 is below the first width.
    const std::vector<row> rows = {
        {"an echo's answers, 40 us apart, are caught after a few widenings",
         {{40us, 10us}, {40us, 20us}, {40us, 40us}, {40us, 40us}, {30us, 40us}}},
        {"a gap within the window changes nothing", {{5us, 10us}, {9us, 10us}, {0us, 10us}}},
        {"the window never passes the longest", {{240us, 10us}, {240us, 20us}, {240us, 40us}, {240us, 80us},
                                                  {240us, 160us}, {240us, 250us}, {240us, 250us}}},
        {"inputs far apart never open a window", {{300us, 0us}, {16000us, 0us}, {251us, 0us}}},
        {"a long gap halves the window, and below the first width closes it",
         {{200us, 10us}, {200us, 20us}, {200us, 40us}, {200us, 80us}, {1000us, 40us}, {1000us, 20us},
          {1000us, 10us}, {1000us, 0us}}},
        {"one long pause among quick answers costs half the window, not all of it",
         {{70us, 10us}, {70us, 20us}, {70us, 40us}, {70us, 80us}, {5000us, 40us}, {70us, 80us}}},
    };
    for (const auto& r : rows) {
        // One window serves all steps of a row, since each expected width depends on the gaps
        // before it.
        pollWindow w(250us);
        EXPECT_EQ(w.current().count(), 0) << r.name;
        int i = 0;
        for (const auto& s : r.steps) {
            w.idled(s.gap);
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(w.current()).count(), s.after.count())
                << r.name << ", step " << i;
            ++i;
        }
    }
}

}  // namespace
}  // namespace pelmora
