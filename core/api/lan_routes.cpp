#include "core/api/lan_routes.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/hub/hub.h"
#include "core/server/request_body.h"

namespace pelmora {

namespace asio = boost::asio;
using status = httpExchange::status;

namespace {

asio::awaitable<void> serveDiscover(std::shared_ptr<hub> h, httpExchange& exchange) {
    auto checking = requirePost(exchange);
    if (!co_await std::move(checking)) co_return;
    h->startLANOnce();
    co_await exchange.replyEmpty(status::no_content);
}

asio::awaitable<void> serveDiscovered(httpExchange& exchange) {
    co_await exchange.replyText(status::method_not_allowed, "not supported");
}

asio::awaitable<void> runDiscovery(context background, std::shared_ptr<hub> h, discoveryHooks hooks) {
    co_await discoverLan(std::move(background), *h, std::move(hooks));
}

}  // namespace

httpHandler lanDiscoverHandler(std::shared_ptr<hub> h) {
    return [h = std::move(h)](httpExchange& exchange) { return serveDiscover(h, exchange); };
}

httpHandler lanDiscoveredHandler() {
    return [](httpExchange& exchange) { return serveDiscovered(exchange); };
}

std::function<void()> discoveryStarter(asio::any_io_executor executor, context background,
                                       std::weak_ptr<hub> h, discoveryHooks hooks) {
    return [executor = std::move(executor), background = std::move(background), h = std::move(h),
            hooks = std::move(hooks)] {
        auto owner = h.lock();
        if (!owner) return;
        asio::co_spawn(asio::make_strand(executor), runDiscovery(background, std::move(owner), hooks),
                       [](std::exception_ptr) {
                           // A throw is a bug of the task; discovery simply stops, and the
                           // local list empties as its entries expire.
                       });
    };
}

}  // namespace pelmora
