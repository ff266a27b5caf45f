// The simulated node from a JSON description, for the demo. Member names are matched
// without regard to case; every member is optional; unknown members are ignored.
//
//   {
//     "BackendState": "Running",             default "NoState"
//     "AuthURL": "https://login.example/a/1",
//     "Timeline": [                           see backendStep; replaces BackendState
//       {"BackendState": "NeedsLogin", "AuthURL": "https://...", "StatusCalls": 2},
//       {"BackendState": "Running", "SelfOnline": true}
//     ],
//     "TailscaleIPs": ["100.100.1.1", "fd7a:115c:a1e0::1"],
//     "Self": {"DNSName": "pelmora-ctl-linux.tail.ts.net.", "UserID": 1,
//              "Online": true, "Tags": []},        absent or null: no self record
//     "Peers": [{
//       "HostName": "pelmora-pixel", "UserID": 1, "AltSharerUserID": 0,
//       "ShareeNode": false, "Tags": [], "TailscaleIPs": ["100.101.102.103"],
//       "Online": true, "Active": true, "CurAddr": "192.168.1.20:41641",
//       "PeerRelay": "", "Relay": "fra",
//       "Dial": "127.0.0.1:8443",             every port of the peer's overlay addresses
//       "Ping": {"Err": "", "Endpoint": "192.168.1.20:41641", "DERPRegionID": 0}
//     }],
//     "Dial": {"100.101.102.104": "127.0.0.1:9000",         every port
//              "100.101.102.104:47820": "127.0.0.1:9001"},  one port, wins
//     "Ping": {"100.101.102.104": {"Endpoint": "", "DERPRegionID": 4}},
//     "StartError": "text of a failing start",
//     "StartDelayMs": 0, "CloseHangMs": 0,
//     "LogoutURL": "https://...",
//     "Monitor": true
//   }
//
// Dial targets must be loopback endpoints and dialled addresses overlay addresses.

#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>

#include "core/base/json_decode.h"
#include "core/base/text.h"
#include "core/tailnet_sim/simulated_node.h"

namespace pelmora::tailnet {

namespace json = boost::json;
using boost::asio::ip::tcp;

namespace {

// "where: message"; fromJson puts the node's prefix in front once.
error describeError(std::string_view where, const error& e) {
    // Each level adds its own position, so a bad ping of the first peer reads "simulated node:
    // Peers[0].Ping: ..." once fromJson returns it.
    return error(std::string(where) + ": " + e.message());
}

// The object in member `name`, none when it is absent or null.
result<const json::object*> memberObject(const json::object& o, std::string_view name) {
    // Success has two shapes, a null pointer for no member and a pointer to the object, so callers
    // test the result first and then the pointer. The pointer leads into the parsed description
    // and does not own it.
    const json::value* v = findMember(o, name);
    if (!v || v->is_null()) return static_cast<const json::object*>(nullptr);
    if (!v->is_object()) return std::unexpected(error("member " + quotedText(name) + " is not an object"));
    return &v->get_object();
}

result<const json::array*> memberArray(const json::object& o, std::string_view name) {
    const json::value* v = findMember(o, name);
    if (!v || v->is_null()) return static_cast<const json::array*>(nullptr);
    // An empty array is not the same as no array: it gives a pointer that is not null, and the
    // callers go on to hand over an empty list.
    if (!v->is_array()) return std::unexpected(error("member " + quotedText(name) + " is not an array"));
    return &v->get_array();
}

result<const json::object*> itemObject(const json::value& v) {
    // Unlike a member, an item may not be null. A successful result therefore holds a usable
    // pointer, and callers test only the result.
    if (!v.is_object()) return std::unexpected(error("item is not an object"));
    return &v.get_object();
}

result<std::vector<ipAddr>> readAddresses(const json::object& o, std::string_view name) {
    std::vector<std::string> texts;
    if (auto r = readMember(o, name, texts); !r) return std::unexpected(r.error());
    std::vector<ipAddr> addresses;
    for (const auto& text : texts) {
        auto a = ipAddr::parse(text);
        // One address that does not parse fails the whole list, so a mistyped entry is reported
        // instead of going missing.
        if (!a) return std::unexpected(error("invalid address " + quotedText(text)));
        addresses.push_back(*a);
    }
    return addresses;
}

result<tcp::endpoint> loopbackEndpoint(std::string_view text) {
    auto split = splitHostPort(text);
    if (!split) return std::unexpected(error("dial target " + quotedText(text) + ": " + split.error().message()));
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(split->first, ec);
    if (ec || !address.is_loopback())
        return std::unexpected(error("dial target " + quotedText(text) + " is not a loopback endpoint"));
    return tcp::endpoint(address, split->second);
}

// "address" for every port or "host:port" for one.
result<std::pair<ipAddr, std::uint16_t>> dialKey(std::string_view text) {
    if (auto whole = ipAddr::parse(text)) return std::pair{*whole, std::uint16_t{0}};
    auto split = splitHostPort(text);
    if (!split) return std::unexpected(error("invalid dial address " + quotedText(text)));
    auto host = ipAddr::parse(split->first);
    if (!host || split->second == 0) return std::unexpected(error("invalid dial address " + quotedText(text)));
    return std::pair{*host, split->second};
}

result<pingResult> readPing(const json::object& o) {
    pingResult answer;
    if (auto r = readMembers(o, "Err", answer.Err, "Endpoint", answer.Endpoint, "DERPRegionID",
                             answer.DERPRegionID);
        !r)
        return std::unexpected(r.error());
    return answer;
}

result<std::chrono::milliseconds> readMillis(const json::object& o, std::string_view name) {
    // Signed, so that a negative value can be recognised and refused. Without the member the time
    // stays 0, for which the node does not wait.
    std::int64_t ms = 0;
    if (auto r = readMember(o, name, ms); !r) return std::unexpected(r.error());
    if (ms < 0) return std::unexpected(error("member " + quotedText(name) + " is negative"));
    return std::chrono::milliseconds(ms);
}

result<void> readSelf(simulatedNode& node, const json::object& o) {
    auto self = memberObject(o, "Self");
    if (!self) return std::unexpected(self.error());
    // With no self record, neither a timeline step nor a log-out has an online flag to change.
    if (!*self) return ok();
    selfStatus record;
    if (auto r = readMembers(**self, "DNSName", record.DNSName, "UserID", record.UserID, "Online",
                             record.Online, "Tags", record.Tags);
        !r)
        return std::unexpected(describeError("Self", r.error()));
    node.setSelf(std::move(record));
    return ok();
}

result<void> readTimeline(simulatedNode& node, const json::object& o) {
    auto steps = memberArray(o, "Timeline");
    if (!steps) return std::unexpected(steps.error());
    if (!*steps) return ok();
    std::vector<backendStep> timeline;
    for (std::size_t i = 0; i < (*steps)->size(); ++i) {
        const std::string where = "Timeline[" + std::to_string(i) + "]";
        auto item = itemObject((**steps)[i]);
        if (!item) return std::unexpected(describeError(where, item.error()));
        backendStep step;
        bool online = false;
        if (auto r = readMembers(**item, "BackendState", step.BackendState, "AuthURL", step.AuthURL,
                                 "StatusCalls", step.statusCalls, "SelfOnline", online);
            !r)
            return std::unexpected(describeError(where, r.error()));
        // The plain bool cannot tell false from absent, so presence is looked up separately. A
        // step without the member leaves the self record's flag as it was, while "SelfOnline":
        // false clears it.
        if (const auto* v = findMember(**item, "SelfOnline"); v && !v->is_null()) step.selfOnline = online;
        // applyStepLocked applies a step before counting its calls, so a count of 0 would still
        // answer one call; it is refused here instead of acting as 1.
        if (step.statusCalls < 1)
            return std::unexpected(describeError(where, error("\"StatusCalls\" must be at least 1")));
        timeline.push_back(std::move(step));
    }
    node.scriptBackend(std::move(timeline));
    return ok();
}

result<void> readPeers(simulatedNode& node, const json::object& o) {
    auto peers = memberArray(o, "Peers");
    if (!peers) return std::unexpected(peers.error());
    if (!*peers) return ok();
    // Peers are collected here, while their routes and ping answers go to the node as they are
    // read. An error midway leaves the node partly filled, but fromJson then returns only the
    // error.
    std::vector<peerStatus> list;
    for (std::size_t i = 0; i < (*peers)->size(); ++i) {
        const std::string where = "Peers[" + std::to_string(i) + "]";
        auto item = itemObject((**peers)[i]);
        if (!item) return std::unexpected(describeError(where, item.error()));
        const json::object& p = **item;
        peerStatus peer;
        if (auto r = readMembers(p, "HostName", peer.HostName, "UserID", peer.UserID, "AltSharerUserID",
                                 peer.AltSharerUserID, "ShareeNode", peer.ShareeNode, "Tags", peer.Tags,
                                 "Online", peer.Online, "Active", peer.Active, "CurAddr", peer.CurAddr,
                                 "PeerRelay", peer.PeerRelay, "Relay", peer.Relay);
            !r)
            return std::unexpected(describeError(where, r.error()));
        // Must be read before Dial and Ping, which apply to each of these addresses. A peer
        // without addresses gets no route and no ping answer, though both members are still
        // checked.
        auto addresses = readAddresses(p, "TailscaleIPs");
        if (!addresses) return std::unexpected(describeError(where, addresses.error()));
        peer.TailscaleIPs = std::move(*addresses);

        std::string dial;
        if (auto r = readMember(p, "Dial", dial); !r) return std::unexpected(describeError(where, r.error()));
        if (!dial.empty()) {
            auto target = loopbackEndpoint(dial);
            if (!target) return std::unexpected(describeError(where, target.error()));
            for (const auto& a : peer.TailscaleIPs)
                if (auto mapped = node.mapAddress(a, *target); !mapped)
                    return std::unexpected(describeError(where, mapped.error()));
        }
        auto ping = memberObject(p, "Ping");
        if (!ping) return std::unexpected(describeError(where, ping.error()));
        if (*ping) {
            auto answer = readPing(**ping);
            if (!answer) return std::unexpected(describeError(where + ".Ping", answer.error()));
            for (const auto& a : peer.TailscaleIPs) node.setPingResult(a, *answer);
        }
        list.push_back(std::move(peer));
    }
    node.setPeers(std::move(list));
    return ok();
}

result<void> readRoutes(simulatedNode& node, const json::object& o) {
    // The member names are data here, so the object is read as a map from dialled address to
    // target and not by fixed names.
    std::map<std::string, std::string> routes;
    if (auto r = readMember(o, "Dial", routes); !r) return std::unexpected(r.error());
    for (const auto& [from, to] : routes) {
        const std::string where = "Dial " + quotedText(from);
        auto key = dialKey(from);
        if (!key) return std::unexpected(describeError(where, key.error()));
        auto target = loopbackEndpoint(to);
        if (!target) return std::unexpected(describeError(where, target.error()));
        // The 0 that dialKey gives for a bare address is passed on as it is and makes the entry
        // that dial() falls back to. Whether the address is an overlay address is left to
        // mapAddress.
        if (auto mapped = node.mapAddress(key->first, key->second, *target); !mapped)
            return std::unexpected(describeError(where, mapped.error()));
    }
    return ok();
}

result<void> readPings(simulatedNode& node, const json::object& o) {
    auto pings = memberObject(o, "Ping");
    if (!pings) return std::unexpected(pings.error());
    if (!*pings) return ok();
    // Keys are addresses without a port. They need not belong to a listed peer, because ping()
    // answers from its own table and does not look at the peers.
    for (const auto& member : **pings) {
        const std::string where = "Ping " + quotedText(member.key());
        auto address = ipAddr::parse(member.key());
        if (!address) return std::unexpected(describeError(where, error("invalid address")));
        auto item = itemObject(member.value());
        if (!item) return std::unexpected(describeError(where, item.error()));
        auto answer = readPing(**item);
        if (!answer) return std::unexpected(describeError(where, answer.error()));
        node.setPingResult(*address, *answer);
    }
    return ok();
}

result<void> readNode(simulatedNode& node, const json::object& o) {
    std::string state = "NoState", authURL, logoutURL;
    bool monitor = true;
    if (auto r = readMembers(o, "BackendState", state, "AuthURL", authURL, "LogoutURL", logoutURL,
                             "Monitor", monitor);
        !r)
        return r;
    // Must come before readTimeline runs, because setting the state drops a timeline already
    // scripted.
    node.setBackendState(std::move(state), std::move(authURL));
    // Passed on only when given, as an empty text would replace the default URL.
    if (!logoutURL.empty()) node.setLogoutURL(std::move(logoutURL));
    node.setHasMonitor(monitor);

    auto own = readAddresses(o, "TailscaleIPs");
    if (!own) return std::unexpected(own.error());
    node.setAddresses(std::move(*own));

    // Presence is tested apart from the text because runStart fails whenever a text is set,
    // whatever it says. Setting it without this test would make every described node fail to
    // start.
    if (const auto* v = findMember(o, "StartError"); v && !v->is_null()) {
        std::string text;
        if (auto r = readMember(o, "StartError", text); !r) return r;
        node.setStartError(std::move(text));
    }
    // Nothing waits here: the first start serves the delay, and each close() the hang.
    auto startDelay = readMillis(o, "StartDelayMs");
    if (!startDelay) return std::unexpected(startDelay.error());
    node.setStartDelay(*startDelay);
    auto closeHang = readMillis(o, "CloseHangMs");
    if (!closeHang) return std::unexpected(closeHang.error());
    node.setCloseHang(*closeHang);

    // The readers share one signature and run in the listed order; the first error ends the loop
    // and goes up to fromJson for its prefix.
    for (auto* part : {readSelf, readTimeline, readPeers, readRoutes, readPings})
        if (auto r = part(node, o); !r) return r;
    return ok();
}

}  // namespace

result<std::shared_ptr<simulatedNode>> simulatedNode::fromJson(std::string_view description) {
    // Must stay alive until readNode has returned, because the pointers its readers use lead into
    // this value.
    auto value = parseFirstValue(description);
    if (!value) return std::unexpected(describeError("simulated node", value.error()));
    if (!value->is_object())
        return std::unexpected(error("simulated node: the description is not an object"));
    // The node is handed back scripted but not started. It has no state store until configure()
    // gives it one, and a start without a store makes a fresh key.
    auto node = create();
    if (auto r = readNode(*node, value->get_object()); !r)
        return std::unexpected(describeError("simulated node", r.error()));
    return node;
}

}  // namespace pelmora::tailnet
