/*
 * Answers any method but POST with 405 and returns false; the caller then stops.
 */
#include "core/server/request_body.h"

namespace pelmora {

boost::asio::awaitable<bool> requirePost(httpExchange& exchange) {
    if (exchange.method() == "POST") co_return true;
    co_await exchange.replyText(httpExchange::status::method_not_allowed, "post only");
    co_return false;
}

}  // namespace pelmora
