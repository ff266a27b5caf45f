/*
 * Feeds hand-built datagrams to lanAnswer and compares the phone label it extracts, or the absence
 * of one, with the expected outcome. Most tests build a message, encode it and then bend single
 * fields or bytes, usually after showing that the unbent form is accepted. The later tests pin the
 * bytes of lanQuery and run the simulated phone's mdnsReply against it, so that query, reply and
 * answer parsing are also checked as one chain. Byte offsets used in the tests follow from the
 * layout that message::encode writes.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/base/text.h"
#include "core/lan/discovery.h"
#include "tests/lan/dns_builder.h"
#include "tools/phone-sim/mdns_responder.h"

namespace pelmora {
namespace {

using namespace testing;
using testing::section;

// Its wire form takes 21 bytes: 1 + 8, 1 + 4, 1 + 5 and the root byte. The offsets computed below
// build on that size.
constexpr std::string_view service = "_pelmora._tcp.local.";

std::optional<std::string> answerOf(const bytes& datagram) { return lanAnswer(datagram); }

// Takes the record by value, so it can wrap a ptr or srv call inside a table row and return the
// changed copy.
record withTTL(record r, std::uint32_t ttl) {
    r.ttl = ttl;
    return r;
}

// Used with cacheFlushIN, which is class IN with the top bit set, the bit by which mDNS marks a
// record as replacing cached ones.
record withClass(record r, std::uint16_t klass) {
    r.klass = klass;
    return r;
}

// An empty label means that the datagram must yield no answer.
struct answerCase {
    const char* why;
    message m;
    std::optional<std::string> label;
};

// A label needs a pair: a PTR owned by the service type, and an SRV on port 47820 owned by that
// PTR's target. Both may sit in the answer or additional section, in either order, but not in
// authority, and neither may have TTL 0. Names are matched without regard to case, while the label
// keeps the PTR target's spelling. With several candidates the first complete pair in PTR order
// wins: A has TTL 0, C comes later, so B is returned.
TEST(lanAnswer, followsTheRecordRules) {
    const std::string pixel = "Pixel 8._pelmora._tcp.local.";
    // The invalid UTF-8 literals are split after "\xff" and "\x82" because a hex escape takes in
    // every hex digit that follows: the "e" of "el" and the "8" would otherwise become part of the
    // escape. In that row 0xff and the unfinished sequence 0xe2 0x82 are dropped, and the complete
    // two-byte and four-byte sequences stay.
    const answerCase cases[] = {
        {"PTR and SRV in the answer section", {.records = {ptr(service, pixel), srv(pixel, 47820)}}, "Pixel 8"},
        {"PTR in the answer, SRV in the additional section",
         {.records = {ptr(service, pixel), srv(pixel, 47820, section::additional)}}, "Pixel 8"},
        {"records only in the additional section",
         {.records = {ptr(service, pixel, section::additional), srv(pixel, 47820, section::additional)}}, "Pixel 8"},
        {"records only in the authority section",
         {.records = {ptr(service, pixel, section::authority), srv(pixel, 47820, section::authority)}}, std::nullopt},
        {"SRV only in the authority section",
         {.records = {ptr(service, pixel), srv(pixel, 47820, section::authority)}}, std::nullopt},
        {"PTR only in the authority section",
         {.records = {ptr(service, pixel, section::authority), srv(pixel, 47820)}}, std::nullopt},
        {"SRV listed before the PTR", {.records = {srv(pixel, 47820), ptr(service, pixel, section::additional)}},
         "Pixel 8"},
        {"PTR with TTL 0", {.records = {withTTL(ptr(service, pixel), 0), srv(pixel, 47820)}}, std::nullopt},
        {"SRV with TTL 0", {.records = {ptr(service, pixel), withTTL(srv(pixel, 47820), 0)}}, std::nullopt},
        {"SRV on another port", {.records = {ptr(service, pixel), srv(pixel, 47821)}}, std::nullopt},
        {"a wrong SRV before a right one", {.records = {ptr(service, pixel), srv(pixel, 8080), srv(pixel, 47820)}},
         "Pixel 8"},
        {"suffix in capitals, label case kept",
         {.records = {ptr(service, "Pixel 8._PELMORA._TCP.LOCAL."), srv("pixel 8._Pelmora._tcp.Local.", 47820)}},
         "Pixel 8"},
        {"PTR owner in capitals", {.records = {ptr("_PELMORA._TCP.local.", pixel), srv(pixel, 47820)}}, "Pixel 8"},
        {"cache-flush bit in the class of both records",
         {.records = {withClass(ptr(service, pixel), cacheFlushIN), withClass(srv(pixel, 47820), cacheFlushIN)}},
         "Pixel 8"},
        {"another service's PTR", {.records = {ptr("_other._tcp.local.", pixel), srv(pixel, 47820)}}, std::nullopt},
        {"a target of another service",
         {.records = {ptr(service, "Pixel 8._other._tcp.local."), srv("Pixel 8._other._tcp.local.", 47820)}},
         std::nullopt},
        {"the service type itself as target", {.records = {ptr(service, service), srv(service, 47820)}}, std::nullopt},
        {"SRV of another instance",
         {.records = {ptr(service, pixel), srv("Galaxy._pelmora._tcp.local.", 47820)}}, std::nullopt},
        {"the first PTR that qualifies",
         {.records = {withTTL(ptr(service, "A._pelmora._tcp.local."), 0), ptr(service, "B._pelmora._tcp.local."),
                      ptr(service, "C._pelmora._tcp.local."), srv("A._pelmora._tcp.local.", 47820),
                      srv("B._pelmora._tcp.local.", 47820), srv("C._pelmora._tcp.local.", 47820)}},
         "B"},
        {"a PTR without SRV is passed over",
         {.records = {ptr(service, "A._pelmora._tcp.local."), ptr(service, "B._pelmora._tcp.local."),
                      srv("B._pelmora._tcp.local.", 47820)}},
         "B"},
        {"invalid UTF-8 removed, valid sequences kept",
         {.records = {ptr(service, "Pix\xff" "el \xe2\x82" "8 \xc3\xa9\xf0\x9f\x93\xb1._pelmora._tcp.local."),
                      srv("Pix\xff" "el \xe2\x82" "8 \xc3\xa9\xf0\x9f\x93\xb1._pelmora._tcp.local.", 47820)}},
         "Pixel 8 \xc3\xa9\xf0\x9f\x93\xb1"},
        {"overlong and surrogate forms removed",
         {.records = {ptr(service, "a\xc0\xafz\xed\xa0\x80._pelmora._tcp.local."),
                      srv("a\xc0\xafz\xed\xa0\x80._pelmora._tcp.local.", 47820)}},
         "az"},
        {"an instance of two labels", {.records = {ptr(service, "my.phone._pelmora._tcp.local."),
                                                   srv("my.phone._pelmora._tcp.local.", 47820)}},
         "my.phone"},
        {"a response code other than 0", {.rcode = 3, .records = {ptr(service, pixel), srv(pixel, 47820)}},
         std::nullopt},
        {"a query, not a response", {.response = false, .records = {ptr(service, pixel), srv(pixel, 47820)}},
         std::nullopt},
        {"a response with no records", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // For "my.phone" wireName writes two labels, and the expected text shows that they are
        // joined again with a dot.
        EXPECT_EQ(answerOf(c.m.encode()), c.label);
    }
}

TEST(lanAnswer, followsCompressedNames) {
    // The PTR target "Pixel 8" + a pointer to the owner name at offset 12, as responders
    // write it.
    message m{.records = {ptr(service, "Pixel 8._pelmora._tcp.local."), srv("Pixel 8._pelmora._tcp.local.", 47820)}};
    // A length byte of 7, the seven characters of "Pixel 8", then 0xc0 and 12, a pointer to offset
    // 12. The first owner name starts there because the header has 12 bytes and no question
    // follows it. encode takes the rdata length from the new bytes, so nothing else needs
    // adjusting.
    m.records[0].rdata = {7, 'P', 'i', 'x', 'e', 'l', ' ', '8', 0xc0, 12};
    EXPECT_EQ(answerOf(m.encode()), "Pixel 8");

    // A target that points at itself is a loop, not a name: the PTR rdata starts after
    // the header, the owner name and the ten bytes of type, class, TTL and length.
    const auto rdataAt = static_cast<std::uint8_t>(12 + wireName(service).size() + 10);
    // rdataAt is 12 + 21 + 10 = 43, so the pointer stored at offset 43 leads back to offset 43.
    // The parser has to give up rather than follow it forever.
    m.records[0].rdata = {0xc0, rdataAt};
    EXPECT_EQ(answerOf(m.encode()), std::nullopt);
}

TEST(lanAnswer, rejectsGarbageAndEveryTruncation) {
    const message good{.records = {ptr(service, "Pixel 8._pelmora._tcp.local."),
                                   srv("Pixel 8._pelmora._tcp.local.", 47820, section::additional)}};
    const bytes wire = good.encode();
    // Shows that the untouched datagram is accepted; without this, the refusals below could have
    // another cause.
    ASSERT_EQ(answerOf(wire), "Pixel 8");
    // Runs from the empty datagram to the one lacking only its last byte. The header still
    // promises both records, so even a cut after the complete PTR must be refused.
    for (std::size_t n = 0; n < wire.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(answerOf(bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n))), std::nullopt);
    }

    // A record whose rdata length claims more than the datagram holds.
    bytes overlong = wire;
    // Offset 41: 12 bytes of header, 21 of owner name, and 8 of type, class and TTL. Both length
    // bytes become 0xff, which claims 65535 bytes of rdata.
    const auto rdlength = wireName(service).size() + 8 + 12;
    overlong[rdlength] = 0xff;
    overlong[rdlength + 1] = 0xff;
    EXPECT_EQ(answerOf(overlong), std::nullopt);

    // A header that counts records it does not carry.
    bytes header(12, 0);
    // Byte 2 marks the message as an authoritative response, and byte 7 is the low byte of the
    // answer count. The datagram ends right after the header, so the five announced records are
    // absent.
    header[2] = 0x84;
    header[7] = 5;
    EXPECT_EQ(answerOf(header), std::nullopt);
}

TEST(lanAnswer, refusesSignedMessages) {
    // mDNS is never signed; the parser underneath would lose all but the last of several
    // TSIG records (the sanitizer build sees that as a leak).
    const record tsig{.where = section::additional, .owner = wireName("."), .type = 250, .klass = 255, .ttl = 0, .rdata = {}};
    const std::string pixel = "Pixel 8._pelmora._tcp.local.";
    // One signature and two are tried separately, since it is the repeated record that the parser
    // underneath handles differently.
    for (int signatures = 1; signatures <= 2; ++signatures) {
        SCOPED_TRACE(signatures);
        message m{.records = {ptr(service, pixel), srv(pixel, 47820)}};
        // The same message must be accepted before the signatures are added, so they alone explain
        // the refusal.
        ASSERT_EQ(answerOf(m.encode()), "Pixel 8");
        for (int i = 0; i < signatures; ++i) m.records.push_back(tsig);
        EXPECT_EQ(answerOf(m.encode()), std::nullopt);
    }
}

// Random damage must lead either to no answer or to a label that is valid UTF-8 and within 255
// bytes. Which of the two happens in a given round is not asserted.
TEST(lanAnswer, anyMutationYieldsNothingOrAValidLabel) {
    const message good{.records = {ptr(service, "Pixel 8._pelmora._tcp.local."),
                                   srv("Pixel 8._pelmora._tcp.local.", 47820, section::additional)}};
    const bytes wire = good.encode();
    // A fixed seed replays the same mutations on each run, so a failing round can be reproduced.
    // Adding or reordering calls to random changes the rounds that follow.
    std::mt19937 random(20240611);
    std::size_t found = 0;
    for (int round = 0; round < 20000; ++round) {
        bytes mutated = wire;
        // One to four bytes are overwritten. Two writes may hit the same position or store the
        // value already there, so a round can leave the datagram unchanged.
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f) mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
        // About one round in eight also changes the length, to anything from 0 to 39 bytes more
        // than before: shorter cuts the datagram, longer pads it with 0x41.
        if (random() % 8 == 0) mutated.resize(random() % (mutated.size() + 40), 0x41);
        const auto label = answerOf(mutated);
        if (!label) continue;
        // Counts the rounds that reach the label checks; if there were none, the loop would pass
        // without having tested a label.
        ++found;
        EXPECT_TRUE(validUTF8(*label)) << *label;
        EXPECT_LE(label->size(), 255u);
    }
    // Flips in the TTL, class or ID fields leave the answer standing.
    EXPECT_GT(found, 0u);
}

TEST(lanQuery, isOnePlainPTRQuestionWithIDZero) {
    // 12 bytes of header with a question count of 1, the 21-byte service name, then type 12 (PTR)
    // and class 1 (IN). The top bit of the class is clear, so the query does not ask for a unicast
    // reply.
    const bytes expected = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                            8, '_', 'p', 'e', 'l', 'm', 'o', 'r', 'a', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,
                            0, 12, 0, 1};
    auto query = lanQuery();
    ASSERT_TRUE(query.has_value()) << query.error().message();
    EXPECT_EQ(*query, expected);
}

// Closes the loop between the three functions: the simulated phone answers the query that lanQuery
// really builds, and lanAnswer judges the reply. The misbehaving rows mirror record rules tested
// above with hand-built messages.
TEST(phoneSimMdnsReply, answersTheBrowseQueryAsARealPhoneDoesAndMisbehavesOnRequest) {
    const auto query = lanQuery();
    ASSERT_TRUE(query.has_value());
    using placement = mdnsResponderOptions::placement;
    const struct {
        const char* why;
        mdnsResponderOptions options;
        std::optional<std::string> label;
    } cases[] = {
        {"as a phone does", {.address = "10.231.7.2", .instance = "Pixel 8"}, "Pixel 8"},
        {"records only additional",
         {.address = "10.231.7.2", .instance = "Pixel 8", .records = placement::additionalOnly}, "Pixel 8"},
        {"records only in authority",
         {.address = "10.231.7.2", .instance = "Pixel 8", .records = placement::authorityOnly}, std::nullopt},
        {"TTL 0", {.address = "10.231.7.2", .instance = "Pixel 8", .ttl = 0}, std::nullopt},
        {"another port", {.address = "10.231.7.2", .instance = "Pixel 8", .servicePort = 47821}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The last argument asks for the legacy form of reply, which repeats the question.
        // lanAnswer therefore has to step over a question here, something message::encode does not
        // write.
        auto reply = mdnsReply(*query, c.options, true);
        // Misbehaving options still produce a reply; it is the content that lanAnswer must turn
        // down.
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(lanAnswer(*reply), c.label);
    }
}

TEST(phoneSimMdnsReply, repeatsALegacyQueryIDAndIgnoresWhatIsNotItsQuestion) {
    const mdnsResponderOptions options{.address = "10.231.7.2"};
    // Without records, encode gives just the 12-byte header with ID bytes 0x12 and 0x34. It writes
    // a question count of zero, so the count in byte 5 is patched and the question appended by
    // hand.
    auto query = message{.id = 0x1234, .response = false}.encode();
    // One question: the service type, PTR, IN.
    query[5] = 1;
    auto question = wireName(service);
    question.insert(question.end(), {0, 12, 0, 1});
    query.insert(query.end(), question.begin(), question.end());

    // A legacy reply must carry the ID of the query and its question, since the asker matches the
    // reply by them.
    auto legacy = mdnsReply(query, options, true);
    ASSERT_TRUE(legacy.has_value());
    EXPECT_EQ((*legacy)[0], 0x12);
    EXPECT_EQ((*legacy)[1], 0x34);
    EXPECT_EQ((*legacy)[5], 1) << "the question is repeated";
    // The same query answered as multicast: the ID is zero and no question is included.
    auto multicast = mdnsReply(query, options, false);
    ASSERT_TRUE(multicast.has_value());
    EXPECT_EQ((*multicast)[0], 0);
    EXPECT_EQ((*multicast)[5], 0);

    // Identical in form to the accepted query except for its ID and the service asked for, so the
    // lack of a reply comes from the name.
    auto other = message{.response = false}.encode();
    other[5] = 1;
    auto otherQuestion = wireName("_other._tcp.local.");
    otherQuestion.insert(otherQuestion.end(), {0, 12, 0, 1});
    other.insert(other.end(), otherQuestion.begin(), otherQuestion.end());
    EXPECT_FALSE(mdnsReply(other, options, true).has_value());

    auto response = query;
    // Sets the response bit on a copy of the query answered above. That one bit must be enough to
    // keep the responder silent.
    response[2] |= 0x80;
    EXPECT_FALSE(mdnsReply(response, options, true).has_value());
    // Three bytes are shorter than a DNS header, so there is no question to read.
    EXPECT_FALSE(mdnsReply(bytes{1, 2, 3}, options, true).has_value());
}

}  // namespace
}  // namespace pelmora
