#include "core/base/io_loops.h"

#include <algorithm>

namespace pelmora {

ioLoops::ioLoops(std::size_t count) {
    count = std::max<std::size_t>(count, 1);
    loops_.reserve(count);
    running_ = count;
    for (std::size_t i = 0; i < count; ++i) {
        auto l = std::make_unique<loop>();
        l->work.emplace(l->io.get_executor());
        loops_.push_back(std::move(l));
    }
    for (auto& l : loops_) {
        l->thread = std::thread([this, io = &l->io] {
            io->run();
            std::lock_guard lock(mu_);
            --running_;
            ended_.notify_all();
        });
    }
}

ioLoops::~ioLoops() { stop(); }

ioLoops::executor_type ioLoops::next() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[i]->io.get_executor();
}

void ioLoops::stop(std::chrono::milliseconds grace) {
    {
        std::unique_lock lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& l : loops_) l->work.reset();
        if (!ended_.wait_for(lock, grace, [&] { return running_ == 0; }))
            for (auto& l : loops_) l->io.stop();
    }
    for (auto& l : loops_)
        if (l->thread.joinable()) l->thread.join();
}

std::size_t ioLoops::defaultCount() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
}

}  // namespace pelmora
