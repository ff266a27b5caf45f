/*
 * Hands the tailnet task a request that carries a reply queue and waits for the answer, racing
 * each wait against the caller's context and the task's end. The index of the branch that finished
 * picks the result, so the operand order is part of the logic.
 */
#include "core/hub/hub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto notReadyRetry = std::chrono::seconds(1);
}

asio::awaitable<std::optional<std::string>> hub::refreshTailnet(context ctx) {
    // Shared ownership keeps the queue alive for the task when this coroutine returns first.
    auto reply = std::make_shared<tailnetReplyQueue>(co_await asio::this_coro::executor, 1);
    // One reply queue serves every attempt: an answer that arrives late still fits its
    // single slot, so the tailnet task never waits on us.
    while (!ctx.done()) {
        auto handed = co_await (
            tailnetChecks.async_send(boost::system::error_code{}, reply,
                                     asio::as_tuple(asio::use_awaitable)) ||
            waitDone(ctx) || waitDone(tailnetDone));
        if (handed.index() == 1) co_return std::nullopt;
        if (handed.index() == 2) co_return tailnetErrorSnapshot();
        if (auto [ec] = std::get<0>(handed); ec) co_return tailnetErrorSnapshot();

        // The operands are ordered differently from the wait above: here 1 is the task's end and 2
        // the caller's context.
        auto answered = co_await (reply->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                  waitDone(tailnetDone) || waitDone(ctx));
        if (answered.index() == 1) co_return tailnetErrorSnapshot();
        if (answered.index() == 2) co_return std::nullopt;
        auto [ec, answer] = std::move(std::get<0>(answered));
        if (ec) co_return tailnetErrorSnapshot();
        if (answer) co_return answer;
        // An empty answer means the poll was not ready, so the request is repeated after the pause
        // unless the context ends first.
        auto sleeping = sleepCtx(ctx, notReadyRetry);
        if (!co_await std::move(sleeping)) co_return std::nullopt;
    }
    co_return std::nullopt;
}

}  // namespace pelmora
