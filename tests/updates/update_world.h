#pragma once
// The world of the update tests: a release site on loopback with its own authority, a
// temporary updates directory, a clock the test sets, and manifests and packages made
// to order.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/updates/update_service.h"
#include "tests/support/child_process.h"
#include "tests/updates/release_server.h"

namespace pelmora::testing {

// The name this build's package goes by for `version`.
std::string packageName(const std::string& version);
std::string sha256Hex(const std::string& bytes);
// Bytes that differ from offset to offset, so a cut or a shift shows in the digest.
std::string packageBytes(std::size_t size, unsigned seed = 1);

struct manifestSpec {
    std::string version = "2.5.0";
    std::string tag;  // empty: "v" + version
    std::map<std::string, std::string> notes = {{"en", "Faster pairing."}, {"zh", "配对更快。"}};
    // File name to size and digest; empty: this build's package of `package`.
    std::map<std::string, releaseAsset> assets;
    std::string package;  // bytes of this build's package when `assets` is empty
};
std::string manifestJson(const manifestSpec& spec);

class updateWorld {
public:
    updateWorld();

    releaseServer site;
    tempDir dir;
    boost::asio::io_context io;
    // Seconds added to a fixed start time by `now`.
    std::atomic<long long> clockSeconds{0};
    std::chrono::system_clock::time_point now() const;

    updateServiceOptions options(const std::string& version = "2.4.0");
    std::shared_ptr<updateService> service(const std::string& version = "2.4.0");
    std::shared_ptr<updateService> service(updateServiceOptions options);

    // Scripts the manifest, and the package when one is given.
    void publish(const manifestSpec& spec);
    void publishManifest(const std::string& body, scriptedReply base = {});

    checkResult check(updateService& s, bool automatic);
    std::string updatesDir() const { return dir.file("updates"); }
    // The names in the updates directory, sorted.
    std::vector<std::string> files() const;
};

}  // namespace pelmora::testing
