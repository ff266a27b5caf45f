#pragma once
// The simulated phone's mDNS announcement: a responder that answers PTR queries for
// "_pelmora._tcp.local." the way a phone does, with a PTR record for its instance in
// the answer section and SRV, TXT and A records in the additional section (the cache
// flush bit set on the unique ones). A query from port 5353 is answered to the group,
// any other query (a one-shot browser such as the core's) by unicast to its source.
// Switches make it misbehave for tests: another TTL (0: records already withdrawn),
// another SRV port, all records in one other section, another source port.
//
// It joins the group on the interface of its address and binds port 5353 with address
// reuse, so several responders (several phones) can share a host. It runs its own I/O
// thread; every public operation is safe from any thread. `stop` (also run by the
// destructor) is idempotent.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace pelmora {

struct mdnsResponderOptions {
    enum class placement {
        answerAndAdditional,  // PTR in the answer section, the rest additional
        additionalOnly,
        authorityOnly,
    };

    // The IPv4 address the phone answers from; the group is joined on its interface.
    std::string address;
    // The instance label, bytes as they are (a real phone's name may be any UTF-8).
    std::string instance = "Pelmora Phone";
    // The SRV target and A record's name, without ".local.".
    std::string host = "pelmora-phone";
    std::uint16_t servicePort = 47820;
    std::uint32_t ttl = 120;
    placement records = placement::answerAndAdditional;
    std::uint16_t sourcePort = 5353;
};

class mdnsResponder {
public:
    static result<std::unique_ptr<mdnsResponder>> start(mdnsResponderOptions options);
    ~mdnsResponder();
    mdnsResponder(const mdnsResponder&) = delete;
    mdnsResponder& operator=(const mdnsResponder&) = delete;

    // Queries for the service type answered so far.
    std::size_t answered() const;
    void stop();

private:
    struct state;
    explicit mdnsResponder(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
};

// The reply to one query datagram, or none when the query does not ask for the service
// type's PTR records (or is no query). `legacy` (the query came from a port other than
// 5353) repeats the query's ID and question, as a one-shot browser expects.
std::optional<std::vector<std::uint8_t>> mdnsReply(std::span<const std::uint8_t> query,
                                                   const mdnsResponderOptions& options, bool legacy);

}  // namespace pelmora
