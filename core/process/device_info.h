#pragma once
// The description of the local computer (name, platform, model, OS). Fields the caller of
// `Start` supplies win; the rest are read from the operating system once, lazily, and
// kept for the life of the core. When all four are supplied nothing is read at all.
//
// `deviceInfo::get` is safe from any thread: the first call computes, a concurrent caller
// waits for that computation and receives its result, later calls only read.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/device.h"
#include "core/base/once.h"

namespace pelmora {

// Where `readComputer` looks, one reader per field. The platform file provides the real
// ones (`systemSources`); tests replace them. A reader returns empty text when its source
// cannot be read.
struct computerSources {
    std::string platform;
    std::function<std::string()> hostName;
    std::function<std::string()> model;
    std::function<std::string()> osLabel;
};

// The sources of this platform.
computerSources systemSources();

// The computed description: the host name less a trailing ".local" (exactly that
// lower-case suffix), the platform, the model and the OS label.
Device readComputer(const computerSources& sources);
Device readComputer();

class deviceInfo {
public:
    explicit deviceInfo(Device given, computerSources sources = systemSources());
    deviceInfo(const deviceInfo&) = delete;
    deviceInfo& operator=(const deviceInfo&) = delete;

    // The description; the first call computes it.
    Device get();

private:
    const Device given;
    const computerSources sources_;
    onceGuard once;
    Device value;  // written once under `once`, only read after
};

// Starts the first `get` on a thread of its own, which keeps `info` alive until it ends,
// so start-up may fail and drop its reference while the computation still runs.
void computeInBackground(std::shared_ptr<deviceInfo> info);

// The OS label from the text of an os-release file: PRETTY_NAME, else NAME, unquoted;
// empty when neither is there.
std::string osReleaseLabel(std::string_view osRelease);

}  // namespace pelmora
