#pragma once
// Completing an asynchronous operation inside the call that starts it, when that call
// already runs on the executor the completion belongs to. Asio posts such a completion:
// a round through the event loop for each one, and on a strand that is running, the
// rest of the work handed to another pool thread. Completing in place keeps a relay on
// one thread. A run of immediate completions nests on the stack, so the nesting on each
// thread is counted and, past a small depth, the completion is posted after all.
//
// Thread-safety: the depth is per thread and per `Owner`, the kind of operation that
// counts it (each kind nests up to `maxDepth` on its own); nothing is shared.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace pelmora {

// True when the calling thread runs `ex`, an io_context's executor or a strand of one;
// false for any other kind of executor.
inline bool runningInThisThread(const boost::asio::any_io_executor& ex) {
    if (const auto* strand = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>())
        return strand->running_in_this_thread();
    if (const auto* plain = ex.target<boost::asio::io_context::executor_type>())
        return plain->running_in_this_thread();
    return false;
}

template <class Owner>
class inlineCompletion {
public:
    static constexpr int maxDepth = 16;

    // Runs `complete` here and returns true when this thread runs `ex` and fewer than
    // `maxDepth` of Owner's completions are nested on its stack; otherwise returns
    // false without running it, and the caller posts the completion.
    template <class Complete>
    static bool tryRun(const boost::asio::any_io_executor& ex, Complete&& complete) {
        if (depth_ >= maxDepth || !runningInThisThread(ex)) return false;
        ++depth_;
        std::forward<Complete>(complete)();
        --depth_;
        return true;
    }

private:
    static inline thread_local int depth_ = 0;
};

}  // namespace pelmora
