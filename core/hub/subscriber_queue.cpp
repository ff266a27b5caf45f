#include "core/hub/subscriber_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora {

subscriberQueue::subscriberQueue(boost::asio::any_io_executor executor) : wake(executor, 1) {}

bool subscriberQueue::offer(encodedMessage message) {
    {
        std::lock_guard lock(mu);
        if (items.size() >= capacity) return false;
        items.push_back(std::move(message));
    }
    // Never blocks: a signal already pending means the reader will look anyway. The
    // reader is resumed through its own executor, never on this thread.
    wake.try_send(boost::system::error_code{});
    return true;
}

std::optional<encodedMessage> subscriberQueue::take() {
    std::lock_guard lock(mu);
    if (items.empty()) return std::nullopt;
    auto message = std::move(items.front());
    items.pop_front();
    return message;
}

boost::asio::awaitable<void> subscriberQueue::waitReady() {
    co_await wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace pelmora
