#pragma once
// A thread of its own for blocking file writes (write, fsync, rename), so that the
// threads that answer requests never wait on a disk. A coroutine hands a write over
// with `runOn` and resumes on its own executor, with what the write returned, once it
// has returned: it still answers only after its file is written. Work runs one piece at
// a time, in the order it was handed over.
//
// Thread-safety: `executor` and `runOn` may be used from any thread. The destructor
// lets the work already handed over finish, then joins the thread; it must not run on
// that thread.

#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora {

class writerThread {
public:
    writerThread();
    ~writerThread();
    writerThread(const writerThread&) = delete;
    writerThread& operator=(const writerThread&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
};

// Runs `work` on `writer` and answers what it returned; the caller resumes on its own
// executor. An exception of `work` reaches the caller.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> runOn(boost::asio::any_io_executor writer, Work work) {
    using answer = std::invoke_result_t<Work&>;
    auto body = [](Work w) -> boost::asio::awaitable<answer> { co_return w(); };
    auto task = body(std::move(work));
    auto running = boost::asio::co_spawn(std::move(writer), std::move(task), boost::asio::use_awaitable);
    co_return co_await std::move(running);
}

}  // namespace pelmora
