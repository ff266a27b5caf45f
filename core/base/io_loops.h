#pragma once
// Event loops of one thread each, for connections whose every step is latency-bound
// (the phones' proxies). A connection placed on a loop is served start to end by that
// loop's thread: its completions never wait for a hand-off to another thread, which on
// a shared pool costs a wake-up per step. `next` spreads work round-robin; `place`
// spreads connections by how many each loop serves (`seat`), but keeps them on few
// loops while few are open: a loop that slept for long wakes far slower on a virtual
// machine than one that just ran.
//
// While a latency-bound exchange is under way on a loop (a relayed phone screen holds
// `pollHold`), the loop may keep polling for a while after each event before it goes to
// sleep: a sleeping thread takes tens of microseconds to wake on a virtual machine, and
// when the next event (the answer to what was just relayed) comes within that while,
// polling saves the wake-up. How long it polls follows what the loop's idle gaps have
// been (`pollWindow`): the window grows while events come a little after it ends, and
// shrinks when they come later than the longest window, so a quiet stream with a few
// input events a second sleeps between them instead of paying for polls that find
// nothing. Only a quarter of the processors poll at once: under heavy load, polling
// loops would take the time the peers need to answer.
//
// Thread-safety: `next` and `holdPolling` may be called from any thread; `stop` and the
// destructor from any thread but a loop's own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace pelmora {

// How long a loop polls for its next event, learnt from its idle gaps: a gap longer
// than the window but within the longest window widens it (polling would have caught
// that event), and a gap past the longest window halves it (polling would have found
// nothing). Not thread-safe: one loop's own.
class pollWindow {
public:
    using duration = std::chrono::nanoseconds;
    explicit pollWindow(duration longest) : longest_(longest) {}
    duration current() const { return window_; }
    // Records the idle time between one event and the next.
    void idled(duration gap);
    // The first window a widening gives.
    static constexpr duration first = std::chrono::microseconds(10);

private:
    duration longest_;
    duration window_{0};
};

class ioLoops {
    struct loop;

public:
    using executor_type = boost::asio::io_context::executor_type;

    // One of a loop's counts, taken until it is destroyed or released (on any thread).
    class counted {
    public:
        counted() = default;
        counted(counted&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
        counted& operator=(counted&& other) noexcept;
        ~counted() { release(); }
        void release();

    private:
        friend class ioLoops;
        explicit counted(std::atomic<int>* count) : count_(count) {}
        std::atomic<int>* count_ = nullptr;
    };
    // Keeps the loop it was taken on polling after its events. Taken off a loop's
    // thread, it does nothing.
    using pollHold = counted;
    // One connection counted on a loop for as long as it lasts.
    using seat = counted;

    // Starts `count` loops (at least one); a held loop polls for at most `spin` after
    // its last event.
    explicit ioLoops(std::size_t count, std::chrono::microseconds spin = std::chrono::microseconds(0));
    ~ioLoops();
    ioLoops(const ioLoops&) = delete;
    ioLoops& operator=(const ioLoops&) = delete;

    std::size_t size() const { return loops_.size(); }
    executor_type next();
    // Where the next connection goes: `current`'s loop while it serves at most
    // `placeSlack` more connections than the least busy loop, else the least busy one
    // (the first of those).
    executor_type place(const executor_type& current);
    // Counts a connection on the loop of `on` (an executor of these loops).
    seat sit(const executor_type& on);
    // The least busy loop other than the one of `busy`; none with a single loop.
    std::optional<executor_type> spare(const executor_type& busy);
    static constexpr int placeSlack = 2;
    // Lets each loop finish the work it has, then joins its thread. Work that has not
    // ended within `grace` is abandoned: the loops are stopped.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

    static pollHold holdPolling();
    // The index of the loop whose thread calls, or noLoop.
    static constexpr std::size_t noLoop = static_cast<std::size_t>(-1);
    static std::size_t currentIndex();

    // One loop per processor, within bounds.
    static std::size_t defaultCount();

private:
    struct loop {
        // First, so it outlives the handlers the I/O context destroys at the end.
        std::atomic<int> holds{0};
        std::atomic<int> seated{0};
        boost::asio::io_context io{1};
        std::optional<boost::asio::executor_work_guard<executor_type>> work;
        std::thread thread;
    };

    void run(loop& l, std::chrono::microseconds spin);
    loop* loopOf(const executor_type& ex);

    std::vector<std::unique_ptr<loop>> loops_;
    std::atomic<std::size_t> next_{0};
    const int maxPolling_;
    std::atomic<int> polling_{0};

    std::mutex mu_;
    std::condition_variable ended_;
    // Guarded by mu_:
    std::size_t running_ = 0;
    bool stopped_ = false;
};

}  // namespace pelmora
