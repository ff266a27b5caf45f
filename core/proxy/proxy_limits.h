#pragma once
// The bounds on what a proxy reads: a client's request and a phone's answer. Bodies pass
// through as they come, of any length; the header, a trailer and each chunk's extensions
// are held to the header limit (core/base/bounded_parser.h).

#include "core/base/bounded_parser.h"

namespace pelmora {

inline constexpr httpLimits clientRequestLimits{64 * 1024, std::nullopt};
inline constexpr httpLimits phoneAnswerLimits{64 * 1024, std::nullopt};

}  // namespace pelmora
