/*
 * Writes a Device as one JSON object into the caller's writer; empty strings are passed on too.
 */
#include "core/base/device.h"

#include "core/base/json.h"

namespace pelmora {

void writeDevice(jsonWriter& w, const Device& device) {
    w.beginObject();
    w.member("name", device.Name);
    w.member("platform", device.Platform);
    w.member("model", device.Model);
    w.member("os", device.OS);
    w.endObject();
}

}  // namespace pelmora
