#pragma once
// The world the pairing tests run in: the shell world (tests/support) serving the two
// pairing routes for a local device of its own, and one simulated phone whose overlay
// address the node's dials can reach.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/device.h"
#include "core/lan/pairing.h"
#include "tests/support/shell_world.h"
#include "tools/phone-sim/sim_pairing.h"

namespace pelmora::testing {

inline constexpr const char* overlayPhoneIP = "100.101.102.103";

// The first value of a header of a logged phone request (names without regard to
// case); empty when it is absent.
std::string headerValue(const loggedRequest& request, std::string_view name);

class pairingWorld : public shellWorld {
public:
    explicit pairingWorld(std::shared_ptr<accountlessBranch> accountless = nullptr);
    ~pairingWorld();

    // Starts the simulated phone (a new key when `rotateKey`) listening on `address`.
    phoneSim& startPhone(const std::string& address = "127.0.0.1", unsigned short port = 0, bool rotateKey = false);
    phoneSim& sim() { return *sim_; }
    simPairing& phonePairing() { return sim_->pairing(); }
    // Dials of the overlay address reach the phone.
    void mapOverlay(const std::string& overlayIP = overlayPhoneIP);
    // The hub's tailnet list holds the address as an online phone.
    void listOnTailnet(const std::string& ip = overlayPhoneIP);

    // The typed-code order for the running phone at `ip`, with its real code and pin.
    lanInvite typedOrder(const std::string& ip) const;

    // Runs the exchange on the pool, bounded by `bound`.
    result<phone> pair(lanInvite order, std::chrono::steady_clock::duration bound = std::chrono::seconds(10),
                       accountlessBranch* accountless = nullptr);

    // The bodies of the "/api/pair" requests the phone received, in order.
    std::vector<std::string> pairBodies() const;

    // The phones of the hub's snapshot, as JSON text.
    std::string snapshotPhones();

    const Device local{"Desk", "linux", "ThinkPad X1", "Debian GNU/Linux 12 (bookworm)"};

private:
    phoneSim* sim_ = nullptr;  // kept by the shell world
};

}  // namespace pelmora::testing
