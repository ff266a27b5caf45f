#pragma once
// The update service: the release check with its cache in "check.json", and the
// download and verification of the offered package into the updates directory. The
// shell's routes (core/api) call it; start-up creates one per core.
//
// Locks: checks run one after another through an asynchronous gate, since a check waits
// on the network; `mu_` guards the cache alone and is held only to copy or replace it.
// The download lock admits one download or verification at a time and is taken without
// waiting. Every operation may be called from any thread; the coroutines must run on a
// strand, as the shell's requests do.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/updates/release.h"
#include "core/updates/release_client.h"

namespace pelmora {

// The product's release site: a code host's releases page, and the two hosts that the
// code host serves release files from.
inline constexpr std::string_view releaseSiteBase = "https://github.com/pelmora/pelmora-controller/releases/";
inline constexpr std::string_view releaseSiteHost = "github.com";
inline constexpr std::string_view releaseAssetHost = "objects.githubusercontent.com";
inline constexpr std::string_view releaseAssetHostNew = "release-assets.githubusercontent.com";

inline constexpr std::string_view manifestPath = "latest/download/release.json";
inline constexpr std::string_view checkFileName = "check.json";
inline constexpr std::string_view updateUserAgent = "Pelmora-AppUpdate";
inline constexpr std::string_view temporaryDownloadPrefix = ".download-";

// The transfer's mismatch error; its kind tells it from every other failure.
inline constexpr std::string_view assetMismatch = "asset size or SHA-256 does not match";

struct updateServiceOptions {
    // Where the check gate lives: the executor of the pool that serves the shell.
    boost::asio::any_io_executor executor;
    std::string dir;      // the updates directory
    std::string version;  // the controller version
    std::string os = std::string(buildOS);
    std::string arch = std::string(buildArch);
    // An https address ending in "/".
    std::string base = std::string(releaseSiteBase);
    std::vector<std::string> allowedHosts = {std::string(releaseSiteHost), std::string(releaseAssetHost),
                                             std::string(releaseAssetHostNew)};
    std::string trustPem;  // empty: the system's trust store
    dialHook dial;         // null: the system resolver
    std::chrono::steady_clock::duration requestLimit = std::chrono::seconds(300);
    std::chrono::steady_clock::duration checkBound = std::chrono::seconds(20);
    std::chrono::hours cacheAge = std::chrono::hours(6);
    std::function<std::chrono::system_clock::time_point()> now;  // null: the system clock
    // The least time between two progress reports of a transfer.
    std::chrono::steady_clock::duration progressInterval = std::chrono::milliseconds(125);
};

// The offer a download or verification works on, with its asset's size and digest.
struct requestedOffer {
    releaseOffer offer;
    std::string tag;
    std::int64_t size = 0;
    std::string sha256;
};

class updateService {
public:
    // A ready service with the cache loaded from "check.json" when that is usable, and
    // the temporary files that a crash left removed. Fails only without an executor or
    // when the trust store cannot be loaded.
    static ::pelmora::result<std::shared_ptr<updateService>> create(updateServiceOptions options);

    const std::string& dir() const { return options_.dir; }

    boost::asio::awaitable<checkResult> check(context ctx, bool automatic);
    // The answer a cache record gives against the current controller version.
    checkResult result(const updateCache& cache) const;
    updateCache cache() const;
    // A record without time: a valid manifest, or a status.
    boost::asio::awaitable<updateCache> fetchManifest(context ctx);
    // GET base + path through the service's client.
    boost::asio::awaitable<::pelmora::result<std::unique_ptr<releaseResponse>>> get(context ctx,
                                                                                    std::string_view path);

    // The current offer when it is for `version` exactly.
    std::optional<requestedOffer> offerFor(std::string_view version) const;

    // The download lock, taken without waiting; released when the guard goes.
    class downloadGuard {
    public:
        explicit downloadGuard(std::atomic<bool>* held = nullptr) : held_(held) {}
        downloadGuard(downloadGuard&& o) noexcept : held_(std::exchange(o.held_, nullptr)) {}
        downloadGuard& operator=(downloadGuard&&) = delete;
        ~downloadGuard() { release(); }
        explicit operator bool() const { return held_ != nullptr; }
        void release() {
            if (held_) held_->store(false);
            held_ = nullptr;
        }

    private:
        std::atomic<bool>* held_;
    };
    downloadGuard tryDownloadLock();

    // Progress of a transfer: bytes received so far in the attempt.
    using progressFn = std::function<boost::asio::awaitable<void>(std::int64_t received)>;
    // One attempt: the asset streamed into a temporary file, hashed while written, and
    // moved under `name` only when its size and digest match. No temporary file stays
    // on any path.
    boost::asio::awaitable<::pelmora::result<void>> receive(context ctx, std::string tag, std::string name,
                                                            const progressFn& progress, std::int64_t size,
                                                            std::string sha256);
    // After a successful download: removes every other "Pelmora-" file.
    void removeOlderPackages(std::string_view keep) const;

    // "ready", "integrity" or "open_failed" for the offer's file on disk.
    std::string verifyState(const requestedOffer& offer) const;

private:
    explicit updateService(updateServiceOptions options);
    std::chrono::system_clock::time_point now() const;
    // Temporary files of transfers and writes that a crash stopped part-way. The service
    // is made while start-up holds the instance lock, so no transfer runs yet.
    void removeLeftovers() const;
    void loadCache();
    void storeCache(const updateCache& cache) const;

    updateServiceOptions options_;
    std::shared_ptr<releaseClient> client_;
    struct gate;
    std::shared_ptr<gate> checks_;
    mutable std::mutex mu_;
    updateCache cache_;
    std::atomic<bool> downloading_{false};
};

// One line of the download stream, and the verification's answer.
struct updateEvent {
    std::string state;
    std::int64_t received = 0;
    int attempt = 0;
    std::string name;
};
std::string encodeUpdateEvent(const updateEvent& e);

// Whether the file at `path` has exactly `size` bytes with the SHA-256 `sha256`.
bool validUpdateFile(const std::string& path, std::int64_t size, std::string_view sha256);

}  // namespace pelmora
