/*
 * Runs the update service against a scripted release server and asserts on the status it answers,
 * the requests the server logged and the files it leaves in the updates directory. Most tests
 * build an updateWorld, publish a manifest or script a reply, build a service for a controller
 * version and then call check. The last argument of check is false for a manual check, which asks
 * the site, and true for an automatic one, which may answer from the cache. A reply has to be
 * scripted before the check that should meet it. Where a reply stalls until it is cancelled or
 * released, a second thread does that, because runSync holds the test thread until the coroutine
 * ends.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/base/context.h"
#include "core/base/fs.h"
#include "core/storage/atomic_file.h"
#include "tests/support/run_sync.h"
#include "tests/updates/update_world.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::manifestSpec;
using testing::releaseServer;
using testing::runSync;
using testing::scriptedReply;
using testing::siteHost;
using testing::updateWorld;

const std::string manifestTarget = releaseServer::manifestTarget();

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Reads in binary mode so that comparisons see the exact bytes on disk. A file that cannot be
// opened reads as an empty string, not as an error.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The rows fix both the ordering and which controller versions take part at all. Parts compare as
// numbers, so 2.9.7 is older than 2.10.0 although it sorts later as text, and a pre-release such
// as 2.4.0-rc.1 comes before 2.4.0. An rc or dev suffix is accepted, while alpha, a leading v, a
// leading zero or a missing part gives "unsupported".
TEST(UpdateCheck, VersionTableAgainstTheSite) {
    struct row {
        const char* controller;
        const char* release;
        const char* status;
    };
    const row rows[] = {
        {"2.4.0", "2.4.0", "up_to_date"},     {"2.4.0-rc.1", "2.4.0", "available"},
        {"2.4.0-dev", "2.4.0", "available"},  {"2.9.7", "2.10.0", "available"},
        {"2.4.1", "2.4.0", "up_to_date"},     {"", "2.5.0", "unsupported"},
        {"dev", "2.5.0", "unsupported"},      {"2.4", "2.5.0", "unsupported"},
        {"v2.4.0", "2.5.0", "unsupported"},   {"02.4.0", "2.5.0", "unsupported"},
        {"2.4.0-alpha.1", "2.5.0", "unsupported"},
    };
    updateWorld world;
    for (const auto& r : rows) {
        world.publish({.version = r.release, .package = "package"});
        // Cleared for each row, because the world is shared and the empty-log assertion below must
        // speak for this row's check alone.
        world.site.clearLog();
        auto service = world.service(r.controller);
        const auto answer = world.check(*service, false);
        EXPECT_EQ(answer.status, r.status) << r.controller << " against " << r.release;
        EXPECT_EQ(answer.offer.has_value(), std::string_view(r.status) == "available");
        // "unsupported" is answered at once: nothing fetched, nothing stored.
        if (std::string_view(r.status) == "unsupported") {
            EXPECT_TRUE(world.site.requests().empty()) << r.controller;
        }
    }
}

TEST(UpdateCheck, OfferCarriesThePackageAndTheRequestIsTheProducts) {
    updateWorld world;
    const std::string package = testing::packageBytes(1000);
    world.publish({.version = "2.5.0", .notes = {{"en", "E"}, {"zh", "Z"}, {"fr", "F"}}, .package = package});
    auto service = world.service("2.4.0");
    const auto answer = world.check(*service, false);
    // Fatal on mismatch, because the lines below dereference the offer, which exists only for
    // "available".
    ASSERT_EQ(answer.status, "available");
    EXPECT_EQ(answer.offer->version, "2.5.0");
    EXPECT_EQ(answer.offer->name, testing::packageName("2.5.0"));
    EXPECT_EQ(answer.offer->size, 1000);
    EXPECT_EQ(answer.offer->notes.at("fr"), "F");
    EXPECT_EQ(answer.offer->action, "linux");
    const auto requests = world.site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].host, siteHost);
    EXPECT_EQ(requests[0].target, manifestTarget);
    EXPECT_EQ(requests[0].userAgent, "Pelmora-AppUpdate");
}

TEST(UpdateCheck, ManifestsThatAreRefused) {
    // A well-formed digest, so that each asset row breaks one property only: the size, the letter
    // case, the length (63 digits instead of 64) or the package name.
    const std::string digest = testing::sha256Hex("x");
    const std::string name = testing::packageName("2.5.0");
    struct row {
        const char* what;
        std::string body;
        const char* status;
    };
    const std::vector<row> rows = {
        {"not JSON", "<html>rate limited</html>", "invalid"},
        {"a tag without v", testing::manifestJson({.tag = "2.5.0", .package = "x"}), "invalid"},
        {"blank Chinese notes", testing::manifestJson({.notes = {{"en", "E"}, {"zh", " \u3000"}}, .package = "x"}),
         "invalid"},
        {"no English notes", testing::manifestJson({.notes = {{"zh", "Z"}}, .package = "x"}), "invalid"},
        {"an asset of size 0", testing::manifestJson({.assets = {{name, {0, digest}}}}), "invalid"},
        {"an upper-case digest", testing::manifestJson({.assets = {{name, {1, upper(digest)}}}}),
         "invalid"},
        {"a short digest", testing::manifestJson({.assets = {{name, {1, digest.substr(1)}}}}), "invalid"},
        {"no package for this build",
         testing::manifestJson({.assets = {{"Pelmora-Controller-2.5.0-windows-x64.exe", {1, digest}}}}), "no_asset"},
        {"an older release", testing::manifestJson({.version = "2.3.9", .package = "x"}), "up_to_date"},
        {"the same release", testing::manifestJson({.version = "2.4.0", .package = "x"}), "up_to_date"},
    };
    updateWorld world;
    for (const auto& r : rows) {
        // Published as raw text, since several of these bodies could not come from a well-formed
        // release. The controller stays at 2.4.0, so 2.3.9 and 2.4.0 in the last two rows are
        // valid manifests with nothing newer to offer.
        world.publishManifest(r.body);
        auto service = world.service("2.4.0");
        EXPECT_EQ(world.check(*service, false).status, r.status) << r.what;
    }
}

// A 404 is an answer of its own, "no_release", while other failures to obtain a whole body become
// "network". The 500 row carries a valid manifest to show that the HTTP status decides before the
// body does. The cut-off rows end early, and a partial body must not be reported as "invalid".
TEST(UpdateCheck, SiteAnswers) {
    struct row {
        const char* what;
        scriptedReply reply;
        const char* status;
    };
    const std::vector<row> rows = {
        {"404", {.status = 404, .body = "Not Found"}, "no_release"},
        {"500", {.status = 500, .body = testing::manifestJson({.package = "x"})}, "network"},
        {"a body cut off", {.body = testing::manifestJson({.package = "x"}), .cutAfter = 20}, "network"},
        {"a length longer than the body",
         {.body = testing::manifestJson({.package = "x"}), .announce = 100000, .cutAfter = 200}, "network"},
        {"chunked", {.body = testing::manifestJson({.package = "x"}), .chunked = true}, "available"},
    };
    updateWorld world;
    for (const auto& r : rows) {
        world.site.script(siteHost, manifestTarget, r.reply);
        auto service = world.service("2.4.0");
        EXPECT_EQ(world.check(*service, false).status, r.status) << r.what;
    }
}

// Pads a manifest with spaces inside its English notes to exactly `size` bytes.
std::string manifestOfSize(std::size_t size) {
    // Measures the manifest with its one-letter note first. A space needs no JSON escape, so each
    // one adds exactly one byte: if this came to 400 bytes, a request for 524288 would add 523888
    // spaces. The size asked for must not be below the bare size, or the unsigned subtraction
    // wraps round.
    const std::string bare = testing::manifestJson({.notes = {{"en", "E"}, {"zh", "Z"}}, .package = "x"});
    std::string padded = testing::manifestJson({.notes = {{"en", "E" + std::string(size - bare.size(), ' ')}, {"zh", "Z"}},
                                                .package = "x"});
    EXPECT_EQ(padded.size(), size);
    return padded;
}

// The limit is 524288 bytes (512 * 1024) inclusive: that size passes and one byte more is
// "invalid", not "network". Both framings are tried because a chunked reply announces no total
// length, so its size shows only as the bytes arrive.
TEST(UpdateCheck, ManifestSizeLimit) {
    updateWorld world;
    for (const bool chunked : {false, true}) {
        world.publishManifest(manifestOfSize(524288), {.chunked = chunked});
        auto service = world.service("2.4.0");
        EXPECT_EQ(world.check(*service, false).status, "available") << "chunked " << chunked;
        world.publishManifest(manifestOfSize(524289), {.chunked = chunked});
        EXPECT_EQ(world.check(*service, false).status, "invalid") << "chunked " << chunked;
    }
}

TEST(UpdateCheck, RedirectsThroughTheGuard) {
    const std::string asset1 = "/files/1";
    struct row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> chain;  // host, Location it answers
        const char* status;
    };
    // Each hop redirects to the next; the last answers the manifest.
    const std::vector<row> rows = {
        {"to an asset host", {{siteHost, "https://assets-a.test/files/1"}}, "available"},
        {"to an asset host on port 443", {{siteHost, "https://assets-b.test:443/files/1"}}, "available"},
        {"four redirects",
         {{siteHost, "https://assets-a.test/hop/1"},
          {testing::assetHostA, "https://assets-b.test/hop/2"},
          {testing::assetHostB, "/hop/3"},
          {testing::assetHostB, "https://assets-a.test/files/1"}},
         "available"},
        {"a fifth redirect",
         {{siteHost, "https://assets-a.test/hop/1"},
          {testing::assetHostA, "https://assets-b.test/hop/2"},
          {testing::assetHostB, "/hop/3"},
          {testing::assetHostB, "https://assets-a.test/hop/4"},
          {testing::assetHostA, "https://assets-a.test/files/1"}},
         "network"},
        {"to http", {{siteHost, "http://assets-a.test/files/1"}}, "network"},
        {"to port 8443", {{siteHost, "https://assets-a.test:8443/files/1"}}, "network"},
        {"to a fourth host", {{siteHost, "https://stray.test/files/1"}}, "network"},
    };
    for (const auto& r : rows) {
        // A fresh world for each row, because the chains reuse hosts and targets such as /files/1,
        // and the zero-request check below counts by target.
        updateWorld world;
        std::string target = manifestTarget;
        std::string lastHost = siteHost;
        // Walks the chain, keeping the host and target that the next reply must be scripted under.
        // With four redirects, the site points to /hop/1 on the first asset host, that to /hop/2
        // on the second, the bare path /hop/3 stays on the second, and the last Location leads to
        // /files/1 on the first, where the manifest is put.
        for (const auto& [host, location] : r.chain) {
            world.site.script(host, target, {.status = 302, .location = location});
            // A Location that starts with a slash keeps the current host, so it is completed with
            // that host before parsing.
            auto next = parseAddress(location.front() == '/' ? "https://" + host + location : location);
            target = next->target;
            lastHost = next->host;
        }
        // Scripted for the refused chains as well, so the manifest is waiting at the hop that must
        // not be requested.
        world.site.script(lastHost, target, {.body = testing::manifestJson({.package = "x"})});
        auto service = world.service("2.4.0");
        EXPECT_EQ(world.check(*service, false).status, r.status) << r.what;
        if (std::string_view(r.status) == "network") {
            // Refused before it was followed: the refused hop was never asked.
            EXPECT_EQ(world.site.requestCount(target), 0u) << r.what;
        }
    }
}

TEST(UpdateCheck, RefusedRedirectFailsTheRequestWithItsMessage) {
    updateWorld world;
    world.site.script(siteHost, manifestTarget, {.status = 301, .location = "https://stray.test/x"});
    auto service = world.service("2.4.0");
    auto r = runSync(world.io, [&]() -> boost::asio::awaitable<result<void>> {
        // Calls get directly because check reduces a failure to the status "network", and the
        // message would not be visible. The awaitable is move-only, hence the std::move when it is
        // awaited.
        auto getting = service->get(context::background(), manifestPath);
        auto response = co_await std::move(getting);
        if (!response) co_return std::unexpected(response.error());
        co_return ok();
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unexpected release redirect");
}

TEST(UpdateCheck, TlsFailuresAreNetwork) {
    updateWorld world;
    world.publish({.package = "x"});
    // A second server, used only for its authority certificate, which did not sign the one the
    // world's site presents.
    testing::releaseServer other;
    struct row {
        const char* what;
        std::function<void(updateServiceOptions&)> change;
    };
    const std::vector<row> rows = {
        {"another authority", [&](updateServiceOptions& o) { o.trustPem = other.caPem(); }},
        {"a name the certificate lacks", [&](updateServiceOptions& o) { o.base = "https://elsewhere.test/owner/app/releases/"; }},
        {"the system's trust store", [&](updateServiceOptions& o) { o.trustPem.clear(); }},
    };
    for (const auto& r : rows) {
        // Each row starts from options that work and changes one of them, so the failure can be
        // put down to that change.
        auto options = world.options("2.4.0");
        r.change(options);
        auto service = world.service(std::move(options));
        EXPECT_EQ(world.check(*service, false).status, "network") << r.what;
    }
    // The control: with unchanged options the same site and manifest are accepted, so the failures
    // above did not come from the site itself.
    auto trusted = world.service("2.4.0");
    EXPECT_EQ(world.check(*trusted, false).status, "available");
}

TEST(UpdateCheck, AutomaticChecksAnswerFromTheCacheForSixHours) {
    updateWorld world;
    world.site.script(siteHost, manifestTarget, {.status = 500});
    auto service = world.service("2.4.0");
    EXPECT_EQ(world.check(*service, false).status, "network");
    // The failure is now cached with the time 0, just as a success would be.
    EXPECT_EQ(world.site.requestCount(manifestTarget), 1u);

    // The site recovers, but an automatic check five hours later does not ask it.
    world.publish({.package = "x"});
    world.clockSeconds = 5 * 3600;
    EXPECT_EQ(world.check(*service, true).status, "network");
    EXPECT_EQ(world.site.requestCount(manifestTarget), 1u);
    // A manual check always does.
    EXPECT_EQ(world.check(*service, false).status, "available");
    // This check stamped the cache anew at five hours, so the six hours now run from there and not
    // from the first check.
    EXPECT_EQ(world.site.requestCount(manifestTarget), 2u);

    // Six hours after that check the cache is old.
    world.site.script(siteHost, manifestTarget, {.status = 404});
    // The age is 21599 seconds here, one short of the limit, so the cache still answers. At
    // exactly 21600 seconds, below, it no longer does.
    world.clockSeconds = 5 * 3600 + 6 * 3600 - 1;
    EXPECT_EQ(world.check(*service, true).status, "available");
    EXPECT_EQ(world.site.requestCount(manifestTarget), 2u);
    world.clockSeconds = 5 * 3600 + 6 * 3600;
    EXPECT_EQ(world.check(*service, true).status, "no_release");
    EXPECT_EQ(world.site.requestCount(manifestTarget), 3u);

    // A cache stamped in the future is not trusted.
    world.clockSeconds = 5 * 3600;
    EXPECT_EQ(world.check(*service, true).status, "no_release");
    // The cache, stamped at eleven hours, and the site would both say "no_release", so only the
    // request count shows that the site was asked.
    EXPECT_EQ(world.site.requestCount(manifestTarget), 4u);
}

TEST(UpdateCheck, CacheFileIsWrittenWholeAndAdoptedOnlyWhenValid) {
    updateWorld world;
    world.publish({.package = "x"});
    {
        // The inner scope destroys this service, so the one built later has to take its cache from
        // disk.
        auto service = world.service("2.4.0");
        EXPECT_EQ(world.check(*service, false).status, "available");
    }
    const std::string file = world.updatesDir() + "/check.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions, here
    // for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(world.updatesDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The exact list also shows that writing the file left no temporary file beside it.
    EXPECT_EQ(world.files(), std::vector<std::string>{"check.json"});
    const std::string written = readText(file);
    // rfind with position 0 can match only at the start, which makes this a prefix test. It pins
    // the field order, the time for clock second 0, and the empty status that goes with a stored
    // release.
    EXPECT_EQ(written.rfind(R"({"checked":"2027-01-01T00:00:00Z","status":"","release":{"tag":"v2.5.0",)", 0), 0u)
        << written;

    // A new service answers automatic checks from the file, without the site.
    world.site.script(siteHost, manifestTarget, {.status = 500});
    world.site.clearLog();
    world.clockSeconds = 3600;
    {
        // The site now answers 500, so "available" can only come from the file, which is one hour
        // old.
        auto service = world.service("2.4.0");
        EXPECT_EQ(world.check(*service, true).status, "available");
        EXPECT_TRUE(world.site.requests().empty());
    }

    // A file that is not usable leaves the cache empty, so the next check asks the site.
    const std::vector<std::pair<const char*, std::string>> unusable = {
        {"an invalid release", [&] {
             std::string t = written;
             // 14 is the length of the text being replaced, quotes included. The replacement is
             // equally long, so only the letter before the version changes.
             t.replace(t.find("\"tag\":\"v2.5.0\""), 14, "\"tag\":\"x2.5.0\"");
             return t;
         }()},
        {"not JSON", "{\"checked\":"},
        {"too large", written + std::string(524288, ' ')},
        {"no time", R"({"status":"network"})"},
    };
    for (const auto& [what, content] : unusable) {
        // Rewritten for each row, before the service is built, because the previous row's check
        // stores its own result. The oversized content is still valid JSON, since trailing spaces
        // are allowed, so its size alone rules it out.
        ASSERT_TRUE(writeFileAtomic(file, content, 0600));
        world.site.clearLog();
        auto service = world.service("2.4.0");
        EXPECT_EQ(world.check(*service, true).status, "network") << what;
        // The row without a time itself says "network", the same as the site's answer, so there
        // only this count proves that the file was ignored.
        EXPECT_EQ(world.site.requestCount(manifestTarget), 1u) << what;
    }
}

TEST(UpdateCheck, CallerCancellingKeepsTheOldCache) {
    updateWorld world;
    world.publish({.package = "x"});
    auto service = world.service("2.4.0");
    EXPECT_EQ(world.check(*service, false).status, "available");
    const std::string file = world.updatesDir() + "/check.json";
    const std::string before = readText(file);

    world.site.script(siteHost, manifestTarget, {.body = testing::manifestJson({.version = "2.6.0", .package = "x"}),
                                                 .stallAfter = 10});
    // Moves the clock so that a rewritten cache would carry another time and fail the byte
    // comparison below.
    world.clockSeconds = 60;
    auto [ctx, cancel] = context::withCancel(context::background());
    std::thread canceller([&, cancel = cancel] {
        // Waits until the reply has stalled, so the cancel lands in the middle of a transfer and
        // not before the request.
        world.site.waitStalled();
        cancel();
    });
    const auto answer = runSync(world.io, service->check(ctx, false));
    canceller.join();
    // The caller is told "network", but neither the file nor the cache in memory takes that result
    // over.
    EXPECT_EQ(answer.status, "network");
    EXPECT_EQ(readText(file), before);
    const auto kept = service->cache();
    ASSERT_TRUE(kept.release);
    EXPECT_EQ(kept.release->version, "2.5.0");
    // The kept cache still answers automatic checks.
    world.site.release();
    // The site now offers 2.6.0, so 2.5.0 shows that the answer came from the cache.
    EXPECT_EQ(world.check(*service, true).offer->version, "2.5.0");
}

// The counterpart of a caller's cancel: when the service's own time limit ends the check, the
// failure counts as a result and displaces the earlier release, in memory and on disk.
TEST(UpdateCheck, ItsOwnBoundReplacesTheCacheWithNetwork) {
    updateWorld world;
    world.publish({.package = "x"});
    auto options = world.options("2.4.0");
    options.checkBound = 300ms;
    auto service = world.service(std::move(options));
    EXPECT_EQ(world.check(*service, false).status, "available");

    world.site.script(siteHost, manifestTarget, {.body = testing::manifestJson({.package = "x"}), .stallAfter = 10});
    EXPECT_EQ(world.check(*service, false).status, "network");
    EXPECT_EQ(service->cache().status, "network");
    EXPECT_FALSE(service->cache().release);
    EXPECT_NE(readText(world.updatesDir() + "/check.json").find(R"("status":"network")"), std::string::npos);
    // Released only after the assertions, so nothing but the 300 ms bound can have ended the
    // stalled check.
    world.site.release();
}

TEST(UpdateCheck, ChecksRunOneAfterAnother) {
    updateWorld world;
    world.publish({.package = "x"});
    world.site.script(siteHost, manifestTarget, {.body = testing::manifestJson({.package = "x"}), .stallAfter = 10});
    auto service = world.service("2.4.0");
    // Two manual checks at once: the second starts only after the first has finished,
    // so the site sees the second request only once the first is released.
    std::vector<std::string> statuses;
    auto both = [&]() -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto one = [&]() -> boost::asio::awaitable<void> {
            auto checking = service->check(context::background(), false);
            statuses.push_back((co_await std::move(checking)).status);
        };
        // The && operator for awaitables starts both checks together and resumes once both have
        // finished. The lambda they come from lives in this coroutine's frame, so it outlasts
        // them.
        co_await (one() && one());
    };
    std::thread releaser([&] {
        world.site.waitStalled();
        // The second check waits behind the gate: no second request yet.
        std::this_thread::sleep_for(100ms);
        // The first check is still stalled, and the pause gave the second ample time to send a
        // request if nothing held it back.
        EXPECT_EQ(world.site.requestCount(manifestTarget), 1u);
        // Set before the release, because the second check may send its request as soon as the
        // first ends, and it must then meet a reply that does not stall.
        world.site.script(siteHost, manifestTarget, {.body = testing::manifestJson({.package = "x"})});
        world.site.release();
    });
    runSync(world.io, both());
    releaser.join();
    EXPECT_EQ(statuses, (std::vector<std::string>{"available", "available"}));
    EXPECT_EQ(world.site.requestCount(manifestTarget), 2u);
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

TEST(UpdateService, StartsWithoutTheTemporaryFilesACrashLeft) {
    testing::updateWorld world;
    ASSERT_TRUE(makeDirs(world.updatesDir(), 0700));
    // Two leftovers that must go and one finished package that must stay, so the cleaning has to
    // choose by name and not empty the directory.
    for (const char* name : {".download-0123abcd", ".tmp-check.json-1", "Pelmora-Controller-2.4.0-linux-x86_64.tar.gz"})
        ASSERT_TRUE(writeFileAtomic(world.updatesDir() + "/" + name, "x", 0600));
    // Built after the files are in place. No check is run, so starting the service is enough to
    // clear them.
    auto service = world.service("2.4.0");
    EXPECT_EQ(world.files(), std::vector<std::string>{"Pelmora-Controller-2.4.0-linux-x86_64.tar.gz"});
}

}  // namespace
}  // namespace pelmora
