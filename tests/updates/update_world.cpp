/*
 * Gives an update test a loopback release site, an updates directory and a settable clock, and
 * runs the update service against them. A test describes a release in a manifestSpec; publish
 * turns it into JSON and scripts the site to serve it, while service builds an updateService
 * pointed at the site, the directory and the clock. check then runs one check to its result on the
 * world's io_context. The service's clock calls back into the world, so the world has to outlive
 * the services made from it.
 */
#include "tests/updates/update_world.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <openssl/evp.h>

#include "core/base/json.h"
#include "core/base/random.h"
#include "core/base/context.h"
#include "tests/support/run_sync.h"

namespace pelmora::testing {

namespace {

// 2027-01-01T00:00:00Z
constexpr long long startSeconds = 1798761600;

}  // namespace

std::string packageName(const std::string& version) {
    return assetName(version, selectAsset(buildOS, buildArch)->suffix);
}

std::string sha256Hex(const std::string& bytes) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256 failed");
    return hexEncode(std::span<const std::uint8_t>(out.data(), n));
}

std::string packageBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // A xorshift generator: the same size and seed give the same bytes on every run. The seed must
    // differ from this constant, since a zero state stays zero and would make every byte zero.
    std::uint32_t x = 2463534242u ^ seed;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x & 0xff);
    }
    return bytes;
}

std::string manifestJson(const manifestSpec& spec) {
    jsonWriter w;
    w.beginObject().member("tag", spec.tag.empty() ? "v" + spec.version : spec.tag).member("version", spec.version);
    w.key("notes").raw(encodeStringMap(spec.notes));
    w.key("assets").beginObject();
    // A copy, so that the entry added for an empty map does not reach the caller's spec.
    auto assets = spec.assets;
    if (assets.empty()) assets[packageName(spec.version)] = {static_cast<std::int64_t>(spec.package.size()), sha256Hex(spec.package)};
    for (const auto& [name, asset] : assets)
        w.key(name).beginObject().member("size", asset.size).member("sha256", asset.sha256).endObject();
    w.endObject().endObject();
    return std::move(w).text();
}

updateWorld::updateWorld() = default;

std::chrono::system_clock::time_point updateWorld::now() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(startSeconds + clockSeconds.load()));
}

updateServiceOptions updateWorld::options(const std::string& version) {
    updateServiceOptions o;
    o.executor = io.get_executor();
    o.dir = updatesDir();
    o.version = version;
    o.base = site.base();
    o.allowedHosts = site.allowedHosts();
    o.trustPem = site.caPem();
    o.dial = site.dial();
    o.now = [this] { return now(); };
    return o;
}

std::shared_ptr<updateService> updateWorld::service(const std::string& version) { return service(options(version)); }

std::shared_ptr<updateService> updateWorld::service(updateServiceOptions o) {
    auto s = updateService::create(std::move(o));
    if (!s) throw std::runtime_error("update service: " + s.error().message());
    return *s;
}

void updateWorld::publish(const manifestSpec& spec) {
    publishManifest(manifestJson(spec));
    if (spec.assets.empty()) {
        // The same rule as in manifestJson: version 2.5.0 without a tag is served under v2.5.0,
        // the tag its manifest names. Assets the test lists itself get no scripted download here.
        const std::string tag = spec.tag.empty() ? "v" + spec.version : spec.tag;
        site.script(siteHost, releaseServer::assetTarget(tag, packageName(spec.version)),
                    scriptedReply{.body = spec.package});
    }
}

void updateWorld::publishManifest(const std::string& body, scriptedReply base) {
    // Only the body is replaced; whatever else the caller set in base stays.
    base.body = body;
    site.script(siteHost, releaseServer::manifestTarget(), std::move(base));
}

checkResult updateWorld::check(updateService& s, bool automatic) {
    return runSync(io, s.check(context::background(), automatic));
}

std::vector<std::string> updateWorld::files() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(updatesDir().c_str());
    // A directory that is missing or cannot be opened gives an empty list, just as an empty one
    // does.
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    // readdir promises no order, so tests could not compare the list without this.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace pelmora::testing
