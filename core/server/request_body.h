#pragma once
// Reading a route's JSON request body: the body within the route's limit decoded into a
// record (core/base/json_decode.h), and the opening that POST routes with a JSON body
// share, which answers a wrong method or a body that does not decode by itself.
//
// Thread-safety: functions of one exchange, used on its connection's coroutine.

#include <cstddef>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/base/json_decode.h"
#include "core/server/http_server.h"

namespace pelmora {

// What a body longer than the route's limit is.
enum class overLimit {
    invalid,  // a decoding error, like a body that is not JSON
    cut,      // only its first `limit` bytes are read
};

// The request body decoded by `fill`, as `decodeRecord` does.
template <class Fill>
result<void> decodeBody(const httpExchange& exchange, std::size_t limit, Fill&& fill,
                        overLimit over = overLimit::invalid) {
    std::string_view body = exchange.req().body();
    if (body.size() > limit) {
        if (over == overLimit::invalid) return std::unexpected(error("request body too large"));
        body = body.substr(0, limit);
    }
    return decodeRecord(body, std::forward<Fill>(fill));
}

// True for a POST; any other method is answered 405 "post only".
boost::asio::awaitable<bool> requirePost(httpExchange& exchange);

// True for a POST whose body `fill` decodes. Otherwise the exchange has been answered:
// 405 "post only" for another method, 400 with the text `invalidMessage` for a body
// that does not decode.
template <class Fill>
boost::asio::awaitable<bool> decodePost(httpExchange& exchange, std::size_t limit, std::string_view invalidMessage,
                                        Fill fill, overLimit over = overLimit::invalid) {
    auto checking = requirePost(exchange);
    const bool post = co_await std::move(checking);
    if (!post) co_return false;
    if (!decodeBody(exchange, limit, fill, over)) {
        co_await exchange.replyText(httpExchange::status::bad_request, invalidMessage);
        co_return false;
    }
    co_return true;
}

}  // namespace pelmora
