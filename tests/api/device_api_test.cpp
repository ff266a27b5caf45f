// The device API through the real shell server: statuses, texts and content types of
// every route, and the opening of a phone from "needsTrust" to a working auth code.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/base/random.h"
#include "tests/api/api_world.h"

namespace pelmora {
namespace {

using testing::apiWorld;
using testing::response;
namespace http = boost::beast::http;

constexpr const char* json = "application/json";
constexpr const char* text = "text/plain; charset=utf-8";

// A JSON object of `size` bytes: `prefix` padded with white space before its "}".
std::string paddedBody(const std::string& prefix, std::size_t size) {
    std::string body = prefix;
    body.append(size - prefix.size() - 1, ' ');
    return body + "}";
}

TEST(deviceAPI, answersEveryRouteWithItsStatusTextAndKind) {
    apiWorld world;
    const std::string pin = randomHex(32);
    struct testCase {
        http::verb method;
        std::string path;
        std::string body;
        unsigned status;
        std::string answer;
        const char* contentType;
    };
    const std::vector<testCase> cases = {
        {http::verb::get, "/api/connect", "", 405, "post only\n", text},
        {http::verb::get, "/api/route", "", 405, "post only\n", text},
        {http::verb::get, "/api/pin/reset", "", 405, "post only\n", text},
        {http::verb::put, "/api/token", "", 405, "method not allowed\n", text},
        {http::verb::post, "/api/connect", "not json", 400, "invalid device\n", text},
        {http::verb::post, "/api/connect", R"({"ip":5})", 400, "invalid device\n", text},
        {http::verb::post, "/api/connect", paddedBody(R"({"ip":"100.101.102.200")", 4097), 400, "invalid device\n",
         text},
        // Within the limit, an address neither listed nor pinned.
        {http::verb::post, "/api/connect", paddedBody(R"({"ip":"100.101.102.200")", 4096), 403,
         "{\"error\":\"unknown phone\"}\n", json},
        {http::verb::post, "/api/connect", R"({"ip":""})", 403, "{\"error\":\"unknown phone\"}\n", json},
        {http::verb::post, "/api/route", paddedBody(R"({"ip":"100.101.102.103")", 257), 400, "invalid device\n", text},
        {http::verb::post, "/api/route", paddedBody(R"({"IP":"100.101.102.103")", 256), 200,
         "{\"endpoint\":\"\",\"changed\":false}\n", json},
        {http::verb::post, "/api/route", "[", 400, "invalid device\n", text},
        {http::verb::post, "/api/token", "{", 400, "invalid pairing\n", text},
        {http::verb::post, "/api/token", paddedBody(R"({"ip":"100.101.102.103")", 4097), 400, "invalid pairing\n",
         text},
        {http::verb::post, "/api/token", R"({"ip":"100.101.102.103","token":"abc"})", 400,
         "{\"error\":\"device is not verified\"}\n", json},
        {http::verb::post, "/api/token", R"({"ip":"8.8.8.8","token":"abc"})", 400,
         "{\"error\":\"invalid device address\"}\n", json},
        {http::verb::get, "/api/token?ip=100.101.102.103", "", 200, "{\"token\":\"\"}\n", json},
        {http::verb::get, "/api/pin?ip=100.101.102.103", "", 200, "{\"pin\":\"\"}\n", json},
        {http::verb::post, "/api/pin?ip=not-an-address", "", 200, "{\"pin\":\"\"}\n", json},
        {http::verb::get, "/api/pins", "", 200, "{\"pins\":[]}\n", json},
        {http::verb::post, "/api/pin/reset", "nope", 400, "invalid device\n", text},
        {http::verb::post, "/api/pin/reset", R"({"ip":"8.8.8.8","newPin":")" + pin + "\"}", 400,
         "{\"error\":\"invalid device address\"}\n", json},
        {http::verb::post, "/api/pin/reset", R"({"ip":"100.101.102.103","newPin":"abc"})", 400,
         "{\"error\":\"invalid key fingerprint\"}\n", json},
        {http::verb::post, "/api/pin/reset", R"({"ip":"100.101.102.103","forget":true})", 204, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.path + " " + c.body.substr(0, 60));
        const response res = world.request(c.method, c.path, c.body);
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.answer);
        if (c.contentType) {
            EXPECT_EQ(res[http::field::content_type], c.contentType);
        }
        EXPECT_EQ(res[http::field::cache_control], "no-store");
    }
    // Nothing reached the overlay node: an unknown phone is never dialled.
    EXPECT_EQ(world.node->dialCalls(), 0);
}

TEST(deviceAPI, opensAListedPhoneAfterTheUserTrustsItsKey) {
    apiWorld world;
    auto& sim = world.startPhone("pixel");
    world.mapOverlay(testing::tailnetIP, sim.port());
    world.listOnTailnet({testing::tailnetIP});

    const auto first = world.post("/api/connect", R"({"ip":" 100.101.102.103 ","name":"My Pixel"})");
    ASSERT_EQ(first.result_int(), 200u) << first.body();
    EXPECT_EQ(first.body(),
              R"({"needsTrust":true,"ip":"100.101.102.103","name":"My Pixel","pin":")" + sim.pin() + "\"}\n");
    EXPECT_EQ(world.set->proxyFor(testing::tailnetIP), nullptr);
    EXPECT_TRUE(sim.requests().empty()) << "a key probe sends no request";

    const auto reset = world.post("/api/pin/reset", R"({"ip":"100.101.102.103","newPin":")" + sim.pin() + "\"}");
    ASSERT_EQ(reset.result_int(), 204u) << reset.body();
    EXPECT_EQ(world.request(http::verb::get, "/api/pin?ip=100.101.102.103").body(),
              "{\"pin\":\"" + sim.pin() + "\"}\n");
    EXPECT_EQ(world.request(http::verb::get, "/api/pins").body(),
              R"({"pins":[{"ip":"100.101.102.103","pin":")" + sim.pin() + R"(","name":"pixel"}]})" "\n");

    const auto second = world.post("/api/connect", R"({"ip":"100.101.102.103","name":"My Pixel"})");
    ASSERT_EQ(second.result_int(), 200u) << second.body();
    const auto answer = boost::json::parse(second.body()).as_object();
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer.at("endpoint").as_string(), testing::tailnetIP);
    const auto [port, code] = testing::parseAuthURL(std::string(answer.at("url").as_string()));
    auto p = world.set->proxyFor(testing::tailnetIP);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(port, p->port);
    EXPECT_EQ(code.size(), 64u);

    const auto exchanged = testing::fetchProxy(port, "/_pm_auth?k=" + code);
    EXPECT_EQ(exchanged.result_int(), 302u);
    const std::string cookie(exchanged[http::field::set_cookie]);
    EXPECT_EQ(testing::fetchProxy(port, "/_pm_auth?k=" + code).result_int(), 403u) << "a code works once";
    const auto page = testing::fetchProxy(port, "/", cookie.substr(0, cookie.find(';')));
    EXPECT_EQ(page.result_int(), 200u);
}

TEST(deviceAPI, storesReadsAndRemovesTheTokenOfAPinnedPhone) {
    apiWorld world;
    const std::string pin = randomHex(32);
    world.trust(testing::tailnetIP, pin);
    EXPECT_EQ(world.post("/api/token", R"({"IP":"100.101.102.103","Token":"secret-token"})").result_int(), 204u);
    EXPECT_EQ(world.request(http::verb::get, "/api/token?ip=100.101.102.103").body(),
              "{\"token\":\"secret-token\"}\n");
    EXPECT_EQ(world.tokens->get(pin), "secret-token");
    EXPECT_EQ(world.post("/api/token", R"({"ip":"100.101.102.103","token":""})").result_int(), 204u);
    EXPECT_EQ(world.request(http::verb::get, "/api/token?ip=100.101.102.103").body(), "{\"token\":\"\"}\n");
}

TEST(deviceAPI, connectFailuresAnswerJsonWithTheirMessage) {
    apiWorld world;
    world.listOnTailnet({testing::tailnetIP, "8.8.8.8"});
    // Listed but nothing answers: the key probe's dial error.
    const auto unreachable = world.post("/api/connect", R"({"ip":"100.101.102.103"})");
    EXPECT_EQ(unreachable.result_int(), 502u);
    EXPECT_EQ(unreachable[http::field::content_type], json);
    const auto message = boost::json::parse(unreachable.body()).as_object();
    EXPECT_FALSE(message.at("error").as_string().empty());

    const auto invalid = world.post("/api/connect", R"({"ip":"8.8.8.8"})");
    EXPECT_EQ(invalid.result_int(), 502u);
    EXPECT_EQ(invalid.body(), "{\"error\":\"invalid device address\"}\n");

    // Pinned after closeAll: the proxy cannot open.
    world.trust(testing::tailnetIP, randomHex(32));
    world.set->closeAll();
    const auto closed = world.post("/api/connect", R"({"ip":"100.101.102.103"})");
    EXPECT_EQ(closed.result_int(), 502u);
    EXPECT_EQ(closed.body(), "{\"error\":\"device proxy is unavailable\"}\n");
}

TEST(deviceAPI, retryRunsARouteChangeForAListedTailnetPhone) {
    apiWorld world;
    world.startPhoneAnsweringAtItsSecondAddress();

    const auto plain = world.post("/api/connect", R"({"ip":"100.101.102.103"})");
    ASSERT_EQ(plain.result_int(), 200u) << plain.body();
    EXPECT_EQ(boost::json::parse(plain.body()).at("endpoint").as_string(), testing::tailnetIP);
    EXPECT_EQ(world.node->dialCalls(), 0) << "without retry no route change probes anything";

    const auto retried = world.post("/api/connect", R"({"ip":"100.101.102.103","retry":true})");
    ASSERT_EQ(retried.result_int(), 200u) << retried.body();
    EXPECT_EQ(boost::json::parse(retried.body()).at("endpoint").as_string(), testing::otherTailnetIP);
    EXPECT_EQ(world.set->endpoint(testing::tailnetIP), testing::otherTailnetIP);
}

TEST(deviceAPI, routeAnswersTheMoveOfAnOpenProxy) {
    apiWorld world;
    world.startPhoneAnsweringAtItsSecondAddress();
    ASSERT_TRUE(world.set->open(testing::tailnetIP, "pixel").has_value());

    EXPECT_EQ(world.post("/api/route", R"({"ip":"100.101.102.103"})").body(),
              "{\"endpoint\":\"100.101.102.104\",\"changed\":true}\n");
    EXPECT_EQ(world.post("/api/route", R"({"ip":"100.101.102.103"})").body(),
              "{\"endpoint\":\"100.101.102.104\",\"changed\":false}\n");
    // Requests now travel to the phone over the new address.
    auto p = world.set->proxyFor(testing::tailnetIP);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->target().text(), "https://100.101.102.104:47820");
}

}  // namespace
}  // namespace pelmora
