#pragma once
// Route choice. A phone can be reachable under an overlay address, a local-network
// address and an accountless address at once; a route change moves an open proxy to the
// best of them that answers with the phone's pin (`proxySet::reroute`, routes.cpp).
// This header holds the values a route change uses and the ranking of its candidates.
// Path probes, which nudge the tailnet towards a direct path while the user looks at a
// phone, belong to the proxy (core/proxy/path_probe.h).
//
// Thread-safety: `routeCandidates` keeps no state.

#include <chrono>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/devices/targets.h"

namespace pelmora {

struct phone;

inline constexpr std::size_t maxRouteCandidates = 12;
inline constexpr std::chrono::milliseconds candidateProbeBound{1600};
inline constexpr std::string_view lanRoute = "lan";

// The addresses a route change of the proxy at `currentHost` probes, best first and at
// most `maxRouteCandidates`: the `listed` phones (the hub's merged list) that are
// online and whose address carries `phonePin` in `pins`. Local-network entries come
// before every other route; within each, the current host comes first, then the
// others in list order. A local-network current host that is not listed there as
// online counts as listed, so a phone moved to a local address keeps it after
// discovery lost it. When `requested`, the address the proxy was opened by, is an
// accountless address, only local-network entries count.
std::vector<targetURL> routeCandidates(std::span<const phone> listed, const std::string& currentHost,
                                       const std::map<std::string, std::string>& pins, const std::string& phonePin,
                                       std::string_view requested);

}  // namespace pelmora
