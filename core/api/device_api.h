#pragma once
// The shell's device API: opening a phone ("/api/connect"), asking its proxy to move to
// a better address ("/api/route"), reading and storing its pairing token
// ("/api/token"), and reading, listing, trusting and forgetting phone keys ("/api/pin",
// "/api/pins", "/api/pin/reset"). Start-up hands the six handlers to the shell server by
// path (`shellConfig::subsystemRoutes`, filled from `deviceAPIRoutes`); the route table
// keeps their guard and method rules, and each handler checks its method again so it
// answers correctly wherever it is served.
//
// Thread-safety: the handlers keep no state of their own and serve any number of
// requests at once; the hub, the proxy set and the token store have their own mutexes.
// Pin and token changes run on the proxy set's writer thread (its `async` forms): a
// request waiting for its file write holds none of the threads that answer requests.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "core/server/http_server.h"

namespace pelmora {

class hub;
class proxySet;
class tokenStore;

inline constexpr std::size_t deviceBodyLimit = 4096;
inline constexpr std::size_t routeBodyLimit = 256;
// A phone's first key probe, and a route change, each also ended by the request's end.
inline constexpr std::chrono::seconds firstKeyProbeBound{12};
inline constexpr std::chrono::seconds routeChangeBound{3};

struct deviceAPI {
    std::shared_ptr<hub> h;
    std::shared_ptr<proxySet> set;
    tokenStore* tokens = nullptr;  // the set's token store; none reads every token as empty
};

// POST {"ip","name","retry"}: 405 "post only"; 400 "invalid device"; 403
// {"error":"unknown phone"} for an address neither listed nor pinned; 502 {"error"} when
// the key probe or the open fails; 200 {"needsTrust":true,"ip","name","pin"} for a key
// not trusted yet; 200 {"url","endpoint"} once the proxy is open.
httpHandler connectHandler(deviceAPI api);
// POST {"ip"} (256 bytes): 405 "post only"; 400 "invalid device"; 200
// {"endpoint","changed"}.
httpHandler routeHandler(deviceAPI api);
// GET ?ip=: 200 {"token"}. POST {"ip","token"}: 204; 400 "invalid pairing"; 400
// {"error"}. Any other method: 405 "method not allowed".
httpHandler tokenHandler(deviceAPI api);
// ?ip=: 200 {"pin"}, empty for an unknown address.
httpHandler pinHandler(deviceAPI api);
// 200 {"pins":[{"ip","pin","name"}...]}, "name" left out when none is known.
httpHandler pinsHandler(deviceAPI api);
// POST {"ip","newPin","forget"}: 405 "post only"; 400 "invalid device"; 400 {"error"};
// 204.
httpHandler pinResetHandler(deviceAPI api);

// The six handlers by their paths.
std::map<std::string, httpHandler> deviceAPIRoutes(const deviceAPI& api);

}  // namespace pelmora
