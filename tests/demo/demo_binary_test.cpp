// The demo as a newcomer runs it: its lines, its phones found over its own local
// network, and how it ends. Each run is inside a network namespace of the test's own,
// so the demo's local network and its multicast never reach the machine's.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>

#include <boost/json.hpp>

#include "tests/demo_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/shell_client.h"
#include "tests/test_paths.h"
#include "core/updates/release.h"
#include "tests/updates/release_server.h"
#include "tools/netns/netns.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::childProcess;
using testing::tempDir;

// What a demo printed up to its ready line, sorted by readLines().
struct demoLines {
    // The tests take port 0 to mean that no shell line was read.
    testing::shellAddress shell;
    std::map<std::string, boost::json::object> phones;  // by name
    // Kept as raw text, so that a failing test can show the unexpected line as it was printed.
    std::vector<std::string> others;
};

// Gives each test a network namespace and a temporary directory of its own. start() runs the demo
// inside that namespace, readLines() collects what it announces, and inNs() talks to its shell
// from within the same namespace.
class demoBinary : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so machines that cannot make
        // namespaces report a skip and not a failure.
        if (auto why = netnsLab::unavailable()) GTEST_SKIP() << "needs network namespaces: " << *why;
        auto made = lab.make("demo");
        ASSERT_TRUE(made.has_value()) << made.error().message();
        ns = *made;
        // Handed to the demo as TMPDIR, apart from its state directory, so that a test can check
        // that nothing is left in it.
        std::filesystem::create_directory(tmp.file("t"));
    }

    childProcess start(const std::vector<std::string>& more = {}) {
        // The command is ip, then env, then the demo. Both ip netns exec and env replace
        // themselves with the command they are given, so the child's process id stays that of the
        // demo, which namespacesOf() relies on.
        std::vector<std::string> argv = {netnsLab::ipTool(), "netns", "exec", ns, "/usr/bin/env",
                                         "TMPDIR=" + tmp.file("t"), PELMORA_DEMO_BINARY, "-dir", tmp.file("state"),
                                         "-phones", tmp.file("phones"), "-licenses-dir",
                                         PELMORA_SOURCE_DIR "/tools/demo/licenses"};
        argv.insert(argv.end(), more.begin(), more.end());
        return childProcess::start(argv);
    }

    // The shell line and the phone lines that follow it.
    static demoLines readLines(childProcess& demo) {
        demoLines lines;
        // The shell line must come first. It gets a longer wait than the later lines because it
        // covers the demo's start.
        lines.shell = testing::shellOf(demo.readLine(30s));
        for (;;) {
            const auto line = demo.readLine(10s);
            // No line means that the output ended or the wait ran out. What was read so far is
            // returned, and the callers' assertions on the port and the phone count report the
            // gap.
            if (!line) break;
            const auto value = boost::json::parse(*line).as_object();
            if (value.at("type") == "ready") break;
            if (value.at("type") == "phone") {
                lines.phones[std::string(value.at("name").as_string())] = value;
            } else {
                lines.others.push_back(*line);
            }
        }
        return lines;
    }

    std::string inNs(const testing::shellAddress& shell, const std::string& method, const std::string& path,
                     const std::string& body = "") {
        std::string answer;
        // The shell's address is only reachable inside the namespace, so the request is made
        // there. The answer is the status line, a '|' and the body, which is why callers compare
        // prefixes or cut at the first '|'.
        auto entered = runInNetns(ns, [&] { answer = testing::shellRequest(shell, method, path, body); });
        EXPECT_TRUE(entered.has_value());
        return answer;
    }

    // The demo's own namespaces, by the process id it names them after.
    static std::vector<std::string> namespacesOf(pid_t pid) {
        std::vector<std::string> found;
        for (const auto& name : namedNetns())
            if (name.rfind("pmdemo-" + std::to_string(pid) + "-", 0) == 0) found.push_back(name);
        return found;
    }

    netnsLab lab{"pmdt"};
    std::string ns;
    tempDir tmp;
};

TEST_F(demoBinary, listsEveryPhoneFindsTheLocalOnesAndLeavesNothingBehindOnCtrlC) {
    auto demo = start();
    auto lines = readLines(demo);
    ASSERT_NE(lines.shell.port, 0) << "no shell line";
    ASSERT_EQ(lines.phones.size(), 5u);
    // The message is only built when the check fails, so front() is not reached on an empty list.
    EXPECT_TRUE(lines.others.empty()) << lines.others.front();
    EXPECT_EQ(lines.phones["pelmora-tablet"].at("pair"), "offline");
    EXPECT_EQ(lines.phones["pelmora-galaxy-s24"].at("route"), "tailnet, local network 10.213.47.2");
    EXPECT_EQ(namespacesOf(demo.pid()).size(), 1u);

    EXPECT_EQ(inNs(lines.shell, "POST", "/api/lan/discover").substr(0, 12), "HTTP/1.1 204");
    std::string state;
    // Discovery answers without a body, so its result is looked for in the state until both local
    // phones are listed. `state` lives outside the lambda so that a failure shows the last answer.
    const bool found = testing::eventually(
        [&] {
            state = inNs(lines.shell, "GET", "/api/state");
            return state.find(R"("name":"Galaxy S24","ip":"10.213.47.2","online":true,"route":"lan")") != std::string::npos &&
                   state.find(R"("name":"Pixel 7a","ip":"10.213.47.3","online":true,"route":"lan")") != std::string::npos;
        },
        20s);
    EXPECT_TRUE(found) << state;
    EXPECT_NE(state.find(R"("ip":"100.101.102.13","online":false)"), std::string::npos) << state;

    // The accountless phone pairs by the invitation the demo printed.
    const std::string pair(lines.phones["pelmora-pixel-9"].at("pair").as_string());
    // The "pair" text has words before the link; the invitation is everything from the scheme to
    // the end.
    const std::string invitation = pair.substr(pair.find("pelmora://"));
    boost::json::object start{{"action", "start"}, {"invitation", invitation}, {"via", "code"}};
    const std::string started = inNs(lines.shell, "POST", "/api/duvurad/invite", boost::json::serialize(start));
    ASSERT_EQ(started.rfind("HTTP/1.1 200", 0), 0u) << started;
    // The JSON body starts after the first '|'. The id is copied out, because the parsed value is
    // gone at the end of this statement.
    const auto id = boost::json::parse(started.substr(started.find('|') + 1)).as_object().at("id").as_string();
    std::string status;
    // The start request only returns an id; pairing goes on in the background, so its status is
    // asked for until it reads "paired".
    EXPECT_TRUE(testing::eventually(
        [&] {
            boost::json::object ask{{"action", "status"}, {"id", id}};
            status = inNs(lines.shell, "POST", "/api/duvurad/invite", boost::json::serialize(ask));
            return status.find(R"("state":"paired")") != std::string::npos;
        },
        20s))
        << status;
    state = inNs(lines.shell, "GET", "/api/state");
    EXPECT_NE(state.find(R"("route":"accountless")"), std::string::npos) << state;

    demo.signal(SIGINT);
    // Exit code 0 shows that the demo handled the signal and ended by itself; a process ended by a
    // signal is reported as the negative signal number, as the SIGKILL test shows.
    EXPECT_EQ(demo.wait(20s), 0);
    EXPECT_TRUE(namespacesOf(demo.pid()).empty());
    EXPECT_TRUE(std::filesystem::is_empty(tmp.file("t")));
    // The state directory is meant to stay, so only leftover temporary files in it count as a
    // failure.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.file("state")))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(demoBinary, aKilledDemosNamespaceIsRemovedByTheNextAndClosingInputEndsIt) {
    auto killed = start();
    ASSERT_NE(readLines(killed).shell.port, 0);
    // SIGKILL cannot be caught, so the demo gets no chance to remove its namespace.
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(20s), -SIGKILL);
    // Checks the starting point: had the namespace vanished with its process, finding it gone
    // later would say nothing about the next demo.
    ASSERT_EQ(namespacesOf(killed.pid()).size(), 1u);

    auto next = start();
    const auto lines = readLines(next);
    ASSERT_NE(lines.shell.port, 0);
    EXPECT_EQ(lines.phones.size(), 5u);
    // The next demo's lines have been read by now, so the stale namespace must be removed during
    // its start and not at its end.
    EXPECT_TRUE(namespacesOf(killed.pid()).empty());
    next.closeStdin();
    EXPECT_EQ(next.wait(20s), 0);
    EXPECT_TRUE(namespacesOf(next.pid()).empty());
}

// The seam for trying the update flow: pointed at a release site of one's own, the demo
// reports a version the release rules accept and asks that site.
TEST_F(demoBinary, checksTheReleaseSiteItIsGiven) {
    std::unique_ptr<testing::releaseServer> site;
    ASSERT_TRUE(runInNetns(ns, [&] { site = std::make_unique<testing::releaseServer>(); }).has_value());
    // The asset is named for the system and architecture of this build, so that the offer applies
    // to the demo under test. The checksum is a filler of the right length, 64 hex digits; the
    // test stops at the offer and downloads nothing.
    const std::string manifest = R"({"tag":"v2.5.0","version":"2.5.0","notes":{"en":"E","zh":"Z"},"assets":{")" +
                                 assetName("2.5.0", selectAsset(buildOS, buildArch)->suffix) +
                                 R"(":{"size":3,"sha256":")" + std::string(64, 'a') + R"("}}})";
    testing::scriptedReply reply;
    reply.body = manifest;
    site->script("127.0.0.1", testing::releaseServer::manifestTarget(), reply);
    // The server's certificate is signed by a CA of the test's own, which the demo learns through
    // -release-ca.
    tmp.write("ca.pem", site->caPem());
    auto demo = start({"-release-site", "https://127.0.0.1:" + std::to_string(site->port()) + "/owner/app/releases/",
                       "-release-ca", tmp.file("ca.pem")});
    const auto lines = readLines(demo);
    ASSERT_NE(lines.shell.port, 0) << "no shell line";
    const std::string answer = inNs(lines.shell, "POST", "/api/updates/check");
    EXPECT_EQ(answer.rfind(R"(HTTP/1.1 200 OK|{"status":"available","offer":{"version":"2.5.0",)", 0), 0u) << answer;
    // Exactly one request also shows that the demo did not ask the site by itself before the
    // check.
    EXPECT_EQ(site->requestCount(testing::releaseServer::manifestTarget()), 1u);
    demo.closeStdin();
    EXPECT_EQ(demo.wait(20s), 0);
}

TEST_F(demoBinary, withTheSystemTailnetTheCoreListsTheFakeDaemonsPhonesAndOpensOne) {
    auto demo = start({"-tailnet", "system"});
    auto lines = readLines(demo);
    ASSERT_NE(lines.shell.port, 0) << "no shell line";
    std::string state;
    const bool found = testing::eventually(
        [&] {
            state = inNs(lines.shell, "GET", "/api/state");
            return state.find(R"("name":"pelmora-pixel-8","ip":"100.101.102.11","online":true,"route":"direct")") !=
                   std::string::npos;
        },
        20s);
    EXPECT_TRUE(found) << state;
    EXPECT_NE(state.find(R"("self":"pelmora-ctl-demo.tail-demo.ts.net","state":"running")"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("name":"pelmora-tablet","ip":"100.101.102.13","online":false)"), std::string::npos) << state;

    // The phone's key, read over a dial through the fake daemon.
    const std::string trust = inNs(lines.shell, "POST", "/api/connect", R"({"ip":"100.101.102.11","name":"Pixel"})");
    // The expected text stops at the opening quote of the pin, since the pin depends on the
    // phone's key.
    EXPECT_NE(trust.find(R"({"needsTrust":true,"ip":"100.101.102.11","name":"Pixel","pin":")"), std::string::npos)
        << trust;
    demo.closeStdin();
    EXPECT_EQ(demo.wait(20s), 0);
}

TEST(demoFlags, unknownFlagsAndMissingValuesAreErrors) {
    // One case for each kind of mistake: an unknown flag, a known flag without its value, and an
    // argument that is not a flag. Each must end with exit code 2, so no namespace is needed.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-bogus", "x"},
                                                 std::vector<std::string>{"-version"},
                                                 std::vector<std::string>{"stray"}}) {
        std::vector<std::string> argv = {PELMORA_DEMO_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        auto demo = childProcess::start(argv, true);
        const std::string err = demo.readStderr(30s);
        EXPECT_EQ(demo.wait(30s), 2) << args[0];
        EXPECT_EQ(err.rfind("pelmora-demo: ", 0), 0u) << err;
    }
}

}  // namespace
}  // namespace pelmora
