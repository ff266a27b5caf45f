#pragma once
// The state key: 32 random bytes per state directory that seal every secret file of the
// core. It is never written in the clear by the core itself; a `KeyStore` keeps it.
// `systemKeys` is the default store of this platform; an embedding application may pass
// its own through the start-up options, and tests do.
//
// Key stores hold no lock and no shared state: start-up asks for the key once, on its own
// thread, before anything else uses the state directory.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace pelmora {

// A store of named secret blobs.
class KeyStore {
public:
    virtual ~KeyStore() = default;

    // The blob stored under `name`. Nothing usable stored: empty bytes and no error.
    virtual result<std::vector<std::uint8_t>> Load(std::string_view name) = 0;
    // Stores `blob` under `name`, replacing any earlier one.
    virtual result<void> Save(std::string_view name, std::span<const std::uint8_t> blob) = 0;
    // Removes the blob; removing one that was never stored succeeds.
    virtual result<void> Delete(std::string_view name) = 0;
};

// The key store of the current user on this platform, keeping its files in `dir`. It
// keeps nothing in memory: every call goes to the system. On Linux: the Secret Service
// when the session bus offers one, a key file of mode 0600 in `dir` otherwise (see
// key_store_linux.cpp for how the two meet).
class systemKeys final : public KeyStore {
public:
    explicit systemKeys(std::string dir) : dir(std::move(dir)) {}

    result<std::vector<std::uint8_t>> Load(std::string_view name) override;
    result<void> Save(std::string_view name, std::span<const std::uint8_t> blob) override;
    result<void> Delete(std::string_view name) override;

    const std::string dir;
};

// "state-" and 16 lower-case hex digits: the first 8 bytes of the SHA-256 of the state
// directory's absolute, lexically cleaned path. Always 22 characters.
std::string keyAccount(std::string_view stateDir);

// The 32-byte state key of `stateDir`: the stored one, or a fresh one saved in its place
// when nothing of exactly 32 bytes is stored. A load or save failure is returned. The
// caller zeroes the key once its seal boxes are made.
result<std::vector<std::uint8_t>> stateKey(KeyStore& keys, std::string_view stateDir);

// The platform seam behind `systemKeys`, one definition per platform file. `loadKey`
// answers "no key" (errorKind::notFound) when nothing usable is stored, which `Load`
// turns into an empty result; every blob it does return is exactly 32 bytes.
result<std::vector<std::uint8_t>> loadKey(const std::string& dir, std::string_view name);
result<void> saveKey(const std::string& dir, std::string_view name, std::span<const std::uint8_t> blob);
result<void> deleteKey(const std::string& dir, std::string_view name);

}  // namespace pelmora
