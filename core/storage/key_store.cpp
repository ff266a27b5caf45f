#include "core/storage/key_store.h"

#include <openssl/sha.h>

#include <vector>

#include "core/base/fs.h"
#include "core/base/random.h"
#include "core/storage/seal_box.h"

namespace pelmora {

std::string keyAccount(std::string_view stateDir) {
    // absPath stays relative only when the working directory cannot be read; the
    // unconverted path is hashed then.
    std::string abs = absPath(stateDir);
    if (!abs.starts_with('/')) abs = std::string(stateDir);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(abs.data()), abs.size(), digest);
    return "state-" + hexEncode(std::span(digest, 8));
}

result<std::vector<std::uint8_t>> stateKey(KeyStore& keys, std::string_view stateDir) {
    const std::string account = keyAccount(stateDir);
    auto stored = keys.Load(account);
    if (!stored) return std::unexpected(stored.error());
    if (stored->size() == stateKeySize) return stored;
    // Anything else is not a key of ours: replace it. Files sealed under it are lost
    // either way, and the stores read them as empty.
    wipe(*stored);
    std::vector<std::uint8_t> key(stateKeySize);
    randomBytes(key);
    if (auto saved = keys.Save(account, key); !saved) {
        wipe(key);
        return std::unexpected(saved.error());
    }
    return key;
}

result<std::vector<std::uint8_t>> systemKeys::Load(std::string_view name) {
    auto key = loadKey(dir, name);
    if (!key && key.error().is(errorKind::notFound)) return std::vector<std::uint8_t>{};
    return key;
}

result<void> systemKeys::Save(std::string_view name, std::span<const std::uint8_t> blob) {
    return saveKey(dir, name, blob);
}

result<void> systemKeys::Delete(std::string_view name) { return deleteKey(dir, name); }

}  // namespace pelmora
