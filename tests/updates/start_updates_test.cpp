// Start-up creates the update service and the shell serves its routes: a core pointed
// at the loopback release site answers a check with the site's offer and keeps its
// cache in the updates directory it was given, or in "updates" of the state directory.

#include <gtest/gtest.h>

#include "core/process/start.h"
#include "tests/server/test_http.h"
#include "tests/updates/update_world.h"

namespace pelmora {
namespace {

using testing::releaseServer;

TEST(StartUpdates, TheCoreAnswersChecksFromItsReleaseSite) {
    testing::releaseServer site;
    // By address: the core resolves names itself, and the certificate also holds 127.0.0.1.
    const std::string base = "https://127.0.0.1:" + std::to_string(site.port()) + "/owner/app/releases/";
    site.script("127.0.0.1", releaseServer::manifestTarget(),
                {.body = testing::manifestJson({.version = "2.5.0", .package = "abc"})});
    testing::tempDir root;
    for (const bool ownDir : {false, true}) {
        Options options;
        options.Dir = root.file(ownDir ? "state-b" : "state-a");
        options.UpdatesDir = ownDir ? root.file("elsewhere") : "";
        options.Version = "2.4.0";
        options.ProcessName = "pelmora-core";
        options.ShellPort = 0;
        options.Device = {.Name = "Test Box", .Platform = "linux", .Model = "m", .OS = "os"};
        options.ReleaseSite = base;
        options.ReleaseTrust = site.caPem();
        auto core = Start(std::move(options));
        ASSERT_TRUE(core) << core.error().message();
        const std::string url = (*core)->URL();
        const std::string address = url.substr(7, url.find('/', 7) - 7);
        const std::string key = url.substr(url.find("#k=") + 3);
        const auto colon = address.rfind(':');
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address.substr(0, colon)),
                                                      static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
        boost::beast::http::request<boost::beast::http::string_body> req(boost::beast::http::verb::post,
                                                                         "/api/updates/check", 11);
        req.set(boost::beast::http::field::host, address);
        req.set("X-Key", key);
        req.body() = "{}";
        const auto answer = testing::roundTrip(endpoint, req);
        EXPECT_EQ(answer.result_int(), 200u);
        EXPECT_EQ(answer.body().rfind(R"({"status":"available","offer":{"version":"2.5.0",)", 0), 0u) << answer.body();
        const std::string cache = (ownDir ? root.file("elsewhere") : root.file("state-a") + "/updates") + "/check.json";
        EXPECT_FALSE(testing::readFile(cache).empty()) << cache;
        (*core)->Stop();
    }
}

}  // namespace
}  // namespace pelmora
