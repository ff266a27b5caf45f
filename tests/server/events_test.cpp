/*
 * Holds client connections to /api/events open while the test publishes on the hub behind the same
 * server, then reads back what arrived. Each test starts a serverHarness, opens its streams on
 * that endpoint and acts through s.h() or the server itself. A stream's first data frame is a
 * snapshot sent on connecting, so it has to be read before a published message can be looked for.
 * Snapshots carry a revision, which shows how far a reader has got.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/hub/hub.h"
#include "tests/server/test_http.h"

namespace pelmora {
namespace {

using testing::eventStream;
using testing::serverHarness;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// With keyInHeader false no X-Key field is sent, so the target's query is the only place left for
// the key.
http::request<http::string_body> eventsRequest(serverHarness& s, std::string target = "/api/events",
                                               bool keyInHeader = true) {
    http::request<http::string_body> req(http::verb::get, target, 11);
    req.set(http::field::host, s.address());
    if (keyInHeader) req.set("X-Key", s.key());
    return req;
}

std::uint64_t revisionOf(const std::string& frame) {
    // Drops the six characters of "data: " and parses the rest. Pass only snapshot frames: at()
    // throws for an event such as network_changed, which has no revision.
    return boost::json::parse(frame.substr(std::string_view("data: ").size())).at("revision").to_number<std::uint64_t>();
}

TEST(eventStream, startsWithASnapshotThenCarriesSnapshotsAndEvents) {
    serverHarness s;
    eventStream stream(s.endpoint(), eventsRequest(s));
    EXPECT_EQ(stream.status(), 200u);
    EXPECT_EQ(stream.header()[http::field::content_type], "text/event-stream");
    EXPECT_EQ(stream.header()[http::field::cache_control], "no-store");

    EXPECT_EQ(stream.nextData(), "data: " + s.h().snapshot()) << "first message, though nothing changed";
    // Both messages are published before either is read, so the reads below also check that they
    // arrive in order.
    s.h().setTailnet({{"state", "needs_login"}, {"url", "https://login.example/x"}}, {});
    s.h().push({{"type", "network_changed"}});
    const auto snapshot = stream.nextData();
    EXPECT_EQ(revisionOf(snapshot), 1u);
    EXPECT_NE(snapshot.find(R"("url":"https://login.example/x")"), std::string::npos);
    EXPECT_EQ(stream.nextData(), R"(data: {"type":"network_changed"})");
}

TEST(eventStream, acceptsTheKeyFromTheQuery) {
    serverHarness s;
    eventStream stream(s.endpoint(), eventsRequest(s, "/api/events?k=" + s.key(), false));
    EXPECT_EQ(stream.status(), 200u);
    EXPECT_EQ(revisionOf(stream.nextData()), 0u);
}

TEST(eventStream, idleStreamsGetKeepAliveComments) {
    serverHarness s([](shellConfig& c) { c.keepAlive = 50ms; });
    eventStream stream(s.endpoint(), eventsRequest(s));
    EXPECT_TRUE(stream.next().starts_with("data: {"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stream.next(), ": keep-alive");
    s.h().push({{"type", "network_changed"}});
    EXPECT_EQ(stream.nextData(), R"(data: {"type":"network_changed"})");
    EXPECT_EQ(stream.next(), ": keep-alive") << "the ticker runs on after messages";
}

TEST(eventStream, theSubscriberLeavesWhenTheClientDoes) {
    serverHarness s;
    {
        eventStream first(s.endpoint(), eventsRequest(s));
        eventStream second(s.endpoint(), eventsRequest(s));
        first.nextData();
        second.nextData();
        // Both first messages have been read by now, so both streams are already subscribed when
        // they are counted.
        EXPECT_EQ(s.h().subscriberCount(), 2u);
        first.close();
        // The hub learns of a closed client some time later, so the count is polled rather than
        // read once.
        EXPECT_TRUE(testing::eventually([&] { return s.h().subscriberCount() == 1; }));
        s.h().push({{"type", "network_changed"}});
        EXPECT_EQ(second.nextData(), R"(data: {"type":"network_changed"})");
    }
    EXPECT_TRUE(testing::eventually([&] { return s.h().subscriberCount() == 0; }));
}

TEST(eventStream, theServersEndEndsOpenStreams) {
    serverHarness s;
    eventStream stream(s.endpoint(), eventsRequest(s));
    stream.nextData();
    s.stopServing();
    EXPECT_THROW(stream.nextData(), boost::system::system_error);
    EXPECT_TRUE(testing::eventually([&] { return s.h().subscriberCount() == 0; }));
}

TEST(eventStream, aClientThatStopsReadingNeverSlowsThePublisher) {
    serverHarness s;
    eventStream stalled(s.endpoint(), eventsRequest(s));
    stalled.nextData();
    // Big snapshots fill the socket buffers, then the subscriber queue; every publish
    // still returns.
    std::vector<phone> phones;
    // These strings alone come to 200 * 200 = 40,000 characters a list, so 300 publishes offer
    // about 12 million to a client that has stopped reading.
    for (int i = 0; i < 200; ++i)
        phones.push_back(phone{std::string(200, 'x'), "100.64.1." + std::to_string(i), false, "", "", "", ""});
    for (int i = 0; i < 300; ++i) {
        // Flipping one field makes every list differ from the one before; 300 calls are expected
        // to give revision 300.
        phones[0].Online = !phones[0].Online;
        s.h().setTailnet({{"state", "running"}}, phones);
    }
    EXPECT_EQ(revisionOf("data: " + s.h().snapshot()), 300u);
    // Once it reads again, the next snapshot that finds room brings it up to date.
    // Publishing at half the reading rate lets the backlog drain.
    std::uint64_t latest = 300;
    // Reads 1, 2, 3, 4 publish nothing, 301, nothing, 302. The loop ends only on the newest
    // revision, so latest must rise with each publish.
    for (int reads = 1; revisionOf(stalled.nextData()) != latest; ++reads) {
        if (reads % 2 != 0) continue;
        phones[0].Online = !phones[0].Online;
        s.h().setTailnet({{"state", "running"}}, phones);
        ++latest;
    }
}

TEST(eventStream, streamsOutliveTheHeaderTimeout) {
    serverOptions options;
    options.headerTimeout = 100ms;
    serverHarness s([](shellConfig& c) { c.keepAlive = 60ms; }, options);
    eventStream stream(s.endpoint(), eventsRequest(s));
    stream.nextData();
    // Five comments 60ms apart take about 300ms, three times the header timeout.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(stream.next(), ": keep-alive");
}

}  // namespace
}  // namespace pelmora
