// The per-phone proxy against the simulated phone over the simulated tailnet: opening,
// auth codes and the cookie, the host and origin checks, what the phone sees of a
// request and what the frame sees of a response, remembered ports, and closing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/device_world.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using testing::deviceWorld;
using testing::portHold;
using testing::fetch;
using testing::headerValues;
using testing::phoneIP;
using testing::proxyConnection;
using testing::shellOrigin;
using http = boost::beast::http::verb;
using status = boost::beast::http::status;
using namespace std::chrono_literals;

// The empty braces stand for the end-of-stream iterator, so the file is read to its end. A file
// that cannot be opened gives an empty string, not an error, so a missing "ports.json" shows up in
// the comparisons below as a difference in text.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(open, needsAPinAndReusesTheProxyWithFreshCodes) {
    deviceWorld world;
    world.startPhone();
    auto unpinned = world.set->open(phoneIP, "Phone");
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unpinned.error().message(), "device proxy is unavailable");
    // This address has no pin either, yet it gets a message of its own, so the address rule is
    // applied before the pin is looked up.
    auto invalid = world.set->open("8.8.8.8", "Phone");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "invalid device address");

    world.trust();
    auto first = world.set->open(phoneIP, "Phone");
    auto second = world.set->open(phoneIP, "Renamed");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->port, second->port);
    EXPECT_NE(first->code, second->code);
    EXPECT_EQ(first->code.size(), 64u);
    EXPECT_EQ(world.set->proxyFor(phoneIP)->name, "Phone");
    EXPECT_EQ(world.set->endpoint(phoneIP), phoneIP);
    EXPECT_EQ(readText(world.file("ports.json")), "{\"100.101.102.103\":" + std::to_string(first->port) + "}");

    // closeAll is final for the set: even a pinned phone gets no proxy afterwards. A test that
    // wants to open again after it has to call remakeSet first.
    world.set->closeAll();
    auto closed = world.set->open(phoneIP, "Phone");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "device proxy is unavailable");
    EXPECT_TRUE(testing::connectionRefused(first->port));
}

TEST(authCode, worksOnceAndNotAfterItExpires) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto opened = world.set->open(phoneIP, "Phone");
    ASSERT_TRUE(opened);
    const auto port = opened->port;

    auto exchanged = fetch(port, http::get, "/_pm_auth?k=" + opened->code);
    EXPECT_EQ(exchanged.result(), status::found);
    // The redirect to "/" takes the code out of the address the browser ends up on, and no-store
    // keeps the answer, which carries the cookie, out of caches.
    EXPECT_EQ(exchanged[boost::beast::http::field::location], "/");
    EXPECT_EQ(exchanged[boost::beast::http::field::cache_control], "no-store");
    const std::string cookie(exchanged[boost::beast::http::field::set_cookie]);
    EXPECT_EQ(cookie.substr(0, cookie.find('=')), "pm_proxy_" + std::to_string(port));
    EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos);

    // This code is left unused so that its age is the one reason to refuse it. The step of 121
    // seconds on the world's clock replaces real waiting.
    auto expiring = world.set->open(phoneIP, "Phone");
    ASSERT_TRUE(expiring);
    world.advanceClock(121s);
    struct testCase {
        const char* name;
        std::string target;
    } cases[] = {
        {"used", "/_pm_auth?k=" + opened->code},
        {"expired", "/_pm_auth?k=" + expiring->code},
        {"empty", "/_pm_auth?k="},
        {"missing", "/_pm_auth"},
        {"unknown", "/_pm_auth?k=" + std::string(64, '0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = fetch(port, http::get, c.target);
        EXPECT_EQ(refused.result(), status::forbidden);
        EXPECT_EQ(refused.body(), "forbidden\n");
        EXPECT_EQ(refused.count(boost::beast::http::field::set_cookie), 0u);
    }
    auto posted = world.set->open(phoneIP, "Phone");
    ASSERT_TRUE(posted);
    auto wrongMethod = fetch(port, http::post, "/_pm_auth?k=" + posted->code, {{"Origin", testing::shellOrigin}});
    // The shell's origin is refused for a POST before the path is looked at.
    EXPECT_EQ(wrongMethod.result(), status::forbidden);
    // With the proxy's own origin the POST passes the origin check, reaches the path and is
    // refused for its method instead.
    auto ownOrigin = fetch(port, http::post, "/_pm_auth?k=" + posted->code,
                           {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
    EXPECT_EQ(ownOrigin.result(), status::method_not_allowed);
    EXPECT_EQ(ownOrigin.body(), "method not allowed\n");
    // The same code still works, so the two refused POSTs did not use it up. Spending a code
    // before checking the method would make this a 403.
    EXPECT_EQ(fetch(port, http::get, "/_pm_auth?k=" + posted->code).result(), status::found);
}

TEST(authCode, sixteenOutstandingThenOneMoreDropsTheEarliest) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    std::vector<std::string> codes;
    std::uint16_t port = 0;
    // The opens are one second apart. Adding the seventeenth code pushes out codes[0]. codes[1],
    // issued at second 1 and checked at second 17, is then the earliest left, and its 16 seconds
    // are well short of the 121 used for expiry above. Keeping the last port is enough, since open
    // reuses the proxy and its port.
    for (int i = 0; i < 17; ++i) {
        auto opened = world.set->open(phoneIP, "Phone");
        ASSERT_TRUE(opened);
        port = opened->port;
        codes.push_back(opened->code);
        world.advanceClock(1s);
    }
    EXPECT_EQ(fetch(port, http::get, "/_pm_auth?k=" + codes[0]).result(), status::forbidden);
    for (int i = 1; i < 17; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fetch(port, http::get, "/_pm_auth?k=" + codes[i]).result(), status::found);
    }
}

TEST(proxyFront, checksHostOriginAndCookieBeforeAnythingReachesThePhone) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const std::string self = "127.0.0.1:" + std::to_string(port);
    // The right name with a wrong value, so that the "wrong cookie" row fails on the value and not
    // for want of a cookie.
    const std::string otherCookie = "pm_proxy_" + std::to_string(port) + "=" + std::string(64, 'a');
    struct testCase {
        const char* name;
        http method;
        // Rows without a Host rely on fetch to send one that the proxy accepts, as the rows ending
        // in ok show. A list may name a header twice, which is how the duplicate rows are built.
        testing::headerList headers;
        // The refusals share status 403, so it is the body that tells which check stopped the
        // request: host, origin or, with a plain "forbidden", the cookie.
        status expected;
        const char* body;  // for refusals
    } cases[] = {
        {"localhost refused", http::get, {{"Host", "localhost:" + std::to_string(port)}, {"Cookie", cookie}},
         status::forbidden, "forbidden host\n"},
        {"other port refused", http::get, {{"Host", "127.0.0.1:1"}, {"Cookie", cookie}}, status::forbidden,
         "forbidden host\n"},
        {"spaces accepted", http::get, {{"Host", "  " + self + "  "}, {"Cookie", cookie}}, status::ok, ""},
        {"two Host headers refused", http::get, {{"Host", self}, {"Host", self}, {"Cookie", cookie}}, status::forbidden,
         "forbidden host\n"},
        {"a second Host of another port refused", http::get,
         {{"Host", self}, {"Host", "127.0.0.1:1"}, {"Cookie", cookie}}, status::forbidden, "forbidden host\n"},
        {"shell origin GET", http::get, {{"Origin", shellOrigin}, {"Cookie", cookie}}, status::ok, ""},
        {"foreign origin GET", http::get, {{"Origin", "http://evil.example"}, {"Cookie", cookie}}, status::forbidden,
         "forbidden origin\n"},
        {"shell origin POST", http::post, {{"Origin", shellOrigin}, {"Cookie", cookie}}, status::forbidden,
         "forbidden origin\n"},
        {"POST without origin", http::post, {{"Cookie", cookie}}, status::forbidden, "forbidden origin\n"},
        {"POST with own origin", http::post, {{"Origin", own}, {"Cookie", cookie}}, status::method_not_allowed, ""},
        {"GET with own and a foreign origin", http::get,
         {{"Origin", own}, {"Origin", "http://evil.example"}, {"Cookie", cookie}}, status::forbidden,
         "forbidden origin\n"},
        {"POST with its own origin twice", http::post, {{"Origin", own}, {"Origin", own}, {"Cookie", cookie}},
         status::forbidden, "forbidden origin\n"},
        {"no cookie", http::get, {}, status::forbidden, "forbidden\n"},
        {"wrong cookie", http::get, {{"Cookie", otherCookie}}, status::forbidden, "forbidden\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.phone().clearRequests();
        auto res = fetch(port, c.method, "/", c.headers);
        EXPECT_EQ(res.result(), c.expected);
        // 405 is the phone's own answer to a POST of its page.
        const bool reachedPhone = c.expected == status::ok || c.expected == status::method_not_allowed;
        EXPECT_EQ(world.phone().requests().size(), reachedPhone ? 1u : 0u);
        if (!reachedPhone) {
            EXPECT_EQ(res.body(), c.body);
        }
    }
}

TEST(proxyForward, thePhoneSeesItsOwnHostAndOriginAndNoCookie) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize();
    world.phone().clearRequests();
    // The proxy's cookie sits between two others, so the check below shows that the Cookie header
    // goes as a whole, instead of the one entry being cut out of it.
    auto res = fetch(port, http::get, "/phone.js?v=1",
                     {{"Cookie", "a=1; " + cookie + "; b=2"},
                      {"Origin", "http://127.0.0.1:" + std::to_string(port)},
                      {"X-Forwarded-For", "10.1.1.1"},
                      {"Accept", "*/*"}});
    ASSERT_EQ(res.result(), status::ok);
    auto seen = world.phone().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/phone.js?v=1");
    EXPECT_TRUE(headerValues(seen[0], "Cookie").empty());
    EXPECT_TRUE(headerValues(seen[0], "X-Forwarded-For").empty());
    // A page served from the loopback address sends that address as its Origin. The phone would
    // take it for a foreign origin, so it is replaced by the phone's own, scheme and port
    // included.
    EXPECT_EQ(headerValues(seen[0], "Origin"), std::vector<std::string>{"https://100.101.102.103:47820"});
    EXPECT_EQ(headerValues(seen[0], "Host"), std::vector<std::string>{"100.101.102.103:47820"});
    EXPECT_EQ(headerValues(seen[0], "Accept"), std::vector<std::string>{"*/*"});

    // Without an Origin none is made up.
    world.phone().clearRequests();
    ASSERT_EQ(fetch(port, http::get, "/", {{"Cookie", cookie}}).result(), status::ok);
    ASSERT_EQ(world.phone().requests().size(), 1u);
    EXPECT_TRUE(headerValues(world.phone().requests()[0], "Origin").empty());
}

TEST(proxyForward, responsesLetOnlyTheShellFrameThePage) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize();
    auto page = fetch(port, http::get, "/", {{"Cookie", cookie}});
    ASSERT_EQ(page.result(), status::ok);
    EXPECT_NE(page.body().find("<html"), std::string::npos);
    // Comparing the whole list also proves that the response has a single policy header.
    // frame-ancestors stands between the other directives, not at the end, because a directive
    // that is already there is rewritten in place.
    EXPECT_EQ(headerValues(page, "Content-Security-Policy"),
              std::vector<std::string>{"default-src 'self'; frame-ancestors http://127.0.0.1:47829; script-src 'self'"});
    EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(page["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(page["Permissions-Policy"],
              "clipboard-read=(), clipboard-write=(), camera=(), microphone=(), geolocation=()");

    auto script = fetch(port, http::get, "/phone.js", {{"Cookie", cookie}});
    ASSERT_EQ(script.result(), status::ok);
    EXPECT_EQ(headerValues(script, "Content-Security-Policy"),
              std::vector<std::string>{"frame-ancestors http://127.0.0.1:47829"});

    // An answer to HEAD has no body, but its Content-Length must be the size that GET would give.
    // The page fetched above supplies that number, so both requests have to name the same path.
    auto head = fetch(port, boost::beast::http::verb::head, "/", {{"Cookie", cookie}});
    EXPECT_EQ(head.result(), status::ok);
    EXPECT_EQ(head[boost::beast::http::field::content_length], std::to_string(page.body().size()));
    auto missing = fetch(port, http::get, "/nothing", {{"Cookie", cookie}});
    EXPECT_EQ(missing.result(), status::not_found);
    EXPECT_EQ(missing["X-Content-Type-Options"], "nosniff");
}

TEST(proxyForward, keepsConnectionsOpenForReuseBothWays) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize();
    proxyConnection conn(port);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto res = conn.send(http::get, "/phone.css", {{"Cookie", cookie}});
        EXPECT_EQ(res.result(), status::ok);
        EXPECT_TRUE(res.keep_alive());
    }
    // Five requests, one dial: the phone connection went back to the pool each time.
    EXPECT_EQ(world.node->dialCalls(), 1);
    // The phone answers this POST with 405, yet its log must show the full 200000 bytes: the proxy
    // passes the body on whole, whatever the answer turns out to be. The own origin is needed to
    // get past the proxy's check.
    auto posted = conn.send(http::post, "/", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}},
                            std::string(200000, 'x'));
    EXPECT_EQ(posted.result(), status::method_not_allowed);
    auto logged = world.phone().requests().back();
    EXPECT_EQ(logged.method, "POST");
    EXPECT_EQ(logged.body.size(), 200000u);
}

TEST(proxyForward, unreachablePhoneGets502WithAnEmptyBody) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize();
    world.stopPhone();
    auto address = ipAddr::parse(phoneIP);
    world.node->unmapAddress(*address);
    // The cookie was obtained while the phone was still up, so the request passes the proxy's own
    // checks and the failure can come from the phone's side alone.
    auto res = fetch(port, http::get, "/", {{"Cookie", cookie}});
    EXPECT_EQ(res.result(), status::bad_gateway);
    EXPECT_EQ(res.body(), "");
}

TEST(listen, remembersPortsAndChoosesAFreshOneWhenTaken) {
    // Find a free port, then let "ports.json" name it for the phone.
    std::uint16_t remembered = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
        remembered = probe.local_endpoint().port();
    }
    portHold hold(remembered);
    ASSERT_TRUE(hold.held());
    deviceWorld world;
    std::ofstream(world.file("ports.json")) << "{\"100.101.102.103\":" << remembered
                                            << ",\"100.101.102.104\":80,\"192.168.1.20\":\"x\"}";
    world.startPhone();
    world.trust();
    auto opened = world.set->open(phoneIP, "Phone");
    // The malformed entry makes the whole file count as empty.
    ASSERT_TRUE(opened);
    world.set->closeAll();

    // closeAll has ended the old set, so a new one is needed. It is made before the file is
    // written and still finds the port, which means that the file is read no earlier than the
    // open.
    world.remakeSet();
    // This time the bad entry is a port out of range. It is dropped by itself and the phone's
    // entry still counts, unlike the "x" above, which spoils the whole file.
    std::ofstream(world.file("ports.json"), std::ios::trunc)
        << "{\"100.101.102.103\":" << remembered << ",\"100.101.102.104\":80}";
    hold.release();
    auto reused = world.set->open(phoneIP, "Phone");
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->port, remembered);
    // The proxy must let go of the port first, or the squatter's constructor would throw on the
    // bind.
    world.set->closeAll();

    // Taken by someone else: a fresh port, remembered instead.
    asio::io_context io;
    asio::ip::tcp::acceptor squatter(io, {asio::ip::address_v4::loopback(), remembered});
    world.remakeSet();
    auto fresh = world.set->open(phoneIP, "Phone");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->port, remembered);
    EXPECT_EQ(readText(world.file("ports.json")), "{\"100.101.102.103\":" + std::to_string(fresh->port) + "}");
    EXPECT_EQ(fetch(fresh->port, http::get, "/_pm_auth?k=" + fresh->code).result(), status::found);
}

TEST(listen, aFreshPortIsNeverAnotherPhonesRememberedPort) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    // The first two ports the system hands out belong to other phones.
    std::vector<std::uint16_t> handedOut;
    std::vector<std::uint16_t> othersPorts;
    testing::worldOptions options;
    {
        asio::io_context io;
        for (int i = 0; i < 2; ++i) {
            asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
            othersPorts.push_back(probe.local_endpoint().port());
        }
    }
    // Held until the scripted bind takes them, so that no other socket gets them first.
    auto holds = std::make_shared<std::map<std::uint16_t, std::unique_ptr<portHold>>>();
    for (const auto p : othersPorts) {
        auto hold = std::make_unique<portHold>(p);
        ASSERT_TRUE(hold->held());
        holds->emplace(p, std::move(hold));
    }
    std::ofstream(world.file("ports.json")) << "{\"100.101.102.104\":" << othersPorts[0] << ",\"192.168.1.20\":"
                                            << othersPorts[1] << "}";
    // Shared pointers let copies of the lambda use up one script and one set of holds. A map of
    // unique_ptr could not be captured by copy at all.
    auto script = std::make_shared<std::vector<std::uint16_t>>(othersPorts);
    auto ex = world.pool.io().get_executor();
    // handedOut is captured by reference, so it must outlive the opens made through this set. A
    // request for port 0 takes the next scripted port; once the script is empty, the 0 goes
    // through and the system picks.
    options.bind = [script, holds, ex, &handedOut](std::uint16_t port) {
        std::uint16_t chosen = port;
        if (port == 0 && !script->empty()) {
            chosen = script->front();
            script->erase(script->begin());
        }
        // The hold itself would block the bind, so it is released immediately before.
        if (auto held = holds->find(chosen); held != holds->end()) held->second->release();
        auto listener = bindLoopback(ex, chosen);
        if (listener) handedOut.push_back(listener->local_endpoint().port());
        return listener;
    };
    world.remakeSet(options);
    auto opened = world.set->open(phoneIP, "Phone");
    ASSERT_TRUE(opened);
    ASSERT_EQ(handedOut.size(), 3u);
    EXPECT_EQ(handedOut[0], othersPorts[0]);
    EXPECT_EQ(handedOut[1], othersPorts[1]);
    EXPECT_EQ(opened->port, handedOut[2]);
    EXPECT_NE(opened->port, othersPorts[0]);
    EXPECT_NE(opened->port, othersPorts[1]);
    // The listeners kept open meanwhile are closed again.
    EXPECT_TRUE(testing::connectionRefused(othersPorts[0]));
    EXPECT_TRUE(testing::connectionRefused(othersPorts[1]));
    EXPECT_EQ(readText(world.file("ports.json")),
              "{\"100.101.102.103\":" + std::to_string(opened->port) + ",\"100.101.102.104\":" +
                  std::to_string(othersPorts[0]) + ",\"192.168.1.20\":" + std::to_string(othersPorts[1]) + "}");
}

TEST(listen, anUnwritablePortsFileKeepsThePortForThisRun) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    // A directory of that name can neither be opened for writing nor be replaced by renaming a
    // file over it, and the entry inside keeps a plain remove from clearing it away.
    std::filesystem::create_directory(world.file("ports.json"));
    std::ofstream(world.file("ports.json") + "/keep") << "x";
    auto opened = world.set->open(phoneIP, "Phone");
    ASSERT_TRUE(opened);
    // Just this proxy is closed. closeAll would end the set, and the test is about what the living
    // set remembers.
    world.set->proxyFor(phoneIP)->close();
    portHold hold(opened->port);
    ASSERT_TRUE(hold.held());
    // Still remembered in memory: the same port again while this set lives.
    ASSERT_TRUE(world.set->resetPin(phoneIP, world.phone().pin(), false));
    // The port has to be free again for the second open to bind it. Nothing could be saved, so the
    // same number can come from the set's memory alone.
    hold.release();
    auto again = world.set->open(phoneIP, "Phone");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port, opened->port);
}

TEST(listen, aPortsFileThatCouldNotBeReadIsKeptWhenAPhoneGetsAPort) {
    struct testCase {
        const char* name;
        std::string content;
        // Whether a copy of the old content must remain. Saving the new port overwrites
        // "ports.json", so content that could not be read would be lost without a copy. The rows
        // that were read properly leave none.
        bool kept;
    } cases[] = {
        {"read whole", "{\"10.0.0.9\":51234}", false},
        // Dropping a port outside 1024 to 65535 is the file's rule, not damage.
        {"a port out of range", "{\"100.101.102.103\":80}", false},
        {"does not parse", "{\"100.101.102.103\":", true},
        {"a port that is no number", "{\"100.101.102.103\":\"51234\"}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deviceWorld world;
        world.startPhone();
        world.trust();
        std::ofstream(world.file("ports.json")) << c.content;

        auto opened = world.set->open(phoneIP, "Phone");
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_NE(readText(world.file("ports.json")).find("\"100.101.102.103\":" + std::to_string(opened->port)),
                  std::string::npos);
        const auto kept = copiesOf(world, "ports.json");
        ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(readText(world.file(kept[0])), c.content);
        }
    }
}

TEST(setRoute, movesTheProxyToAnotherAddressOfThePhone) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto second = ipAddr::parse(testing::otherPhoneIP);
    // Both addresses lead to the same simulated phone, so the move changes the address and not the
    // phone or its key.
    ASSERT_TRUE(world.node->mapAddress(*second, {asio::ip::address_v4::loopback(), world.phone().port()}));
    auto [port, cookie] = world.openAndAuthorize();
    ASSERT_EQ(fetch(port, http::get, "/phone.css", {{"Cookie", cookie}}).result(), status::ok);

    auto p = world.set->proxyFor(phoneIP);
    auto target = phoneTarget(testing::otherPhoneIP);
    ASSERT_TRUE(p && target);
    // The flag says whether the route changed: the first call moves it, the second asks for what
    // is already set. The address is the one now in use.
    EXPECT_EQ(world.set->setRoute(phoneIP, p, *target), std::make_pair(std::string(testing::otherPhoneIP), true));
    EXPECT_EQ(world.set->setRoute(phoneIP, p, *target), std::make_pair(std::string(testing::otherPhoneIP), false));
    EXPECT_EQ(world.set->endpoint(phoneIP), testing::otherPhoneIP);

    world.phone().clearRequests();
    // Port and cookie survive the move, so an open frame can go on using them. The shell's origin
    // is allowed on a GET and is replaced as well, by the origin of the new address.
    ASSERT_EQ(fetch(port, http::get, "/phone.css", {{"Cookie", cookie}, {"Origin", shellOrigin}}).result(), status::ok);
    auto seen = world.phone().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(headerValues(seen[0], "Host"), std::vector<std::string>{"100.101.102.104:47820"});
    EXPECT_EQ(headerValues(seen[0], "Origin"), std::vector<std::string>{"https://100.101.102.104:47820"});

    // The proxy is filed under the address it was opened with, so naming the other one finds no
    // match: an empty address and no change.
    EXPECT_EQ(world.set->setRoute(testing::otherPhoneIP, p, *target), std::make_pair(std::string(), false));
}

}  // namespace
}  // namespace pelmora
