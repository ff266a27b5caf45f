// pelmora-demo's seam for trying the update flow: pointed at a release site of one's
// own by "-release-site" and "-release-ca", it reports a version the release rules
// accept, and it refuses flags it does not know.

#include <gtest/gtest.h>

#include "tests/server/test_http.h"
#include "tests/test_paths.h"
#include "tests/updates/update_world.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::childProcess;
using testing::releaseServer;

// Covers an unknown flag, a known flag without its value and a stray argument. All three must end
// with exit code 2 and a message that starts with the program's name.
TEST(DemoRelease, UnknownFlagsAndMissingValuesAreErrors) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-bogus", "x"},
                                                 std::vector<std::string>{"-version"},
                                                 std::vector<std::string>{"stray"}}) {
        std::vector<std::string> argv = {PELMORA_DEMO_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        auto demo = childProcess::start(argv, true);
        // Standard error is read before the wait, because a child that fills a pipe nobody reads
        // would block and not exit.
        const std::string err = demo.readStderr(30s);
        EXPECT_EQ(demo.wait(30s), 2) << args[0];
        EXPECT_EQ(err.rfind("pelmora-demo: ", 0), 0u) << err;
    }
}

TEST(DemoRelease, ChecksTheReleaseSiteItIsGiven) {
    releaseServer site;
    site.script("127.0.0.1", releaseServer::manifestTarget(),
                {.body = testing::manifestJson({.version = "2.5.0", .package = "abc"})});
    testing::tempDir root;
    // The site's certificate authority goes into a file because the demo takes it as a path.
    root.write("ca.pem", site.caPem());
    const std::string base = "https://127.0.0.1:" + std::to_string(site.port()) + "/owner/app/releases/";

    auto demo = childProcess::start({PELMORA_DEMO_BINARY, "-dir", root.file("state"), "-phones", root.file("phones"),
                                     "-release-site", base, "-release-ca", root.file("ca.pem")});
    const auto line = demo.readLine(30s);
    ASSERT_TRUE(line);
    const auto at = line->find("http://");
    ASSERT_NE(at, std::string::npos) << *line;
    const std::string url = line->substr(at, line->find('"', at) - at);
    const std::string address = url.substr(7, url.find('/', 7) - 7);
    const std::string key = url.substr(url.find("#k=") + 3);
    const auto colon = address.rfind(':');
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address.substr(0, colon)),
                                                  static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
    boost::beast::http::request<boost::beast::http::string_body> req(boost::beast::http::verb::post,
                                                                     "/api/updates/check", 11);
    req.set(boost::beast::http::field::host, address);
    // The request carries the key taken from the printed URL.
    req.set("X-Key", key);
    req.body() = "{}";
    const auto answer = testing::roundTrip(endpoint, req);
    EXPECT_EQ(answer.body().rfind(R"({"status":"available","offer":{"version":"2.5.0",)", 0), 0u) << answer.body();
    // One check must fetch the manifest exactly once.
    EXPECT_EQ(site.requestCount(releaseServer::manifestTarget()), 1u);
    // Closing its standard input is how the demo is asked to stop; it must then exit with 0.
    demo.closeStdin();
    EXPECT_EQ(demo.wait(30s), 0);
}

}  // namespace
}  // namespace pelmora
