/*
 * Drives the shell's loopback HTTP server with real requests and checks what comes back. Most
 * tests build a serverHarness, whose callback can change the config before the server starts, then
 * send requests through its fetch methods or raw bytes through rawExchange. Together they pin the
 * order of the checks: Host first, then path cleaning and page files, which need no key, and on
 * API routes origin and key before the method rule. The restart and log-out tests share a
 * restartProbe, which must outlive the server because callbacks on the server's threads write to
 * it.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/hub/hub.h"
#include "core/tailnet/overlay_node.h"
#include "core/server/shell_server.h"
#include "tests/server/test_http.h"
#include "tests/test_paths.h"

namespace pelmora {
namespace {

using testing::response;
using testing::serverHarness;
using verb = boost::beast::http::verb;
using namespace std::chrono_literals;

// Compared byte for byte, so even a reordered directive in the server's policy fails until this
// copy is changed too.
constexpr std::string_view csp =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self'; "
    "script-src 'self'; connect-src 'self'; frame-src http://127.0.0.1:*; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

// Beast's operator[] gives an empty view for an absent field, so a test that expects "" passes for
// an absent header as well as an empty one.
std::string header(const response& r, std::string_view name) {
    const auto v = r[name];
    return {v.data(), v.size()};
}

bool hasSecurityHeaders(const response& r) {
    return header(r, "X-Content-Type-Options") == "nosniff" && header(r, "X-Frame-Options") == "DENY" &&
           header(r, "Referrer-Policy") == "no-referrer" && header(r, "Content-Security-Policy") == csp;
}

// Without a line end, find gives npos and substr returns the whole text, so an empty answer fails
// the comparison instead of throwing.
std::string statusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

TEST(shellServer, hostCheckAcceptsOnlyTheExactListenerAddress) {
    serverHarness s;
    const auto port = std::to_string(s.endpoint().port());
    struct {
        std::string hostLines;
        bool allowed;
    } cases[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", true},
        {"Host:   127.0.0.1:" + port + "  \r\n", true},
        {"Host: localhost:" + port + "\r\n", false},
        {"Host: LOCALHOST:" + port + "\r\n", false},
        {"Host: [::1]:" + port + "\r\n", false},
        {"Host: 127.0.0.1\r\n", false},
        {"Host: 127.0.0.1:" + port + "0\r\n", false},
        {"Host: 127.0.0.2:" + port + "\r\n", false},
        {"", false},
        {"Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostLines);
        const auto raw = testing::rawExchange(
            s.endpoint(), "GET /shell.css HTTP/1.1\r\n" + c.hostLines + "Connection: close\r\n\r\n");
        if (c.allowed) {
            EXPECT_EQ(statusLine(raw), "HTTP/1.1 200 OK");
            EXPECT_NE(raw.find("X-Frame-Options: DENY\r\n"), std::string::npos);
        } else {
            EXPECT_EQ(statusLine(raw), "HTTP/1.1 403 Forbidden");
            EXPECT_TRUE(raw.ends_with("\r\n\r\nforbidden host\n"));
            EXPECT_EQ(raw.find("X-Frame-Options"), std::string::npos) << "no security headers";
            EXPECT_EQ(raw.find("Content-Security-Policy"), std::string::npos);
        }
    }
}

// Calls allowedHost directly, since a numeric listener address has no letters to vary. An empty
// listener address matches nothing, not even an equally empty Host.
TEST(shellServer, hostCheckIgnoresLetterCaseAndNeedsAnAddress) {
    EXPECT_TRUE(allowedHost(" Pelmora.Test:80 ", "pelmora.test:80"));
    EXPECT_FALSE(allowedHost("", ""));
    EXPECT_FALSE(allowedHost("127.0.0.1:1", ""));
}

// The requests end in different ways: page file, 404, redirect, key refusal, API answer and
// refused method. The trace holds only the status code, so the two that answer 200 look alike in
// it.
TEST(shellServer, securityHeadersOnEveryAnswerPastTheHostCheck) {
    serverHarness s;
    const response answers[] = {
        s.fetchWithoutKey(verb::get, "/"),
        s.fetchWithoutKey(verb::get, "/missing"),
        s.fetchWithoutKey(verb::get, "//shell.js"),
        s.fetchWithoutKey(verb::get, "/api/state"),
        s.fetch(verb::get, "/api/state"),
        s.fetch(verb::get, "/api/restart"),
    };
    for (const auto& r : answers) {
        SCOPED_TRACE(r.result_int());
        EXPECT_TRUE(hasSecurityHeaders(r));
    }
}

TEST(shellServer, originCheck) {
    serverHarness s;
    std::string upper = s.config().origin;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A neighbouring port that is sure to differ from the listener's: 50000 gives 49999, and port
    // 1 gives 2 so that port 0 is not used.
    const auto otherPort = "http://127.0.0.1:" + std::to_string(s.endpoint().port() == 1 ? 2 : s.endpoint().port() - 1);
    struct {
        std::string origin;
        unsigned status;
    } cases[] = {
        {s.config().origin, 200},
        {upper, 200},
        {otherPort, 403},
        {"null", 403},
        {"http://localhost:" + std::to_string(s.endpoint().port()), 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        const auto r = s.fetch(verb::get, "/api/state", {{"Origin", c.origin}});
        EXPECT_EQ(r.result_int(), c.status);
        if (c.status == 403) {
            EXPECT_EQ(r.body(), "forbidden origin\n");
            EXPECT_EQ(header(r, "Cache-Control"), "") << "the guard's refusals are not marked";
        }
    }
}

// Of two Origin headers one would go unchecked: a request with more than one is refused,
// whatever they say.
TEST(shellServer, originCheckRefusesMoreThanOneOrigin) {
    // Needs raw bytes, because fetch sets each header name once. The last row separates the two
    // fields and writes the second name in lower case, so the count must cover the whole header
    // and ignore the case of names.
    serverHarness s;
    const auto& origin = s.config().origin;
    struct {
        std::string originLines;
        bool allowed;
    } cases[] = {
        {"Origin: " + origin + "\r\n", true},
        {"Origin: " + origin + "\r\nOrigin: " + origin + "\r\n", false},
        {"Origin: " + origin + "\r\nOrigin: http://evil.example\r\n", false},
        {"Origin: http://evil.example\r\nOrigin: " + origin + "\r\n", false},
        {"Origin: " + origin + "\r\nX-Other: 1\r\norigin: " + testing::upperCase(origin) + "\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.originLines);
        const auto raw = testing::rawExchange(s.endpoint(), "GET /api/state HTTP/1.1\r\nHost: " + s.address() +
                                                                "\r\nX-Key: " + s.key() + "\r\n" + c.originLines +
                                                                "Connection: close\r\n\r\n");
        if (c.allowed) {
            EXPECT_EQ(statusLine(raw), "HTTP/1.1 200 OK");
        } else {
            EXPECT_EQ(statusLine(raw), "HTTP/1.1 403 Forbidden");
            EXPECT_TRUE(raw.ends_with("\r\n\r\nforbidden origin\n"));
        }
    }
}

// The key must match in full and in letter case, and /api/state and /api/device do not take it
// from the query. In the last row the query is right and the header wrong, and the header decides.
TEST(shellServer, keyCheck) {
    serverHarness s;
    const auto key = s.key();
    auto flipped = key;
    // Changes only the last character and keeps the length: a final 'a' becomes 'b' and anything
    // else becomes 'a', so the result always differs from the key.
    flipped.back() = flipped.back() == 'a' ? 'b' : 'a';
    struct {
        std::string name;
        std::string target;
        std::map<std::string, std::string> headers;
        unsigned status;
    } cases[] = {
        {"header", "/api/state", {{"X-Key", key}}, 200},
        {"no key", "/api/state", {}, 403},
        {"one character short", "/api/state", {{"X-Key", key.substr(0, key.size() - 1)}}, 403},
        {"one character long", "/api/state", {{"X-Key", key + "0"}}, 403},
        {"one byte different", "/api/state", {{"X-Key", flipped}}, 403},
        {"upper case", "/api/state", {{"X-Key", testing::upperCase(key)}}, 403},
        {"query on state", "/api/state?k=" + key, {}, 403},
        {"query on device", "/api/device?k=" + key, {}, 403},
        {"wrong header beats a right query", "/api/events?k=" + key, {{"X-Key", flipped}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = s.fetchWithoutKey(verb::get, c.target, c.headers);
        EXPECT_EQ(r.result_int(), c.status);
        if (c.status == 403) {
            EXPECT_EQ(r.body(), "forbidden\n");
        }
    }
}

// All three requests use GET on a route that wants POST. The first two are still refused for the
// key or the origin, and the 405 appears only once both pass.
TEST(shellServer, theGuardRunsBeforeTheMethodTest) {
    serverHarness s;
    const auto noKey = s.fetchWithoutKey(verb::get, "/api/restart");
    EXPECT_EQ(noKey.result_int(), 403);
    EXPECT_EQ(noKey.body(), "forbidden\n");
    const auto foreign = s.fetch(verb::get, "/api/restart", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.body(), "forbidden origin\n");
    const auto withKey = s.fetch(verb::get, "/api/restart");
    EXPECT_EQ(withKey.result_int(), 405);
    EXPECT_EQ(withKey.body(), "post only\n");
}

// An entry in subsystemRoutes replaces the route's placeholder. The handler here checks neither
// key nor method, so the 403 and the "post only" answer show that the server does both in front of
// it.
TEST(shellServer, aSubsystemsHandlerServesItsRouteBehindTheGuardAndMethodRule) {
    serverHarness s([](shellConfig& c) {
        c.subsystemRoutes["/api/pin/reset"] = [](httpExchange& e) -> boost::asio::awaitable<void> {
            co_await e.replyJSON(boost::beast::http::status::ok, "{\"ok\":true}");
        };
    });
    const auto served = s.fetch(verb::post, "/api/pin/reset");
    EXPECT_EQ(served.result_int(), 200);
    EXPECT_EQ(served.body(), "{\"ok\":true}");
    EXPECT_EQ(header(served, "Cache-Control"), "no-store");
    EXPECT_EQ(s.fetch(verb::get, "/api/pin/reset").body(), "post only\n");
    EXPECT_EQ(s.fetchWithoutKey(verb::post, "/api/pin/reset").result_int(), 403);
    EXPECT_EQ(s.fetch(verb::post, "/api/connect").result_int(), 501) << "routes without a handler keep the placeholder";
}

// What every route answers to a method it takes and to one it does not, once the guard
// has passed. Routes whose subsystems are not built yet answer the placeholder.
struct routeCase {
    std::string path;
    // Text instead of a verb value, so that rows can send "get" or "post" in lower case. Method
    // names are case-sensitive, and both are refused with 405.
    std::string method;
    unsigned status;
    std::string body;  // empty: not compared
};

// All rows go to one server, so its setup has to suit the whole table. Some routes, such as
// /api/state and /api/device, answer whatever the method is.
TEST(shellServer, routeTableMethodRules) {
    // Atomic because the callback runs on the server's threads while the test polls it. Declared
    // before the harness, like the directory, so that both outlive the server.
    std::atomic<int> restarts{0};
    testing::tempDir licenses;
    serverHarness s([&](shellConfig& c) {
        c.restart = [&](bool) { ++restarts; };
        c.licensesDir = licenses.path();
        c.device = [] { return Device{"pc", "linux", "", "Debian"}; };
    });
    // Makes the refresh row answer 503. Without it nothing would take the check, and the request
    // would end in 504 after refreshBound, as in refreshTimesOutWhenNoAnswerComes.
    s.h().closeTailnetDone();
    const std::string later = "not implemented yet\n";
    const routeCase cases[] = {
        {"/api/updates/check", "POST", 501, later},
        {"/api/updates/check", "GET", 405, "post only\n"},
        {"/api/updates/download", "POST", 501, later},
        {"/api/updates/download", "PUT", 405, "post only\n"},
        {"/api/updates/verify", "POST", 501, later},
        {"/api/updates/verify", "GET", 405, "post only\n"},
        {"/api/state", "GET", 200, ""},
        {"/api/state", "DELETE", 200, ""},
        {"/api/devices/refresh", "POST", 503, "device service stopped\n"},
        {"/api/devices/refresh", "GET", 405, "post only\n"},
        {"/api/device", "PATCH", 200, "{\"name\":\"pc\",\"platform\":\"linux\",\"model\":\"\",\"os\":\"Debian\"}\n"},
        {"/api/lan/discover", "POST", 501, later},
        {"/api/lan/discover", "GET", 405, "post only\n"},
        {"/api/lan/discovered", "GET", 405, "not supported\n"},
        {"/api/lan/discovered", "POST", 405, "not supported\n"},
        {"/api/lan/verify", "POST", 501, later},
        {"/api/lan/verify", "GET", 405, "post only\n"},
        {"/api/lan/pair", "POST", 501, later},
        {"/api/lan/pair", "GET", 405, "post only\n"},
        {"/api/duvurad/invite", "POST", 405, "not supported\n"},
        {"/api/duvurad/invite", "GET", 405, "not supported\n"},
        {"/api/connect", "POST", 501, later},
        {"/api/connect", "GET", 405, "post only\n"},
        {"/api/route", "POST", 501, later},
        {"/api/route", "GET", 405, "post only\n"},
        {"/api/token", "GET", 501, later},
        {"/api/token", "POST", 501, later},
        {"/api/token", "PUT", 405, "method not allowed\n"},
        {"/api/token", "get", 405, "method not allowed\n"},
        {"/api/pin", "GET", 501, later},
        {"/api/pin", "DELETE", 501, later},
        {"/api/pins", "GET", 501, later},
        {"/api/pin/reset", "POST", 501, later},
        {"/api/pin/reset", "GET", 405, "post only\n"},
        {"/api/licenses", "PUT", 200, "{\"files\":[]}\n"},
        {"/api/restart", "GET", 405, "post only\n"},
        {"/api/restart", "post", 405, "post only\n"},
        {"/api/restart", "POST", 204, ""},
        {"/api/logout", "GET", 405, "post only\n"},
        {"/api/logout", "POST", 204, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto r = s.fetchAs(c.method, c.path);
        EXPECT_EQ(r.result_int(), c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body(), c.body);
        }
        EXPECT_EQ(header(r, "Cache-Control"), "no-store") << "every guarded answer";
        if (c.status >= 400) {
            EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
        }
    }
    // Two rows count, POST /api/restart and POST /api/logout; the GET and the lower-case "post"
    // must not. The count is polled because a 204 does not prove that the callback has run.
    EXPECT_TRUE(testing::eventually([&] { return restarts == 2; }));
}

// A closing slash, other letter case or a longer name misses the route table, and the path is then
// looked up as a page file.
TEST(shellServer, pathsMatchExactlyAndFallThroughToTheFiles) {
    serverHarness s;
    for (std::string path : {"/api/state/", "/api/State", "/api/states", "/api", "/api/"}) {
        SCOPED_TRACE(path);
        const auto r = s.fetch(verb::get, path);
        EXPECT_EQ(r.result_int(), 404);
        EXPECT_EQ(r.body(), "404 page not found\n");
        EXPECT_EQ(header(r, "Cache-Control"), "") << "page files are not guarded";
    }
    // %61 is the letter a, so this target decodes to /api/state.
    EXPECT_EQ(s.fetch(verb::get, "/api/st%61te").result_int(), 200) << "decoded before matching";
}

// The files need no key and must equal those in the source tree byte for byte, so an embedded copy
// left stale after an edit fails here.
TEST(shellServer, pageFilesAreServedFromTheEmbeddedCopies) {
    serverHarness s;
    const std::string shell = std::string(PELMORA_SOURCE_DIR) + "/core/shell/";
    struct {
        std::string target;
        std::string source;
        std::string type;
    } cases[] = {
        {"/", shell + "index.html", "text/html; charset=utf-8"},
        {"/shell.js", shell + "shell.js", "text/javascript; charset=utf-8"},
        {"/shell.css", shell + "shell.css", "text/css; charset=utf-8"},
        {"/ui.css", shell + "ui.css", "text/css; charset=utf-8"},
        {"/logo.svg", shell + "logo.svg", "image/svg+xml"},
        {"/qr-decoder.js", std::string(PELMORA_SOURCE_DIR) + "/node_modules/jsqr/dist/jsQR.js",
         "text/javascript; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = s.fetchWithoutKey(verb::get, c.target);
        EXPECT_EQ(r.result_int(), 200);
        EXPECT_EQ(header(r, "Content-Type"), c.type);
        EXPECT_EQ(r.body(), testing::readFile(c.source));
        EXPECT_EQ(header(r, "Cache-Control"), "");
    }
    // A page file is found only under its own target; a closing slash or its path in the source
    // tree finds nothing.
    for (std::string target : {"/shell.js/", "/core/shell/index.html", "/CMakeLists.txt", "/shell_files.h"}) {
        SCOPED_TRACE(target);
        const auto r = s.fetchWithoutKey(verb::get, target);
        EXPECT_EQ(r.result_int(), 404);
        EXPECT_EQ(r.body(), "404 page not found\n");
    }
}

TEST(shellServer, indexHtmlRedirectsToTheRoot) {
    serverHarness s;
    auto r = s.fetchWithoutKey(verb::get, "/index.html");
    EXPECT_EQ(r.result_int(), 301);
    EXPECT_EQ(header(r, "Location"), "/");
    r = s.fetchWithoutKey(verb::get, "/index.html?s=abc");
    EXPECT_EQ(header(r, "Location"), "/?s=abc");
}

// Cleaning joins repeated slashes, drops "." segments and lets ".." remove the segment before it,
// stopping at the root: /api/lan/../state becomes /api/state. Percent codes are decoded first, so
// %2e%2e counts as "..", yet a space appears as %20 in the Location. No key is sent, so API paths
// are redirected before the key check.
TEST(shellServer, uncleanPathsRedirectToTheCleanPathWithTheQuery) {
    serverHarness s;
    struct {
        std::string target;
        std::string location;
    } cases[] = {
        {"//api/state", "/api/state"},
        {"/api/./state?x=1", "/api/state?x=1"},
        {"/api/lan/../state", "/api/state"},
        {"/a//b/", "/a/b/"},
        {"/..", "/"},
        {"/%2e%2e/shell.js", "/shell.js"},
        {"/a%20b/./c", "/a%20b/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = s.fetchWithoutKey(verb::get, c.target);
        EXPECT_EQ(r.result_int(), 301);
        EXPECT_EQ(header(r, "Location"), c.location);
    }
    // "zz" is not a pair of hexadecimal digits, so the target cannot be decoded and is refused
    // instead of redirected.
    EXPECT_EQ(s.fetchWithoutKey(verb::get, "/bad%zz").result_int(), 400);
}

// The body is compared as text, so the order of its keys counts. The phone's empty fields leave no
// keys, and seeding leaves the revision at 0. The version is the one the harness gives its hub.
TEST(shellServer, stateBeforeAnythingWasPublished) {
    serverHarness s([](shellConfig& c) {
        c.h->seedAccountless(phone{"Pelmora", "fd58:2f32:835b:4ff2::1", true, "accountless", "", "", ""});
    });
    const auto r = s.fetch(verb::get, "/api/state");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(r.body(),
              R"({"phones":[{"name":"Pelmora","ip":"fd58:2f32:835b:4ff2::1","online":true,)"
              R"("route":"accountless"}],"revision":0,"state":{"state":"starting"},"version":"1.2.3"})");
}

// The description is asked for on each request and not kept, hence two calls. Angle brackets are
// escaped, and empty fields are written out, unlike a phone's in the state answer.
TEST(shellServer, deviceAnswersTheSameDescriptionEveryTime) {
    int calls = 0;
    serverHarness s([&](shellConfig& c) {
        c.device = [&] {
            ++calls;
            return Device{"office <pc>", "linux", "", ""};
        };
    });
    for (int i = 0; i < 2; ++i) {
        const auto r = s.fetch(verb::get, "/api/device");
        EXPECT_EQ(header(r, "Content-Type"), "application/json");
        EXPECT_EQ(r.body(), "{\"name\":\"office \\u003cpc\\u003e\",\"platform\":\"linux\",\"model\":\"\",\"os\":\"\"}\n");
    }
    EXPECT_EQ(calls, 2);
}

// Raw bytes show whatever follows the header. Content-Length still gives the size of the whole
// page, while the answer must end at the blank line.
TEST(shellServer, headRequestsGetTheHeaderOnly) {
    serverHarness s;
    const auto raw = testing::rawExchange(
        s.endpoint(), "HEAD / HTTP/1.1\r\nHost: " + s.address() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLine(raw), "HTTP/1.1 200 OK");
    const auto index = testing::readFile(std::string(PELMORA_SOURCE_DIR) + "/core/shell/index.html");
    EXPECT_NE(raw.find("Content-Length: " + std::to_string(index.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(raw.ends_with("\r\n\r\n"));
}

TEST(shellServer, refreshAnswersTheTasksSnapshot) {
    serverHarness s;
    // Plays the task that answers refreshes. It is started before the request because fetch blocks
    // until the answer comes. co_spawn gets the lambda itself, not its result, so the closure
    // stays alive while the coroutine waits.
    boost::asio::co_spawn(
        s.io(),
        [&]() -> boost::asio::awaitable<void> {
            auto [ec, reply] = co_await s.h().tailnetChecks.async_receive(
                boost::asio::as_tuple(boost::asio::use_awaitable));
            // as_tuple returns the error instead of throwing it; after an error there is no reply
            // channel to send to.
            if (!ec) reply->try_send(boost::system::error_code{}, s.h().snapshot());
        },
        boost::asio::detached);
    const auto r = s.fetch(verb::post, "/api/devices/refresh");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(r.body(), s.h().snapshot());
}

// The tailnet is done here as in routeTableMethodRules, but the error state set first turns the
// 503 into a 200 whose snapshot carries the message.
TEST(shellServer, refreshAfterAFailedTailnetGivesTheErrorSnapshot) {
    serverHarness s;
    s.h().setTailnet({{"state", "error"}, {"message", "no tailnet here"}}, {});
    s.h().closeTailnetDone();
    const auto r = s.fetch(verb::post, "/api/devices/refresh");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_NE(r.body().find("no tailnet here"), std::string::npos);
}

// Nothing receives from tailnetChecks, so the request runs into the bound, cut to 100 ms to stay
// well within the client's own 10 s.
TEST(shellServer, refreshTimesOutWhenNoAnswerComes) {
    serverHarness s([](shellConfig& c) { c.refreshBound = 100ms; });
    const auto r = s.fetch(verb::post, "/api/devices/refresh");
    EXPECT_EQ(r.result_int(), 504);
    EXPECT_EQ(r.body(), "device status did not sync\n");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
}

// Records the restart calls and the node's log-out.
struct restartProbe {
    std::mutex mu;
    // One entry per restart call, holding its argument: false for a plain restart, true after a
    // log-out.
    std::vector<bool> wipes;
    // A promise can be fulfilled only once, so only the first call sets it and later ones are just
    // recorded.
    std::promise<void> firstCall;
    int logouts = 0;

    // The returned function keeps a bare pointer to this probe, so the probe must outlive the
    // server that holds the function.
    std::function<void(bool)> restart() {
        return [this](bool wipe) {
            std::lock_guard lock(mu);
            wipes.push_back(wipe);
            if (wipes.size() == 1) firstCall.set_value();
        };
    }
    std::vector<bool> calls() {
        std::lock_guard lock(mu);
        return wipes;
    }
};

// Refuses every call, but logout also counts itself and notes whether a restart came first.
class fakeNode : public tailnet::localClient {
public:
    explicit fakeNode(restartProbe& probe) : probe_(probe) {}
    boost::asio::awaitable<result<tailnet::nodeStatus>> status(context) override {
        co_return std::unexpected(error("not used"));
    }
    boost::asio::awaitable<result<tailnet::pingResult>> ping(context, ipAddr) override {
        co_return std::unexpected(error("not used"));
    }
    boost::asio::awaitable<result<void>> logout(context) override {
        // The coroutine has no co_await before it ends, so it cannot be suspended or change
        // threads while it holds the lock.
        std::lock_guard lock(probe_.mu);
        ++probe_.logouts;
        // The restart must wait for the log-out: none may have happened yet.
        sawRestartBefore_ = !probe_.wipes.empty();
        // Fails on purpose: the 204, the wipe and the restart must come all the same.
        co_return std::unexpected(error("log-out refused"));
    }
    // Also stays false when logout is not called at all, which is why the test checks that logouts
    // is 1.
    bool sawRestartBefore_ = false;

private:
    restartProbe& probe_;
};

TEST(shellServer, restartAnswers204AndRestartsWithoutWipe) {
    auto probe = std::make_shared<restartProbe>();
    serverHarness s([&](shellConfig& c) { c.restart = probe->restart(); });
    EXPECT_EQ(s.fetch(verb::get, "/api/restart").result_int(), 405);
    const auto r = s.fetch(verb::post, "/api/restart");
    EXPECT_EQ(r.result_int(), 204);
    EXPECT_EQ(r.body(), "");
    // The 204 alone does not show that the restart was called. ASSERT ends the test on a timeout,
    // before the calls are read.
    ASSERT_EQ(probe->firstCall.get_future().wait_for(10s), std::future_status::ready);
    // The braces make a list with the single element false, not a vector of a given size.
    EXPECT_EQ(probe->calls(), std::vector<bool>{false}) << "the refused GET restarted nothing";
}

TEST(shellServer, logoutAsksTheNodeThenWipesAndRestarts) {
    auto probe = std::make_shared<restartProbe>();
    auto node = std::make_shared<fakeNode>(*probe);
    serverHarness s([&](shellConfig& c) {
        c.restart = probe->restart();
        c.localControl = [node] { return node; };
    });
    const auto r = s.fetch(verb::post, "/api/logout");
    EXPECT_EQ(r.result_int(), 204) << "a failed log-out does not stop the log-out";
    ASSERT_EQ(probe->firstCall.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(probe->calls(), std::vector<bool>{true});
    EXPECT_EQ(probe->logouts, 1);
    EXPECT_FALSE(node->sawRestartBefore_);
}

TEST(shellServer, logoutBeforeTheNodeStartedSkipsTheNode) {
    auto probe = std::make_shared<restartProbe>();
    serverHarness s([&](shellConfig& c) {
        c.restart = probe->restart();
        // A null pointer stands for a node that has not started; the log-out must skip it and
        // still wipe and restart.
        c.localControl = [] { return std::shared_ptr<tailnet::localClient>(); };
    });
    EXPECT_EQ(s.fetch(verb::post, "/api/logout").result_int(), 204);
    ASSERT_EQ(probe->firstCall.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(probe->calls(), std::vector<bool>{true});
    EXPECT_EQ(probe->logouts, 0);
}

}  // namespace
}  // namespace pelmora
