#pragma once
// The hub: the core's one place of shared, user-visible state. It holds the tailnet
// state, the phones of the three sources (tailnet, local network, accountless links) and
// a revision that grows with every publish; it merges the sources into one sorted list,
// encodes snapshots and hands snapshots and events to the event-stream subscribers
// without ever waiting for one.
//
// Thread-safety: every public operation may be called from any thread and takes the
// hub's private `mu` itself, for a short hold that calls nothing outside the hub; what
// a caller needs under it is an operation here (a copy of the merged list, a store
// into the local table). `tailnetChecks` and `tailnetDone` are fixed at creation and
// used without `mu`. Lock order: the accountless pairing and the accountless store are
// taken before the hub; the hub's mutex is never taken while the proxy set's is held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/base/context.h"
#include "core/base/once.h"
#include "core/hub/phone.h"
#include "core/hub/subscriber_queue.h"

namespace pelmora {

class ipAddr;

// A phone found or paired on the local network; it no longer counts after `expires`.
struct lanDevice {
    phone device;
    std::chrono::steady_clock::time_point expires;
};

// The tailnet task's answer to one check request: a snapshot, or nothing when its poll
// was not ready.
using tailnetAnswer = std::optional<std::string>;
// A check request's reply queue: one slot, so the tailnet task never waits to answer.
using tailnetReplyQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, tailnetAnswer)>;
// Without slots: a send completes only when the tailnet task takes the request.
using tailnetCheckQueue = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::shared_ptr<tailnetReplyQueue>)>;

class hub {
public:
    using clock = std::chrono::steady_clock;
    using stateMap = std::map<std::string, std::string>;

    static constexpr std::size_t maxLAN = 64;

    // `executor` serves the tailnet task's check queue; `now` is the clock that local
    // phones expire by (the steady clock unless a test supplies its own).
    hub(std::string version, boost::asio::any_io_executor executor,
        std::function<clock::time_point()> now = {});
    hub(const hub&) = delete;
    hub& operator=(const hub&) = delete;

    // Replaces the tailnet state and phones and publishes, unless both equal what the hub
    // holds (the phones element by element, all fields), in which case nothing happens.
    void setTailnet(stateMap state, std::vector<phone> tailnetPhones);
    // Changes the link path of a known accountless phone and publishes; nothing when the
    // phone is unknown or the path is already that.
    void setDuvuradPath(std::string_view ip, std::string_view path);
    // Stores the phone under its IP when its Route is set, removes that IP otherwise;
    // publishes in both cases.
    void rememberAccountless(const phone& p);
    // Start-up only, before any subscriber exists: puts a pinned accountless phone into
    // the table without a publish, so the revision stays 0.
    void seedAccountless(const phone& p);

    // Encodes `event` (it carries "type", never "state") before taking the mutex and
    // offers it to every subscriber; the revision does not change.
    void push(const std::map<std::string, std::string>& event);

    std::string snapshot();
    // The snapshot when the tailnet state is "error", otherwise nothing.
    std::optional<std::string> tailnetErrorSnapshot();
    // Trims, parses and canonicalises `ip`, then looks for a phone with exactly that IP.
    bool hasPhone(std::string_view ip);
    // The Name of the first phone whose IP equals `ip` exactly; empty when none.
    std::string phoneName(std::string_view ip);
    // A copy of the merged list (`phonesLocked`), taken under one hold of the mutex.
    std::vector<phone> mergedPhones();

    // Registers a subscriber and returns its first snapshot, encoded under the same hold
    // of the mutex so that the messages queued after it leave no change out.
    std::string subscribe(const std::shared_ptr<subscriberQueue>& queue);
    void unsubscribe(const std::shared_ptr<subscriberQueue>& queue);
    std::size_t subscriberCount();

    // The local-network table's capacity rule (`storeLANLocked`) under the mutex, without
    // a publish.
    bool storeLAN(const phone& p, clock::time_point expires);
    clock::time_point now() const { return now_(); }
    // Local-network operations (hub_lan.cpp). Each entry lives `lanLifetime` from the
    // last time it was found or paired; both writers keep the capacity rule above and
    // publish, also when nothing changed. `hasPairingDevice` comes with local pairing.
    static constexpr std::chrono::seconds lanLifetime{15};
    // Stores every found phone under its IP, replacing the whole earlier entry.
    void refreshLAN(const std::map<std::string, phone>& found);
    // Stores exactly this phone under its IP.
    void rememberLAN(const phone& p);
    // The local list holds `ip` (exact text) and its entry has not expired.
    bool hasDiscoveredLAN(std::string_view ip);
    // Local pairing (hub_pairing.cpp): for "tailscale", whether the merged phone list
    // holds the address (`hasPhone`); for any other channel, whether the address is on a
    // connected local network and in the unexpired local list. The local-network test is
    // handed in (local pairing passes `onLAN`), since that belongs to the local-network
    // subsystem, which builds on this one.
    bool hasPairingDevice(std::string_view ip, std::string_view channel,
                          const std::function<bool(const ipAddr&)>& onLocalNetwork);

    // Start-up sets the function that starts local discovery in the background;
    // `startLANOnce` runs it at most once over the hub's life.
    void setDiscoverLAN(std::function<void()> fn);
    void startLANOnce();

    // Asks the tailnet task for an immediate check, repeating once a second while it
    // answers nothing, until `ctx` ends (nothing) or the task has ended (the error
    // snapshot, if the state is "error", else nothing).
    boost::asio::awaitable<std::optional<std::string>> refreshTailnet(context ctx);

    // Check requests for the tailnet task, and the signal that the task has ended.
    tailnetCheckQueue tailnetChecks;
    const context tailnetDone;
    // Called by the tailnet task on every way out; later calls do nothing.
    void closeTailnetDone();

private:
    hub(std::string version, boost::asio::any_io_executor executor,
        std::function<clock::time_point()> now,
        std::pair<context, std::function<void()>> done);

    // Raises the revision, encodes a snapshot and offers it to every subscriber.
    void publishSnapshotLocked();
    // Offers the same bytes to every subscriber queue; a full queue drops them.
    void pushLocked(const encodedMessage& message);
    std::string snapshotLocked();
    // Tailnet phones, accountless phones and unexpired local phones (expired entries are
    // deleted here), sorted by IP text byte by byte; equal IPs in no defined order.
    std::vector<phone> phonesLocked();
    // The local-network table's capacity rule: stores `p` under its IP with `expires`
    // when the table has room or already holds that IP; false when it is full. No
    // publish: the local-network operations publish when they are done.
    bool storeLANLocked(const phone& p, clock::time_point expires);

    const std::string version;
    const std::function<clock::time_point()> now_;
    const std::function<void()> closeDone;
    onceGuard startLAN;

    // Operations ending in Locked expect it held.
    std::mutex mu;
    // Guarded by mu:
    std::uint64_t revision = 0;
    stateMap state{{"state", "starting"}};
    std::vector<phone> phones;
    std::set<std::shared_ptr<subscriberQueue>> clients;
    std::map<std::string, lanDevice> lan;
    std::map<std::string, phone> accountless;
    std::function<void()> discoverLAN;
};

}  // namespace pelmora
