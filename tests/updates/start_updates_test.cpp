// Start-up creates the update service and the shell serves its routes: a core pointed
// at the loopback release site answers a check with the site's offer and keeps its
// cache in the updates directory it was given, or in "updates" of the state directory.

#include <gtest/gtest.h>

#include "core/process/start.h"
#include "tests/server/test_http.h"
#include "tests/support/shell_client.h"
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
        const auto shell = testing::shellOf(R"({"type":"shell","url":")" + (*core)->URL() + R"("})");
        ASSERT_NE(shell.port, 0) << (*core)->URL();
        const std::string answer = testing::shellRequest(shell, "POST", "/api/updates/check", "{}");
        EXPECT_EQ(answer.rfind(R"(HTTP/1.1 200 OK|{"status":"available","offer":{"version":"2.5.0",)", 0), 0u) << answer;
        const std::string cache = (ownDir ? root.file("elsewhere") : root.file("state-a") + "/updates") + "/check.json";
        EXPECT_FALSE(testing::readFile(cache).empty()) << cache;
        (*core)->Stop();
    }
}

}  // namespace
}  // namespace pelmora
