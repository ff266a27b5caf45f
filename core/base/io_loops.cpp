/*
 * Runs one io_context per thread and hands out their executors, either in turn or by how many
 * connections each loop has seated. Each thread publishes its loop through two thread-locals,
 * which is how the static `holdPolling` and `currentIndex` find it. While a hold is out, `run`
 * polls for as long as `pollWindow` has learnt before it blocks, within a limit the loops share.
 * `stop` drops the work guards first, so that the loops can run dry, and joins the threads last.
 */
#include "core/base/io_loops.h"

#include <algorithm>
#include <utility>

namespace pelmora {

namespace {

// The loop whose thread this is, if any.
thread_local std::atomic<int>* currentHolds = nullptr;
thread_local std::size_t currentLoop = ioLoops::noLoop;

}  // namespace

// Gives up the count held so far before taking over the other's. Without the self check, `release`
// would drop the very count that is to be kept.
ioLoops::counted& ioLoops::counted::operator=(counted&& other) noexcept {
    if (this != &other) {
        release();
        count_ = std::exchange(other.count_, nullptr);
    }
    return *this;
}

// The pointer is cleared, so a second release, or the destructor after one, subtracts nothing.
void ioLoops::counted::release() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    count_ = nullptr;
}

// With a longest window of 50 us, gaps of 5, 15 and 30 us widen the window from 0 to 10, 20 and
// 40. Gaps of 60 us then cut it to 20, 10 and 5, and 5 is below `first`, so it becomes 0. A gap
// that fits the window changes nothing.
void pollWindow::idled(duration gap) {
    if (gap > longest_) {
        window_ /= 2;
        if (window_ < first) window_ = duration(0);
    } else if (gap > window_) {
        window_ = std::min(longest_, std::max(first, window_ * 2));
    }
}

std::size_t ioLoops::currentIndex() { return currentLoop; }

ioLoops::pollHold ioLoops::holdPolling() {
    if (!currentHolds) return {};
    currentHolds->fetch_add(1, std::memory_order_relaxed);
    return counted(currentHolds);
}

ioLoops::ioLoops(std::size_t count, std::chrono::microseconds spin)
    : maxPolling_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 4))) {
    count = std::max<std::size_t>(count, 1);
    loops_.reserve(count);
    // Set before the first thread starts, since each thread subtracts itself when it ends.
    running_ = count;
    for (std::size_t i = 0; i < count; ++i) {
        auto l = std::make_unique<loop>();
        // The guard keeps an idle loop from running out of work and returning.
        l->work.emplace(l->io.get_executor());
        loops_.push_back(std::move(l));
    }
    for (std::size_t i = 0; i < count; ++i) {
        loops_[i]->thread = std::thread([this, l = loops_[i].get(), spin, i] {
            currentHolds = &l->holds;
            currentLoop = i;
            run(*l, spin);
            currentHolds = nullptr;
            std::lock_guard lock(mu_);
            --running_;
            ended_.notify_all();
        });
    }
}

ioLoops::~ioLoops() { stop(); }

void ioLoops::run(loop& l, std::chrono::microseconds spin) {
    if (spin.count() <= 0) {
        l.io.run();
        return;
    }
    using clock = std::chrono::steady_clock;
    pollWindow window(spin);
    auto last = clock::now();
    bool polling = false;
    const auto stopPolling = [&] {
        if (polling) polling_.fetch_sub(1, std::memory_order_relaxed);
        polling = false;
    };
    while (!l.io.stopped()) {
        // Read before the wait, so a gap teaches the window only if the loop was held when it
        // began.
        const bool held = l.holds.load(std::memory_order_relaxed) > 0;
        if (held && window.current().count() > 0) {
            // poll() runs what is ready, looking for new events without waiting.
            if (l.io.poll() > 0) {
                last = clock::now();
                continue;
            }
            if (clock::now() - last < window.current()) {
                // Takes a polling slot by adding first and looking at the old count: with a limit
                // of 2, a third loop sees 2, gives its slot back and goes on to block.
                if (!polling && polling_.fetch_add(1, std::memory_order_relaxed) < maxPolling_) {
                    polling = true;
                } else if (!polling) {
                    polling_.fetch_sub(1, std::memory_order_relaxed);
                }
                if (polling) continue;
            }
        }
        stopPolling();
        // Blocks for one event; zero means the context was stopped or has no work left. A held
        // loop whose window is 0 also comes here, and a short gap measured below opens the window
        // again.
        if (l.io.run_one() == 0) break;
        const auto now = clock::now();
        if (held) window.idled(now - last);
        last = now;
    }
    stopPolling();
}

ioLoops::executor_type ioLoops::next() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[i]->io.get_executor();
}

ioLoops::loop* ioLoops::loopOf(const executor_type& ex) {
    for (auto& l : loops_)
        if (&l->io == &ex.context()) return l.get();
    return nullptr;
}

ioLoops::executor_type ioLoops::place(const executor_type& current) {
    loop* here = loopOf(current);
    loop* least = loops_.front().get();
    int fewest = least->seated.load(std::memory_order_relaxed);
    for (auto& l : loops_) {
        const int n = l->seated.load(std::memory_order_relaxed);
        if (n < fewest) {
            fewest = n;
            least = l.get();
        }
    }
    // With the least busy loop at 1 connection, `current` is kept at 3 and left at 4. Nothing is
    // counted here; that takes a call to `sit`.
    if (here && here->seated.load(std::memory_order_relaxed) <= fewest + placeSlack) return current;
    return least->io.get_executor();
}

std::optional<ioLoops::executor_type> ioLoops::spare(const executor_type& busy) {
    loop* here = loopOf(busy);
    loop* least = nullptr;
    for (auto& l : loops_) {
        if (l.get() == here) continue;
        if (!least || l->seated.load(std::memory_order_relaxed) < least->seated.load(std::memory_order_relaxed))
            least = l.get();
    }
    if (!least) return std::nullopt;
    return least->io.get_executor();
}

ioLoops::seat ioLoops::sit(const executor_type& on) {
    loop* l = loopOf(on);
    if (!l) return {};
    l->seated.fetch_add(1, std::memory_order_relaxed);
    return counted(&l->seated);
}

void ioLoops::stop(std::chrono::milliseconds grace) {
    {
        std::unique_lock lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& l : loops_) l->work.reset();
        // The wait gives up mu_, which the ending threads need to subtract themselves.
        if (!ended_.wait_for(lock, grace, [&] { return running_ == 0; }))
            for (auto& l : loops_) l->io.stop();
    }
    // Joined without mu_, because a loop that was just stopped by force still has to lock it to
    // finish.
    for (auto& l : loops_)
        if (l->thread.joinable()) l->thread.join();
}

std::size_t ioLoops::defaultCount() {
    // hardware_concurrency may report 0, which the lower bound turns into one loop.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
}

}  // namespace pelmora
