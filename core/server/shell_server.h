#pragma once
// The shell's HTTP handler: the host check in front of everything, the security
// headers, path cleaning, the route table with its method rules, the API guard (origin,
// shell key, no-store caching) and the shell's page files. `shellHandler` builds it from
// what start-up hands over; `serveLoopback` (http_server.h) serves it.
//
// Thread-safety: the handler holds no mutable state of its own and serves any number of
// connections at once; what it shares (the hub) has its own mutex.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/device.h"
#include "core/server/http_server.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora {

class hub;

// Returns the overlay node's local control interface once the node has started, null
// before that. Called from request coroutines on any thread.
using localControlAccessor = std::function<std::shared_ptr<tailnet::localClient>()>;

struct shellConfig {
    std::shared_ptr<hub> h;
    std::string key;              // the shell key: 64 lower-case hex digits
    std::string listenAddress;    // "127.0.0.1:47829"
    std::string origin;           // "http://" + listenAddress
    std::function<Device()> device;
    std::string stateDir;
    std::string licensesDir;
    localControlAccessor localControl;  // null client while the node has not started
    std::function<void(bool wipe)> restart;
    // Handlers of the routes that belong to other subsystems (the device API, local
    // pairing, updates), by path; the route table keeps their guard and method rules.
    std::map<std::string, httpHandler> subsystemRoutes;

    // The event stream's keep-alive comment interval, and the bound of an immediate
    // tailnet check.
    std::chrono::steady_clock::duration keepAlive = std::chrono::seconds(20);
    std::chrono::steady_clock::duration refreshBound = std::chrono::seconds(20);
};

httpHandler shellHandler(shellConfig config);

// The listener address is set and the host, without surrounding white space, equals it
// ignoring letter case.
bool allowedHost(std::string_view host, std::string_view listenAddress);

// The "X-Key" header, or with `keyInQuery` and no header the first "k" query value,
// equals `key` (compared in constant time).
bool keyAllowed(const httpExchange& exchange, std::string_view key, bool keyInQuery);

}  // namespace pelmora
