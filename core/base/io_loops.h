#pragma once
// Event loops of one thread each, for connections whose every step is latency-bound
// (the phones' proxies). A connection placed on a loop is served start to end by that
// loop's thread: its completions never wait for a hand-off to another thread, which on
// a shared pool costs a wake-up per step. Connections are spread round-robin.
//
// While a latency-bound exchange is under way on a loop (a relayed phone screen holds
// `pollHold`), the loop keeps polling for a short while after each event before it goes
// to sleep: the answer to what it just relayed usually arrives within that time, and a
// sleeping thread takes tens of microseconds to wake on a virtual machine. The cost is
// at most that while of one processor after each burst of traffic. Only a quarter of
// the processors poll at once: under heavy load, polling loops would take the time the
// peers need to answer.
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

class ioLoops {
    struct loop;

public:
    using executor_type = boost::asio::io_context::executor_type;

    // Keeps the loop it was taken on polling after its events until it is destroyed
    // (on any thread). Taken off a loop's thread, it does nothing.
    class pollHold {
    public:
        pollHold() = default;
        pollHold(pollHold&& other) noexcept : holds_(std::exchange(other.holds_, nullptr)) {}
        pollHold& operator=(pollHold&& other) noexcept;
        ~pollHold() { release(); }
        void release();

    private:
        friend class ioLoops;
        explicit pollHold(std::atomic<int>* holds) : holds_(holds) {}
        std::atomic<int>* holds_ = nullptr;
    };

    // Starts `count` loops (at least one); a held loop polls for `spin` after its last
    // event.
    explicit ioLoops(std::size_t count, std::chrono::microseconds spin = std::chrono::microseconds(0));
    ~ioLoops();
    ioLoops(const ioLoops&) = delete;
    ioLoops& operator=(const ioLoops&) = delete;

    std::size_t size() const { return loops_.size(); }
    executor_type next();
    // Lets each loop finish the work it has, then joins its thread. Work that has not
    // ended within `grace` is abandoned: the loops are stopped.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

    static pollHold holdPolling();

    // One loop per processor, within bounds.
    static std::size_t defaultCount();

private:
    struct loop {
        // First, so it outlives the handlers the I/O context destroys at the end.
        std::atomic<int> holds{0};
        boost::asio::io_context io{1};
        std::optional<boost::asio::executor_work_guard<executor_type>> work;
        std::thread thread;
    };

    void run(loop& l, std::chrono::microseconds spin);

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
