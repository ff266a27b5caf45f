#pragma once
// Start-up and shut-down of the core: the only place that wires the subsystems
// together. `Start` turns a state directory into a running core and returns its handle;
// `Core::shutdown` undoes it once, whoever calls it first (the standard-input watcher,
// the signal wait, a restart from the shell), while later callers wait for that first
// run and return without running their own continuation.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/device.h"
#include "core/base/error.h"

namespace pelmora {

class KeyStore;
class accountlessStore;
class linkFacility;
namespace tailnet {
class overlayNode;
}

struct Options {
    std::string Dir;          // required: the state directory
    std::string Version;      // the controller's version
    std::string LicensesDir;  // directory of licence notices; empty means none
    std::string UpdatesDir;   // empty: the "updates" folder of Dir
    ::pelmora::Device Device;  // empty fields are described from the computer
    std::shared_ptr<KeyStore> Keys;  // none: the per-user key store on Dir
    std::string ProcessName;         // empty: a held lock fails at once
    std::function<void()> OnRestart;  // after a restart's shut-down has finished

    // The overlay node; none means the system's own Tailscale daemon, reached at
    // TailscaledSocket (empty: the daemon's usual places). Tests and the demo pass a
    // simulated node here.
    std::shared_ptr<tailnet::overlayNode> Node;
    std::string TailscaledSocket;
    // The accountless link facility; none means this build's default, whose links are
    // unavailable. Tests and the demo pass simulated links here.
    std::shared_ptr<linkFacility> Links;
    // The shell's preferred port; when it cannot be had, the system picks one.
    unsigned short ShellPort = 47829;
    // The release site: empty means the product's, with its hosts and the system's
    // trust store. Tests and the demo point the update check at a server of their own
    // (an https base ending in "/", the hosts its redirects may reach, the PEM of the
    // authority that signed its certificate).
    std::string ReleaseSite;
    std::vector<std::string> ReleaseHosts;
    std::string ReleaseTrust;
};

class Core {
public:
    virtual ~Core() = default;

    // The shell URL "http://%s/?s=%s#k=%s": listener address, run id, shell key.
    virtual const std::string& URL() const = 0;
    // Runs the shut-down once; see the file comment. `continuation` runs last.
    virtual void shutdown(std::function<void()> continuation) = 0;
    void Stop() { shutdown(nullptr); }
    // The restart the shell asks for: shut down, wipe the state first when `wipe`, then
    // call OnRestart.
    virtual void restart(bool wipe) = 0;
    // Nothing in the core calls this; kept for embedding applications.
    virtual void NetworkChanged() = 0;
    // The accountless device store.
    virtual std::shared_ptr<accountlessStore> accountless() const = 0;
};

[[nodiscard]] result<std::unique_ptr<Core>> Start(Options options);

}  // namespace pelmora
