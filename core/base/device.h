#pragma once
// The description of the local computer, shared by start-up, the shell's "/api/device",
// the overlay host name and pairing requests. Its JSON form always carries all four
// members, in the order name, platform, model, os.

#include <string>

namespace pelmora {

class jsonWriter;

struct Device {
    std::string Name;
    std::string Platform;
    std::string Model;
    std::string OS;

    friend bool operator==(const Device&, const Device&) = default;
};

// The Device as {"name","platform","model","os"}, all four always present.
void writeDevice(jsonWriter& w, const Device& device);

}  // namespace pelmora
