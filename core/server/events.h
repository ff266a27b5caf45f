#pragma once
// The hub's two routes: "/api/state" (one snapshot) and "/api/events" (a server-sent
// event stream: the first snapshot, then every snapshot and event the hub offers, and a
// keep-alive comment at a fixed interval from the start of the stream). Both run behind
// the shell's API guard. Each call serves one request on its connection's coroutine.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace pelmora {

class hub;
class httpExchange;

boost::asio::awaitable<void> serveState(hub& h, httpExchange& exchange);

// Runs until the request ends (the client went away or the server stops); write errors
// alone do not end it.
boost::asio::awaitable<void> serveEvents(hub& h, httpExchange& exchange,
                                         std::chrono::steady_clock::duration keepAlive);

}  // namespace pelmora
