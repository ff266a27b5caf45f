#pragma once
// Event loops of one thread each, for connections whose every step is latency-bound
// (the phones' proxies). A connection placed on a loop is served start to end by that
// loop's thread: its completions never wait for a hand-off to another thread, which on
// a shared pool costs a wake-up per step. Connections are spread round-robin.
//
// A loop may also keep polling for a short while after its last event before it goes
// to sleep: the answer to what it just relayed usually arrives within that time, and a
// sleeping thread takes tens of microseconds to wake on a virtual machine. The cost is
// at most that while of one processor after each burst of traffic. Only a quarter of
// the processors poll at once: under heavy load, polling loops would take the time the
// peers need to answer.
//
// Thread-safety: `next` may be called from any thread; `stop` and the destructor from
// any thread but a loop's own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace pelmora {

class ioLoops {
public:
    using executor_type = boost::asio::io_context::executor_type;

    // Starts `count` loops (at least one) that poll for `spin` after their last event.
    explicit ioLoops(std::size_t count, std::chrono::microseconds spin = std::chrono::microseconds(0));
    ~ioLoops();
    ioLoops(const ioLoops&) = delete;
    ioLoops& operator=(const ioLoops&) = delete;

    std::size_t size() const { return loops_.size(); }
    executor_type next();
    // Lets each loop finish the work it has, then joins its thread. Work that has not
    // ended within `grace` is abandoned: the loops are stopped.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

    // One loop per processor, within bounds.
    static std::size_t defaultCount();

private:
    void run(boost::asio::io_context& io, std::chrono::microseconds spin);

    struct loop {
        boost::asio::io_context io{1};
        std::optional<boost::asio::executor_work_guard<executor_type>> work;
        std::thread thread;
    };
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
