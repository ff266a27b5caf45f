/*
 * Turns a local pairing that brought a connection address into a stored accountless link, and
 * passes the locally paired phone on to the hub. The link is filed under an address derived from
 * the pin, not under the phone's local IP.
 */
#include "core/lan/accountless_branch.h"

#include "core/accountless/accountless_store.h"
#include "core/hub/hub.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora {

namespace {

class storeBranch final : public accountlessBranch {
public:
    storeBranch(std::shared_ptr<accountlessStore> store, std::shared_ptr<hub> events)
        : store_(std::move(store)), hub_(std::move(events)) {}

    result<std::string> registerLink(const phone& paired, std::string_view pin, std::string_view connection,
                                     tailnet::nodePrivateKey nodeKey) override {
        // An empty string without an error means that no link was made, here for a refused
        // connection address and below for a pin that yields no address; an error comes only from
        // the store.
        if (!connectionAddressAccepted(connection)) return std::string();
        const std::string address = accountlessID(pin);
        if (address.empty()) return std::string();
        phone linked = paired;
        // The copy takes the address it is stored under; the caller's phone keeps its local IP.
        linked.IP = address;
        linked.Route = std::string(accountlessRoute);
        auto stored = store_->put(address, {.Phone = linked,
                                            .Addr = std::string(connection),
                                            .Key = std::make_shared<const tailnet::nodePrivateKey>(std::move(nodeKey))});
        if (!stored) return std::unexpected(stored.error());
        return address;
    }

    void rememberLocal(const phone& local) override {
        if (hub_) hub_->rememberLAN(local);
    }

private:
    const std::shared_ptr<accountlessStore> store_;
    const std::shared_ptr<hub> hub_;
};

}  // namespace

std::shared_ptr<accountlessBranch> newAccountlessBranch(std::shared_ptr<accountlessStore> store,
                                                        std::shared_ptr<hub> events) {
    // No store means no branch, so callers must expect null; a null hub is accepted and only turns
    // `rememberLocal` into a no-op.
    if (!store) return nullptr;
    return std::make_shared<storeBranch>(std::move(store), std::move(events));
}

}  // namespace pelmora
