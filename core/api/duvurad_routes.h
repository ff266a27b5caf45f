#pragma once
// The shell's accountless pairing route, "/api/duvurad/invite": "start" pairs with the
// phone of an invitation, "status" reports a pairing, "cancel" stops one. Start-up
// hands the handler to the shell server by path; without an accountless store the
// route answers 405 "not supported".
//
// Thread-safety: the handler keeps no state of its own; the pairing record has its
// own mutex.

#include <cstddef>
#include <functional>
#include <memory>

#include "core/base/device.h"
#include "core/server/http_server.h"

namespace pelmora {

class proxySet;

inline constexpr std::size_t duvuradInviteBodyLimit = 4096;

struct duvuradRoutes {
    std::shared_ptr<proxySet> set;
    std::function<Device()> device;  // the local device description
};

// POST {"invitation","id","via","action"} (4096 bytes read). 405 "not supported" for
// another method or without an accountless store; 400 "invalid pairing request" for a
// body that does not decode or an unknown action; "start": 400 "invalid invitation",
// else 200 with the new pairing's state; "cancel": 204; "status": 200 with the state.
httpHandler duvuradInviteHandler(duvuradRoutes routes);

}  // namespace pelmora
