// Linux key storage. Without a data-protection service to wrap the key, there are two
// places for it:
//   - the Secret Service of the user's session (libsecret), when the session bus offers
//     one that answers;
//   - otherwise a key file "<name>.key" in the state directory holding the 32 raw bytes,
//     mode 0600: with nothing to protect the bytes, the file mode is the protection.
// A key file that exists wins over the Secret Service. It exists only because an earlier
// start had no Secret Service, and every file sealed since then is under its key; a
// key saved to the Secret Service removes the file, so the two never disagree for long.
//
// libsecret and the GLib stack under it are loaded only when a session bus is named: a
// core without one never maps them, which keeps its start-up and its memory small.

#include <dlfcn.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>

#include "core/base/fs.h"
#include "core/storage/atomic_file.h"
#include "core/storage/key_store.h"
#include "core/storage/seal_box.h"

namespace pelmora {

namespace {

constexpr std::string_view keyFileSuffix = ".key";
constexpr const char* secretsBusName = "org.freedesktop.secrets";
constexpr const char* secretsPath = "/org/freedesktop/secrets";
// Long enough for the bus to start the service on demand, short enough that a session
// bus without one does not hold up start-up for the default 25 s.
constexpr int secretsPingTimeoutMs = 5000;

error noKey() { return error("no key", errorKind::notFound); }

// The calls this file makes, looked up in libsecret and the libraries it brings.
struct secretLibrary {
    decltype(&::g_bus_get_sync) busGetSync;
    decltype(&::g_dbus_connection_call_sync) callSync;
    decltype(&::g_object_unref) objectUnref;
    decltype(&::g_variant_unref) variantUnref;
    decltype(&::g_clear_error) clearError;
    decltype(&::secret_password_lookup_binary_sync) lookupBinary;
    decltype(&::secret_password_store_binary_sync) storeBinary;
    decltype(&::secret_password_clear_sync) clear;
    decltype(&::secret_value_new) valueNew;
    decltype(&::secret_value_get) valueGet;
    decltype(&::secret_value_unref) valueUnref;
};

template <typename F>
bool lookUp(void* handle, const char* symbol, F& into) {
    into = reinterpret_cast<F>(::dlsym(handle, symbol));
    return into != nullptr;
}

// Null when the library is not installed or lacks a call: then there is no Secret
// Service to use, as without a bus. The library stays loaded for the process's life.
const secretLibrary* secrets() {
    static std::once_flag once;
    static secretLibrary lib;
    static bool loaded = false;
    std::call_once(once, [] {
        void* h = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return;
        loaded = lookUp(h, "g_bus_get_sync", lib.busGetSync) &&
                 lookUp(h, "g_dbus_connection_call_sync", lib.callSync) &&
                 lookUp(h, "g_object_unref", lib.objectUnref) && lookUp(h, "g_variant_unref", lib.variantUnref) &&
                 lookUp(h, "g_clear_error", lib.clearError) &&
                 lookUp(h, "secret_password_lookup_binary_sync", lib.lookupBinary) &&
                 lookUp(h, "secret_password_store_binary_sync", lib.storeBinary) &&
                 lookUp(h, "secret_password_clear_sync", lib.clear) && lookUp(h, "secret_value_new", lib.valueNew) &&
                 lookUp(h, "secret_value_get", lib.valueGet) && lookUp(h, "secret_value_unref", lib.valueUnref);
    });
    return loaded ? &lib : nullptr;
}

std::string keyFile(const std::string& dir, std::string_view name) {
    return joinPath(dir, std::string(name) + std::string(keyFileSuffix));
}

const SecretSchema* keySchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.pelmora.core.StateKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

error secretError(const secretLibrary& lib, GError* err) {
    std::string text = "secret service: ";
    text += err && err->message ? err->message : "unknown failure";
    lib.clearError(&err);
    return error(std::move(text));
}

// The Secret Service counts only when a session bus is named in the environment (so no
// bus is ever launched on our behalf) and the service answers on it. Null when it does
// not count.
const secretLibrary* secretServiceAnswers() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return nullptr;
    const secretLibrary* lib = secrets();
    if (lib == nullptr) return nullptr;
    GError* err = nullptr;
    GDBusConnection* bus = lib->busGetSync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus == nullptr) {
        lib->clearError(&err);
        return nullptr;
    }
    GVariant* reply = lib->callSync(bus, secretsBusName, secretsPath, "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, secretsPingTimeoutMs, nullptr, &err);
    lib->objectUnref(bus);
    if (reply == nullptr) {
        lib->clearError(&err);
        return nullptr;
    }
    lib->variantUnref(reply);
    return lib;
}

result<std::vector<std::uint8_t>> loadFromFile(const std::string& path) {
    // A longer file is not a key either, and is replaced like one of any other length.
    auto content = readFileAll(path, stateKeySize);
    if (!content) {
        if (content.error().is(errorKind::notFound) || content.error().is(errorKind::tooLarge))
            return std::unexpected(noKey());
        return std::unexpected(content.error());
    }
    if (content->size() != stateKeySize) {
        wipe(*content);
        return std::unexpected(noKey());
    }
    return content;
}

result<std::vector<std::uint8_t>> loadFromSecretService(const secretLibrary& lib, std::string_view name) {
    const std::string account(name);
    GError* err = nullptr;
    SecretValue* value = lib.lookupBinary(keySchema(), nullptr, &err, "account", account.c_str(), nullptr);
    if (err != nullptr) {
        if (value) lib.valueUnref(value);
        return std::unexpected(secretError(lib, err));
    }
    if (value == nullptr) return std::unexpected(noKey());
    gsize size = 0;
    const gchar* data = lib.valueGet(value, &size);
    result<std::vector<std::uint8_t>> out = std::unexpected(noKey());
    if (data != nullptr && size == stateKeySize)
        out = std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                        reinterpret_cast<const std::uint8_t*>(data) + size);
    lib.valueUnref(value);
    return out;
}

}  // namespace

result<std::vector<std::uint8_t>> loadKey(const std::string& dir, std::string_view name) {
    auto fromFile = loadFromFile(keyFile(dir, name));
    if (fromFile || !fromFile.error().is(errorKind::notFound)) return fromFile;
    const secretLibrary* lib = secretServiceAnswers();
    if (lib == nullptr) return fromFile;
    return loadFromSecretService(*lib, name);
}

result<void> saveKey(const std::string& dir, std::string_view name, std::span<const std::uint8_t> blob) {
    const std::string path = keyFile(dir, name);
    // A key file that does not load is about to be replaced or removed; every file sealed
    // under the key it once held is lost unless the file is kept.
    if (auto present = loadFromFile(path); !present) {
        keepUnreadableFile(path);
    } else {
        wipe(*present);
    }
    const secretLibrary* lib = secretServiceAnswers();
    if (lib == nullptr) return writeFileAtomic(path, blob, stateFileMode);

    const std::string account(name);
    const std::string label = "Pelmora state key " + account;
    SecretValue* value = lib->valueNew(reinterpret_cast<const gchar*>(blob.data()), static_cast<gssize>(blob.size()),
                                       "application/octet-stream");
    GError* err = nullptr;
    gboolean stored = lib->storeBinary(keySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err,
                                       "account", account.c_str(), nullptr);
    lib->valueUnref(value);
    if (!stored) return std::unexpected(secretError(*lib, err));
    // A leftover key file (of the wrong length, or it would have been loaded) would
    // otherwise shadow the key just stored.
    return removeFile(path);
}

result<void> deleteKey(const std::string& dir, std::string_view name) {
    if (const secretLibrary* lib = secretServiceAnswers()) {
        const std::string account(name);
        GError* err = nullptr;
        // FALSE without an error means nothing matched, which is success here.
        if (!lib->clear(keySchema(), nullptr, &err, "account", account.c_str(), nullptr) && err)
            return std::unexpected(secretError(*lib, err));
    }
    return removeFile(keyFile(dir, name));
}

}  // namespace pelmora
