#pragma once
// The shell's local-pairing routes. "/api/lan/verify" reads a phone's pin by a TLS
// handshake alone, so the user can compare it with the phone's screen before typing the
// code; "/api/lan/pair" pairs by an invitation or by a typed code. Start-up hands both
// handlers to the shell server by path (`shellConfig::subsystemRoutes`); the route
// table keeps their guard and method rules, and the handlers check the method again so
// they answer correctly wherever they are served.
//
// Thread-safety: the handlers keep no state of their own and serve any number of
// requests at once; the hub and the proxy set have their own mutexes.

#include <chrono>
#include <functional>
#include <memory>

#include "core/base/device.h"
#include "core/server/http_server.h"

namespace pelmora {

class accountlessBranch;
class hub;
class proxySet;

inline constexpr std::chrono::seconds lanVerifyBound{4};
inline constexpr std::chrono::seconds lanPairBound{6};
inline constexpr std::size_t lanVerifyBodyLimit = 128;
inline constexpr std::size_t lanPairBodyLimit = 1024;

struct lanPairingRoutes {
    std::shared_ptr<hub> h;
    std::shared_ptr<proxySet> set;
    std::function<Device()> device;  // the local device description
    // The accountless store's part of a pairing; none until that store exists, and then
    // no pairing offers a link.
    std::shared_ptr<accountlessBranch> accountless;
};

// "/api/lan/verify": POST {"ip","channel"} (128 bytes read; channel "lan" when empty).
// 405 "post only"; 400 "invalid local device"; 404 "local device not found"; 502
// "local device not reachable" when the key probe fails within 4 s; 200 {"pin": pin}.
httpHandler lanVerifyHandler(lanPairingRoutes routes);

// "/api/lan/pair": POST {"invitation","ip","code","pin","channel"} (at most 1024
// bytes), everything after the body bounded by 6 s. 405 "post only"; 400 "invalid local
// invitation" or "invalid pairing codes"; 404 "local device not found" or "Tailscale
// device not found"; 412 "verification code differs"; 502 "unverified local device";
// 200 with the paired phone, which is also recorded in the hub (local list for route
// "lan", accountless list for "accountless", nothing for a tailnet phone).
httpHandler lanPairHandler(lanPairingRoutes routes);

}  // namespace pelmora
