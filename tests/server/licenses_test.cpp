/*
 * Checks the listing and reading of licence notices, first by calling listLicenses and readLicense
 * directly, then through /api/licenses on a server whose licensesDir points at the same kind of
 * directory. Tests that need files build their own licenseDir, so one can add a notice or change a
 * mode without touching another. A name can fail by its form or by what is found under it; the two
 * have different messages, and the route answers both with 404.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/server/licenses.h"
#include "tests/server/test_http.h"

namespace pelmora {
namespace {

using testing::serverHarness;
using testing::tempDir;
using verb = boost::beast::http::verb;

// A licences directory with notices, a dot file, a link, a subdirectory, a FIFO, and a
// notice outside the directory that names could try to reach.
struct licenseDir {
    // Must stay declared before dir, whose initializer calls root.file().
    tempDir root;
    std::string dir = root.file("licenses");

    licenseDir() {
        ::mkdir(dir.c_str(), 0700);
        // Lies beside the licenses directory, so "../secret" names a file that exists and its
        // refusal can't be put down to a missing file.
        root.write("secret", "outside");
        root.write("licenses/boost.txt", "Boost Software License");
        root.write("licenses/OpenSSL", "Apache License 2.0");
        root.write("licenses/.hidden", "hidden");
        root.write("licenses/bad-utf8", "caf\xff <b>");
        ::mkdir((dir + "/sub").c_str(), 0700);
        root.write("licenses/sub/inner.txt", "inner");
        (void)::symlink((dir + "/boost.txt").c_str(), (dir + "/link.txt").c_str());
        (void)::mkfifo((dir + "/pipe").c_str(), 0600);
    }
};

TEST(licenses, listsRegularFilesInByteOrder) {
    licenseDir d;
    // Byte order puts capitals first: 'O' (0x4F) sorts before 'b' (0x62), then "ba" before "bo".
    EXPECT_EQ(listLicenses(d.dir), (std::vector<std::string>{"OpenSSL", "bad-utf8", "boost.txt"}));
    // An empty path and a missing directory both give an empty list, not an error.
    EXPECT_TRUE(listLicenses("").empty());
    EXPECT_TRUE(listLicenses(d.root.file("missing")).empty());
}

TEST(licenses, readsByNameWithStrictNameRules) {
    licenseDir d;
    // The names after link.txt are well formed but lead to no regular file. The last one is given
    // its length, 11, to keep the NUL and the x; a lookup that stopped at the NUL would find
    // boost.txt.
    struct {
        std::string dir;
        std::string name;
        std::string outcome;  // the text, or the error message after "!"
    } cases[] = {
        {d.dir, "boost.txt", "Boost Software License"},
        {d.dir, "../secret", "!invalid license name"},
        {d.dir, "sub/inner.txt", "!invalid license name"},
        {d.dir, "sub\\inner.txt", "!invalid license name"},
        {d.dir, "/etc/passwd", "!invalid license name"},
        {d.dir, ".hidden", "!invalid license name"},
        {d.dir, ".", "!invalid license name"},
        {d.dir, "..", "!invalid license name"},
        {d.dir, "", "!invalid license name"},
        {"", "boost.txt", "!invalid license name"},
        {d.dir, "link.txt", "!license not found"},
        {d.dir, "sub", "!license not found"},
        {d.dir, "pipe", "!license not found"},
        {d.dir, "missing", "!license not found"},
        {d.dir, std::string("boost.txt\0x", 11), "!license not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = readLicense(c.dir, c.name);
        if (c.outcome.starts_with('!')) {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().message(), c.outcome.substr(1));
        } else {
            ASSERT_TRUE(text) << text.error().message();
            EXPECT_EQ(*text, c.outcome);
        }
    }
}

TEST(licenses, cutsALongNoticeAt512KiB) {
    licenseDir d;
    std::string big(600000, 'a');
    // A 'b' at every thousandth byte makes the text depend on position, so a piece of the right
    // length from the wrong offset would not match. The last one kept is at 524000, with 287 'a's
    // after it.
    for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = 'b';
    d.root.write("licenses/big", big);
    auto text = readLicense(d.dir, "big");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, big.substr(0, 524288));
}

TEST(licenses, unreadableNoticeGivesTheSystemsMessage) {
    // Root passes the permission check, so mode 0 would not make the open fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
    licenseDir d;
    ::chmod((d.dir + "/boost.txt").c_str(), 0);
    auto text = readLicense(d.dir, "boost.txt");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "open " + d.dir + "/boost.txt: permission denied");
}

TEST(licenses, routeAnswersTheListTheNoticeOrTheError) {
    licenseDir d;
    serverHarness s([&](shellConfig& c) { c.licensesDir = d.dir; });
    // An empty name counts as no name and gives the list; of two names the first is used.
    struct {
        std::string target;
        unsigned status;
        std::string body;
    } cases[] = {
        {"/api/licenses", 200, R"({"files":["OpenSSL","bad-utf8","boost.txt"]})"},
        {"/api/licenses?name=", 200, R"({"files":["OpenSSL","bad-utf8","boost.txt"]})"},
        {"/api/licenses?name=boost.txt&name=OpenSSL", 200,
         R"({"name":"boost.txt","text":"Boost Software License"})"},
        {"/api/licenses?name=bad-utf8", 200, R"({"name":"bad-utf8","text":"caf\ufffd \u003cb\u003e"})"},
        {"/api/licenses?name=..%2Fsecret", 404, R"({"error":"invalid license name"})"},
        {"/api/licenses?name=link.txt", 404, R"({"error":"license not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = s.fetch(verb::get, c.target);
        EXPECT_EQ(r.result_int(), c.status);
        EXPECT_EQ(r["Content-Type"], "application/json");
        // The route ends its JSON with a newline, which the table leaves out.
        EXPECT_EQ(r.body(), c.body + "\n");
    }
}

TEST(licenses, noDirectorySettingMeansNoNotices) {
    serverHarness s;
    EXPECT_EQ(s.fetch(verb::get, "/api/licenses").body(), "{\"files\":[]}\n");
    // Without a directory even a well-formed name is refused as invalid, as in the direct call
    // with an empty path.
    const auto r = s.fetch(verb::get, "/api/licenses?name=boost.txt");
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), "{\"error\":\"invalid license name\"}\n");
}

}  // namespace
}  // namespace pelmora
