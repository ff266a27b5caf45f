#pragma once
// The proxy set: the core's one owner of per-phone proxies, of the pin table and of the
// rules by which a phone is dialled. Start-up creates it once; the device API opens
// phones through it, reads and changes pins, and stores pairing tokens; route changes
// move its proxies to other addresses of a phone; shut-down closes it.
//
//   - Proxies: `open` makes or reuses the loopback proxy of a pinned phone on the port
//     the phone had before ("ports.json") and issues a single-use auth code. The
//     selected proxy stays; every other one closes after an idle interval without
//     requests (120 s).
//   - Pins: "keys.json" maps phone addresses to the pins of their keys. Every
//     connection to a phone's own address must present its pin; a key change is
//     refused during the handshake and reported to the shell ("pin_mismatch").
//   - Dialling: an overlay address goes through the overlay node, a local-network
//     address over the local network, an accountless address through its link in
//     the accountless store.
//   - Accountless pairing: one pairing at a time with a phone's invitation, polled
//     through a link of its own (duvurad_pairing.h).
//
// Thread-safety: every public operation may be called from any thread and takes the
// set's private `mu` itself. `mu` guards the maps, the pin and port tables, the
// selection and, for each open proxy, its request count and idle timer; the private
// operations ending in Locked expect it held. Changes of pins and tokens (`resetPin`,
// `writeToken`) take their turn under the set's `writeMu_` instead, which each holds
// across its file writes ("keys.json", the token store's): it works on a copy of the
// pin table and takes `mu` only to read it and to swap the result in, so no reader of
// the tables waits on a disk. Their `async` forms run them on the set's writer thread,
// so a request's coroutine waits for its write without holding a thread that answers
// requests. Lock order: the accountless pairing's mutex (whose end step saves under
// it) before the accountless store's and before the proxy set's, which are never held
// together; proxy set (`writeMu_`, then `mu`) before proxy before token store; the
// token store is called with `writeMu_` held, never with `mu` held. The
// hub's mutex is never taken while `mu` or `writeMu_` is held: the hub is called, and
// proxies are closed, after both have been released.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/accountless/accountless_store.h"
#include "core/accountless/duvurad_invitation.h"
#include "core/base/context.h"
#include "core/base/device.h"
#include "core/base/error.h"
#include "core/base/io_loops.h"
#include "core/base/writer_thread.h"
#include "core/devices/duvurad_pairing.h"
#include "core/devices/pins.h"
#include "core/devices/targets.h"
#include "core/phonelink/phone_transport.h"
#include "core/proxy/proxy.h"
#include "core/storage/token_store.h"

namespace pelmora {

class hub;
namespace tailnet {
class overlayNode;
}

inline constexpr std::string_view portsFileName = "ports.json";
inline constexpr const char* proxyUnavailableMessage = "device proxy is unavailable";
inline constexpr const char* invalidAccountlessEndpoint = "invalid accountless endpoint";
inline constexpr const char* lanDialUnavailableMessage = "local network dialling is not available yet";
inline constexpr const char* accountlessUnavailableMessage = "accountless links are not available yet";

// How long the loops serving proxy connections poll after their last event: longer
// than a phone or the shell's frame usually takes to answer what was just relayed.
inline constexpr std::chrono::microseconds proxyLoopSpin{250};

// Opens a listener on 127.0.0.1 at `port` (0: the system chooses).
using loopbackBinder = std::function<result<boost::asio::ip::tcp::acceptor>(std::uint16_t port)>;

struct proxySetConfig {
    std::string dir;                               // the state directory
    boost::asio::any_io_executor executor;         // the pool's: listeners, timers, probes
    std::shared_ptr<ioLoops> loops;                // serve the proxies' connections; none: strands
    std::shared_ptr<tailnet::overlayNode> node;    // tailnet dials; none: overlay dials fail
    std::shared_ptr<hub> events;                   // names and events; may be none
    tokenStore* tokens = nullptr;                  // pairing tokens; may be none; outlives the set
    std::string shellOrigin;                       // "http://127.0.0.1:47829"
    // Local-network dials; without them such addresses fail plainly.
    dialFunction dialLan;
    // The accountless phones and their links; none: no accountless pairing, and
    // accountless addresses are dialled by `dialAccountless`, or fail plainly.
    std::shared_ptr<accountlessStore> accountless;
    dialFunction dialAccountless;
    // The longest an accountless pairing runs, and the pause between its polls.
    std::chrono::steady_clock::duration duvuradDeadline = duvuradPairingDeadline;
    std::chrono::steady_clock::duration duvuradPollEvery = duvuradPollInterval;
    // Injectable for tests; the product keeps the defaults.
    std::chrono::steady_clock::duration idleInterval = std::chrono::seconds(120);
    std::function<std::chrono::steady_clock::time_point()> now;  // auth codes and probe spacing
    loopbackBinder bind;                                          // default: a real listener
    std::chrono::steady_clock::duration probeSpacing = pathProbeSpacing;
    std::chrono::steady_clock::duration watchInterval = pathWatchInterval;
    std::chrono::steady_clock::duration requestHeaderBound = std::chrono::seconds(10);
    std::chrono::steady_clock::duration responseHeaderBound = std::chrono::seconds(15);
    std::chrono::steady_clock::duration requestBodyIdleBound = std::chrono::seconds(10);
    std::size_t clientConnectionLimit = clientConnectionCap;
};

struct openedProxy {
    std::uint16_t port = 0;
    std::string code;  // the single-use auth code
};

class proxySet : public std::enable_shared_from_this<proxySet>, public proxyOwner {
public:
    static result<std::shared_ptr<proxySet>> create(proxySetConfig config);
    ~proxySet();
    proxySet(const proxySet&) = delete;
    proxySet& operator=(const proxySet&) = delete;

    // Opens or reuses the proxy of a pinned phone, selects it and issues an auth code.
    // "invalid device address"; "device proxy is unavailable" without a pin or after
    // closeAll; a listen error.
    result<openedProxy> open(std::string_view address, std::string_view name);
    // Stops the accountless pairing, closes every proxy, then the accountless links and
    // store; no proxy opens afterwards. Called once by the shut-down.
    void closeAll();

    // Accountless pairing (duvurad_pairing.cpp). Starts a pairing with the phone of the
    // invitation, ending the one that runs; the answer is its first state.
    duvuradPairingState startDuvuradPairing(duvuradInvitation invitation, std::string via, Device local);
    // The current accountless pairing, for its status and stop.
    duvuradPairing& duvurad() { return duvurad_; }
    // The accountless store; none when the core has none.
    const std::shared_ptr<accountlessStore>& accountless() const { return accountless_; }
    // Stores what a phone answered "paired" with: "invalid pairing receipt" unless its
    // connection address passes the connection-address test and its token is 32 to 128
    // bytes; then the phone under `accountlessID`(pin) in the store, the pin trusted
    // there, the token under the pin, the phone in the hub. A failing step's error.
    result<phone> saveDuvuradPairing(std::string_view pin, std::shared_ptr<const tailnet::nodePrivateKey> key,
                                     const duvuradPairingReply& answer);

    // Every connection to a phone goes through here (the proxies, `probeKey`, pairing):
    // "host:port" is dialled over the local network, the accountless link or the
    // tailnet according to the host. An accountless address takes only "tcp" to port
    // 47820 ("invalid accountless endpoint"). The socket is on the caller's executor.
    boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> dial(context ctx, std::string network,
                                                                      std::string hostPort);
    // The host the address's proxy targets now; empty when it has no proxy.
    std::string endpoint(std::string_view address);
    // Moves the address's proxy to `target` if the proxy is still the address's; the
    // answer is the new host and whether it differs. Idle phone connections of a moved
    // proxy are closed, so the next request dials the new address.
    std::pair<std::string, bool> setRoute(std::string_view address, const std::shared_ptr<proxy>& p,
                                          const targetURL& target);
    // The open proxy of an address, if any (for the route logic).
    std::shared_ptr<proxy> proxyFor(std::string_view address);

    // Tries to move the address's proxy to the best address of the same phone that
    // answers with its pin (routes.cpp). Never fails: (empty, false) when it cannot or
    // need not move, and at once when another route change of the proxy is under way.
    // The caller bounds it through `ctx` and runs it on a strand (as request handlers
    // run).
    boost::asio::awaitable<std::pair<std::string, bool>> reroute(context ctx, std::string address);
    // Trusts `pin` for a local-network address when another local-network address of
    // the phone already carries exactly that pin; true when it did.
    bool adoptKnownLANKey(std::string_view address, std::string_view pin);
    // A forced path probe of every open proxy; the tailnet task calls it on each change
    // the node's network monitor reports.
    void networkChanged();

    // The pin of a phone address (trimmed, canonicalised); empty when it has none or
    // is no phone address.
    std::string pinFor(std::string_view address);
    // The connection check for a phone's own address: its pin must match. A different
    // pin pushes "pin_mismatch" and fails with "the phone's key changed"; no pin fails
    // with "the phone's key is not trusted yet".
    result<void> pin(std::string_view address, std::span<const derCertificate> certs);
    // The pin of whatever answers at the address, by a TLS handshake that sends nothing
    // after it; the context bounds the whole probe.
    boost::asio::awaitable<result<std::string>> probeKey(context ctx, std::string address);
    // Trusts `newPin` for the address, or forgets the address and every other address
    // with the same pin. The token of a pin no address keeps is deleted; "keys.json" is
    // written before the table changes; the proxies of the affected addresses close; a
    // "phone_pin" event is pushed for each.
    result<void> resetPin(std::string_view address, std::string_view newPin, bool forget);
    // Every pinned address with its pin and a name, sorted by name, then address.
    std::vector<pinnedPhone> allPins();
    // Stores a pairing token under the address's pin. With `expectedPin`, that must
    // still be the address's pin ("device identity changed before pairing completed").
    result<void> writeToken(std::string_view address, std::string_view expectedPin, std::string_view token);

    // `resetPin`, `writeToken` and `adoptKnownLANKey` on the set's writer thread, for
    // coroutines on threads that answer requests; each answers what the plain call
    // answers, once its files are written.
    boost::asio::awaitable<result<void>> asyncResetPin(std::string address, std::string newPin, bool forget);
    boost::asio::awaitable<result<void>> asyncWriteToken(std::string address, std::string expectedPin,
                                                         std::string token);
    boost::asio::awaitable<bool> asyncAdoptKnownLANKey(std::string address, std::string pin);

private:
    // An open proxy of an address, with the set's count of its requests and its idle
    // timer.
    struct openProxy {
        std::shared_ptr<proxy> p;
        int inFlight = 0;
        std::unique_ptr<boost::asio::steady_timer> idle;
        std::uint64_t idleGeneration = 0;
        // When the idle proxy closes; the timer's wait may end earlier and then waits on.
        std::chrono::steady_clock::time_point idleDue;
    };

    // The pin table, loaded from "keys.json" on first use.
    const std::map<std::string, std::string>& pinsLocked();
    // A copy of it, taken under mu.
    std::map<std::string, std::string> pinsCopy();
    // The loopback listener for a phone: its remembered port when free, otherwise a
    // fresh port that no other phone remembers, which is then remembered.
    result<boost::asio::ip::tcp::acceptor> listenLocked(const std::string& address);
    void selectProxyLocked(const std::string& address, openProxy& open);
    void armIdleLocked(const std::string& address, openProxy& open);

    // The hub's merged phone list, ranked and filtered into candidate addresses
    // (`routeCandidates`) whose key probes run at once; the first to match in rank
    // order wins.
    boost::asio::awaitable<std::pair<std::string, bool>> rerouteHeld(context ctx, std::string address,
                                                                      std::string phonePin,
                                                                      std::shared_ptr<proxy> p);

    explicit proxySet(proxySetConfig config, std::shared_ptr<phoneTlsContext> tls);

    // The pairing task: polls the phone through a link made from the invitation until
    // it answers for good, the pairing is replaced or stopped, or `ctx` ends; `release`
    // ends `ctx` once the task is done.
    static boost::asio::awaitable<void> pollDuvuradInvite(std::shared_ptr<proxySet> self, context ctx,
                                                          std::function<void()> release, std::string id,
                                                          std::string nonce, std::string via,
                                                          duvuradInvitation invitation,
                                                          std::shared_ptr<tailnet::nodePrivateKey> key, Device local);

    // The counting handler's two halves: admit a request while the proxy is still the
    // address's, and re-arm its idle timer when its last request has ended.
    bool admitRequest(const std::string& address, const std::shared_ptr<proxy>& p) override;
    void requestFinished(const std::string& address, const std::shared_ptr<proxy>& p) override;
    void waitIdleLocked(const std::string& address, openProxy& open, std::uint64_t generation);
    void idleFired(const std::string& address, const std::weak_ptr<proxy>& p, std::uint64_t generation);

    void loadPortsLocked();
    // Takes the proxy out of the map and stops its timer; the caller closes it after
    // releasing mu.
    std::shared_ptr<proxy> detachLocked(const std::string& address);

    const std::string dir_;
    const boost::asio::any_io_executor executor_;
    const std::shared_ptr<ioLoops> loops_;
    const std::shared_ptr<tailnet::overlayNode> node_;
    const std::shared_ptr<hub> hub_;
    tokenStore* const tokens_;
    const std::string shellOrigin_;
    const dialFunction dialLan_;
    const std::shared_ptr<accountlessStore> accountless_;
    const dialFunction dialAccountless_;
    const std::chrono::steady_clock::duration duvuradDeadline_;
    const std::chrono::steady_clock::duration duvuradPollEvery_;
    const std::chrono::steady_clock::duration idleInterval_;
    const std::function<std::chrono::steady_clock::time_point()> now_;
    const loopbackBinder bind_;
    const std::chrono::steady_clock::duration probeSpacing_;
    const std::chrono::steady_clock::duration watchInterval_;
    const std::chrono::steady_clock::duration requestHeaderBound_;
    const std::chrono::steady_clock::duration responseHeaderBound_;
    const std::chrono::steady_clock::duration requestBodyIdleBound_;
    const std::size_t clientConnectionLimit_;
    const std::shared_ptr<phoneTlsContext> tls_;

    // Held by each change of pins or tokens from its copy of the pin table to its end;
    // only such changes replace `pins_`.
    std::mutex writeMu_;
    std::mutex mu;
    // Guarded by mu:
    std::map<std::string, openProxy> byIP_;
    bool closed_ = false;
    std::optional<std::map<std::string, std::string>> pins_;
    std::optional<std::map<std::string, std::uint16_t>> ports_;
    // "keys.json" and "ports.json" were there but could not be read whole, so the first
    // rewrite of each keeps it. Set when the table loads; the pin flag is cleared by the
    // holder of writeMu_, which loaded the table under mu first.
    bool pinsUnreadable_ = false;
    bool portsUnreadable_ = false;
    std::string selected_;

    // Its own mutex; taken before the accountless store's and the set's, never after.
    duvuradPairing duvurad_;

    // Last, so that it ends first: the writes it runs use the rest of the set.
    writerThread writer_;
};

// Binds 127.0.0.1:port on `executor` (0 lets the system choose).
result<boost::asio::ip::tcp::acceptor> bindLoopback(boost::asio::any_io_executor executor, std::uint16_t port);

}  // namespace pelmora
