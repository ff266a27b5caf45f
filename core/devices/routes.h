#pragma once
// Route choice. A phone can be reachable under an overlay address, a local-network
// address and an accountless address at once; a route change moves an open proxy to the
// best of them that answers with the phone's pin (`proxySet::reroute`, routes.cpp).
// Path probes, which nudge the tailnet towards a direct path while the user looks at a
// phone, belong to the proxy (core/proxy/path_probe.h).

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/proxy/path_probe.h"

namespace pelmora {

inline constexpr std::size_t maxRouteCandidates = 12;
inline constexpr std::chrono::milliseconds candidateProbeBound{1600};
inline constexpr std::string_view lanRoute = "lan";

}  // namespace pelmora
