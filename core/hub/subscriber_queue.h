#pragma once
// The queue between the hub and one open event stream. The hub offers encoded messages
// from any thread and never waits: an offer to a full queue fails at once and the
// message is lost for this subscriber (the next snapshot brings it up to date). The
// stream's coroutine takes messages in order and sleeps on `waitReady` when the queue is
// empty. Safe from any thread; `waitReady` is awaited by one coroutine at a time.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace pelmora {

// Encoded once, shared by every queue, never changed afterwards.
using encodedMessage = std::shared_ptr<const std::string>;

class subscriberQueue {
public:
    static constexpr std::size_t capacity = 16;

    // `executor` is the one the stream's coroutine runs on.
    explicit subscriberQueue(boost::asio::any_io_executor executor);
    subscriberQueue(const subscriberQueue&) = delete;
    subscriberQueue& operator=(const subscriberQueue&) = delete;

    // False when the queue is full; the message is then dropped for this subscriber.
    bool offer(encodedMessage message);
    // The oldest message, or nothing when the queue is empty.
    std::optional<encodedMessage> take();
    // Completes once a message may have arrived since the last wake-up. A wake-up can be
    // spurious; the caller takes until empty and waits again.
    boost::asio::awaitable<void> waitReady();

private:
    // A one-slot signal: offers made while nobody waits collapse into one wake-up.
    using wakeSignal =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    std::mutex mu;
    // Guarded by mu:
    std::deque<encodedMessage> items;

    wakeSignal wake;
};

}  // namespace pelmora
