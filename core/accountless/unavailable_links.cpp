// The production link facility of this build: links are not available here.

#include "core/accountless/link_facility.h"

namespace pelmora {

namespace {

namespace asio = boost::asio;

class unavailableClient final : public linkClient {
public:
    asio::awaitable<result<asio::ip::tcp::socket>> dial(context, std::uint16_t) override {
        co_return std::unexpected(error(linksUnavailableMessage, errorKind::unavailable));
    }
    std::optional<int> relayRegion() override { return std::nullopt; }
    asio::awaitable<result<tailnet::pingResult>> discoveryPing(context) override {
        co_return std::unexpected(error(linksUnavailableMessage, errorKind::unavailable));
    }
    void close() override {}
};

class unavailableLinks final : public linkFacility {
public:
    result<std::shared_ptr<linkClient>> newClient(std::string_view address, const tailnet::nodePrivateKey&) override {
        if (!parseLinkAddress(address)) return std::unexpected(error(invalidLinkAddressMessage));
        return std::make_shared<unavailableClient>();
    }
};

}  // namespace

std::shared_ptr<linkFacility> newUnavailableLinks() { return std::make_shared<unavailableLinks>(); }

}  // namespace pelmora
