// Key pinning, as operations of the proxy set: the pin table and "keys.json", the
// connection check of a phone's own address, key probes, trusting and forgetting, the
// listing, and token writes bound to the pin.

#include <algorithm>

#include "core/base/fs.h"
#include "core/base/ip.h"
#include "core/base/text.h"
#include "core/phonelink/phone_tls.h"
#include "core/proxy/proxy.h"
#include "core/devices/proxy_set.h"
#include "core/hub/hub.h"
#include "core/storage/atomic_file.h"

namespace pelmora {

namespace asio = boost::asio;

namespace {

// An entry is an address of at most 39 characters and a pin of 64, about 110 bytes with
// its quotes; this many bytes hold nearly ten thousand addresses, far more than the
// phones of one user have.
constexpr std::size_t maxPinFileBytes = 1 << 20;

}  // namespace

// Call with mu held. The first call reads the file and later ones answer from memory. The
// reference is good only while mu is held, since resetPin replaces the table under it.
const std::map<std::string, std::string>& proxySet::pinsLocked() {
    if (!pins_) {
        auto content = readFileAll(joinPath(dir_, keysFileName), maxPinFileBytes);
        if (!content) {
            pins_.emplace();
            // A file that does not exist is a normal empty table. Any other read error also gives
            // an empty table but sets the flag, so resetPin keeps the old file before writing a
            // new one.
            pinsUnreadable_ = !content.error().is(errorKind::notFound);
        } else {
            auto file = decodePinFile(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
            // The pins the decoder returned are used even when the file was not whole.
            pins_ = std::move(file.pins);
            pinsUnreadable_ = !file.whole;
        }
    }
    return *pins_;
}

std::map<std::string, std::string> proxySet::pinsCopy() {
    std::lock_guard lock(mu);
    return pinsLocked();
}

// An address that is not accepted and one without a pin both give an empty string.
std::string proxySet::pinFor(std::string_view address) {
    const std::string ip = canonicalPhoneAddress(address);
    if (ip.empty()) return {};
    std::lock_guard lock(mu);
    const auto& pins = pinsLocked();
    auto it = pins.find(ip);
    return it == pins.end() ? std::string() : it->second;
}

// Compares the key a phone presents with the pin stored for its address. An address without a pin
// is refused and not trusted on first use; a different key is refused and also reported to the hub
// with both pins.
result<void> proxySet::pin(std::string_view address, std::span<const derCertificate> certs) {
    auto presented = pinOfCertificates(certs);
    if (!presented) return std::unexpected(presented.error());
    const std::string ip = canonicalIP(address).value_or(std::string(address));
    std::string stored;
    std::string name;
    {
        std::lock_guard lock(mu);
        const auto& pins = pinsLocked();
        if (auto it = pins.find(ip); it != pins.end()) stored = it->second;
        if (stored.empty()) return std::unexpected(error(keyNotTrustedMessage));
        if (constantTimeEqual(stored, *presented)) return ok();
        // The name is copied under mu, because the open proxy may be detached once it is released.
        if (auto open = byIP_.find(ip); open != byIP_.end()) name = open->second.p->name;
    }
    // The hub is called only after mu is released, here and in the push below.
    if (name.empty() && hub_) name = hub_->phoneName(ip);
    if (hub_) {
        hub_->push({{"type", "pin_mismatch"}, {"ip", ip}, {"name", name}, {"oldPin", stored},
                    {"newPin", *presented}});
    }
    return std::unexpected(error(keyChangedMessage, errorKind::pinMismatch));
}

// Connects, notes the pin of the key the phone presents and hangs up. Nothing is compared or
// stored here; trusting the key is a separate call to resetPin.
asio::awaitable<result<std::string>> proxySet::probeKey(context ctx, std::string address) {
    auto self = shared_from_this();
    auto target = phoneTarget(address);
    if (!target) co_return std::unexpected(target.error());
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame; captures would live in the lambda object instead.
    auto probe = [](std::shared_ptr<proxySet> set, context ctx, targetURL target) -> asio::awaitable<result<std::string>> {
        auto dialing = set->dial(ctx, "tcp", target.hostPort());
        auto socket = co_await std::move(dialing);
        if (!socket) co_return std::unexpected(socket.error());
        auto tls = phoneTls::make(std::move(*socket), set->tls_);
        if (!tls) co_return std::unexpected(tls.error());
        std::string kept;
        // Accepts any certificate whose pin can be computed. `kept` is written by reference and
        // lives in this frame, which waits for the handshake.
        certificateHook keep = [&kept](std::span<const derCertificate> certs) -> result<void> {
            auto presented = pinOfCertificates(certs);
            if (!presented) return std::unexpected(presented.error());
            kept = *presented;
            return ok();
        };
        auto handshaking = (*tls)->handshake(std::move(keep));
        auto shaken = co_await std::move(handshaking);
        // Nothing follows the handshake, not even a close alert.
        (*tls)->closeQuietly();
        if (!shaken) co_return std::unexpected(shaken.error());
        // Covers a handshake that succeeded without the hook having noted a pin.
        if (!isPin(kept)) co_return std::unexpected(error(missingKeyMessage));
        co_return kept;
    };
    auto probing = probe(self, ctx, *target);
    co_return co_await untilDone(ctx, std::move(probing));
}

// Trusts `newPin` for the address or, with `forget`, removes the address and every other one with
// the same pin; `newPin` is then ignored. Proxies of the affected addresses are closed even when
// the pin stays the same. Takes writeMu_ and, inside it, mu for short sections, so the caller may
// hold neither.
result<void> proxySet::resetPin(std::string_view address, std::string_view newPin, bool forget) {
    auto parsed = ipAddr::parse(trimSpace(address));
    if (!parsed || !parsed->zone().empty() || !phoneEndpoint(*parsed))
        return std::unexpected(error(invalidDeviceAddress));
    const std::string ip = parsed->text();
    const std::string next = toLower(trimSpace(newPin));
    if (!forget && !isPin(next)) return std::unexpected(error(invalidFingerprintMessage));

    // The change is made on a copy that no other change can replace before this one
    // ends (only holders of writeMu_ replace pins_), and the files are written without
    // mu, so readers of the table go on meanwhile and see the old table whole.
    std::unique_lock writing(writeMu_);
    std::vector<std::shared_ptr<proxy>> closing;
    std::vector<std::pair<std::string, std::string>> events;
    {
        auto table = pinsCopy();
        std::string old;
        if (auto it = table.find(ip); it != table.end()) old = it->second;
        std::vector<std::string> affected{ip};
        if (forget) {
            table.erase(ip);
            // An address that had no pin takes no other entries with it.
            if (!old.empty()) {
                for (auto it = table.begin(); it != table.end();) {
                    if (constantTimeEqual(it->second, old)) {
                        // An entry whose key is no IP address is erased too, but gets no proxy
                        // change and no event.
                        if (ipAddr::parse(it->first)) affected.push_back(it->first);
                        it = table.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        } else {
            table[ip] = next;
        }
        if (tokens_ && isIdentity(old)) {
            // The table already holds the change here. Trusting the same pin again, or a pin that
            // another address still has, therefore keeps the token.
            const bool stillUsed = std::any_of(table.begin(), table.end(),
                                               [&](const auto& entry) { return constantTimeEqual(entry.second, old); });
            if (!stillUsed) {
                // Done before the file and the table change, so a failure here leaves the old pins
                // in force.
                if (auto removed = tokens_->set(old, ""); !removed) return removed;
            }
        }
        const std::string keysFile = joinPath(dir_, keysFileName);
        // writeFileAtomic below replaces the file, so one that could not be read in full is set
        // aside first.
        if (pinsUnreadable_) {
            keepUnreadableFile(keysFile);
            pinsUnreadable_ = false;
        }
        // The file comes before the table in memory: if the write fails, pins_ stays as it was and
        // no proxy is detached.
        if (auto written = writeFileAtomic(keysFile, encodePinFile(table), stateFileMode); !written) return written;
        std::lock_guard lock(mu);
        pins_ = std::move(table);
        for (const auto& a : affected) {
            // Detached in the same locked section that swaps the table, so no one holding mu finds
            // the new pin beside a proxy opened under the old one.
            if (auto p = detachLocked(a)) closing.push_back(std::move(p));
            auto now = pins_->find(a);
            // An address that is gone from the table is reported with an empty pin.
            events.emplace_back(a, now == pins_->end() ? std::string() : now->second);
        }
    }
    // As mu, writeMu_ is released before proxies close and the hub is called.
    writing.unlock();
    for (auto& p : closing) p->close();
    if (forget && accountless_) {
        for (const auto& [a, p] : events) {
            auto forgotten = ipAddr::parse(a);
            if (!forgotten || !isAccountlessAddress(*forgotten)) continue;
            // Putting an empty record clears the device's entry, and the hub is then given the
            // address with blank details.
            if (auto removed = accountless_->put(a, {}); !removed) return removed;
            if (hub_) hub_->rememberAccountless({.Name = "", .IP = a, .Online = false, .Route = "", .DuvuradPath = "",
                                                 .DisplayName = "", .Model = ""});
        }
    }
    if (hub_) {
        for (const auto& [a, p] : events) hub_->push({{"type", "phone_pin"}, {"ip", a}, {"pin", p}});
    }
    return ok();
}

// Copies pins and proxy names under mu, then asks the hub for names without it. The hub's name
// wins, and the open proxy's name is used when the hub has none.
std::vector<pinnedPhone> proxySet::allPins() {
    std::map<std::string, std::string> table;
    std::map<std::string, std::string> proxyNames;
    {
        std::lock_guard lock(mu);
        table = pinsLocked();
        for (const auto& [a, open] : byIP_)
            if (!open.p->name.empty()) proxyNames[a] = open.p->name;
    }
    std::vector<pinnedPhone> out;
    out.reserve(table.size());
    for (const auto& [a, p] : table) {
        std::string name = hub_ ? hub_->phoneName(a) : std::string();
        if (name.empty()) {
            if (auto it = proxyNames.find(a); it != proxyNames.end()) name = it->second;
        }
        out.push_back(pinnedPhone{a, p, std::move(name)});
    }
    // Phones without a name come first, as the empty string sorts lowest; the address decides
    // between equal names.
    std::sort(out.begin(), out.end(), [](const pinnedPhone& x, const pinnedPhone& y) {
        if (x.name != y.name) return x.name < y.name;
        return x.ip < y.ip;
    });
    return out;
}

// Tokens are filed under the pin and not the address, so addresses that share a key share a token.
result<void> proxySet::writeToken(std::string_view address, std::string_view expectedPin, std::string_view token) {
    auto target = phoneTarget(trimSpace(address));
    if (!target) return std::unexpected(target.error());
    // writeMu_ keeps the pin as it is until the token is stored under it.
    std::lock_guard writing(writeMu_);
    std::string stored;
    {
        std::lock_guard lock(mu);
        const auto& pins = pinsLocked();
        if (auto it = pins.find(target->host()); it != pins.end()) stored = it->second;
    }
    // An address without a pin counts as changed when a pin is expected. An empty expectedPin
    // skips the comparison.
    if (!expectedPin.empty() && !constantTimeEqual(stored, expectedPin))
        return std::unexpected(error(identityChangedBeforePairingMessage, errorKind::pinMismatch));
    if (!tokens_) return std::unexpected(error("pairing tokens are not available"));
    return tokens_->set(stored, token);
}

asio::awaitable<result<void>> proxySet::asyncResetPin(std::string address, std::string newPin, bool forget) {
    // The caller's frame keeps the set alive, so it never ends on its own writer thread.
    auto self = shared_from_this();
    // The lambda refers to this coroutine's own parameters, which stay valid because the frame is
    // suspended until the write has returned.
    auto resetting = runOn(writer_.executor(), [this, &address, &newPin, forget] {
        return resetPin(address, newPin, forget);
    });
    co_return co_await std::move(resetting);
}

asio::awaitable<result<void>> proxySet::asyncWriteToken(std::string address, std::string expectedPin,
                                                        std::string token) {
    auto self = shared_from_this();
    auto writing = runOn(writer_.executor(), [this, &address, &expectedPin, &token] {
        return writeToken(address, expectedPin, token);
    });
    auto written = co_await std::move(writing);
    // Wiped only now, since the work on the writer thread reads the same string by reference.
    wipe(token);
    co_return written;
}

}  // namespace pelmora
