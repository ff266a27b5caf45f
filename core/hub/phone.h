#pragma once
// The phone record as the shell sees it, shared by every subsystem that lists phones,
// and its JSON form: members in field order, the last four left out when empty.
// A plain value; distinct objects may be used from any thread.

#include <string>

namespace pelmora {

class jsonWriter;

struct phone {
    std::string Name;
    std::string IP;  // canonical address text: the phone's key everywhere
    bool Online = false;
    std::string Route;        // "direct", "peerRelay", "derp", "lan", "accountless" or empty
    std::string DuvuradPath;  // accountless link path: "direct", "derp" or empty
    std::string DisplayName;
    std::string Model;

    friend bool operator==(const phone&, const phone&) = default;
};

void writePhone(jsonWriter& w, const phone& p);
std::string encodePhone(const phone& p);

}  // namespace pelmora
