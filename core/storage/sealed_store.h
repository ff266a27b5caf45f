#pragma once
// The overlay node's persistent state (the `stateStore` it is given): named binary values
// held in memory and mirrored whole into one sealed file, "tailnet-state.sealed", after every change. Nothing of the
// node's state reaches the disk unsealed. The store neither reads nor checks the values.
//
// Safe from any thread: `mu` is held for the whole of each call, file write included, so
// writes never interleave and a read waits for a write in progress.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/state_store.h"
#include "core/storage/seal_box.h"

namespace pelmora {

inline constexpr std::string_view sealedStateFile = "tailnet-state.sealed";

// The node tells a missing entry from a failure by this error alone.
inline constexpr std::string_view noStateMessage = "no state with given ID";

class sealedStore final : public stateStore {
public:
    ~sealedStore() override;
    sealedStore(const sealedStore&) = delete;
    sealedStore& operator=(const sealedStore&) = delete;

    // A copy of the entry's bytes (empty for an entry stored empty), or the not-found
    // error "no state with given ID" of kind errorKind::notFound.
    result<std::vector<std::uint8_t>> ReadState(std::string_view id) override;

    // Stores a copy of `value` (an empty value is kept as an entry) or, for none, removes
    // the entry; then rewrites the file. The change stays in memory even when the write
    // fails; the file catches up at the next successful write.
    result<void> WriteState(std::string_view id, std::optional<std::vector<std::uint8_t>> value) override;

    // The name under which the node refers to its store in its own messages.
    std::string String() const override { return "sealedStore"; }

private:
    friend result<std::unique_ptr<sealedStore>> openSealedStore(std::string path,
                                                                std::span<const std::uint8_t> key);
    sealedStore(std::string path, std::unique_ptr<sealBox> box);

    const std::string path_;
    const std::unique_ptr<sealBox> box_;

    std::mutex mu;
    // Guarded by mu; an entry stored empty has an empty vector.
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> state_;
    // Guarded by mu: the file was there but did not open, so the first write keeps it.
    bool unreadable_ = false;
};

// Opens the store on `path` with the state key. A missing file, or one that does not open
// under this key (longer ones included), gives an empty store; entries that do not decode
// are skipped. Another read failure, or a key that is not 32 bytes, is returned.
result<std::unique_ptr<sealedStore>> openSealedStore(std::string path, std::span<const std::uint8_t> key);

}  // namespace pelmora
