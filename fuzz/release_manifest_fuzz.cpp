// Fuzz target for the release manifest and the check cache as the update check reads
// them from the release site and from "check.json". Nothing may crash or leak; a
// manifest that is read must survive the cache's encoding unchanged, and evaluating any
// cache that is read must give one of the known statuses.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/updates/release.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "release_manifest_fuzz: %s\n", what);
    std::abort();
}

bool sameManifest(const pelmora::releaseManifest& a, const pelmora::releaseManifest& b) {
    if (a.tag != b.tag || a.version != b.version || a.notes != b.notes || a.assets.size() != b.assets.size())
        return false;
    for (const auto& [name, asset] : a.assets) {
        auto it = b.assets.find(name);
        if (it == b.assets.end() || it->second.size != asset.size || it->second.sha256 != asset.sha256) return false;
    }
    return true;
}

void checkEvaluation(const pelmora::updateCache& cache) {
    static const std::set<std::string> statuses = {"", "unsupported", "no_release", "network", "invalid",
                                                   "up_to_date", "no_asset", "available"};
    for (const char* controller : {"0.0.0", "2.4.0-rc.1", "dev"}) {
        const auto r = pelmora::evaluate(cache, controller, pelmora::buildOS, pelmora::buildArch);
        if (!statuses.contains(r.status) && !(cache.release == std::nullopt && r.status == cache.status))
            fail("evaluation gave an unknown status");
        if (r.offer.has_value() != (r.status == "available")) fail("an offer without \"available\"");
        if (r.offer && (r.offer->size <= 0 || !pelmora::isDigest(cache.release->assets.at(r.offer->name).sha256)))
            fail("an offer of an asset without size or digest");
        (void)pelmora::encodeCheckResult(r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > pelmora::manifestLimit) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    if (auto m = pelmora::parseManifest(body)) {
        (void)m->valid();
        pelmora::updateCache cache;
        cache.checked = std::chrono::system_clock::time_point(std::chrono::seconds(1798761600));
        cache.release = *m;
        auto back = pelmora::parseCache(pelmora::encodeCache(cache));
        if (!back) fail("an encoded cache does not read back");
        if (!back->release || !sameManifest(*m, *back->release)) fail("the manifest changed through the cache");
        if (back->checked != cache.checked) fail("the time changed through the cache");
        checkEvaluation(*back);
    }
    if (auto c = pelmora::parseCache(body)) checkEvaluation(*c);
    return 0;
}
