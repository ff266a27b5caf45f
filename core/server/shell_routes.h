#pragma once
// The handlers that the shell server owns itself, behind its route table: the device
// description, the immediate tailnet check, restart and log-out, the page files, and
// the one placeholder for routes whose subsystems are not built yet. Each serves one
// request on its connection's coroutine.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/device.h"
#include "core/server/shell_server.h"

namespace pelmora {

class hub;
class httpExchange;
// Coroutines keep their parameters, so values that the caller makes on the spot are
// taken by value.
boost::asio::awaitable<void> serveDevice(Device device, httpExchange& exchange);

// 200 with a fresh snapshot; 504 "device status did not sync" when `bound` (20 s in the
// product) or the request ended first; 503 "device service stopped" when the tailnet
// task is gone.
boost::asio::awaitable<void> serveDevicesRefresh(hub& h, std::chrono::steady_clock::duration bound,
                                                 httpExchange& exchange);

// 204 at once; the restart follows 150 ms later on a thread of its own, because the
// shut-down it starts blocks until the core is down.
boost::asio::awaitable<void> serveRestart(const std::function<void(bool)>& restart,
                                          httpExchange& exchange);

// The node's log-out first (when the node has started; at most 10 s, result ignored),
// then 204, then the wiping restart 300 ms later.
boost::asio::awaitable<void> serveLogout(const localControlAccessor& localControl,
                                         const std::function<void(bool)>& restart,
                                         httpExchange& exchange);

// "/" is index.html, "/index.html" redirects to "/", "/<file>" is that page file, and
// anything else is 404 "404 page not found". `path` is the clean, decoded path.
boost::asio::awaitable<void> servePageFile(std::string_view path, httpExchange& exchange);

// Routes whose subsystems come later answer 501 "not implemented yet".
boost::asio::awaitable<void> serveNotImplementedYet(httpExchange& exchange);

}  // namespace pelmora
