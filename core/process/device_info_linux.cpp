// Linux sources of the device description: the host name, the DMI product name and the
// os-release label. Every source falls back quietly; nothing here reports an error.

#include <unistd.h>

#include <climits>

#include "core/base/text.h"
#include "core/process/device_info.h"
#include "core/storage/atomic_file.h"

namespace pelmora {

namespace {

constexpr const char* productNameFile = "/sys/class/dmi/id/product_name";
// os-release(5): the first one present is the one that counts.
constexpr const char* osReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};
constexpr std::string_view fallbackOS = "Linux";
// Both files are a few hundred bytes; a bound keeps an odd mount from costing much.
constexpr std::size_t maxSourceBytes = 64 * 1024;

bool readSmallFile(const char* path, std::string& out) {
    auto content = readFileAll(path, maxSourceBytes);
    if (!content) return false;
    out.assign(content->begin(), content->end());
    return true;
}

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return std::string(buf);
}

std::string model() {
    std::string text;
    if (!readSmallFile(productNameFile, text)) return {};
    return std::string(trimSpace(text));
}

std::string osLabel() {
    for (const char* path : osReleaseFiles) {
        std::string text;
        if (!readSmallFile(path, text)) continue;
        std::string label = osReleaseLabel(text);
        return label.empty() ? std::string(fallbackOS) : label;
    }
    return std::string(fallbackOS);
}

}  // namespace

computerSources systemSources() { return {"linux", hostName, model, osLabel}; }

}  // namespace pelmora
