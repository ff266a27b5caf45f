// The release that scripts/release.sh makes from this tree, served by the loopback
// release site the way a code host serves it (the asset behind a redirect to a file
// host), found by a check, downloaded and verified, unpacked, and installed.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/base/context.h"
#include "tests/support/run_sync.h"
#include "tests/test_paths.h"
#include "tests/updates/update_world.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::childProcess;
using testing::releaseServer;
using testing::siteHost;

// A file that cannot be opened gives an empty string, so callers test for emptiness to catch a
// missing file as well as an empty one.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a command to its end; its exit code and standard error.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
    auto child = childProcess::start(argv, true);
    const std::string err = child.readStderr(120s);
    // If no exit code arrives in time, -1000 stands in for it, a value no exit status can have, so
    // comparisons with 0 or 1 fail.
    return {child.wait(120s).value_or(-1000), err};
}

TEST(ReleasePackage, OurOwnReleaseDownloadsVerifiesAndInstalls) {
    testing::updateWorld world;
    testing::tempDir work;
    const std::string out = work.file("release");
    // The script packs an already built core binary, passed with -binary.
    auto [built, buildErr] = run({"/bin/bash", PELMORA_SOURCE_DIR "/scripts/release.sh", "-version", "2.5.0", "-out",
                                  out, "-binary", PELMORA_CORE_BINARY});
    ASSERT_EQ(built, 0) << buildErr;

    const std::string name = testing::packageName("2.5.0");
    const std::string archive = readText(out + "/" + name);
    ASSERT_FALSE(archive.empty()) << "the script made no " << name;
    // Publishes the manifest the script wrote, so the name, size and hash used below are the
    // script's own claims, tested against the real archive.
    world.publishManifest(readText(out + "/release.json"));
    // The asset request answers with a redirect to a second host, which serves the archive bytes.
    world.site.script(siteHost, releaseServer::assetTarget("v2.5.0", name),
                      {.status = 302, .location = "https://assets-a.test/blob/release-asset"});
    world.site.script(testing::assetHostA, "/blob/release-asset", {.body = archive});

    // The service poses as version 2.4.0, so 2.5.0 counts as an update.
    auto service = world.service("2.4.0");
    const auto answer = world.check(*service, false);
    ASSERT_EQ(answer.status, "available");
    EXPECT_EQ(answer.offer->name, name);
    EXPECT_EQ(answer.offer->size, static_cast<std::int64_t>(archive.size()));
    EXPECT_EQ(answer.offer->notes.at("zh"), "Pelmora 控制器 2.5.0。");

    auto offer = service->offerFor("2.5.0");
    ASSERT_TRUE(offer);
    // The size and hash from the offer go into the download, and the state after it must be
    // "ready" before the package is unpacked.
    auto received = testing::runSync(world.io, service->receive(context::background(), offer->tag, offer->offer.name,
                                                                nullptr, offer->size, offer->sha256));
    ASSERT_TRUE(received) << received.error().message();
    EXPECT_EQ(service->verifyState(*offer), "ready");

    const std::string unpacked = work.file("unpacked");
    // tar -C needs an existing directory.
    ASSERT_EQ(::mkdir(unpacked.c_str(), 0700), 0);
    auto [untarred, tarErr] = run({"/bin/tar", "-xzf", world.updatesDir() + "/" + name, "-C", unpacked});
    ASSERT_EQ(untarred, 0) << tarErr;
    // The archive's top folder is its file name without the 7 characters of ".tar.gz".
    const std::string folder = unpacked + "/" + name.substr(0, name.size() - std::string(".tar.gz").size());
    const std::string prefix = work.file("prefix");
    auto [installed, installErr] = run({"/bin/sh", folder + "/install.sh", prefix});
    ASSERT_EQ(installed, 0) << installErr;

    const std::string core = prefix + "/bin/pelmora-core";
    struct stat st {};
    ASSERT_EQ(::stat(core.c_str(), &st), 0);
    // The mask leaves just the permission bits, dropping the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    for (const char* notice : {"boost.txt", "openssl.txt", "ldns.txt", "libsecret.txt", "jsqr.txt"})
        EXPECT_FALSE(readText(prefix + "/share/pelmora/licenses/" + notice).empty()) << notice;

    // The installed core runs; while it does, a second install refuses to replace it.
    auto running = childProcess::start(
        {core, "-dir", work.file("state"), "-version", "2.5.0", "-tailscaled-socket", work.file("no-tailscaled.sock")});
    // Waiting for the first line makes sure the core is up before the second install is tried.
    const auto line = running.readLine(30s);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind(R"({"type":"shell","url":"http://127.0.0.1:)", 0), 0u) << *line;
    auto [again, againErr] = run({"/bin/sh", folder + "/install.sh", prefix});
    EXPECT_EQ(again, 1);
    EXPECT_NE(againErr.find("pelmora-core is running from " + core), std::string::npos) << againErr;
    // The core stops when its input closes. Waiting for its exit matters, since the install below
    // would be refused while it still runs.
    running.closeStdin();
    EXPECT_EQ(running.wait(30s), 0);

    // Once it has ended, installing over it works.
    auto [third, thirdErr] = run({"/bin/sh", folder + "/install.sh", prefix});
    EXPECT_EQ(third, 0) << thirdErr;
}

}  // namespace
}  // namespace pelmora
