/*
 * Holds named byte values in a map, filled once when the store is opened by reading, unsealing and
 * decoding the file; ReadState then answers from memory alone. WriteState changes the map first,
 * then encodes, seals and writes all of it, so a write costs as much as the whole state, not just
 * the changed entry. An opening that could not use the file is remembered in unreadable_ until the
 * first write, which deals with the old file before replacing it.
 */
#include "core/storage/sealed_store.h"

#include <boost/json/value.hpp>

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/json_decode.h"
#include "core/storage/atomic_file.h"

namespace pelmora {

namespace {

using stateMap = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// The node keeps its keys, login profiles and preferences here, each a few kilobytes,
// and no network map; a file past this many bytes is none that it wrote.
constexpr std::size_t maxStateFileBytes = 16 << 20;

// The file's plaintext: one member per entry, its bytes as base64, an empty entry as
// null. Entries that do not decode are skipped; the rest are kept.
stateMap decodeState(std::string_view plaintext) {
    stateMap out;
    auto value = parseFirstValue(plaintext);
    if (!value || !value->is_object()) return out;
    for (const auto& member : value->get_object()) {
        const auto& v = member.value();
        if (v.is_null()) {
            // Indexing alone creates the entry, with an empty vector, so a value stored empty
            // stays distinct from a missing one after a reload.
            out[std::string(member.key())];
        } else if (v.is_string()) {
            auto bytes = base64Decode(std::string_view(v.get_string().data(), v.get_string().size()));
            if (bytes) out[std::string(member.key())] = std::move(*bytes);
        }
    }
    return out;
}

std::string encodeState(const stateMap& state) {
    jsonWriter w;
    w.beginObject();
    for (const auto& [name, bytes] : state) {
        w.key(name);
        if (bytes.empty()) w.null();
        else w.bytes(bytes);
    }
    w.endObject();
    return std::move(w).text();
}

}  // namespace

sealedStore::sealedStore(std::string path, std::unique_ptr<sealBox> box)
    : path_(std::move(path)), box_(std::move(box)) {}

sealedStore::~sealedStore() {
    for (auto& [name, bytes] : state_) wipe(bytes);
}

result<std::unique_ptr<sealedStore>> openSealedStore(std::string path, std::span<const std::uint8_t> key) {
    auto box = newSealBox(key, tailnetStateStore);
    if (!box) return std::unexpected(box.error());
    std::unique_ptr<sealedStore> store(new sealedStore(std::move(path), std::move(*box)));

    auto record = readFileAll(store->path_, maxStateFileBytes);
    if (!record) {
        if (record.error().is(errorKind::notFound)) return store;
        // Other read failures are returned rather than taken as an empty store: the file may still
        // be good, and the next write would replace it.
        if (!record.error().is(errorKind::tooLarge)) return std::unexpected(record.error());
        store->unreadable_ = true;
        return store;
    }
    auto plain = store->box_->open(*record);
    if (!plain) {
        store->unreadable_ = true;
        return store;
    }
    store->state_ = decodeState(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    wipe(*plain);
    return store;
}

result<std::vector<std::uint8_t>> sealedStore::ReadState(std::string_view id) {
    std::lock_guard lock(mu);
    auto it = state_.find(id);
    if (it == state_.end()) return std::unexpected(error(std::string(noStateMessage), errorKind::notFound));
    return it->second;
}

result<void> sealedStore::WriteState(std::string_view id, std::optional<std::vector<std::uint8_t>> value) {
    std::lock_guard lock(mu);
    if (!value) {
        if (auto it = state_.find(id); it != state_.end()) {
            wipe(it->second);
            state_.erase(it);
        }
    } else {
        auto& entry = state_[std::string(id)];
        // The move below gives up the old buffer, so its bytes are cleared first. A newly created
        // entry is empty and has nothing to clear.
        wipe(entry);
        entry = std::move(*value);
    }
    std::string plain = encodeState(state_);
    auto record = box_->seal(plain);
    wipe(plain);
    // Done once, and before the write that takes over the path. With the flag cleared, later
    // writes replace the store's own file directly.
    if (unreadable_) {
        keepUnreadableFile(path_);
        unreadable_ = false;
    }
    return writeFileAtomic(path_, record, stateFileMode);
}

}  // namespace pelmora
