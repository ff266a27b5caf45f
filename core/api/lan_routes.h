#pragma once
// The shell's local-discovery routes and the hook that starts discovery. Start-up
// stores `discoveryStarter` in the hub (`setDiscoverLAN`) and hands the two handlers to
// the shell server by path; the route table keeps their guard and method rules, and the
// handlers check the method again so they answer correctly wherever they are served.
//
// Thread-safety: the handlers keep no state of their own; the hub has its own mutex and
// its once-only guard makes concurrent first calls start one discovery task.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/context.h"
#include "core/lan/discovery.h"
#include "core/server/http_server.h"

namespace pelmora {

class hub;

// "/api/lan/discover": POST only ("post only" otherwise); starts discovery once per
// process through the hub's hook, if there is one, and answers 204 every time.
httpHandler lanDiscoverHandler(std::shared_ptr<hub> h);
// "/api/lan/discovered": every request is answered 405 "not supported".
httpHandler lanDiscoveredHandler();

// The hub's discovery hook: starts `discoverLan` under `background` as a new task on a
// strand of `executor`. The task keeps the hub alive while it runs; the hook itself
// holds it weakly, since the hub stores the hook.
std::function<void()> discoveryStarter(boost::asio::any_io_executor executor, context background,
                                       std::weak_ptr<hub> h, discoveryHooks hooks = {});

}  // namespace pelmora
