/*
 * Writes a phone as one JSON object, either into a caller's writer, where it can sit inside a
 * larger document, or as a string of its own.
 */
#include "core/hub/phone.h"

#include "core/base/json.h"

namespace pelmora {

void writePhone(jsonWriter& w, const phone& p) {
    w.beginObject();
    w.member("name", p.Name);
    w.member("ip", p.IP);
    w.member("online", p.Online);
    // Name, ip and online above are written even when empty or false.
    if (!p.Route.empty()) w.member("route", p.Route);
    if (!p.DuvuradPath.empty()) w.member("duvuradPath", p.DuvuradPath);
    if (!p.DisplayName.empty()) w.member("displayName", p.DisplayName);
    if (!p.Model.empty()) w.member("model", p.Model);
    w.endObject();
}

std::string encodePhone(const phone& p) {
    jsonWriter w;
    writePhone(w, p);
    return std::move(w).text();
}

}  // namespace pelmora
