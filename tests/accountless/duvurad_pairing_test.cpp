// Accountless pairing end to end: the shell's "/api/duvurad/invite" route, the pairing
// task polling a simulated phone through a simulated link, and what a paired phone
// leaves in the store, the pins, the tokens and the hub.

#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "core/accountless/accountless_store.h"
#include "core/accountless/simulated_links.h"
#include "core/api/duvurad_routes.h"
#include "core/base/json.h"
#include "core/devices/duvurad_pairing.h"
#include "core/lan/accountless_branch.h"
#include "tests/support/device_world.h"
#include "tests/support/pairing_world.h"
#include "tests/support/shell_world.h"
#include "tools/phone-sim/sim_duvurad.h"

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Both places that open an accountless store in these tests pass this same 32-byte key.
const std::vector<std::uint8_t> worldKey(32, 0x42);

// A test that waits for the deadline shortens it to a fraction of a second. With `withStore` false
// the proxy set gets a null store.
struct worldSettings {
    std::chrono::steady_clock::duration deadline = duvuradPairingDeadline;
    bool withStore = true;
    bool unavailableLinks = false;  // the production facility instead of the simulated one
};

// A shell with a proxy set, a store and simulated links, in which one phone can be paired. Call
// `startPhone` before `start`, `invitation` or anything that reads `sim` or `peer`: until then
// `sim` is null and `peer` is all zeros.
class duvuradWorld : public shellWorld {
public:
    explicit duvuradWorld(worldSettings settings = {}) {
        proxySetConfig config;
        if (settings.withStore) {
            // With `unavailableLinks` the store gets the other facility, while `links` still
            // exists and takes the phone. Nothing the store dials then reaches it.
            auto opened = openAccountlessStore(dir.path(), worldKey, h,
                                               settings.unavailableLinks ? newUnavailableLinks() : links);
            // A googletest ASSERT cannot be used in a constructor, so a store that does not open
            // throws and fails the test that way.
            if (!opened) throw std::runtime_error(opened.error().message());
            store = *opened;
        }
        config.accountless = store;
        config.duvuradDeadline = settings.deadline;
        // Short enough that a pairing with a deadline of 400 ms still has time for many polls,
        // about 20 at most.
        config.duvuradPollEvery = 20ms;
        startProxySet(std::move(config));
        shellConfig shell;
        // The handler is built from `set`, so the proxy set is started before the shell. The
        // device is read through `this` when it is asked for, so the world must outlive the
        // shell's use of the route.
        shell.subsystemRoutes["/api/duvurad/invite"] = duvuradInviteHandler({.set = set, .device = [this] { return local; }});
        startShell(std::move(shell));
    }
    // Stopping here, and not in the base class, matters: the members below are destroyed before
    // the base destructor runs, and the route still reads `local`.
    ~duvuradWorld() { stop(); }

    // The phone, reached on both of its ports through the link of `peer`.
    phoneSim& startPhone(bool rotateKey = false) {
        phoneSimOptions options;
        options.keyDir = keys.file("phone");
        options.rotateKey = rotateKey;
        // Port 0 lets the system pick a free one, so the real port can be read from `sim` only
        // after the phone was added.
        options.port = 0;
        // The blanks around the name are on purpose: the paired phone must be listed as "Pixel
        // Sim" without them.
        options.name = " Pixel Sim ";
        options.model = "Pixel 8";
        sim = &addPhone(std::move(options));
        const boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::loopback(), sim->port());
        // Both link ports lead to the same loopback endpoint. `peer` is the key under which the
        // simulated links count the dials, clients and pings of this phone.
        peer = links->addPhone({{linkServicePort, at}, {linkPairingPort, at}});
        return *sim;
    }
    simDuvurad& phoneSide() { return sim->duvurad(); }
    // Passing a `pin` puts that one into the invitation, which is how a test invites to a phone
    // whose key will not fit.
    std::string invitation(std::string_view pin = {}) {
        return phoneSide().invitation(links->invitationAddress(peer), pin);
    }

    // The four members are always sent, empty when not given, so `invite("cancel")` carries an
    // empty id. Requests that lack a member are written by hand in `routeRefusals`.
    response invite(const std::string& action, const std::string& invitation = {}, const std::string& id = {},
                    const std::string& via = "qr") {
        jsonWriter w;
        w.beginObject().member("action", action).member("invitation", invitation).member("id", id);
        w.member("via", via).endObject();
        return post("/api/duvurad/invite", std::move(w).text());
    }
    // A function that returns a value cannot use ASSERT, so a wrong status is only recorded here
    // and the body is parsed all the same. A body that is not JSON throws.
    json::object start(const std::string& via = "qr") {
        auto res = invite("start", invitation(), {}, via);
        EXPECT_EQ(res.result_int(), 200) << res.body();
        return json::parse(res.body()).as_object();
    }
    json::object status(const std::string& id) {
        auto res = invite("status", {}, id);
        EXPECT_EQ(res.result_int(), 200) << res.body();
        return json::parse(res.body()).as_object();
    }
    // The status once it is neither "connecting" nor "waiting" (at most 20 s).
    json::object finalStatus(const std::string& id) {
        // 2000 rounds of 10 ms make the 20 s. Past them a failure is recorded and an empty object
        // returned, for which `text` gives "", so the caller's comparison fails too instead of
        // throwing.
        for (int i = 0; i < 2000; ++i) {
            auto s = status(id);
            const std::string state(s["state"].as_string());
            if (state != duvuradConnecting && state != duvuradWaiting) return s;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the pairing did not end";
        return {};
    }
    // Returns false after about 20 s without enough polls, so that the caller can assert on it.
    bool waitForPolls(std::size_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (phoneSide().polls().size() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Looks the phone up in the hub's merged list, where a paired phone stands under its
    // accountless id as `IP`. An absent phone gives an empty optional.
    std::optional<phone> listed(const std::string& ip) {
        for (const auto& p : h->mergedPhones())
            if (p.IP == ip) return p;
        return std::nullopt;
    }

    // The first poll must bring exactly these four texts to the phone, so a change here needs the
    // same change in the expected JSON of the first test.
    const Device local{"Desk", "linux", "ThinkPad X1", "Debian GNU/Linux 12 (bookworm)"};
    std::shared_ptr<simulatedLinks> links = simulatedLinks::create();
    std::shared_ptr<accountlessStore> store;
    // Points at the phone that `addPhone` returned and does not own it.
    phoneSim* sim = nullptr;
    linkKey peer{};
};

// A member that is absent or not a string gives "" and never throws or inserts, so a wrong answer
// shows up as a failed comparison.
std::string text(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Follows one pairing through its states: "connecting" in the answer to the start, "waiting" while
// the phone has not approved, "paired" after it has. Then it checks each place the phone was
// written to, dials it, and forgets it again.
TEST(duvuradPairing, pairsAStoresAndTrustsThePhone) {
    duvuradWorld world;
    world.startPhone();
    const std::string connection = world.links->connectionAddress(world.peer);
    // Approval is held back at first. With an approving phone the pairing could end before the
    // "waiting" state was seen.
    world.phoneSide().setBehaviour({.approved = false, .refuse = false, .tokenBytes = 64, .connection = connection});

    auto started = world.start();
    const std::string id = text(started, "id");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(text(started, "state"), "connecting");
    EXPECT_EQ(text(started, "verification").size(), 14u);
    EXPECT_FALSE(started.contains("phone"));

    // The poll list is read with `front()` below, so the test must not go on before one poll has
    // come in.
    ASSERT_TRUE(world.waitForPolls(1));
    auto poll = json::parse(world.phoneSide().polls().front()).as_object();
    // The serialized text is compared, so the order of the members counts as well as their values.
    EXPECT_EQ(json::serialize(poll["device"]),
              R"js({"name":"Desk","platform":"linux","model":"ThinkPad X1","os":"Debian GNU/Linux 12 (bookworm)"})js");
    EXPECT_EQ(text(poll, "via"), "qr");
    EXPECT_EQ(text(poll, "nonce").size(), 32u);
    // The code both sides show is the one of this pairing's key and nonce.
    const auto keys = world.links->nodeKeys(world.peer);
    // One key means the pairing has used a single node key so far. The later check on the stored
    // link compares against this same key.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(text(started, "verification"),
              duvuradVerification(world.phoneSide().id(), world.sim->pin(), keys[0], text(poll, "nonce")));
    EXPECT_EQ(text(world.status(id), "state"), "waiting");

    // The behaviour is read, changed in one field and set again, which keeps the token length and
    // the connection address given above.
    auto behaviour = world.phoneSide().behaviour();
    behaviour.approved = true;
    world.phoneSide().setBehaviour(behaviour);
    auto done = world.finalStatus(id);
    ASSERT_EQ(text(done, "state"), "paired") << json::serialize(done);

    // The accountless id is derived from the phone's pin alone. It is the key of the store and of
    // the pin lookup, and the phone's `IP` in the hub.
    const std::string address = accountlessID(world.sim->pin());
    const phone expected{.Name = "Pelmora", .IP = address, .Online = true, .Route = "accountless", .DuvuradPath = "",
                         .DisplayName = "Pixel Sim", .Model = "Pixel 8"};
    EXPECT_EQ(json::serialize(done["phone"]), encodePhone(expected));
    EXPECT_EQ(world.listed(address), expected);
    EXPECT_EQ(world.set->pinFor(address), world.sim->pin());
    // One approval must hand over one token, and the token saved under the phone's pin must be
    // that very one.
    ASSERT_EQ(world.phoneSide().tokens().size(), 1u);
    EXPECT_EQ(world.tokens->get(world.sim->pin()), world.phoneSide().tokens().front());
    auto stored = world.store->phones();
    // The count is asserted first because `stored[address]` would insert an empty phone if there
    // were none.
    ASSERT_EQ(stored.count(address), 1u);
    EXPECT_EQ(stored[address], expected);
    // The pairing's link is closed; the stored one is opened by the next dial, with the
    // connection address and the pairing's key.
    EXPECT_EQ(world.links->clientsClosed(world.peer), 1);
    // The dial runs under a bound of 10 s, so a link that never opens fails the test instead of
    // hanging it.
    auto dialled = world.runBounded(10s, [&](context ctx) { return world.set->dial(ctx, "tcp", "[" + address + "]:47820"); });
    ASSERT_TRUE(dialled) << dialled.error().message();
    EXPECT_EQ(world.links->addresses(world.peer).back(), connection);
    EXPECT_EQ(world.links->nodeKeys(world.peer).back(), keys[0]);

    // Forgetting the phone removes it from the store and the hub.
    ASSERT_TRUE(world.set->resetPin(address, "", true));
    EXPECT_TRUE(world.store->phones().empty());
    EXPECT_FALSE(world.listed(address));
    EXPECT_EQ(world.set->pinFor(address), "");
}

// The invitation is well formed but names a pin of 64 'e' digits, so the start is accepted with
// 200 and the mismatch is found only on connecting.
TEST(duvuradPairing, aPhoneWithAnotherKeyIsAMismatchBeforeAnyPoll) {
    duvuradWorld world;
    world.startPhone();
    auto res = world.invite("start", world.invitation(std::string(64, 'e')));
    ASSERT_EQ(res.result_int(), 200);
    const std::string id = text(json::parse(res.body()).as_object(), "id");
    EXPECT_EQ(text(world.finalStatus(id), "state"), "mismatch");
    // No poll may have gone out, as a poll carries this computer's name, model and system.
    EXPECT_TRUE(world.phoneSide().polls().empty());
    // At least one dial of the pairing port shows that the phone was really reached and the
    // mismatch not concluded from the text.
    EXPECT_GE(world.links->dials(world.peer, linkPairingPort), 1);
}

// The phone approves in each case, but its answer must also be fit to save. A token of 31 bytes is
// too short, 32 is enough and 129 is too long; the connection address needs a relay region.
TEST(duvuradPairing, answersThatCannotBeSavedFail) {
    const struct {
        const char* what;
        std::size_t tokenBytes;
        std::vector<relayRegion> relays;
        const char* state;
    } cases[] = {
        {"a token of 31 bytes", 31, {{1, "sim"}}, "failed"},
        {"a token of 129 bytes", 129, {{1, "sim"}}, "failed"},
        {"a connection without relay region", 64, {}, "failed"},
        {"a token of 32 bytes", 32, {{1, "sim"}}, "paired"},
    };
    // A new world for each case keeps the store, the hub and the pins empty at its start, so what
    // is found afterwards comes from this case.
    for (const auto& c : cases) {
        duvuradWorld world;
        world.startPhone();
        world.phoneSide().setBehaviour({.approved = true, .refuse = false, .tokenBytes = c.tokenBytes,
                                        .connection = world.links->connectionAddress(world.peer, c.relays)});
        const std::string id = text(world.start(), "id");
        EXPECT_EQ(text(world.finalStatus(id), "state"), c.state) << c.what;
        // `state` is a char pointer, and a plain `==` with a literal would compare addresses. The
        // view compares the text.
        if (std::string_view(c.state) == "failed") {
            EXPECT_TRUE(world.store->phones().empty()) << c.what;
            EXPECT_EQ(world.set->pinFor(accountlessID(world.sim->pin())), "") << c.what;
            EXPECT_FALSE(world.listed(accountlessID(world.sim->pin()))) << c.what;
        }
    }
}

// A refusal has no state of its own and is shown as "expired". Exactly one poll means the pairing
// stops at the refusal and does not ask again until the deadline.
TEST(duvuradPairing, aRefusalExpiresThePairing) {
    duvuradWorld world;
    world.startPhone();
    world.phoneSide().setBehaviour({.approved = false, .refuse = true, .tokenBytes = 64, .connection = {}});
    const std::string id = text(world.start("code"), "id");
    EXPECT_EQ(text(world.finalStatus(id), "state"), "expired");
    ASSERT_EQ(world.phoneSide().polls().size(), 1u);
    // The start used "code" in place of the default "qr", and the phone must be told the same.
    EXPECT_EQ(text(json::parse(world.phoneSide().polls().front()).as_object(), "via"), "code");
}

TEST(duvuradPairing, aPhoneThatKeepsWaitingExpiresAtTheDeadline) {
    duvuradWorld world({.deadline = 400ms, .withStore = true});
    world.startPhone();
    const std::string id = text(world.start(), "id");
    auto done = world.finalStatus(id);
    EXPECT_EQ(text(done, "state"), "expired");
    // A pairing that ran out keeps its id in the status. One that was cancelled or replaced
    // answers with an empty id instead.
    EXPECT_EQ(text(done, "id"), id);
    // Two polls or more show that the phone was asked repeatedly while it kept waiting.
    EXPECT_GE(world.phoneSide().polls().size(), 2u);
    EXPECT_TRUE(world.store->phones().empty());
    // However many link clients the pairing made, each must be closed by the time it reports its
    // end.
    EXPECT_EQ(world.links->clientsClosed(world.peer), world.links->clientsMade(world.peer));
}

// Links that cannot be opened do not end the pairing with a state of their own: it reads
// "expired", and the phone has seen no poll.
TEST(duvuradPairing, withoutLinksInThisBuildAPairingExpires) {
    duvuradWorld world({.deadline = 300ms, .withStore = true, .unavailableLinks = true});
    world.startPhone();
    const std::string id = text(world.start(), "id");
    EXPECT_EQ(text(world.finalStatus(id), "state"), "expired");
    EXPECT_TRUE(world.phoneSide().polls().empty());
    // Nothing was stored, so the store refuses the dial because it does not know the phone, not
    // because links are unavailable.
    auto dialled = world.runBounded(10s, [&](context ctx) {
        return world.store->dial(ctx, accountlessID(world.sim->pin()), linkServicePort);
    });
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().message(), unknownAccountlessDevice);
}

// Only one pairing is current at a time. After the second start, the first id is answered like one
// that was never issued, with an empty id.
TEST(duvuradPairing, aNewStartEndsTheRunningPairing) {
    duvuradWorld world;
    world.startPhone();
    const std::string first = text(world.start(), "id");
    const std::string second = text(world.start(), "id");
    EXPECT_NE(first, second);
    EXPECT_EQ(world.invite("status", {}, first).body(), R"({"id":"","state":"expired"})");
    auto running = world.status(second);
    EXPECT_EQ(text(running, "id"), second);
    // The second pairing may be in one state or another by now, so the test only rules out that it
    // ended with the first.
    EXPECT_NE(text(running, "state"), "expired");
}

// Cancel answers 204 whether or not it stopped something, so the answer alone proves nothing. The
// status after each call tells: no id and a wrong id leave the pairing running, its own id ends
// it.
TEST(duvuradPairing, cancelStopsOnlyTheCurrentPairingById) {
    duvuradWorld world;
    world.startPhone();
    const std::string id = text(world.start(), "id");
    auto res = world.invite("cancel");
    EXPECT_EQ(res.result_int(), 204);
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(text(world.status(id), "id"), id);
    EXPECT_EQ(world.invite("cancel", {}, std::string(32, '0')).result_int(), 204);
    EXPECT_EQ(text(world.status(id), "id"), id);
    EXPECT_EQ(world.invite("cancel", {}, id).result_int(), 204);
    EXPECT_EQ(world.invite("status", {}, id).body(), R"({"id":"","state":"expired"})");
    // The stopped pairing's link closes with its task.
    for (int i = 0; i < 1000 && world.links->clientsClosed(world.peer) < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(world.links->clientsClosed(world.peer), 1);
}

TEST(duvuradPairing, routeRefusals) {
    duvuradWorld world;
    world.startPhone();
    // The table needs a started phone, because one row embeds a real invitation. That invitation
    // is good, so the refusal of the row can only come from its `via`.
    const struct {
        const char* what;
        http::verb method;
        std::string body;
        unsigned status;
        const char* answer;
    } cases[] = {
        {"status of an id never issued", http::verb::post, R"({"action":"status","id":"abc"})", 200,
         R"({"id":"","state":"expired"})"},
        {"status without id", http::verb::post, R"({"action":"status"})", 200, R"({"id":"","state":"expired"})"},
        {"not JSON", http::verb::post, "start", 400, "invalid pairing request\n"},
        {"a member of the wrong type", http::verb::post, R"({"action":7})", 400, "invalid pairing request\n"},
        {"an unknown action", http::verb::post, R"({"action":"begin"})", 400, "invalid pairing request\n"},
        {"start without invitation", http::verb::post, R"({"action":"start","via":"qr"})", 400, "invalid invitation\n"},
        {"start with another via", http::verb::post,
         R"({"action":"start","via":"paste","invitation":")" + world.invitation() + R"("})", 400,
         "invalid invitation\n"},
        {"GET", http::verb::get, "", 405, "not supported\n"},
    };
    for (const auto& c : cases) {
        auto res = world.request(c.method, "/api/duvurad/invite", c.body);
        EXPECT_EQ(res.result_int(), c.status) << c.what;
        EXPECT_EQ(res.body(), c.answer) << c.what;
    }
    // Member names are matched without regard to case.
    auto res = world.post("/api/duvurad/invite", R"({"ACTION":"Start","Via":"qr"})");
    // The value "Start" is not taken for "start": a recognised start without an invitation would
    // be answered with "invalid invitation".
    EXPECT_EQ(res.body(), "invalid pairing request\n");
    // No node key was used for the phone, so none of the refused requests got as far as opening a
    // link.
    EXPECT_TRUE(world.links->nodeKeys(world.peer).empty());
}

// A null store turns the whole route off: even a status request, which otherwise gets 200 without
// an id, is answered with 405 as a GET is.
TEST(duvuradPairing, withoutAStoreTheRouteIsNotSupported) {
    duvuradWorld world({.deadline = duvuradPairingDeadline, .withStore = false});
    auto res = world.post("/api/duvurad/invite", R"({"action":"status"})");
    EXPECT_EQ(res.result_int(), 405);
    EXPECT_EQ(res.body(), "not supported\n");
}

// Closing the proxy set has to end the pairing task and close the store with it.
TEST(duvuradPairing, closeAllStopsThePairingAndTheLinks) {
    duvuradWorld world;
    world.startPhone();
    const std::string id = text(world.start(), "id");
    // Waiting for a poll makes sure the link is open before everything is closed; otherwise there
    // might be no client to count as closed.
    ASSERT_TRUE(world.waitForPolls(1));
    world.set->closeAll();
    EXPECT_EQ(world.invite("status", {}, id).body(), R"({"id":"","state":"expired"})");
    // The link may close a little after `closeAll` returns, so the count is awaited for up to 10
    // s.
    for (int i = 0; i < 1000 && world.links->clientsClosed(world.peer) < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(world.links->clientsClosed(world.peer), 1);
    // The closed store must refuse new phones, so a late pairing cannot leave one behind.
    auto put = world.store->put(accountlessID(world.sim->pin()), {});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), closedConnectionMessage);
}

// A paired phone opened through its link: a websocket starts a path probe of the link,
// whose answer the shell sees as the phone's "duvuradPath"; a new link address clears it.
TEST(duvuradPairing, aWebsocketProbesTheLinkAndRecordsItsPath) {
    duvuradWorld world;
    world.startPhone();
    // The phone approves from the start, since only the paired phone matters to this test.
    world.phoneSide().setBehaviour(
        {.approved = true, .refuse = false, .tokenBytes = 64, .connection = world.links->connectionAddress(world.peer)});
    const std::string id = text(world.start(), "id");
    ASSERT_EQ(text(world.finalStatus(id), "state"), "paired");
    const std::string address = accountlessID(world.sim->pin());
    // The script has to be set before the websocket opens, because the first probe may follow at
    // once. A direct ping without a relay region gives the label "direct".
    world.links->setScript(world.peer, {.relayRegion = std::nullopt, .ping = simulatedPing::direct});

    auto opened = world.set->open(address, "Pixel");
    ASSERT_TRUE(opened) << opened.error().message();
    // The one-time page address trades the code for a cookie and redirects; the requests that
    // follow are let in by that cookie.
    auto auth = fetch(opened->port, http::verb::get, "/_pm_auth?k=" + opened->code);
    ASSERT_EQ(auth.result(), http::status::found);
    const std::string setCookie(auth[http::field::set_cookie]);
    // Opening alone probes nothing: an accountless link is probed while a websocket is open.
    EXPECT_EQ(world.links->pings(world.peer), 0);

    // The page comes first, as in the frame: its request opens the link.
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    EXPECT_EQ(fetch(opened->port, http::verb::get, "/", {{"Cookie", cookie}}).result(), http::status::ok);
    proxyConnection conn(opened->port);
    auto ws = conn.upgrade("/ws", {{"Cookie", cookie}});
    ws->write(boost::asio::buffer(std::string("hello")));
    boost::beast::flat_buffer echoed;
    ws->read(echoed);
    EXPECT_EQ(boost::beast::buffers_to_string(echoed.data()), "hello");
    // The probe runs beside the websocket, so its label is awaited for up to 10 s and then
    // compared.
    for (int i = 0; i < 1000 && world.listed(address)->DuvuradPath.empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(world.listed(address)->DuvuradPath, "direct");
    EXPECT_GE(world.links->pings(world.peer), 1);

    // A new link address for the phone drops the open link and its label.
    auto stored = world.store->put(address, {.Phone = *world.listed(address),
                                             .Addr = world.links->connectionAddress(world.peer, {{2, "other"}}),
                                             .Key = std::make_shared<const tailnet::nodePrivateKey>(
                                                 tailnet::nodePrivateKey::generate())});
    ASSERT_TRUE(stored);
    EXPECT_EQ(world.listed(address)->DuvuradPath, "");
}

// Local pairing with the accountless branch: the phone answers with a connection
// address, and the link is stored beside the plain local pairing.
TEST(localPairingBranch, storesTheLinkThePhoneOffers) {
    // This test has its own store and links, as the pairing world brings none. One phone is paired
    // three times in the same world.
    tempDir storeDir;
    auto links = simulatedLinks::create();
    pairingWorld world;
    auto opened = openAccountlessStore(storeDir.path(), worldKey, world.h, links);
    ASSERT_TRUE(opened);
    const auto store = *opened;
    const auto branch = newAccountlessBranch(store, world.h);
    auto& sim = world.startPhone();
    world.mapOverlay();
    world.listOnTailnet();
    // The phone is known to the links without an endpoint, which is enough because this test
    // stores the link but never dials it.
    const linkKey peer = links->addPhone({});
    // The order matters: the linked case comes last, because its phone stays in the store and
    // would spoil the expected count of 0 in a case after it.
    const struct {
        const char* what;
        std::string connection;
        bool linked;
    } cases[] = {
        {"no relay region", links->connectionAddress(peer, {}), false},
        {"not an address", "pelmora-link:v=1", false},
        {"a connection address", links->connectionAddress(peer), true},
    };
    for (const auto& c : cases) {
        auto behaviour = world.phonePairing().behaviour();
        behaviour.accountlessConnection = c.connection;
        world.phonePairing().setBehaviour(behaviour);
        auto order = world.typedOrder(overlayPhoneIP);
        order.localOnly = false;
        auto paired = world.pair(order, 10s, branch.get());
        // A connection address that cannot be used does not fail the pairing. The phone is then
        // paired under its overlay address alone.
        ASSERT_TRUE(paired) << c.what << ": " << paired.error().message();
        const std::string address = accountlessID(sim.pin());
        // With a usable address the result names the accountless id in place of the overlay
        // address, here 1 entry in the store against 0.
        EXPECT_EQ(paired->IP, c.linked ? address : std::string(overlayPhoneIP)) << c.what;
        EXPECT_EQ(store->phones().count(address), c.linked ? 1u : 0u) << c.what;
        // The phone saw this core's key offered.
        auto body = json::parse(world.pairBodies().back()).as_object();
        EXPECT_TRUE(text(body, "accountlessKey").starts_with("nodekey:")) << c.what;
        if (c.linked) {
            EXPECT_EQ(paired->Route, "accountless");
            // Both addresses lead to the same pin, so the link is added without taking the local
            // pairing away.
            EXPECT_EQ(world.set->pinFor(address), sim.pin());
            EXPECT_EQ(world.set->pinFor(overlayPhoneIP), sim.pin());
            // Asking for the client is what puts a link to use here. Its node key must be the
            // public key offered in the pairing request, the only one the phone has been told.
            ASSERT_TRUE(store->client(address));
            EXPECT_EQ(links->nodeKeys(peer).back(), text(body, "accountlessKey"));
        }
    }
}

}  // namespace
}  // namespace pelmora::testing
