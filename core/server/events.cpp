#include "core/server/events.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/server/http_server.h"
#include "core/hub/hub.h"

namespace pelmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using status = httpExchange::status;

namespace {

constexpr std::string_view keepAliveComment = ": keep-alive\n\n";

std::string eventFrame(std::string_view message) {
    std::string frame;
    frame.reserve(message.size() + 8);
    frame += "data: ";
    frame += message;
    frame += "\n\n";
    return frame;
}

// Takes the subscriber out of the hub however the stream ends. The queue itself stays
// open; later offers just cannot reach it.
struct subscription {
    hub& h;
    std::shared_ptr<subscriberQueue> queue;
    ~subscription() { h.unsubscribe(queue); }
};

}  // namespace

asio::awaitable<void> serveState(hub& h, httpExchange& exchange) {
    co_await exchange.replyJSON(status::ok, h.snapshot());
}

asio::awaitable<void> serveEvents(hub& h, httpExchange& exchange,
                                  std::chrono::steady_clock::duration keepAlive) {
    using clock = std::chrono::steady_clock;
    const auto& ctx = exchange.ctx();
    subscription sub{h, std::make_shared<subscriberQueue>(exchange.executor())};
    // Registered and encoded under one hold of the hub's mutex: nothing published after
    // this snapshot can miss the queue.
    const auto first = h.subscribe(sub.queue);

    (void)co_await exchange.beginStream(status::ok, "text/event-stream");
    (void)co_await exchange.writePart(eventFrame(first));

    asio::steady_timer ticker(exchange.executor());
    auto nextTick = clock::now() + keepAlive;
    while (!ctx.done()) {
        // The keep-alive goes first so that a busy stream still carries it on time.
        if (const auto now = clock::now(); now >= nextTick) {
            (void)co_await exchange.writePart(keepAliveComment);
            while (nextTick <= now) nextTick += keepAlive;
            continue;
        }
        if (auto message = sub.queue->take()) {
            (void)co_await exchange.writePart(eventFrame(**message));
            continue;
        }
        ticker.expires_at(nextTick);
        // A wake-up lost to the race with the timer costs nothing: the queue is looked
        // at again before the next wait.
        co_await (sub.queue->waitReady() || ticker.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                  waitDone(ctx));
    }
}

}  // namespace pelmora
