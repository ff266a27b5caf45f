// The pairing exchange against the simulated phone over loopback, through the simulated
// overlay node (the channel "tailscale").

#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "core/base/random.h"
#include "core/devices/targets.h"
#include "tests/phonelink/tls_phone.h"
#include "tests/support/chunked_bodies.h"
#include "tests/support/pairing_world.h"

namespace pelmora {
namespace {

using testing::overlayPhoneIP;
using testing::pairingWorld;
using namespace std::chrono_literals;

// Gives the whole request body as exact text, so the order of the fields and the lack of blanks
// are part of what is checked. The delimiter x is needed because "(bookworm)" is followed by a
// quote, which would end a raw string without a delimiter.
std::string expectedBody(const std::string& offeredKey, const std::string& code, const std::string& pin,
                         const char* via) {
    return R"x({"accountlessKey":")x" + offeredKey + R"x(","code":")x" + code +
           R"x(","device":{"name":"Desk","platform":"linux","model":"ThinkPad X1","os":"Debian GNU/Linux 12 (bookworm)"},"expectedKey":")x" +
           pin + R"x(","via":")x" + via + R"x("})x";
}

// A failed parse is recorded and yields an empty order, so the pairing that follows fails with an
// error of its own and no missing value is read.
lanInvite invitationOrder(pairingWorld& world) {
    auto order = parseDeviceInvite(world.phonePairing().invitation("tailscale", overlayPhoneIP), "tailscale");
    EXPECT_TRUE(order.has_value());
    return order.value_or(lanInvite{});
}

TEST(pairInvite, pairsByInvitationThroughTheTailnet) {
    pairingWorld world;
    auto& sim = world.startPhone();
    // Makes the overlay address lead to the simulated phone; a pairing without this step cannot
    // reach it, as a later test checks.
    world.mapOverlay();
    const auto order = invitationOrder(world);

    auto paired = world.pair(order);
    ASSERT_TRUE(paired.has_value()) << paired.error().message();
    // An overlay address has no route: the tailnet lists the phone itself.
    EXPECT_EQ(*paired, (phone{"Pelmora", overlayPhoneIP, true, "", "", "Pixel Sim Phone", "Pixel 8"}));
    EXPECT_EQ(world.set->pinFor(overlayPhoneIP), sim.pin());
    ASSERT_EQ(world.phonePairing().tokens().size(), 1u);
    EXPECT_EQ(world.tokens->get(sim.pin()), world.phonePairing().tokens()[0]);

    const auto requests = sim.requests();
    // A single request means that the pin was checked on the same exchange, without a probe that
    // the phone would see.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/pair");
    EXPECT_EQ(testing::headerValue(requests[0], "Content-Type"), "application/json");
    // The header names the overlay address and the service port, although the phone really listens
    // on loopback.
    EXPECT_EQ(testing::headerValue(requests[0], "Host"), "100.101.102.103:47820");
    EXPECT_EQ(requests[0].body, expectedBody("", order.code, sim.pin(), "qr"));
    // Pairing itself records nothing in the hub; the route does.
    EXPECT_EQ(world.snapshotPhones(), "[]");
}

TEST(pairInvite, aTypedCodeIsSentAsViaCode) {
    pairingWorld world;
    auto& sim = world.startPhone();
    world.mapOverlay();
    auto paired = world.pair(world.typedOrder(overlayPhoneIP));
    ASSERT_TRUE(paired.has_value()) << paired.error().message();
    ASSERT_EQ(world.pairBodies().size(), 1u);
    EXPECT_EQ(world.pairBodies()[0], expectedBody("", sim.pairing().code(), sim.pin(), "code"));
}

TEST(pairInvite, aPhoneWithAnotherKeyReceivesNothing) {
    pairingWorld world;
    auto& sim = world.startPhone();
    world.mapOverlay();
    auto order = world.typedOrder(overlayPhoneIP);
    // The code stays right and only the pin is changed, so the refusal can come from the key
    // alone. The key is compared before the request is written, so the code never reaches a phone
    // with another key.
    order.pin = randomHex(32);

    auto paired = world.pair(order);
    ASSERT_FALSE(paired.has_value());
    EXPECT_EQ(paired.error().message(), "local device verification code differs");
    EXPECT_TRUE(paired.error().is(errorKind::pinMismatch));
    EXPECT_TRUE(sim.requests().empty()) << "the phone received a request";
    EXPECT_EQ(world.set->pinFor(overlayPhoneIP), "");
    // Neither the expected pin nor the one really presented may have a token afterwards.
    EXPECT_EQ(world.tokens->get(order.pin), "");
    EXPECT_EQ(world.tokens->get(sim.pin()), "");
}

TEST(pairInvite, theReplyDecidesWhetherThePairingHolds) {
    // The accepted token lengths are tried at both ends (32 and 128) and one byte beyond each (31
    // and 129). Only the first 2048 bytes of the reply count: 4000 blanks after a complete answer
    // are cut off without harm, while 3000 bytes of padding before the token push it out of what
    // is read.
    const struct {
        const char* why;
        simPairingBehaviour behaviour;
        bool wrongCode;
        const char* failure;  // null: the pairing succeeds
    } cases[] = {
        {"a token of 64 bytes", {}, false, nullptr},
        {"a token of 32 bytes", {.tokenBytes = 32}, false, nullptr},
        {"a token of 128 bytes", {.tokenBytes = 128}, false, nullptr},
        {"blanks after the answer beyond 2048 bytes", {.trailingBlanks = 4000}, false, nullptr},
        {"a wrong code", {}, true, "local pairing was refused"},
        {"a phone that refuses", {.refuse = true}, false, "local pairing was refused"},
        {"a token of 31 bytes", {.tokenBytes = 31}, false, "invalid local pairing response"},
        {"a token of 129 bytes", {.tokenBytes = 129}, false, "invalid local pairing response"},
        {"an empty token", {.tokenBytes = 0}, false, "invalid local pairing response"},
        {"the token beyond the first 2048 bytes", {.leadingPadding = 3000}, false, "invalid local pairing response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new world for each case, so that no pin or token of an earlier success can hide a
        // failure.
        pairingWorld world;
        auto& sim = world.startPhone();
        world.mapOverlay();
        sim.pairing().setBehaviour(c.behaviour);
        auto order = world.typedOrder(overlayPhoneIP);
        // The real code could happen to be 111111, in which case 222222 is sent; for any other
        // code 111111 is the wrong one.
        if (c.wrongCode) order.code = order.code == "111111" ? "222222" : "111111";

        auto paired = world.pair(order);
        // The request goes out in the failing cases too: here the phone's reply decides, unlike
        // with a foreign key, where nothing is sent.
        EXPECT_EQ(world.pairBodies().size(), 1u);
        if (!c.failure) {
            ASSERT_TRUE(paired.has_value()) << paired.error().message();
            ASSERT_EQ(sim.pairing().tokens().size(), 1u);
            EXPECT_EQ(world.tokens->get(sim.pin()), sim.pairing().tokens()[0]);
            EXPECT_EQ(world.set->pinFor(overlayPhoneIP), sim.pin());
        } else {
            ASSERT_FALSE(paired.has_value());
            EXPECT_EQ(paired.error().message(), c.failure);
            EXPECT_EQ(world.tokens->get(sim.pin()), "");
            EXPECT_EQ(world.set->pinFor(overlayPhoneIP), "") << "a failed pairing trusts no key";
        }
    }
}

TEST(pairInvite, theExpectedPinReplacesAnotherStoredForTheAddress) {
    pairingWorld world;
    auto& sim = world.startPhone();
    world.mapOverlay();
    const std::string old = randomHex(32);
    // The address starts out bound to another pin that has a token of valid length. The pin in the
    // order takes precedence over the stored one, so pairing does not report a mismatch.
    ASSERT_TRUE(world.set->resetPin(overlayPhoneIP, old, false).has_value());
    ASSERT_TRUE(world.tokens->set(old, std::string(40, 'o')).has_value());

    auto paired = world.pair(world.typedOrder(overlayPhoneIP));
    ASSERT_TRUE(paired.has_value()) << paired.error().message();
    EXPECT_EQ(world.set->pinFor(overlayPhoneIP), sim.pin());
    EXPECT_EQ(world.tokens->get(sim.pin()), sim.pairing().tokens().at(0));
    EXPECT_EQ(world.tokens->get(old), "") << "no address keeps the old pin, so its token goes";
}

TEST(pairInvite, unreachableAndSilentPhonesFail) {
    pairingWorld world;
    world.startPhone();
    auto order = world.typedOrder(overlayPhoneIP);

    // Not mapped: the overlay node cannot reach it.
    auto unreachable = world.pair(order);
    ASSERT_FALSE(unreachable.has_value());
    // The two kinds must stay apart: a mismatch tells the user that the verification code differs,
    // which would be misleading for a phone that is merely out of reach.
    EXPECT_FALSE(unreachable.error().is(errorKind::pinMismatch)) << unreachable.error().message();

    // Something that accepts the connection and never speaks: the caller's bound ends it.
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. Nothing calls accept and the loop is never run,
    // but the kernel completes connections from the listen queue, so the dial succeeds and the TLS
    // handshake waits for an answer that does not come.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(world.node->mapAddress(*ipAddr::parse(overlayPhoneIP), silent.local_endpoint()).has_value());
    // The 300 ms passed here are what ends the attempt; the error has to be a timeout, and no pin
    // may be left behind.
    auto silence = world.pair(order, 300ms);
    ASSERT_FALSE(silence.has_value());
    EXPECT_TRUE(silence.error().is(errorKind::timeout)) << silence.error().message();
    EXPECT_EQ(world.set->pinFor(overlayPhoneIP), "");
}

// A phone of the test's own that answers the pairing request with a chunked reply,
// whose chunks the test chooses.
class chunkedReplyPhone : public testing::loopbackTlsPhone {
public:
    // The server is started in the constructor's body, when chunks_ is already set, because the
    // handler it runs reads that member.
    chunkedReplyPhone(const std::string& keyDir, std::string chunks)
        : loopbackTlsPhone(keyDir), chunks_(std::move(chunks)) {
        start([this](boost::asio::ip::tcp::socket& socket) { answer(socket); });
    }
    // Stopped here and not left to the base class: by the time a base destructor runs, chunks_ is
    // already gone, and a handler still at work would read it.
    ~chunkedReplyPhone() override { stop(); }

private:
    // Takes one request, whatever it contains, and answers it with the chunks as they were given.
    // The header block is fixed, so the test has to supply the chunk sizes, the extensions, the
    // trailer and the closing blank line.
    void answer(boost::asio::ip::tcp::socket& socket) {
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, tls_);
        boost::system::error_code ec;
        stream.handshake(boost::asio::ssl::stream_base::server, ec);
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::string_body> req;
        boost::beast::http::read(stream, buffer, req, ec);
        if (ec) return;
        // The joined string is a temporary that lives to the end of this statement; the write is
        // synchronous, so it is finished by then.
        boost::asio::write(
            stream, boost::asio::buffer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks_), ec);
        stream.shutdown(ec);
    }

    const std::string chunks_;
};

// What the pairing reply is read with holds every part of it to the reply's header limit:
// a reply that passes one fails the pairing, and one field too long for the parser's
// fields must not end the process.
TEST(pairInvite, aReplyPastTheReadersLimitsFailsThePairing) {
    // The token has an accepted length and the answer is complete, so the framing around it is all
    // that can make a case fail.
    const std::string token(64, 't');
    const std::string answer = R"({"Token":")" + token + R"(","PhoneName":"Chunky","PhoneModel":"C1"})";
    std::ostringstream size;
    // Chunk sizes are written in hexadecimal. The answer is 115 bytes long, so the size is "73",
    // and chunkOf(";a=b") gives the line "73;a=b" followed by the answer.
    size << std::hex << answer.size();
    const std::string data = size.str();
    const auto chunkOf = [&](const std::string& extension) { return data + extension + "\r\n" + answer + "\r\n"; };
    // In the trailer cases the whole answer has arrived before the offending part. The pairing
    // must still fail, so the reply has to be read to its end before its content is accepted.
    struct {
        const char* why;
        std::string chunks;
        bool pairs;
    } cases[] = {
        {"a short extension and trailer", chunkOf(";a=b") + "0\r\nX-Late: 1\r\n\r\n", true},
        {"a trailer field too long for the parser's fields",
         chunkOf("") + "0\r\nX-Late: " + std::string(65534, 'v') + "\r\n\r\n", false},
        {"an extension longer than the header limit", chunkOf(testing::chunkExtension(20000)) + "0\r\n\r\n", false},
        {"a trailer longer than the header limit", chunkOf("") + "0\r\n" + testing::trailerFields(2000) + "\r\n", false},
        {"a chunk size that is not hexadecimal", "zz\r\n" + answer + "\r\n0\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        pairingWorld world;
        testing::tempDir keys;
        chunkedReplyPhone phone(keys.file("chunked"), c.chunks);
        // The qualified call reaches the base's form that takes an address and a port. It puts
        // this test's own phone behind the overlay address, and the world's simulated phone is not
        // started at all.
        world.shellWorld::mapOverlay(overlayPhoneIP, phone.endpoint().port());
        // The code can be arbitrary because this phone replies without looking at it. The pin is
        // the real one of its certificate, so the exchange gets as far as the reply.
        const lanInvite order{overlayPhoneIP, phone.pin, "123456", true, true};
        auto paired = world.pair(order);
        if (c.pairs) {
            ASSERT_TRUE(paired.has_value()) << paired.error().message();
            EXPECT_EQ(paired->DisplayName, "Chunky");
            EXPECT_EQ(world.tokens->get(phone.pin), token);
        } else {
            ASSERT_FALSE(paired.has_value());
            EXPECT_EQ(paired.error().message(), "invalid local pairing response");
            EXPECT_EQ(world.set->pinFor(overlayPhoneIP), "") << "a failed pairing trusts no key";
        }
    }
}

TEST(pairInvite, aMalformedOrderFailsBeforeAnyDial) {
    pairingWorld world;
    auto& sim = world.startPhone();
    world.mapOverlay();
    // A public address, which is not one a phone may be paired at. The exact message shows that
    // the order was refused for its address and not because a dial failed.
    auto order = world.typedOrder("8.8.8.8");
    auto paired = world.pair(order);
    ASSERT_FALSE(paired.has_value());
    EXPECT_EQ(paired.error().message(), invalidDeviceAddress);
    EXPECT_TRUE(sim.requests().empty());
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

// Stands in for the accountless store at its seam, to check what pairing hands it.
class recordingBranch final : public accountlessBranch {
public:
    // The address given here is the answer to each registerLink call. An empty one stands for a
    // connection that the store cannot use.
    explicit recordingBranch(std::string address) : address_(std::move(address)) {}

    result<std::string> registerLink(const phone& paired, std::string_view pin, std::string_view connection,
                                     tailnet::nodePrivateKey nodeKey) override {
        // The pin and the connection come as views and are copied, since the records are read
        // after the call is over. Of the private key only the public text is kept, which is enough
        // to compare it with the key that was offered.
        registered.push_back({paired, std::string(pin), std::string(connection), nodeKey.publicText()});
        return address_;
    }
    void rememberLocal(const phone& local) override { locals.push_back(local); }

    struct registration {
        phone paired;
        std::string pin;
        std::string connection;
        std::string offeredKey;
    };
    std::vector<registration> registered;
    std::vector<phone> locals;

private:
    std::string address_;
};

// Cuts the first field out of a pairing body. The prefix is 19 characters long: with an empty key
// the closing quote is at 19 and the result is empty, with a key of 72 characters it is at 91. A
// body that starts differently gives "?", which cannot be mistaken for an empty key.
std::string offeredKeyOf(const std::string& body) {
    const std::string prefix = R"({"accountlessKey":")";
    if (!body.starts_with(prefix)) return "?";
    return body.substr(prefix.size(), body.find('"', prefix.size()) - prefix.size());
}

TEST(pairInviteAccountless, aKeyIsOfferedOnlyWhenALinkMayBe) {
    const std::string accountlessIP = "fd58:2f32:835b:4ff2::1:2";
    // The branch is passed in both rounds, so only the localOnly flag decides whether a key is
    // offered.
    for (const bool localOnly : {false, true}) {
        SCOPED_TRACE(localOnly ? "local only" : "a link may be offered");
        pairingWorld world;
        auto& sim = world.startPhone();
        world.mapOverlay();
        recordingBranch branch(accountlessIP);
        auto order = world.typedOrder(overlayPhoneIP);
        order.localOnly = localOnly;
        auto paired = world.pair(order, 10s, &branch);
        ASSERT_TRUE(paired.has_value()) << paired.error().message();
        const auto offered = offeredKeyOf(world.pairBodies().at(0));
        if (localOnly) {
            EXPECT_EQ(offered, "");
        } else {
            // The prefix "nodekey:" has 8 characters and is followed by 64 for the key itself.
            EXPECT_TRUE(offered.starts_with("nodekey:") && offered.size() == 8 + 64) << offered;
        }
        // The phone offered no connection, so nothing is registered.
        EXPECT_TRUE(branch.registered.empty());
        EXPECT_EQ(paired->Route, "");
        EXPECT_EQ(world.set->pinFor(overlayPhoneIP), sim.pin());
    }
}

TEST(pairInviteAccountless, anOfferedConnectionMovesThePhoneToItsLink) {
    const std::string accountlessIP = "fd58:2f32:835b:4ff2::1:2";
    pairingWorld world;
    auto& sim = world.startPhone();
    world.mapOverlay();
    sim.pairing().setBehaviour({.accountlessConnection = "link:relay=1;psk=ab"});
    recordingBranch branch(accountlessIP);
    auto order = world.typedOrder(overlayPhoneIP);
    // Offering a link takes this flag off as well as a branch; with either one missing the phone
    // would be sent no key.
    order.localOnly = false;

    auto paired = world.pair(order, 10s, &branch);
    ASSERT_TRUE(paired.has_value()) << paired.error().message();
    // The result carries the address that the branch returned and the route "accountless", no
    // longer the address that was dialled.
    EXPECT_EQ(*paired, (phone{"Pelmora", accountlessIP, true, "accountless", "", "Pixel Sim Phone", "Pixel 8"}));
    ASSERT_EQ(branch.registered.size(), 1u);
    EXPECT_EQ(branch.registered[0].connection, "link:relay=1;psk=ab");
    EXPECT_EQ(branch.registered[0].pin, sim.pin());
    // The private key handed to the branch must belong to the public key the phone was sent; a
    // newly made one would not fit the link.
    EXPECT_EQ(branch.registered[0].offeredKey, offeredKeyOf(world.pairBodies().at(0)));
    // The pin is stored for both addresses, since the phone can be reached at either. The token
    // needs one entry only, because it is kept under the pin.
    EXPECT_EQ(world.set->pinFor(overlayPhoneIP), sim.pin());
    EXPECT_EQ(world.set->pinFor(accountlessIP), sim.pin());
    EXPECT_EQ(world.tokens->get(sim.pin()), sim.pairing().tokens().at(0));
    // The address used for pairing is not lost: it is handed to the branch as a phone of its own
    // with the route "lan".
    ASSERT_EQ(branch.locals.size(), 1u);
    EXPECT_EQ(branch.locals[0], (phone{"Pelmora", overlayPhoneIP, true, "lan", "", "Pixel Sim Phone", "Pixel 8"}));
}

TEST(pairInviteAccountless, aConnectionTheStoreCannotUseLeavesAPlainPairing) {
    pairingWorld world;
    auto& sim = world.startPhone();
    world.mapOverlay();
    sim.pairing().setBehaviour({.accountlessConnection = "garbage"});
    // The empty address makes registerLink answer that there is no link, without an error.
    recordingBranch branch("");
    auto order = world.typedOrder(overlayPhoneIP);
    order.localOnly = false;
    auto paired = world.pair(order, 10s, &branch);
    ASSERT_TRUE(paired.has_value()) << paired.error().message();
    EXPECT_EQ(paired->IP, overlayPhoneIP);
    EXPECT_EQ(paired->Route, "");
    // The connection was passed to the branch once, and its empty answer leaves the phone at the
    // address it was paired at. With no link there is no second way to the phone, so no local
    // entry is remembered.
    EXPECT_EQ(branch.registered.size(), 1u);
    EXPECT_TRUE(branch.locals.empty());
}

}  // namespace
}  // namespace pelmora
