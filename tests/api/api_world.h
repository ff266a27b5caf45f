#pragma once
// The world the device-API and route tests run in: the shell world (tests/support)
// serving the six device routes, its proxy set also dialling accountless addresses
// through an accountless store whose simulated links reach loopback ports, and keeping
// a clock the tests move, and simulated phones that answer on several addresses at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/accountless/accountless_store.h"
#include "core/accountless/simulated_links.h"
#include "core/proxy/proxy.h"
#include "tests/support/shell_world.h"

namespace pelmora::testing {

inline constexpr const char* tailnetIP = "100.101.102.103";
inline constexpr const char* otherTailnetIP = "100.101.102.104";
inline constexpr const char* accountlessIP = "fd58:2f32:835b:4ff2::7";

struct apiWorldOptions {
    std::chrono::steady_clock::duration probeSpacing = std::chrono::seconds(12);
    std::chrono::steady_clock::duration watchInterval = std::chrono::seconds(15);
};

class apiWorld : public shellWorld {
public:
    explicit apiWorld(apiWorldOptions options = {});
    ~apiWorld();

    // Starts a simulated phone on `address`:`port` whose key lives under `keyName`, so
    // two phones of the same name share a pin and phones of other names do not.
    phoneSim& startPhone(const std::string& keyName, const std::string& address = "127.0.0.1",
                         unsigned short port = 0);
    // One phone at two tailnet addresses, the first of which does not answer: the
    // phone "pixel" listed at tailnetIP and otherTailnetIP, both pinned to its key, and
    // reached at otherTailnetIP alone.
    phoneSim& startPhoneAnsweringAtItsSecondAddress();
    // Stores a phone at the accountless address whose link reaches `port` on 127.0.0.1.
    void mapAccountless(const std::string& ip, unsigned short port);

    void listOnLAN(const std::string& ip);
    void listAccountless(const std::string& ip);

    void trust(const std::string& ip, const std::string& pin);

    // A route change run on the pool, bounded by `bound`.
    std::pair<std::string, bool> reroute(const std::string& ip,
                                         std::chrono::steady_clock::duration bound = std::chrono::seconds(3));

    // Moves the clock of auth codes and probe spacing.
    void advanceClock(std::chrono::steady_clock::duration by) { clockOffset_ += by.count(); }

    std::shared_ptr<simulatedLinks> links = simulatedLinks::create();
    std::shared_ptr<accountlessStore> store;

private:
    std::atomic<std::chrono::steady_clock::rep> clockOffset_{0};
};

// One request to a proxy's loopback port over a fresh connection, Host set to it.
response fetchProxy(std::uint16_t port, const std::string& target, const std::string& cookie = {});

// The "url" of a connect answer split into its port and code; port 0 when malformed.
std::pair<std::uint16_t, std::string> parseAuthURL(const std::string& url);

}  // namespace pelmora::testing
