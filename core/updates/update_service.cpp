/*
 * Runs a release check and a package transfer against the release site, keeping results on disk in
 * the updates directory. A check passes a one-slot gate, may answer from the cached record, and
 * otherwise fetches the manifest, turns failures into a status, and replaces the record in memory
 * and then in the file. The offer derived from that record supplies the tag, name, size and digest
 * that a transfer needs. A transfer streams into a temporary file while hashing, and renames it
 * once both size and digest agree. Verification later rereads the finished file against the same
 * two values.
 */
#include "core/updates/update_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/random.h"
#include "core/storage/atomic_file.h"

namespace pelmora {

namespace asio = boost::asio;

namespace {

constexpr std::size_t chunkBytes = 64 * 1024;
constexpr std::size_t temporaryRandomBytes = 8;

struct freeDigest {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using digestPtr = std::unique_ptr<EVP_MD_CTX, freeDigest>;

// Gives null when the context cannot be allocated or initialised, so callers test the pointer
// before feeding it data.
digestPtr newSha256() {
    digestPtr d(EVP_MD_CTX_new());
    if (d && EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr) != 1) d.reset();
    return d;
}

// Finalises the context, so it can be called once per digest. The buffer has room for the largest
// digest OpenSSL knows; for SHA-256 `n` becomes 32 and just those bytes are encoded. A failed
// finalisation gives an empty string.
std::string finishHex(EVP_MD_CTX* d) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(d, out.data(), &n) != 1) return {};
    return hexEncode(std::span<const std::uint8_t>(out.data(), n));
}

error mismatch() { return error(std::string(assetMismatch)); }

// The temporary file of one attempt: closed and removed when the attempt ends, unless
// it was moved into place.
class temporaryFile {
public:
    // `fd_` of -1 and an empty `path_` mark what this object no longer owns; close(), moveTo() and
    // a failed create() set them so that nothing is closed or unlinked twice.
    ~temporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    result<void> create(const std::string& dir) {
        path_ = joinPath(dir, std::string(temporaryDownloadPrefix) + randomHex(temporaryRandomBytes));
        // O_EXCL makes the open fail if the name already exists, so another file's content is not
        // overwritten.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, stateFileMode);
        if (fd_ < 0) {
            const int err = errno;
            // Nothing was created here, so the path is forgotten; otherwise the destructor would
            // unlink a file that belongs to someone else.
            path_.clear();
            return std::unexpected(error::fromErrno(err, "open", dir));
        }
        return {};
    }

    result<void> write(const char* data, std::size_t n) {
        while (n > 0) {
            // write() may take fewer bytes than asked: of 65536 it might accept 40000, and the
            // next round offers the remaining 25536. An interrupted call is repeated with the same
            // position.
            const ssize_t w = ::write(fd_, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(error::fromErrno(errno, "write", path_));
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return {};
    }

    // Flushed to stable storage first, so the package never appears with holes.
    result<void> close() {
        // The descriptor is given up before anything can fail, so the destructor cannot close a
        // number that may already have been reused.
        const int fd = std::exchange(fd_, -1);
        if (::fsync(fd) != 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(error::fromErrno(err, "sync", path_));
        }
        if (::close(fd) != 0) return std::unexpected(error::fromErrno(errno, "close", path_));
        return {};
    }

    result<void> moveTo(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0)
            return std::unexpected(error::fromErrno(errno, "rename", target));
        // The temporary name is gone after the rename; clearing it turns the destructor's unlink
        // off.
        path_.clear();
        return {};
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Completion errors arrive as the first tuple element instead of as an exception, which is what
// check() inspects.
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// One check at a time: a channel of one slot, full while a check runs.
struct updateService::gate {
    // With a capacity of one, the first send completes by filling the slot, and a second send
    // waits until a receive empties it.
    explicit gate(const asio::any_io_executor& executor) : slot(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot;
};

namespace {

// Owns the gate's filled slot and empties it on destruction by taking the message back out without
// waiting. A move leaves the source null, so the slot is freed once.
struct gateHold {
    asio::experimental::concurrent_channel<void(boost::system::error_code)>* slot = nullptr;
    gateHold() = default;
    gateHold(gateHold&& o) noexcept : slot(std::exchange(o.slot, nullptr)) {}
    ~gateHold() {
        if (slot) (void)slot->try_receive([](boost::system::error_code) {});
    }
};

}  // namespace

updateService::updateService(updateServiceOptions options) : options_(std::move(options)) {}

::pelmora::result<std::shared_ptr<updateService>> updateService::create(updateServiceOptions options) {
    if (!options.executor) return std::unexpected(error("update service without an executor"));
    // The client's settings are copied out of `options` here, before the whole structure is moved
    // into the service below.
    auto client = newReleaseClient({.trustPem = options.trustPem,
                                    .allowedHosts = options.allowedHosts,
                                    .limit = options.requestLimit,
                                    .userAgent = std::string(updateUserAgent),
                                    .dial = options.dial});
    if (!client) return std::unexpected(client.error());
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<updateService> service(new updateService(std::move(options)));
    service->client_ = std::move(*client);
    service->checks_ = std::make_shared<gate>(service->options_.executor);
    service->removeLeftovers();
    service->loadCache();
    return service;
}

std::chrono::system_clock::time_point updateService::now() const {
    return options_.now ? options_.now() : std::chrono::system_clock::now();
}

void updateService::removeLeftovers() const {
    removeLeftoverTemporaries(options_.dir);
    DIR* d = ::opendir(options_.dir.c_str());
    if (!d) return;
    // Paths are collected first and unlinked after the directory is closed, so the listing does
    // not change while it is being read. Each entry's name is copied through joinPath because the
    // next readdir() may overwrite it.
    std::vector<std::string> doomed;
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(temporaryDownloadPrefix)) doomed.push_back(joinPath(options_.dir, name));
    }
    ::closedir(d);
    for (const auto& path : doomed) (void)::unlink(path.c_str());
}

void updateService::loadCache() {
    auto bytes = readFileAll(joinPath(options_.dir, checkFileName), manifestLimit);
    if (!bytes) return;
    auto cache = parseCache(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // An unparsable record, or one holding a release that fails valid(), is dropped whole, and
    // `cache_` stays as constructed.
    if (!cache || (cache->release && !cache->release->valid())) return;
    std::lock_guard lock(mu_);
    cache_ = std::move(*cache);
}

void updateService::storeCache(const updateCache& cache) const {
    // A cache that cannot be written still answers from memory.
    if (!makeDirs(options_.dir, 0700)) return;
    (void)writeFileAtomic(joinPath(options_.dir, checkFileName), encodeCache(cache), stateFileMode);
}

updateCache updateService::cache() const {
    std::lock_guard lock(mu_);
    return cache_;
}

// Takes no lock and works on the record passed in; offerFor() relies on that, since it calls this
// while holding `mu_`.
checkResult updateService::result(const updateCache& cache) const {
    return evaluate(cache, options_.version, options_.os, options_.arch);
}

asio::awaitable<::pelmora::result<std::unique_ptr<releaseResponse>>> updateService::get(context ctx,
                                                                                         std::string_view path) {
    // The base ends in "/", so plain appending is enough: a base ending in "releases/" gives
    // "releases/latest/download/release.json". The coroutine starts when awaited, so the
    // characters behind `path` must live until then.
    std::string url = options_.base;
    url += path;
    auto getting = client_->get(std::move(ctx), std::move(url));
    co_return co_await std::move(getting);
}

asio::awaitable<updateCache> updateService::fetchManifest(context ctx) {
    updateCache record;
    auto getting = get(ctx, manifestPath);
    auto response = co_await std::move(getting);
    if (!response) {
        record.status = statusNetwork;
        co_return record;
    }
    const unsigned code = (*response)->status();
    if (code != 200) {
        // A 404 means that nothing has been published; any other code than 200 counts as a network
        // failure.
        record.status = code == 404 ? statusNoRelease : statusNetwork;
        co_return record;
    }
    std::string body;
    std::array<char, 16 * 1024> chunk{};
    // Reads up to one byte past the limit, which tells a full body from an oversized one. With
    // exactly `manifestLimit` bytes held, one more read follows: 0 ends the body and it is
    // accepted, while 500 more bytes are cut to 1 and the loop stops with the body over the limit.
    while (body.size() <= manifestLimit) {
        auto reading = (*response)->read(chunk);
        auto n = co_await std::move(reading);
        if (!n) {
            record.status = statusNetwork;
            co_return record;
        }
        if (*n == 0) break;
        body.append(chunk.data(), std::min(*n, manifestLimit + 1 - body.size()));
    }
    auto manifest = body.size() > manifestLimit ? ::pelmora::result<releaseManifest>(std::unexpected(error("too large")))
                                                : parseManifest(body);
    if (!manifest || !manifest->valid()) {
        record.status = statusInvalid;
        co_return record;
    }
    record.release = std::move(*manifest);
    co_return record;
}

asio::awaitable<checkResult> updateService::check(context ctx, bool automatic) {
    if (!isControllerVersion(options_.version)) co_return checkResult{std::string(statusUnsupported), {}};
    auto entering = checks_->slot.async_send(boost::system::error_code{}, awaitTuple);
    // Waiting for a running check is bounded by the caller's context; a wait that ends without the
    // slot is answered as a network failure.
    auto entered = co_await untilDone(ctx, std::move(entering));
    if (!entered || std::get<0>(*entered)) co_return checkResult{std::string(statusNetwork), {}};
    // Created after the send has succeeded. A hold made earlier would, on a failed wait, empty the
    // slot that another check had filled.
    gateHold hold;
    hold.slot = &checks_->slot;

    if (automatic) {
        // Read after the gate is passed, so an automatic check that queued behind another one can
        // use the answer just stored.
        const updateCache current = cache();
        const auto t = now();
        // With a `cacheAge` of 6 hours, a record from 10:00 answers at 15:59 but not at 16:00. A
        // record from the future, as after the clock was set back, does not count as fresh.
        if (current.checked && *current.checked <= t && t - *current.checked < options_.cacheAge)
            co_return result(current);
    }
    // The time limit sits on a derived context, so when it expires `ctx` itself is not done. The
    // test after the fetch can thus tell a slow site, which is recorded, from a caller that left.
    auto [bounded, cancel] = context::withTimeout(ctx, options_.checkBound);
    auto fetching = fetchManifest(bounded);
    updateCache record = co_await std::move(fetching);
    cancel();
    // The caller went away: its answer no longer matters, and the old cache stays.
    if (ctx.done()) co_return checkResult{std::string(statusNetwork), {}};
    // Failed fetches are stamped and stored too, so they also answer automatic checks until
    // `cacheAge` has passed. A check that is not automatic skips the cache and fetches.
    record.checked = now();
    {
        std::lock_guard lock(mu_);
        cache_ = record;
    }
    // The file is written after `mu_` is released, so readers of the cache do not wait for the
    // disk. The gate is still held, which keeps the writes of two checks in order.
    storeCache(record);
    co_return result(record);
}

std::optional<requestedOffer> updateService::offerFor(std::string_view version) const {
    // One lock spans the offer and the asset lookup, so the version, tag, size and digest come
    // from the same record. Calling cache() here would lock the non-recursive mutex twice.
    std::lock_guard lock(mu_);
    auto answer = result(cache_);
    if (!answer.offer || answer.offer->version != version || !cache_.release) return std::nullopt;
    const auto asset = cache_.release->assets.find(answer.offer->name);
    if (asset == cache_.release->assets.end()) return std::nullopt;
    return requestedOffer{*answer.offer, cache_.release->tag, asset->second.size, asset->second.sha256};
}

updateService::downloadGuard updateService::tryDownloadLock() {
    bool expected = false;
    // The caller that turns false into true gets the lock; others get an empty guard, which tests
    // false and releases nothing. The guard points into this service, which must outlive it.
    if (!downloading_.compare_exchange_strong(expected, true)) return downloadGuard();
    return downloadGuard(&downloading_);
}

// `progress` is held by reference across suspensions, so the caller must keep it alive until the
// coroutine finishes.
asio::awaitable<::pelmora::result<void>> updateService::receive(context ctx, std::string tag, std::string name,
                                                               const progressFn& progress, std::int64_t size,
                                                               std::string sha256) {
    if (auto r = makeDirs(options_.dir, 0700); !r) co_return r;
    std::string path = "download/";
    path += tag;
    path += '/';
    path += name;
    auto getting = get(ctx, path);
    auto response = co_await std::move(getting);
    if (!response) co_return std::unexpected(response.error());
    if (const unsigned code = (*response)->status(); code != 200)
        co_return std::unexpected(error("release asset: HTTP " + std::to_string(code)));
    // An announced length that differs is refused before a file is created. The sign is tested
    // first because a negative size would become a huge unsigned number in the cast. Bodies
    // without an announced length are counted in the loop below.
    if (auto announced = (*response)->contentLength();
        announced && (size < 0 || *announced != static_cast<std::uint64_t>(size)))
        co_return std::unexpected(mismatch());

    // Created in the directory of the final name, so the rename stays within one directory. Each
    // early return below destroys it and so removes the partial file.
    temporaryFile file;
    if (auto r = file.create(options_.dir); !r) co_return r;
    auto digest = newSha256();
    if (!digest) co_return std::unexpected(error("sha256: cannot start a digest"));
    std::vector<char> chunk(chunkBytes);
    std::int64_t total = 0;
    std::optional<std::chrono::steady_clock::time_point> reported;
    for (;;) {
        auto reading = (*response)->read(chunk);
        auto n = co_await std::move(reading);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) break;
        // Tested before the write, so the file does not grow past `size`: with 100 expected and 90
        // received, a read of 20 exceeds the 10 left and ends the attempt.
        if (static_cast<std::int64_t>(*n) > size - total) co_return std::unexpected(mismatch());
        if (auto r = file.write(chunk.data(), *n); !r) co_return r;
        if (EVP_DigestUpdate(digest.get(), chunk.data(), *n) != 1)
            co_return std::unexpected(error("sha256: cannot update the digest"));
        total += static_cast<std::int64_t>(*n);
        const auto t = std::chrono::steady_clock::now();
        // The first chunk is reported at once, later ones after the interval: at 125 ms, chunks at
        // 0, 60 and 130 ms give reports at 0 and 130. The final total may go unreported. The
        // report is awaited, so a slow receiver delays the next read.
        if (progress && (!reported || t - *reported >= options_.progressInterval)) {
            reported = t;
            auto reporting = progress(total);
            co_await std::move(reporting);
        }
    }
    // Catches a body that ended early as well as altered content; the final name is not touched
    // until this has passed.
    if (total != size || finishHex(digest.get()) != sha256) co_return std::unexpected(mismatch());
    if (auto r = file.close(); !r) co_return r;
    co_return file.moveTo(joinPath(options_.dir, name));
}

void updateService::removeOlderPackages(std::string_view keep) const {
    DIR* d = ::opendir(options_.dir.c_str());
    if (!d) return;
    std::vector<std::string> doomed;
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name = entry->d_name;
        if (name == keep || !name.starts_with(packagePrefix)) continue;
        struct stat st {};
        const std::string path = joinPath(options_.dir, name);
        // lstat() looks at the entry itself, so a symbolic link is removed as a link, even one to
        // a directory. Real directories are left alone.
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        doomed.push_back(path);
    }
    ::closedir(d);
    for (const auto& path : doomed) (void)::unlink(path.c_str());
}

std::string updateService::verifyState(const requestedOffer& offer) const {
    const std::string path = joinPath(options_.dir, offer.offer.name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "open_failed";
    // The size is compared first, which spares hashing a file of the wrong length. A regular file
    // that cannot be opened for reading also ends up as "integrity".
    if (st.st_size == offer.size && validUpdateFile(path, offer.size, offer.sha256)) return "ready";
    return "integrity";
}

bool validUpdateFile(const std::string& path, std::int64_t size, std::string_view sha256) {
    if (size < 0) return false;
    // O_NOFOLLOW refuses a symbolic link as the last path component, even if one replaced the file
    // after the caller's lstat().
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    auto digest = newSha256();
    bool good = digest != nullptr;
    std::vector<char> chunk(chunkBytes);
    std::int64_t left = size;
    while (good && left > 0) {
        // A size of 100000 is read as 65536 and then 34464 bytes, if each read is filled. A size
        // of 0 skips the loop and leaves the decision to the end-of-file test.
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, chunkBytes));
        const ssize_t n = ::read(fd, chunk.data(), want);
        if (n < 0 && errno == EINTR) continue;
        // End of file here means that the file is shorter than `size`.
        if (n <= 0) {
            good = false;
            break;
        }
        good = EVP_DigestUpdate(digest.get(), chunk.data(), static_cast<std::size_t>(n)) == 1;
        left -= n;
    }
    // Exactly `size` bytes have been hashed; one more read must find the end, or the file is
    // longer than expected.
    if (good) {
        char extra = 0;
        ssize_t n;
        do {
            n = ::read(fd, &extra, 1);
        } while (n < 0 && errno == EINTR);
        good = n == 0;
    }
    ::close(fd);
    // `good` is tested first, so a digest that could not be created is not finalised.
    return good && finishHex(digest.get()) == sha256;
}

std::string encodeUpdateEvent(const updateEvent& e) {
    jsonWriter w;
    w.beginObject().member("state", e.state);
    // Zero counts and an empty name are left out, so a reader must take a missing member as zero
    // or empty; an event with just the state "ready" becomes {"state":"ready"}.
    if (e.received != 0) w.member("received", e.received);
    if (e.attempt != 0) w.member("attempt", e.attempt);
    if (!e.name.empty()) w.member("name", e.name);
    w.endObject();
    return std::move(w).text();
}

}  // namespace pelmora
