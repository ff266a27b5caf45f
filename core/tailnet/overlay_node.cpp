/*
 * Holds the parts of the overlay that need no running network: the process-wide settings, the test
 * for overlay addresses, and a node for computers without a tailnet. That node accepts its
 * configuration, but starting it, asking for its client and dialling all answer with the same
 * "unavailable" error.
 */
#include "core/tailnet/overlay_node.h"

#include <mutex>

namespace pelmora::tailnet {

namespace {

std::mutex settingsMu;
nodeProcessSettings settings;  // guarded by settingsMu

const ipPrefix& overlayV4() {
    static const ipPrefix p = *ipPrefix::parse("100.64.0.0/10");
    return p;
}
const ipPrefix& overlayV4Excluded() {
    // Inside the shared address range but used by another product's own networking.
    static const ipPrefix p = *ipPrefix::parse("100.115.92.0/23");
    return p;
}
const ipPrefix& overlayV6() {
    static const ipPrefix p = *ipPrefix::parse("fd7a:115c:a1e0::/48");
    return p;
}

// Remembers its configuration and fails every start: this build has no overlay network.
class unavailableNode final : public overlayNode {
public:
    void configure(nodeConfig config) override {
        std::lock_guard lock(mu_);
        config_ = std::move(config);
    }

    boost::asio::awaitable<result<void>> start() override {
        co_return std::unexpected(error(unavailableNodeMessage, errorKind::unavailable));
    }

    // False tells the caller that no change will ever be reported; the callback is dropped.
    bool setChangeCallback(std::function<void(const networkChange&)>) override { return false; }

    boost::asio::awaitable<result<std::shared_ptr<localClient>>> local() override {
        co_return std::unexpected(error(unavailableNodeMessage, errorKind::unavailable));
    }

    boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> dial(context, std::string,
                                                                      std::string) override {
        co_return std::unexpected(error(unavailableNodeMessage, errorKind::unavailable));
    }

    void close() override {}

private:
    std::mutex mu_;
    nodeConfig config_;  // guarded by mu_
};

}  // namespace

void setNodeProcessSettings(nodeProcessSettings s) {
    std::lock_guard lock(settingsMu);
    settings = std::move(s);
}

// Returns a copy taken under the lock, so a later set does not alter what a caller already holds.
nodeProcessSettings currentNodeProcessSettings() {
    std::lock_guard lock(settingsMu);
    return settings;
}

std::shared_ptr<overlayNode> newUnavailableNode() { return std::make_shared<unavailableNode>(); }

bool isOverlayAddress(const ipAddr& address) {
    if (!address.isValid()) return false;
    // IPv4-mapped addresses become plain IPv4 and a zone is removed, so the ranges are compared by
    // address bits alone.
    const ipAddr a = address.is4in6() ? address.unmap() : address.withZone("");
    if (a.is4()) return overlayV4().contains(a) && !overlayV4Excluded().contains(a);
    return overlayV6().contains(a);
}

}  // namespace pelmora::tailnet
