#pragma once
// The accountless branch of local pairing, served by the accountless store: a phone
// that answers a local pairing with a connection address gets its link stored under
// its accountless address, and the phone it was paired by stays listed on the local
// network.
//
// Thread-safety: keeps no state of its own; the store and the hub serialise theirs.

#include <memory>

#include "core/lan/pairing.h"

namespace pelmora {

class accountlessStore;
class hub;

std::shared_ptr<accountlessBranch> newAccountlessBranch(std::shared_ptr<accountlessStore> store,
                                                        std::shared_ptr<hub> events);

}  // namespace pelmora
