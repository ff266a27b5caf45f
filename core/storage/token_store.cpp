/*
 * Maps 64-digit hex identities to tokens, kept in one sealed file that is read on first use and
 * cached. A change copies the cached map, edits the copy and hands it to saveLocked, which
 * replaces the cache only once the file is written, so after a failed write get still returns the
 * old tokens. writeMu_ spans a whole change and is taken before mu; mu covers just the cache, so
 * lookups need not wait for a file write.
 */
#include "core/storage/token_store.h"

#include <boost/json/value.hpp>

#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/json_decode.h"
#include "core/base/text.h"
#include "core/storage/atomic_file.h"

namespace pelmora {

namespace {

constexpr std::string_view lanPrefix = "lan:";
// A token arrives in a request body of at most 4096 bytes; a thousand phones with tokens
// that long, each under its 64-digit pin, fit twice over.
constexpr std::size_t maxTokenFileBytes = 8 << 20;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool isIdentity(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!isHexDigit(c)) return false;
    return true;
}

tokenStore::tokenStore(std::string dir, std::unique_ptr<sealBox> box) : dir_(std::move(dir)), box_(std::move(box)) {}

std::string tokenStore::file() const { return joinPath(dir_, tokenFileName); }

// The caller holds mu, and the returned reference is good only while it does. The cache is set
// before the file is read, so a missing or unreadable file also counts as loaded and is not tried
// again.
const tokenStore::tokenMap& tokenStore::loadLocked() {
    if (cached_) return *cached_;
    cached_.emplace();
    auto record = readFileAll(file(), maxTokenFileBytes);
    if (!record) {
        unreadable_ = !record.error().is(errorKind::notFound);
        return *cached_;
    }
    auto plain = box_->open(*record);
    if (!plain) {
        unreadable_ = true;
        return *cached_;
    }
    // Entries that are not strings are skipped; whatever decodes is kept.
    auto value = parseFirstValue(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    wipe(*plain);
    if (value && value->is_object())
        for (const auto& member : value->get_object())
            if (member.value().is_string())
                (*cached_)[std::string(member.key())] = std::string(member.value().get_string());
    return *cached_;
}

// Takes mu itself, so the caller must not hold it; callers hold writeMu_, which keeps the copy
// current until they save.
tokenStore::tokenMap tokenStore::snapshotLocked() {
    std::lock_guard lock(mu);
    return loadLocked();
}

result<void> tokenStore::saveLocked(tokenMap next) {
    std::string plain = encodeStringMap(next);
    auto record = box_->seal(plain);
    wipe(plain);
    // The caller's snapshot has already loaded the file, so loadLocked no longer changes this flag
    // and writeMu_ is enough here.
    if (unreadable_) {
        keepUnreadableFile(file());
        unreadable_ = false;
    }
    if (auto written = writeFileAtomic(file(), record, stateFileMode); !written) return written;
    std::lock_guard lock(mu);
    cached_ = std::move(next);
    return {};
}

std::string tokenStore::get(std::string_view identity) {
    if (!isIdentity(identity)) return {};
    std::lock_guard lock(mu);
    const auto& tokens = loadLocked();
    auto it = tokens.find(std::string(identity));
    return it == tokens.end() ? std::string() : it->second;
}

result<void> tokenStore::set(std::string_view identity, std::string_view token) {
    if (!isIdentity(identity)) return std::unexpected(error("device is not verified"));
    std::lock_guard writing(writeMu_);
    tokenMap next = snapshotLocked();
    // Trimming only decides whether the token is blank, which removes the entry; any other token
    // is stored with its spaces.
    if (trimSpace(token).empty()) next.erase(std::string(identity));
    else next[std::string(identity)] = std::string(token);
    return saveLocked(std::move(next));
}

// Rebuilds the map under bare identities in three passes. emplace never overwrites, so the order
// sets the priority: a bare entry, then a "lan:" one, then one stored under the phone's ip. Names
// that fit none of these are dropped.
result<void> tokenStore::rekey(std::span<const pinnedPhone> phones) {
    std::lock_guard writing(writeMu_);
    const tokenMap old = snapshotLocked();
    tokenMap next;
    for (const auto& [name, token] : old)
        if (isIdentity(name)) next.emplace(name, token);
    for (const auto& [name, token] : old) {
        std::string_view n = name;
        if (n.starts_with(lanPrefix) && isIdentity(n.substr(lanPrefix.size())))
            next.emplace(std::string(n.substr(lanPrefix.size())), token);  // a bare entry stays
    }
    for (const auto& phone : phones) {
        // Only identities are ever stored; a phone without a proper pin has nowhere to go.
        if (!isIdentity(phone.pin) || next.contains(phone.pin)) continue;
        if (auto it = old.find(phone.ip); it != old.end()) next.emplace(phone.pin, it->second);
    }
    // An unchanged map is not sealed and written again.
    if (next == old) return {};
    return saveLocked(std::move(next));
}

}  // namespace pelmora
