#pragma once
// The pairing tokens the phones hand the computer, one per phone identity (the pin of the
// phone's TLS key: 64 hex digits), sealed in "tokens.sealed" in the state directory.
// Tokens follow a phone's key, not its address. The file is loaded on first use; a file
// that is missing or does not open under the current key counts as empty.
//
// Safe from any thread. Changes (`set`, `rekey`) take their turn under `writeMu_`,
// which each holds across its file write; `mu` guards the content and is held only
// for short sections, never across a file write, so `get` never waits on a disk. Lock
// order: `writeMu_` before `mu`. The store calls nothing outside itself while holding
// either, so callers may hold their own lock first (the proxy set does).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/storage/seal_box.h"

namespace pelmora {

inline constexpr std::string_view tokenFileName = "tokens.sealed";

// One pinned phone address as key pinning lists them.
struct pinnedPhone {
    std::string ip;
    std::string pin;
    std::string name;
};

// Exactly 64 characters, each 0-9, a-f or A-F.
bool isIdentity(std::string_view s);

class tokenStore {
public:
    // `box` must be made for the store name "pairing-tokens".
    tokenStore(std::string dir, std::unique_ptr<sealBox> box);
    tokenStore(const tokenStore&) = delete;
    tokenStore& operator=(const tokenStore&) = delete;

    // The identity's token; empty when it has none or `identity` is not of the identity
    // form (then without touching the store).
    std::string get(std::string_view identity);

    // Stores `token` untrimmed under `identity`; a token that is empty after trimming
    // white space removes it. "device is not verified" for an identity of another form.
    // A failed save leaves the store as it was.
    result<void> set(std::string_view identity, std::string_view token);

    // Converts entries of older files: "lan:"+identity moves to the bare identity (a bare
    // entry already there wins), an address moves to the pin of the first listed phone at
    // that address, anything else is dropped. Writes only when something changed.
    result<void> rekey(std::span<const pinnedPhone> phones);

    // The path of "tokens.sealed" in the state directory.
    std::string file() const;

private:
    using tokenMap = std::map<std::string, std::string>;

    // Expects mu held. A failed load is not retried for the life of the store.
    const tokenMap& loadLocked();
    // A copy of the content, loaded first if needed; expects writeMu_ held, takes mu.
    tokenMap snapshotLocked();
    // Expects writeMu_ held. Writes the file without mu; on success `next` becomes the
    // content, on failure the content stays as it was.
    result<void> saveLocked(tokenMap next);

    const std::string dir_;
    const std::unique_ptr<sealBox> box_;

    // Held by each change from its copy of the content to its end.
    std::mutex writeMu_;
    std::mutex mu;
    // Guarded by mu; none until the first use.
    std::optional<tokenMap> cached_;
    // Guarded by mu: the file was there but could not be read or opened, so the first
    // save keeps it.
    bool unreadable_ = false;
};

}  // namespace pelmora
