#pragma once
// The description of the local computer, shared by start-up, the shell's "/api/device",
// the overlay host name and pairing requests. Its JSON form always carries all four
// members, in the order name, platform, model, os.

#include <string>

namespace pelmora {

struct Device {
    std::string Name;
    std::string Platform;
    std::string Model;
    std::string OS;

    friend bool operator==(const Device&, const Device&) = default;
};

}  // namespace pelmora
