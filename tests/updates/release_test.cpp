/*
 * Checks the update rules on values built in memory, without a release server: version forms and
 * ordering, manifest validity, the choice of package and check result, the JSON and time formats,
 * and the redirect rules. Most tests walk a table and print the failing row's input, so a new case
 * is usually just a new row. `goodManifest` supplies the valid starting point that several tests
 * then alter or fill with assets.
 */
#include <gtest/gtest.h>

#include "core/updates/release.h"
#include "core/updates/release_client.h"

namespace pelmora {
namespace {

// Components compare as numbers, so 2.10.0 is newer than 2.9.7 although it sorts lower as text.
// With equal components a release is newer than its own -rc, -beta or -dev builds, but 2.4.0 is
// not newer than 2.5.0-rc.1, because the components decide first.
TEST(NewerStableRelease, ComparesByComponentsAndSuffix) {
    struct row {
        const char* release;
        const char* controller;
        bool newer;
    };
    const row rows[] = {
        {"2.4.0", "2.4.0", false},
        {"2.4.0", "2.4.0-rc.1", true},
        {"2.4.0", "2.4.0-beta.3", true},
        {"2.4.0", "2.4.0-dev", true},
        {"2.10.0", "2.9.7", true},
        {"2.4.0", "2.4.1", false},
        {"3.0.0", "2.99.99", true},
        {"2.4.10", "2.4.9", true},
        {"10.0.0", "9.0.0", true},
        {"2.4.0", "2.5.0-rc.1", false},
        // Neither side in its form: never newer.
        {"2.4", "2.3.0", false},
        {"v2.5.0", "2.4.0", false},
        {"02.5.0", "2.4.0", false},
        {"2.5.0", "2.4.0-alpha.1", false},
        {"2.5.0", "", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(newerStableRelease(r.release, r.controller), r.newer) << r.release << " vs " << r.controller;
}

TEST(ControllerVersion, KnownForms) {
    // The forms accepted are three numbers without leading zeros, alone or followed by "-dev",
    // "-rc.N" or "-beta.N".
    for (const char* v : {"0.0.0", "2.4.0", "2.4.0-dev", "2.4.0-rc.1", "2.4.0-beta.0", "10.20.30-rc.12"})
        EXPECT_TRUE(isControllerVersion(v)) << v;
    // The suffix is as strict as the components: "rc" needs a number, that number takes no leading
    // zero, "dev" takes none, and case matters. Trailing blanks and newlines are refused rather
    // than trimmed.
    for (const char* v : {"", "dev", "2.4", "v2.4.0", "02.4.0", "2.4.0-alpha.1", "2.4.0-rc", "2.4.0-rc.01",
                          "2.4.0-dev.1", "2.4.0 ", "2.4.0\n", "0.0.0-demo", "2.4.0-RC.1"})
        EXPECT_FALSE(isControllerVersion(v)) << v;
}

// It has no assets and is still valid, and the German notes show that languages beyond the
// required English and Chinese are accepted.
releaseManifest goodManifest() {
    releaseManifest m;
    m.version = "2.5.0";
    m.tag = "v2.5.0";
    m.notes = {{"en", "Notes"}, {"zh", "说明"}, {"de", "Hinweise"}};
    return m;
}

TEST(ReleaseManifest, Validity) {
    struct row {
        const char* name;
        // Lambdas without captures convert to this plain function pointer, so a row's change can
        // act only on the manifest it is handed.
        void (*change)(releaseManifest&);
        bool valid;
    };
    // Where the version itself is the fault, the tag is changed along with it, so the row fails
    // for the version's form and not because tag and version disagree. The ideographic space
    // U+3000 counts as blank, but only when no other text is present.
    const row rows[] = {
        {"complete", [](releaseManifest&) {}, true},
        {"tag without v", [](releaseManifest& m) { m.tag = "2.5.0"; }, false},
        {"tag of another version", [](releaseManifest& m) { m.tag = "v2.5.1"; }, false},
        {"pre-release version", [](releaseManifest& m) { m.version = "2.5.0-rc.1"; m.tag = "v2.5.0-rc.1"; }, false},
        {"leading zero", [](releaseManifest& m) { m.version = "2.05.0"; m.tag = "v2.05.0"; }, false},
        {"blank Chinese notes", [](releaseManifest& m) { m.notes["zh"] = " \t\n "; }, false},
        {"ideographic spaces only", [](releaseManifest& m) { m.notes["zh"] = "\u3000\u3000"; }, false},
        {"text between ideographic spaces", [](releaseManifest& m) { m.notes["zh"] = "\u3000新\u3000"; }, true},
        {"no English notes", [](releaseManifest& m) { m.notes.erase("en"); }, false},
        {"no Chinese notes", [](releaseManifest& m) { m.notes.erase("zh"); }, false},
        {"notes under an upper-case key", [](releaseManifest& m) { m.notes.erase("zh"); m.notes["ZH"] = "x"; }, false},
    };
    for (const auto& r : rows) {
        // A fresh manifest for each row keeps one row's change out of the next.
        auto m = goodManifest();
        r.change(m);
        EXPECT_EQ(m.valid(), r.valid) << r.name;
    }
}

// The order of the rules is visible in the answers: an unsupported controller version wins over a
// good cache, a failed check's status is passed on, and the package is looked at only when the
// release is newer.
TEST(Evaluate, FirstMatchingRuleAnswers) {
    const std::string digest(64, 'a');
    const std::string name = "Pelmora-Controller-2.5.0-linux-x86_64.tar.gz";
    // The size and digest apply to the Linux package alone; the Windows entry stays well-formed,
    // so it can be offered whatever is passed in.
    auto cacheWith = [&](std::int64_t size, std::string sha) {
        updateCache c;
        c.release = goodManifest();
        c.release->assets[name] = {size, std::move(sha)};
        c.release->assets["Pelmora-Controller-2.5.0-windows-x64.exe"] = {7, digest};
        return c;
    };
    EXPECT_EQ(evaluate(cacheWith(10, digest), "dev", "linux", "amd64").status, "unsupported");
    updateCache failed;
    failed.status = "network";
    EXPECT_EQ(evaluate(failed, "2.4.0", "linux", "amd64").status, "network");
    EXPECT_EQ(evaluate(cacheWith(10, digest), "2.5.0", "linux", "amd64").status, "up_to_date");
    // Two ways to the same answer: there is no package kind for plan9, while linux/arm64 has one
    // whose file this manifest does not list.
    EXPECT_EQ(evaluate(cacheWith(10, digest), "2.4.0", "plan9", "amd64").status, "no_asset");
    EXPECT_EQ(evaluate(cacheWith(10, digest), "2.4.0", "linux", "arm64").status, "no_asset");
    // A listed package still needs a positive size and a digest of exactly 64 lower-case hex
    // digits; zero, a negative size, upper case and 63 digits are each refused.
    EXPECT_EQ(evaluate(cacheWith(0, digest), "2.4.0", "linux", "amd64").status, "invalid");
    EXPECT_EQ(evaluate(cacheWith(-1, digest), "2.4.0", "linux", "amd64").status, "invalid");
    EXPECT_EQ(evaluate(cacheWith(10, std::string(64, 'A')), "2.4.0", "linux", "amd64").status, "invalid");
    EXPECT_EQ(evaluate(cacheWith(10, std::string(63, 'a')), "2.4.0", "linux", "amd64").status, "invalid");

    const auto offered = evaluate(cacheWith(10, digest), "2.4.0-rc.1", "linux", "amd64");
    ASSERT_EQ(offered.status, "available");
    ASSERT_TRUE(offered.offer);
    EXPECT_EQ(offered.offer->name, name);
    EXPECT_EQ(offered.offer->size, 10);
    EXPECT_EQ(offered.offer->action, "linux");
    EXPECT_EQ(offered.offer->notes.size(), 3u);
    // The notes come out in key order, de, en, zh, not in the order `goodManifest` lists them, and
    // the digest is not part of the answer.
    EXPECT_EQ(encodeCheckResult(offered),
              R"({"status":"available","offer":{"version":"2.5.0","name":")" + name +
                  R"(","size":10,"notes":{"de":"Hinweise","en":"Notes","zh":"说明"},"action":"linux"}})");

    // Windows on arm64 is offered the x64 installer.
    const auto windows = evaluate(cacheWith(10, digest), "2.4.0", "windows", "arm64");
    ASSERT_TRUE(windows.offer);
    EXPECT_EQ(windows.offer->name, "Pelmora-Controller-2.5.0-windows-x64.exe");
    EXPECT_EQ(windows.offer->action, "windows");
}

TEST(SelectAsset, EveryRowOfTheTable) {
    struct row {
        const char* os;
        const char* arch;
        const char* suffix;  // null: no package
        const char* action;
    };
    const row rows[] = {
        {"windows", "amd64", "windows-x64.exe", "windows"}, {"windows", "arm64", "windows-x64.exe", "windows"},
        {"windows", "386", nullptr, nullptr},               {"darwin", "arm64", "macos-universal.dmg", "open"},
        {"darwin", "amd64", "macos-universal.dmg", "open"}, {"linux", "amd64", "linux-x86_64.tar.gz", "linux"},
        {"linux", "arm64", "linux-aarch64.tar.gz", "linux"}, {"linux", "riscv64", nullptr, nullptr},
        {"android", "arm64", "android.apk", "install"},     {"ios", "arm64", "ios.ipa", "share"},
        {"freebsd", "amd64", nullptr, nullptr},
    };
    for (const auto& r : rows) {
        const auto kind = selectAsset(r.os, r.arch);
        // This assertion leaves the test on a mismatch, so the lines below neither read an empty
        // result nor compare with a null suffix.
        ASSERT_EQ(kind.has_value(), r.suffix != nullptr) << r.os << "/" << r.arch;
        if (!kind) continue;
        EXPECT_EQ(kind->suffix, r.suffix);
        EXPECT_EQ(kind->action, r.action);
    }
}

TEST(ParseManifest, ReadsMembersIgnoringCaseAndUnknowns) {
    // Upper-case member names, unknown members and text after the closing brace are all tolerated.
    auto m = parseManifest(
        R"({"TAG":"v2.5.0","Version":"2.5.0","extra":[1],"notes":{"en":"a","zh":"b"},)"
        R"("assets":{"x.tar.gz":{"SIZE":12,"sha256":"ab","more":true}}} trailing)");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->valid());
    EXPECT_EQ(m->assets.at("x.tar.gz").size, 12);
    // Parsing does not judge the digest: "ab" is kept here and the manifest is valid, while
    // `evaluate` is what refuses a malformed one.
    EXPECT_EQ(m->assets.at("x.tar.gz").sha256, "ab");
    // Wrong types are errors rather than defaults, including a size given as a string or a
    // fraction, and so is an object that is never closed.
    for (const char* bad : {"not json", R"({"tag":1})", R"({"notes":{"en":3}})", R"({"assets":{"a":{"size":"1"}}})",
                            R"({"assets":{"a":{"size":1.5}}})", R"({"assets":[]})", "[]", R"({"tag":"v1.0.0")"})
        EXPECT_FALSE(parseManifest(bad)) << bad;
}

// Works on the encoded text alone; no file is written.
TEST(CheckCache, RoundTripsThroughItsFile) {
    updateCache c;
    // 1798761600 seconds is the start of 2027 in UTC. The extra 250 microseconds are written as
    // ".00025", with trailing zeros dropped.
    c.checked = std::chrono::system_clock::time_point(std::chrono::seconds(1798761600) + std::chrono::microseconds(250));
    c.release = goodManifest();
    c.release->assets["a"] = {5, std::string(64, 'f')};
    const std::string text = encodeCache(c);
    // 43 characters cover the whole time and stop just inside the next member's name.
    EXPECT_EQ(text.substr(0, 43), R"({"checked":"2027-01-01T00:00:00.00025Z","st)");
    auto back = parseCache(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->checked, c.checked);
    EXPECT_EQ(back->status, "");
    ASSERT_TRUE(back->release);
    EXPECT_EQ(back->release->tag, "v2.5.0");
    EXPECT_EQ(back->release->assets.at("a").sha256, std::string(64, 'f'));

    updateCache failed;
    failed.checked = c.checked;
    failed.status = "network";
    // A failed check has no release, and the member is left out altogether.
    EXPECT_EQ(encodeCache(failed).find("release"), std::string::npos);
    EXPECT_FALSE(parseCache(R"({"status":"network"})")) << "a cache without its time";
    EXPECT_FALSE(parseCache(R"({"checked":"yesterday","status":"network"})"));
}

TEST(ParseTime, Rfc3339Forms) {
    using namespace std::chrono;
    const auto base = system_clock::time_point(seconds(1798761600));
    EXPECT_EQ(parseTime("2027-01-01T00:00:00Z"), base);
    // An offset is subtracted to reach UTC: 08:00 at +08:00 is midnight, and 23:30 at -00:30 is
    // midnight of the next day.
    EXPECT_EQ(parseTime("2027-01-01T08:00:00+08:00"), base);
    EXPECT_EQ(parseTime("2026-12-31T23:30:00-00:30"), base);
    EXPECT_EQ(parseTime("2027-01-01T00:00:00.5Z"), base + milliseconds(500));
    // The years 1013 and 9999 are well-formed but refused. A signed 64-bit count of nanoseconds
    // since 1970 reaches only from 1677 to 2262.
    for (const char* bad : {"", "2027-01-01", "2027-01-01T00:00:00", "2027-13-01T00:00:00Z", "2027-01-01T00:00:00Zx",
                            "2027-01-01T00:00:00.Z", "1013-01-01T00:00:00Z", "9999-12-31T23:59:59Z"})
        EXPECT_FALSE(parseTime(bad)) << bad;
    // All nine fractional digits survive formatting and parsing.
    EXPECT_EQ(parseTime(formatTime(base + nanoseconds(123456789))), base + nanoseconds(123456789));
}

TEST(RedirectGuard, Table) {
    const std::vector<std::string> hosts = {"releases.test", "assets-a.test", "assets-b.test"};
    const httpsAddress from{"https", "releases.test", "", "/o/a/releases/latest/download/release.json"};
    struct row {
        const char* location;
        // Requests already made in the chain: a redirect after four is still followed, after five
        // it is refused.
        std::size_t requestsSoFar;
        bool allowed;
    };
    // Host names must match the list exactly, so a different case or a longer name that begins
    // with an allowed one is refused. Port 443 may be spelled out, but no other port passes.
    const row rows[] = {
        {"https://assets-a.test/file?sig=1", 1, true},
        {"https://assets-b.test:443/file", 1, true},
        {"https://releases.test/o/a/releases/download/v2.5.0/x", 4, true},
        {"/o/a/releases/download/v2.5.0/x", 1, true},
        {"https://assets-a.test/file", 5, false},
        {"http://assets-a.test/file", 1, false},
        {"https://assets-a.test:8443/file", 1, false},
        {"https://stray.test/file", 1, false},
        {"https://ASSETS-A.test/file", 1, false},
        {"https://assets-a.test.evil/file", 1, false},
        {"https://evil@stray.test/file", 1, false},
        {"ftp://assets-a.test/file", 1, false},
        {"//stray.test/file", 1, false},
    };
    for (const auto& r : rows) {
        const auto to = resolveLocation(from, r.location);
        // A location that cannot be resolved counts as refused, just like one that resolves to a
        // forbidden address.
        EXPECT_EQ(to && redirectAllowed(*to, r.requestsSoFar, hosts), r.allowed) << r.location;
    }
}

TEST(ResolveLocation, RelativeForms) {
    const httpsAddress from{"https", "releases.test", "", "/o/a/latest/release.json?x=1"};
    EXPECT_EQ(resolveLocation(from, "/b/c")->target, "/b/c");
    // A bare name replaces what follows the last slash and drops the old query, while a lone query
    // keeps the path and replaces only "x=1".
    EXPECT_EQ(resolveLocation(from, "other.json")->target, "/o/a/latest/other.json");
    EXPECT_EQ(resolveLocation(from, "?y=2")->target, "/o/a/latest/release.json?y=2");
    const auto scheme = resolveLocation(from, "//assets-a.test/f");
    ASSERT_TRUE(scheme);
    EXPECT_EQ(scheme->scheme, "https");
    EXPECT_EQ(scheme->host, "assets-a.test");
    // The fragment is dropped, and a port that was spelled out is kept as text even when it is the
    // default.
    const auto absolute = resolveLocation(from, "https://assets-b.test:443/g#frag");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->port, "443");
    EXPECT_EQ(absolute->target, "/g");
    EXPECT_FALSE(resolveLocation(from, ""));
    EXPECT_FALSE(resolveLocation(from, "mailto:x@y"));
}

}  // namespace
}  // namespace pelmora
