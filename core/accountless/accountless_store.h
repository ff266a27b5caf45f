#pragma once
// The accountless device store: the phones paired over an accountless link, each with
// its phone record, the link address the phone gave and the node key the core speaks
// with on that link, sealed in "accountless.sealed" in the state directory. Every such
// phone has a fixed address derived from its pin inside fd58:2f32:835b:4ff2::/64
// (`accountlessID`), under which the rest of the core knows it. The store also owns the
// open link clients, one per phone, made on first use and never stored; the link path
// label the shell shows ("duvuradPath") lives in the hub only while a client is open.
//
// Thread-safety: every operation may be called from any thread. `mu` guards the peers,
// the clients and the closed flag; the hub's `setDuvuradPath` is called with it held,
// so the order is always this store first, then the hub. Dials and pings run without
// it. The store never calls back into its callers, so they may hold their own locks
// (the accountless pairing does) when they call it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/accountless/link_facility.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/hub/phone.h"
#include "core/storage/seal_box.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora {

class hub;

inline constexpr std::string_view accountlessFileName = "accountless.sealed";
inline constexpr std::string_view accountlessRoute = "accountless";
inline constexpr const char* unknownAccountlessDevice = "unknown accountless device";
inline constexpr const char* closedConnectionMessage = "use of closed network connection";

// The accountless address of a pin: fd58:2f32:835b:4ff2 followed by the 8 bytes of the
// pin's first 16 hex digits, as canonical text. Empty when the pin does not begin with
// 16 hex digits.
std::string accountlessID(std::string_view pin);

struct accountlessPeer {
    phone Phone;       // name "Pelmora", its accountless address, online, route "accountless"
    std::string Addr;  // the phone's connection address, exactly as received
    // The core's key on this link; shared by copies of the peer, never changed.
    std::shared_ptr<const tailnet::nodePrivateKey> Key;
};

// One ping of the link, and the direct-path probe that runs such pings (the proxy's).
using linkPing = std::function<boost::asio::awaitable<result<tailnet::pingResult>>(context)>;
using directPathProbe = std::function<boost::asio::awaitable<std::string>(context, linkPing)>;

class accountlessStore {
public:
    ~accountlessStore();
    accountlessStore(const accountlessStore&) = delete;
    accountlessStore& operator=(const accountlessStore&) = delete;

    // Stores the peer under `address`, or removes the address when the peer's Addr is
    // empty; the file is rewritten first and the stored phones change only when that
    // worked. An open link of the address is dropped (its path label cleared), so the
    // next use opens the new one. After `resetClients(true)`: "use of closed network
    // connection".
    result<void> put(std::string_view address, accountlessPeer peer);
    // The open link of a stored phone, made on first use; "unknown accountless device"
    // for an address not stored, or once closed.
    result<std::shared_ptr<linkClient>> client(std::string_view address);
    // A stream to `port` of the phone through its link. A failed dial drops the client
    // (its path label cleared), so the next dial makes a fresh one.
    boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> dial(context ctx, std::string address,
                                                                      std::uint16_t port);
    // Refreshes the path label of a phone whose link is open and uses a relay region:
    // `probe` runs the link's discovery pings until `ctx` ends, and a non-empty answer
    // becomes the label while that same link is still open. Opens no link.
    boost::asio::awaitable<void> probePath(context ctx, std::string address, directPathProbe probe);
    // Drops and closes every open link and clears their labels; with `close` the store
    // also refuses everything new from then on.
    void resetClients(bool close);

    // The stored phones, by address.
    std::map<std::string, phone> phones();
    linkFacility& links() { return *links_; }

private:
    friend result<std::shared_ptr<accountlessStore>> openAccountlessStore(const std::string& dir,
                                                                          std::span<const std::uint8_t> key,
                                                                          std::shared_ptr<hub> events,
                                                                          std::shared_ptr<linkFacility> links);
    accountlessStore(std::string file, std::unique_ptr<sealBox> box, std::shared_ptr<hub> events,
                     std::shared_ptr<linkFacility> links);

    // Takes the address's client out of `clients_` when it is still `expected` (any
    // client when none is expected) and clears its label; the caller closes it.
    std::shared_ptr<linkClient> dropLocked(const std::string& address, const linkClient* expected);

    const std::string file_;
    const std::unique_ptr<sealBox> box_;
    const std::shared_ptr<hub> hub_;
    const std::shared_ptr<linkFacility> links_;

    std::mutex mu;
    // Guarded by mu:
    std::map<std::string, accountlessPeer> peers_;
    std::map<std::string, std::shared_ptr<linkClient>> clients_;
    bool closed_ = false;
};

// Opens "accountless.sealed" in `dir` under the state key. A missing file, or one that
// does not open under this key, gives an empty store; a file that opens but does not
// decode as the stored peers, or a read error, is an error. `events` (may be none)
// receives the path labels; `links` makes the link clients.
result<std::shared_ptr<accountlessStore>> openAccountlessStore(const std::string& dir,
                                                               std::span<const std::uint8_t> key,
                                                               std::shared_ptr<hub> events,
                                                               std::shared_ptr<linkFacility> links);

}  // namespace pelmora
