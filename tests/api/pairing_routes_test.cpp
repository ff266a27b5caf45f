// "/api/lan/verify" and "/api/lan/pair" through the real shell server over loopback,
// with the phone behind the simulated overlay node (the channel "tailscale").

#include <gtest/gtest.h>

#include "core/base/random.h"
#include "tests/support/pairing_world.h"

namespace pelmora {
namespace {

using testing::overlayPhoneIP;
using testing::pairingWorld;
namespace http = boost::beast::http;

// One request and the answer it must get. `why` only labels a failure, and `text` leaves out the
// final newline, which `expectAnswers` adds before it compares.
struct routeCase {
    const char* why;
    std::string body;
    unsigned status;
    const char* text;
};

// Posts the cases in order to the same world, so whatever a case changes there is still in place
// for the next one. The checks are EXPECTs, so a failing case does not hide the ones after it, and
// the trace names the case that failed.
void expectAnswers(pairingWorld& world, const char* path, const std::vector<routeCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto res = world.post(path, c.body);
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), std::string(c.text) + "\n");
    }
}

std::string typedBody(const std::string& ip, const std::string& code, const std::string& pin,
                      const std::string& channel = {}) {
    std::string body = R"({"ip":")" + ip + R"(","code":")" + code + R"(","pin":")" + pin + '"';
    if (!channel.empty()) body += R"(,"channel":")" + channel + '"';
    return body + "}";
}

std::string invitationBody(const std::string& invitation, const std::string& channel = {}) {
    std::string body = R"({"invitation":")" + invitation + '"';
    if (!channel.empty()) body += R"(,"channel":")" + channel + '"';
    return body + "}";
}

// The same body posted to the verify route gets 400, because an overlay address needs its channel.
// A 405 here therefore also shows that the method is checked before the body is judged.
TEST(lanPairRoutes, onlyPostIsServed) {
    pairingWorld world;
    for (const char* path : {"/api/lan/verify", "/api/lan/pair"}) {
        for (const auto method : {http::verb::get, http::verb::put}) {
            SCOPED_TRACE(std::string(path) + " " + std::string(http::to_string(method)));
            const auto res = world.request(method, path, R"({"ip":"100.101.102.103"})");
            EXPECT_EQ(res.result_int(), 405u);
            EXPECT_EQ(res.body(), "post only\n");
        }
    }
}

// Goes through three stages in one world: the phone is not listed, then listed but unreachable,
// then reachable. Each stage adds just one thing, so the change of status can be put down to it.
TEST(lanVerifyRoute, answersThePinOfADeviceItMayPairWith) {
    pairingWorld world;
    auto& sim = world.startPhone();
    // The JSON takes 46 bytes, so the 100 spaces push the "x" to byte 147, past the 128 bytes that
    // the route reads. Were the "x" read, the body would be no valid JSON and the answer 400
    // rather than the 404, 502 and 200 expected below.
    const std::string padded = R"({"ip":"100.101.102.103","channel":"tailscale"})" + std::string(100, ' ') + "x";
    // A request that is wrong in itself gets 400, and a well-formed one for an unknown device gets
    // 404. In the cut-off case 23 bytes and 110 spaces come before "ip", so the address starts at
    // byte 134 and is never seen.
    expectAnswers(world, "/api/lan/verify",
                  {
                      {"no JSON", "ip=100.101.102.103", 400, "invalid local device"},
                      {"an address of the wrong type", R"({"ip":5})", 400, "invalid local device"},
                      {"no address", R"({"channel":"tailscale"})", 400, "invalid local device"},
                      {"an overlay address on the default channel", R"({"ip":"100.101.102.103"})", 400,
                       "invalid local device"},
                      {"a local address on the tailnet", R"({"ip":"192.168.1.20","channel":"tailscale"})", 400,
                       "invalid local device"},
                      {"an unknown channel", R"({"ip":"100.101.102.103","channel":"wifi"})", 400,
                       "invalid local device"},
                      {"an address cut off by the 128-byte limit",
                       std::string(R"({"channel":"tailscale",)") + std::string(110, ' ') + R"("ip":"100.101.102.103"})",
                       400, "invalid local device"},
                      {"a tailnet address the tailnet does not list", padded, 404, "local device not found"},
                      {"a local address discovery has not seen", R"({"ip":"192.168.77.9"})", 404,
                       "local device not found"},
                  });

    // Listing comes before mapping on purpose: with the phone listed but no overlay route to it,
    // the same body moves on from 404 to 502.
    world.listOnTailnet();
    expectAnswers(world, "/api/lan/verify",
                  {{"a listed phone the overlay node cannot reach", padded, 502, "local device not reachable"}});

    world.mapOverlay();
    const auto res = world.post("/api/lan/verify", padded);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    // Unlike the error texts, the JSON answer has no newline at its end.
    EXPECT_EQ(res.body(), R"({"pin":")" + sim.pin() + R"("})");
    EXPECT_TRUE(sim.requests().empty()) << "verifying sends the phone nothing but a handshake";
    EXPECT_EQ(world.set->pinFor(overlayPhoneIP), "") << "verifying trusts nothing";
}

// The phone is reachable and listed from the start, so a refusal comes from the request itself and
// not from the state of the world. The exception is the last case, whose local address is unknown
// to discovery.
TEST(lanPairRoute, refusesMalformedRequests) {
    pairingWorld world;
    auto& sim = world.startPhone();
    world.mapOverlay();
    world.listOnTailnet();
    const std::string pin = sim.pin();
    const std::string code = sim.pairing().code();
    const std::string invitation = sim.pairing().invitation("tailscale", overlayPhoneIP);
    std::string upperPin = pin;
    // Overwriting the digit works for every pin, while upper-casing it would change nothing if the
    // pin began with a decimal digit.
    upperPin[0] = 'A';
    // This body is well-formed as it stands. The 1025-byte case only adds spaces, which JSON
    // allows after a value, so the length alone causes the refusal; a 300-byte body would get 725
    // of them. The subtraction is unsigned, so the body must not be longer than 1025 bytes.
    const std::string fits = invitationBody(invitation, "tailscale");
    // The error text tells which form the request was taken for. A body that does not parse or
    // that carries an invitation gets "invalid local invitation", and the typed form gets "invalid
    // pairing codes". An empty object counts as typed. An invitation must come without address,
    // code or pin, even when these are the right ones.
    expectAnswers(
        world, "/api/lan/pair",
        {
            {"no JSON", "invitation", 400, "invalid local invitation"},
            {"a member of the wrong type", R"({"invitation":true})", 400, "invalid local invitation"},
            {"a body of 1025 bytes", fits + std::string(1025 - fits.size(), ' '), 400, "invalid local invitation"},
            {"an invitation with an address beside it",
             R"({"invitation":")" + invitation + R"(","ip":"100.101.102.103","channel":"tailscale"})", 400,
             "invalid local invitation"},
            {"an invitation with a code beside it",
             R"({"invitation":")" + invitation + R"(","code":")" + code + R"(","channel":"tailscale"})", 400,
             "invalid local invitation"},
            {"an invitation with a pin beside it",
             R"({"invitation":")" + invitation + R"(","pin":")" + pin + R"(","channel":"tailscale"})", 400,
             "invalid local invitation"},
            {"an invitation for another channel", invitationBody(invitation), 400, "invalid local invitation"},
            {"an invitation that breaks a rule", invitationBody(invitation + "&x=1", "tailscale"), 400,
             "invalid local invitation"},
            {"a typed address that does not parse", typedBody("100.101.102", code, pin, "tailscale"), 400,
             "invalid pairing codes"},
            {"a typed address of another channel", typedBody(overlayPhoneIP, code, pin), 400,
             "invalid pairing codes"},
            {"a code of five digits", typedBody(overlayPhoneIP, "12345", pin, "tailscale"), 400,
             "invalid pairing codes"},
            {"a pin in upper case", typedBody(overlayPhoneIP, code, upperPin, "tailscale"), 400,
             "invalid pairing codes"},
            {"a pin of 63 digits", typedBody(overlayPhoneIP, code, pin.substr(1), "tailscale"), 400,
             "invalid pairing codes"},
            {"nothing at all", "{}", 400, "invalid pairing codes"},
            {"a typed local address discovery has not seen", typedBody("192.168.77.9", code, pin), 404,
             "local device not found"},
        });
    // The phone could have been reached, so an empty list means that each case was refused before
    // the pairing exchange began.
    EXPECT_TRUE(world.pairBodies().empty());
}

// The overlay route exists and the pin, code and invitation are the phone's own, so only the
// missing listing can cause the 404. The two forms of request report it with different texts.
TEST(lanPairRoute, aTailnetPhoneMustBeListed) {
    pairingWorld world;
    auto& sim = world.startPhone();
    world.mapOverlay();
    const std::string invitation = sim.pairing().invitation("tailscale", overlayPhoneIP);
    expectAnswers(world, "/api/lan/pair",
                  {
                      {"typed", typedBody(overlayPhoneIP, sim.pairing().code(), sim.pin(), "tailscale"), 404,
                       "local device not found"},
                      {"by invitation", invitationBody(invitation, "tailscale"), 404, "Tailscale device not found"},
                  });
    EXPECT_TRUE(sim.requests().empty());
}

TEST(lanPairRoute, failuresOfTheExchangeMapToTheirStatus) {
    pairingWorld world;
    auto& sim = world.startPhone();
    world.mapOverlay();
    world.listOnTailnet();
    const std::string code = sim.pairing().code();
    // The wrong code must still have six digits, or the request would end as malformed with 400.
    // Choosing between two values keeps it different from the real code: 111111 gives 222222, and
    // any other code gives 111111.
    const std::string otherCode = code == "111111" ? "222222" : "111111";

    expectAnswers(world, "/api/lan/pair",
                  {{"another key", typedBody(overlayPhoneIP, code, randomHex(32), "tailscale"), 412,
                    "verification code differs"}});
    // This has to be checked before the next cases, since those do send requests to the phone.
    EXPECT_TRUE(sim.requests().empty()) << "a phone with another key receives no request";

    expectAnswers(world, "/api/lan/pair",
                  {{"a wrong code", typedBody(overlayPhoneIP, otherCode, sim.pin(), "tailscale"), 502,
                    "unverified local device"}});
    // Here code and pin are right, so the exchange gets as far as the token, and its length alone
    // makes it fail. 31 is one byte less than the 32 that the successful pairing below uses.
    for (const std::size_t tokenBytes : {31u, 129u}) {
        sim.pairing().setBehaviour({.tokenBytes = tokenBytes});
        expectAnswers(world, "/api/lan/pair",
                      {{"a token of the wrong length", typedBody(overlayPhoneIP, code, sim.pin(), "tailscale"), 502,
                        "unverified local device"}});
    }
    // One body from the wrong code and two from the token lengths. The case with another key adds
    // none, as it ends before the phone is asked.
    EXPECT_EQ(world.pairBodies().size(), 3u);
    // A failed exchange must leave nothing behind: no trusted pin for the address and no token
    // stored under the pin.
    EXPECT_EQ(world.set->pinFor(overlayPhoneIP), "");
    EXPECT_EQ(world.tokens->get(sim.pin()), "");
}

TEST(lanPairRoute, aTailnetPairingAnswersThePhoneAndListsNothingMore) {
    pairingWorld world;
    auto& sim = world.startPhone();
    world.mapOverlay();
    world.listOnTailnet();
    sim.pairing().setBehaviour({.tokenBytes = 32});
    // Taken after the tailnet listing and before the pairing, so that the comparison further down
    // shows only what the pairing itself changed.
    const std::string listed = world.snapshotPhones();

    const auto res =
        world.post("/api/lan/pair", invitationBody(sim.pairing().invitation("tailscale", overlayPhoneIP), "tailscale"));
    // Stops the test on failure, because the token lookup below needs at least one token to have
    // been handed out.
    ASSERT_EQ(res.result_int(), 200u) << res.body();
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), encodePhone(phone{"Pelmora", overlayPhoneIP, true, "", "", "Pixel Sim Phone", "Pixel 8"}));
    EXPECT_EQ(world.set->pinFor(overlayPhoneIP), sim.pin());
    // Tokens are looked up by the phone's pin, while pins are looked up by address.
    EXPECT_EQ(world.tokens->get(sim.pin()), sim.pairing().tokens().at(0));
    EXPECT_EQ(world.snapshotPhones(), listed) << "a tailnet phone is listed by the tailnet alone";
    // An ASSERT, since the next two lines index the first body. They compare only its beginning
    // and its end, so the members in between are not fixed here.
    ASSERT_EQ(world.pairBodies().size(), 1u);
    EXPECT_TRUE(world.pairBodies()[0].starts_with(R"({"accountlessKey":"",)"));
    EXPECT_TRUE(world.pairBodies()[0].ends_with(R"("via":"qr"})"));
}

}  // namespace
}  // namespace pelmora
