// The accountless device store: its sealed file and its link clients.

#include "core/accountless/accountless_store.h"

#include <array>

#include <boost/json/value.hpp>

#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/json_decode.h"
#include "core/hub/hub.h"
#include "core/storage/atomic_file.h"

namespace pelmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A phone record and two short texts per peer; a file past this is none that we wrote.
constexpr std::size_t maxStoreFileBytes = 4 << 20;
// The upper half of every address that accountlessID builds. Peers are stored under such
// addresses, so with other bytes here a phone already in the sealed file would no longer be found
// under the address derived from its pin.
constexpr std::array<std::uint8_t, 8> accountlessPrefixBytes = {0xfd, 0x58, 0x2f, 0x32, 0x83, 0x5b, 0x4f, 0xf2};

// Takes both cases, so 'f' and 'F' both give 15. Anything else gives -1, which the caller must
// test before it shifts the value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes one object keyed by address, with the member names that decodePeers reads back, so the
// two must change together. The text returned holds the private keys in the clear; put wipes it
// once it is sealed.
std::string encodePeers(const std::map<std::string, accountlessPeer>& peers) {
    jsonWriter w;
    w.beginObject();
    for (const auto& [address, peer] : peers) {
        w.key(address).beginObject();
        w.key("Phone");
        writePhone(w, peer.Phone);
        w.member("Addr", peer.Addr);
        // A peer without a key is written with an empty text. This copy of the key is wiped as
        // soon as the writer has taken it.
        std::string key = peer.Key ? peer.Key->privateText() : std::string();
        w.member("Key", key);
        wipe(key);
        w.endObject();
    }
    w.endObject();
    return std::move(w).text();
}

// When there is no record to read, this succeeds and leaves `out` as the caller made it.
result<void> decodePhone(const boost::json::value& v, phone& out) {
    auto record = asRecord(v);
    if (!record) return std::unexpected(record.error());
    if (!*record) return {};
    return readMembers(**record, "name", out.Name, "ip", out.IP, "online", out.Online, "route", out.Route,
                       "duvuradPath", out.DuvuradPath, "displayName", out.DisplayName, "model", out.Model);
}

// All or nothing: the first peer that does not decode fails the whole text, so a damaged entry is
// never dropped silently and then lost at the next put.
result<std::map<std::string, accountlessPeer>> decodePeers(std::string_view plaintext) {
    auto value = parseFirstValue(plaintext);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) return std::unexpected(error("accountless devices: not an object of peers"));
    std::map<std::string, accountlessPeer> peers;
    for (const auto& member : value->get_object()) {
        if (!member.value().is_object())
            return std::unexpected(error("accountless devices: a peer is not an object"));
        const auto& o = member.value().get_object();
        accountlessPeer peer;
        std::string key;
        if (auto read = readMembers(o, "Addr", peer.Addr, "Key", key); !read) return std::unexpected(read.error());
        // A peer without a "Phone" member is accepted and keeps a default phone record. "Key" goes
        // through the key parser below in every case.
        if (const auto* p = findMember(o, "Phone"); p) {
            if (auto read = decodePhone(*p, peer.Phone); !read) return std::unexpected(read.error());
        }
        auto nodeKey = tailnet::nodePrivateKey::fromPrivateText(key);
        // Wiped before the result is tested, so the text is cleared whether or not the key parsed.
        wipe(key);
        if (!nodeKey) return std::unexpected(nodeKey.error());
        // Shared and const, so the copy of the whole map that put makes shares the key objects and
        // does not duplicate the secrets.
        peer.Key = std::make_shared<const tailnet::nodePrivateKey>(std::move(*nodeKey));
        peers.insert_or_assign(std::string(member.key()), std::move(peer));
    }
    return peers;
}

}  // namespace

// Only the first 16 characters of the pin count: pins that agree in them get the same address. A
// pin starting "00112233aabbccdd" fills bytes 8 to 15 with 00 11 22 33 aa bb cc dd, which gives
// fd58:2f32:835b:4ff2:11:2233:aabb:ccdd.
std::string accountlessID(std::string_view pin) {
    if (pin.size() < 16) return {};
    std::array<std::uint8_t, 16> bytes{};
    std::copy(accountlessPrefixBytes.begin(), accountlessPrefixBytes.end(), bytes.begin());
    for (std::size_t i = 0; i < 8; ++i) {
        const int hi = hexValue(pin[2 * i]);
        const int lo = hexValue(pin[2 * i + 1]);
        if (hi < 0 || lo < 0) return {};
        // The shift binds tighter than the or: "a3" gives 10 << 4 | 3, which is 163 or 0xa3.
        bytes[8 + i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return ipAddr::from16(bytes).text();
}

accountlessStore::accountlessStore(std::string file, std::unique_ptr<sealBox> box, std::shared_ptr<hub> events,
                                   std::shared_ptr<linkFacility> links)
    : file_(std::move(file)), box_(std::move(box)), hub_(std::move(events)), links_(std::move(links)) {}

// Closes clients that callers still hold through their own shared pointers, and clears the labels
// in the hub. After an earlier reset there may be nothing left to close.
accountlessStore::~accountlessStore() { resetClients(true); }

result<std::shared_ptr<accountlessStore>> openAccountlessStore(const std::string& dir,
                                                               std::span<const std::uint8_t> key,
                                                               std::shared_ptr<hub> events,
                                                               std::shared_ptr<linkFacility> links) {
    auto box = newSealBox(key, accountlessDevicesStore);
    if (!box) return std::unexpected(box.error());
    // Guarantees that links_ is never null, which client() and links() rely on when they
    // dereference it.
    if (!links) links = newUnavailableLinks();
    std::shared_ptr<accountlessStore> store(
        new accountlessStore(joinPath(dir, accountlessFileName), std::move(*box), std::move(events), std::move(links)));

    auto record = readFileAll(store->file_, maxStoreFileBytes);
    if (!record) {
        // Only a missing file counts as a new store. Any other read error is passed on, because an
        // empty store would overwrite the unread file at its first put.
        if (record.error().is(errorKind::notFound)) return store;
        return std::unexpected(record.error());
    }
    auto plain = store->box_->open(*record);
    // Another key, damage or another format: the store starts empty.
    if (!plain) return store;
    auto peers = decodePeers(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    wipe(*plain);
    if (!peers) return std::unexpected(peers.error());
    // No lock is needed: nobody else has the store before it is returned.
    store->peers_ = std::move(*peers);
    return store;
}

// Builds the new map beside the old one, seals and writes it, and only then makes it current. The
// lock is held across the write, so two puts cannot each start from the same map and lose the
// other's change.
result<void> accountlessStore::put(std::string_view address, accountlessPeer peer) {
    const std::string key(address);
    std::shared_ptr<linkClient> dropped;
    {
        std::lock_guard lock(mu);
        if (closed_) return std::unexpected(error(closedConnectionMessage, errorKind::closed));
        auto next = peers_;
        if (!peer.Addr.empty()) next.insert_or_assign(key, std::move(peer));
        else next.erase(key);
        std::string plaintext = encodePeers(next);
        auto written = writeFileAtomic(file_, box_->seal(plaintext), stateFileMode);
        wipe(plaintext);
        // On a failed write peers_ is untouched and the open link stays in use.
        if (!written) return written;
        peers_ = std::move(next);
        // Done under the same lock as the change of peers_, so client() cannot pair the new peer
        // with the link made for the old one.
        dropped = dropLocked(key, nullptr);
        if (dropped) dropped->close();
    }
    return {};
}

// The caller must hold mu. The test against `expected` keeps a late failure on an old link from
// removing a newer one that has since been opened for the same address.
std::shared_ptr<linkClient> accountlessStore::dropLocked(const std::string& address, const linkClient* expected) {
    auto it = clients_.find(address);
    if (it == clients_.end() || (expected && it->second.get() != expected)) return nullptr;
    auto dropped = std::move(it->second);
    clients_.erase(it);
    if (hub_) hub_->setDuvuradPath(address, "");
    return dropped;
}

result<std::shared_ptr<linkClient>> accountlessStore::client(std::string_view address) {
    const std::string key(address);
    std::lock_guard lock(mu);
    auto peer = peers_.find(key);
    if (closed_ || peer == peers_.end()) return std::unexpected(error(unknownAccountlessDevice, errorKind::notFound));
    // An open link is reused whatever its state; it leaves the map only through dropLocked or
    // resetClients.
    if (auto open = clients_.find(key); open != clients_.end()) return open->second;
    if (!peer->second.Key) return std::unexpected(error(unknownAccountlessDevice, errorKind::notFound));
    // Made under the lock, so two callers asking at once get the same client. A failure is not
    // remembered, and the next call tries again.
    auto made = links_->newClient(peer->second.Addr, *peer->second.Key);
    if (!made) return std::unexpected(made.error());
    clients_.emplace(key, *made);
    return *made;
}

// The address is taken by value because the coroutine still needs it after suspending, when a
// caller's string could be gone.
asio::awaitable<result<tcp::socket>> accountlessStore::dial(context ctx, std::string address, std::uint16_t port) {
    auto link = client(address);
    if (!link) co_return std::unexpected(link.error());
    auto dialing = (*link)->dial(ctx, port);
    auto stream = co_await std::move(dialing);
    if (stream) co_return stream;
    std::shared_ptr<linkClient> dropped;
    {
        std::lock_guard lock(mu);
        // `link` still owns the client here, so its pointer cannot have been reused for a newer
        // one and the comparison is sound.
        dropped = dropLocked(address, link->get());
    }
    // Closed once, by whoever took it out: here, or a put or reset that came first.
    if (dropped) dropped->close();
    co_return std::unexpected(stream.error());
}

asio::awaitable<void> accountlessStore::probePath(context ctx, std::string address, directPathProbe probe) {
    std::shared_ptr<linkClient> link;
    {
        std::lock_guard lock(mu);
        // Looks in clients_ directly and not through client(), which would open a link just to
        // label it.
        if (auto it = clients_.find(address); it != clients_.end()) link = it->second;
    }
    if (!link || !probe || !link->relayRegion()) co_return;
    // The lambda owns a reference to the link, so pings stay valid even if the store drops it
    // meanwhile.
    auto probing = probe(ctx, [link](context pingCtx) { return link->discoveryPing(pingCtx); });
    const std::string path = co_await std::move(probing);
    if (path.empty()) co_return;
    std::lock_guard lock(mu);
    // The link may have been dropped during the probe, when the lock was not held. Without this
    // second look an old answer would bring back a label that the drop had cleared.
    if (auto it = clients_.find(address); it != clients_.end() && it->second == link && hub_)
        hub_->setDuvuradPath(address, path);
}

void accountlessStore::resetClients(bool close) {
    std::map<std::string, std::shared_ptr<linkClient>> dropped;
    {
        std::lock_guard lock(mu);
        if (close) closed_ = true;
        // The swap empties clients_ in one step under the lock, so no other caller can take out
        // and close the same links. They are closed below after the lock is released. With `close`
        // false, the next client() makes new ones.
        dropped.swap(clients_);
        if (hub_)
            for (const auto& [address, link] : dropped) hub_->setDuvuradPath(address, "");
    }
    for (auto& [address, link] : dropped) link->close();
}

// Returns copies, so the caller needs no lock, and only the phone records: keys and link addresses
// stay inside.
std::map<std::string, phone> accountlessStore::phones() {
    std::map<std::string, phone> out;
    std::lock_guard lock(mu);
    for (const auto& [address, peer] : peers_) out.emplace(address, peer.Phone);
    return out;
}

}  // namespace pelmora
