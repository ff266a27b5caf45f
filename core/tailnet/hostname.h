#pragma once
// The overlay host name of this computer, derived from its description.

#include <string>
#include <string_view>

#include "core/base/device.h"

namespace pelmora::tailnet {

inline constexpr std::string_view controllerPrefix = "pelmora-ctl-";

// "pelmora-ctl-" + cleaned platform [+ "-" + cleaned name], at most 63 characters.
std::string controllerHostname(const Device& device);
// Whether a host name, in lower case, begins with "pelmora-ctl-".
bool isController(std::string_view hostname);

}  // namespace pelmora::tailnet
