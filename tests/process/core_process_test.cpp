// The real pelmora-core binary, driven the way the controller drives it: command line,
// output lines, standard input, signals and exit codes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "core/process/instance_lock.h"
#include "core/storage/key_store.h"
#include "core/base/json.h"
#include "core/tailnet/local_api.h"
#include "core/tailnet/overlay_node.h"
#include "tests/support/child_process.h"
#include "tests/support/shell_client.h"
#include "tools/fake-tailscaled/fake_tailscaled.h"
#include "tests/test_paths.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::childProcess;
using testing::tempDir;
using testing::shellAddress;
using testing::shellOf;
using testing::shellPort;
using testing::shellRequest;
using testing::connectLoopback;
using testing::readUntilClosed;

// Starts the core binary as a child process and judges it from outside: by exit code, lines on
// standard output, answers of its local HTTP shell and files in its state directory. The usual
// path is to make a temporary directory, start the core, read its first line, send requests, close
// standard input and wait for exit code 0. That line must be read before any request, since it
// gives the shell's port. Whatever a test needs in place, such as planted files, a held lock or a
// changed environment, is set up before the start.
const std::string coreBinary = PELMORA_CORE_BINARY;

// A core that starts is pointed at a daemon socket that does not exist unless the test
// names one, so no test reaches a Tailscale daemon this machine may run.
childProcess startCore(const std::vector<std::string>& args, bool stdinClosed = false) {
    std::vector<std::string> argv{coreBinary};
    // Only a command line that opens with -dir and a non-empty value counts as a start. The
    // flag-error cases pass through untouched: an empty -dir gets nothing added, and a trailing
    // -tailscaled-socket without its value is found by the search below, so its value stays
    // missing.
    const bool starts = args.size() >= 2 && args[0] == "-dir" && !args[1].empty();
    if (starts && std::find(args.begin(), args.end(), "-tailscaled-socket") == args.end())
        argv.insert(argv.end(), {"-tailscaled-socket", PELMORA_BINARY_DIR "/no-tailscaled.sock"});
    argv.insert(argv.end(), args.begin(), args.end());
    return childProcess::start(argv, stdinClosed);
}

// The soft and the hard limit on open files of a running process, as /proc shows them
// ("unlimited" or a number).
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    constexpr std::string_view name = "Max open files";
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(name)) continue;
        // A row such as "Max open files    1024    524288    files" loses its name here; the
        // stream skips the padding and yields 1024 and 524288.
        std::istringstream fields(line.substr(name.size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    // Both strings are empty when the process is gone or the row is not there; the caller checks
    // the hard limit for that.
    return {};
}

// Lowers this process's soft limit on open files for as long as it lives, so that a
// child started meanwhile inherits the lower one.
class lowerOpenFileLimit {
public:
    explicit lowerOpenFileLimit(rlim_t soft) {
        // A hard limit at or below the wanted value leaves `ok_` false. Nothing is lowered then,
        // and the destructor puts nothing back.
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0 && saved_.rlim_max > soft;
        // The hard limit is passed on unchanged, because an unprivileged process that lowers it
        // cannot raise it again.
        const rlimit lowered{soft, saved_.rlim_max};
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~lowerOpenFileLimit() {
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// Tries to take the lock instead of looking for the file, so a lock file left behind by an ended
// core counts as free.
bool lockIsFree(const std::string& dir) {
    auto lock = acquireInstanceLockFor(dir, "");
    return lock.has_value();
}

TEST(coreProcess, flagErrorsAndHelpEndWithTheirExitCodes) {
    tempDir dir;
    struct {
        std::vector<std::string> args;
        int code;
        std::string stderrHas;
    } cases[] = {
        {{"-h"}, 0, "Usage of pelmora-core:"},
        {{"-help"}, 0, "directory containing open-source license notices"},
        {{"--help"}, 0, "controller application version"},
        {{}, 2, "-dir is required"},
        {{"-dir="}, 2, "-dir is required"},
        {{"-dir", ""}, 2, "-dir is required"},
        {{"-version", "1.0"}, 2, "-dir is required"},
        {{"-dir"}, 2, "flag needs an argument: -dir"},
        {{"-dir", dir.path() + "/never", "-tailscaled-socket"}, 2, "flag needs an argument: -tailscaled-socket"},
        {{"-h"}, 0, "  -tailscaled-socket string\n    \tpath of the Tailscale daemon's local API socket"},
        {{"-nope", "x"}, 2, "flag provided but not defined: -nope"},
        // Parsing stops at the first non-flag, so the flag after it is never seen.
        {{"run", "-dir", dir.path() + "/never"}, 2, "-dir is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        auto core = startCore(c.args);
        const std::string err = core.readStderr(5s);
        EXPECT_EQ(core.wait(5s), c.code);
        EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
        EXPECT_EQ(core.readRestOfStdout(1s), "") << "flag errors write nothing to standard output";
        // Code 2 with any other message must also print the usage text. For a missing -dir the
        // table asks only for the message itself.
        if (c.code == 2 && c.stderrHas != "-dir is required") {
            EXPECT_NE(err.find("  -dir string\n    \tstate directory\n"), std::string::npos) << "usage follows the problem";
        }
    }
    // Two cases name this path: one whose last flag lacks its value, and one with -dir after a
    // non-flag. Neither may get far enough to make the directory.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/never")) << "nothing is created without -dir";
}

TEST(coreProcess, aStartFailureWritesAnEscapedErrorLineAndExitsOne) {
    tempDir dir;
    // A file where a directory of the path must go.
    std::ofstream(dir.file("<&>blocker")) << "x";
    auto core = startCore({"-dir", dir.file("<&>blocker") + "/state"});
    auto line = core.readLine(5s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"message\":\"mkdir " + dir.path() +
                         "/\\u003c\\u0026\\u003eblocker: not a directory\",\"type\":\"error\"}");
    EXPECT_EQ(core.wait(5s), 1);
}

TEST(coreProcess, closingStandardInputShutsDownAndReleasesEverything) {
    tempDir dir;
    const std::string state = dir.file("state");
    auto core = startCore({"-dir", state, "-version", "1.2.3"});
    const auto shell = shellOf(core.readLine(10s));
    ASSERT_NE(shell.port, 0);
    // "HTTP/1.1 200 OK" is 15 characters long, so the cut compares the status line and leaves the
    // body out.
    EXPECT_EQ(shellRequest(shell, "GET", "/api/state").substr(0, 15), "HTTP/1.1 200 OK");
    // Shows that the lock is really held while the core runs; without this, finding it free at the
    // end would prove nothing.
    EXPECT_FALSE(lockIsFree(state));

    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: only the owner may enter the
    // state directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_directory(state + "/logs"));

    core.closeStdin();
    EXPECT_EQ(core.wait(10s), 0);
    EXPECT_EQ(core.readRestOfStdout(1s), "") << "no output after the shell line";
    // The port may already serve another test's core, which does not know our key.
    const std::string after = shellRequest(shell, "GET", "/api/state");
    EXPECT_TRUE(after.empty() || after.rfind("HTTP/1.1 403", 0) == 0) << after;
    EXPECT_TRUE(lockIsFree(state));
}

TEST(coreProcess, raisesItsSoftOpenFileLimitToTheHardOne) {
    tempDir dir;
    // Started with a low soft limit, as many desktop sessions hand one out.
    constexpr rlim_t low = 256;
    // Optional, so that the child can be started inside the block and used after it. It inherits
    // the lowered limit at its start, and this process has its own limit back before it goes on.
    std::optional<childProcess> core;
    {
        lowerOpenFileLimit lowered(low);
        if (!lowered.ok()) GTEST_SKIP() << "the hard limit on open files is too low to start the core below it";
        core.emplace(startCore({"-dir", dir.file("state")}));
    }
    // The shell line shows that the start is over, so the limits read next are the ones the core
    // runs with.
    ASSERT_NE(shellPort(core->readLine(10s)), 0);
    const auto [soft, hard] = openFileLimits(core->pid());
    ASSERT_FALSE(hard.empty());
    EXPECT_NE(soft, std::to_string(low));
    if (hard == "unlimited") {
        // No process may have that many; the most the system allows one is the limit.
        std::ifstream most("/proc/sys/fs/nr_open");
        std::string nrOpen;
        most >> nrOpen;
        EXPECT_EQ(soft, nrOpen);
    } else {
        EXPECT_EQ(soft, hard);
    }
    core->closeStdin();
    EXPECT_EQ(core->wait(10s), 0);
}

TEST(coreProcess, withItsFileDescriptorsTakenByStrangersTheUsersRequestIsStillAnswered) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build pairs it with UndefinedBehaviorSanitizer, whose type checks
    // open a pipe: in a process out of descriptors they take sound objects for broken.
    GTEST_SKIP() << "the sanitizer's type checks need descriptors of their own";
#endif
    tempDir dir;
    auto core = startCore({"-dir", dir.file("state")});
    const auto shell = shellOf(core.readLine(10s));
    ASSERT_NE(shell.port, 0);
    // Room for a few connections beyond what the core has open now.
    const std::string fds = "/proc/" + std::to_string(core.pid()) + "/fd";
    // Counts the entries of the core's fd directory, one for each open descriptor. The shell line
    // has been read by now, so the count is that of a started core.
    const auto open = std::distance(std::filesystem::directory_iterator(fds), std::filesystem::directory_iterator());
    rlimit limit{};
    // With a null new limit the call only reads. The hard limit it returns goes back unchanged
    // below, where just the soft one is altered.
    ASSERT_EQ(::prlimit(core.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    // If the core has 20 descriptors open, its limit becomes 36. The 48 connections below are
    // three times the room that is left.
    limit.rlim_cur = static_cast<rlim_t>(open) + 16;
    ASSERT_EQ(::prlimit(core.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

    // More strangers than that, each announcing a body and sending a byte of it now and
    // then, so that no bound on a quiet body ends them.
    const std::string head = "POST /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell.port) +
                             "\r\nContent-Length: 1000000\r\n\r\n";
    std::vector<int> strangers;
    for (int i = 0; i < 48; ++i) {
        // The kernel completes a connection before the program accepts it, so connecting can
        // succeed even when the core has no descriptor left for it.
        const int fd = connectLoopback(shell.port);
        ASSERT_GE(fd, 0);
        strangers.push_back(fd);
        (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    std::mutex mu;
    std::condition_variable wake;
    bool done = false;
    // Up to the join below the test uses EXPECT and no ASSERT: an early return would destroy a
    // thread that is still joinable, which ends the whole test program.
    std::thread trickle([&] {
        std::unique_lock lock(mu);
        // The wait gives false after 200 ms without `done`, and each stranger then gets one more
        // byte; it gives true once `done` is set, which ends the loop. At five bytes a second the
        // announced 1000000 bytes would take more than two days, so no body is completed during
        // the test.
        while (!wake.wait_for(lock, 200ms, [&] { return done; }))
            for (const int fd : strangers) (void)!::send(fd, "x", 1, MSG_NOSIGNAL);
    });

    // The bound only keeps a failure from hanging: without room made, no answer comes.
    EXPECT_EQ(shellRequest(shell, "GET", "/api/state", "", 30s).substr(0, 15), "HTTP/1.1 200 OK");

    {
        std::lock_guard lock(mu);
        done = true;
    }
    wake.notify_all();
    // The thread must be over before the sockets are closed; otherwise it could send on a closed
    // descriptor, or on one whose number has been given out again.
    trickle.join();
    for (const int fd : strangers) ::close(fd);
    core.closeStdin();
    EXPECT_EQ(core.wait(10s), 0);
}

TEST(coreProcess, endOfInputDuringStartIsActedOnAfterTheShellLine) {
    tempDir dir;
    // Standard input is at its end from the first moment, so the exit below comes without
    // closeStdin. The shell line must still be written before it.
    auto core = startCore({"-dir", dir.file("state")}, /*stdinClosed=*/true);
    EXPECT_NE(shellPort(core.readLine(10s)), 0);
    EXPECT_EQ(core.wait(10s), 0);
}

TEST(coreProcess, interruptAndTerminationEndWithExitCodeZero) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        tempDir dir;
        // Each signal gets its own directory and core. Standard input stays open, so the signal is
        // what ends the process.
        auto core = startCore({"-dir", dir.file("state")});
        ASSERT_NE(shellPort(core.readLine(10s)), 0);
        core.signal(sig);
        EXPECT_EQ(core.wait(10s), 0);
        EXPECT_TRUE(lockIsFree(dir.file("state")));
    }
}

TEST(coreProcess, aTakenShellPortMovesTheShellToAnotherPort) {
    // Other tests' cores may hold 47829 for a moment; this test must hold it itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(47829);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections of earlier tests may linger on the port in TIME_WAIT; like the core,
    // the test may bind over those, never over a listener.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    bool held = false;
    // At most 200 tries 50 ms apart, about 10 seconds. A port that stays busy skips the test,
    // since that says nothing about the core.
    for (int i = 0; i < 200 && !held; ++i) {
        held = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
        if (!held) std::this_thread::sleep_for(50ms);
    }
    if (!held) {
        ::close(fd);
        GTEST_SKIP() << "port 47829 stays busy on this machine, so the test cannot take it itself";
    }

    tempDir dir;
    auto core = startCore({"-dir", dir.file("state")});
    const int port = shellPort(core.readLine(10s));
    EXPECT_NE(port, 0);
    // The listener above stays open until the core has ended, so a core that reports 47829 would
    // be naming a port it cannot have.
    EXPECT_NE(port, 47829);
    core.closeStdin();
    EXPECT_EQ(core.wait(10s), 0);
    ::close(fd);
}

TEST(coreProcess, aSecondCoreOnTheSameDirectoryTakesOver) {
    tempDir dir;
    const std::string state = dir.file("state");
    auto first = startCore({"-dir", state});
    ASSERT_NE(shellPort(first.readLine(10s)), 0);
    // Started while the first one still runs, with the first one's standard input left open.
    // Nothing but the second core's start gives the first a reason to end.
    auto second = startCore({"-dir", state});
    EXPECT_NE(shellPort(second.readLine(10s)), 0);
    EXPECT_EQ(first.wait(10s), 0) << "the older core is asked to end and ends cleanly";
    // The lock file must name the new holder, not the PID that the first core left in it.
    EXPECT_EQ(readLockPID(state + "/core.lock"), second.pid());
    second.closeStdin();
    EXPECT_EQ(second.wait(10s), 0);
}

TEST(coreProcess, aLockHeldByAnotherProgramFailsStartAfterTheWait) {
    tempDir dir;
    const std::string state = dir.file("state");
    std::filesystem::create_directories(state);
    // This test process holds the lock; it is not a core.
    auto file = openLockFile(state + "/core.lock");
    ASSERT_TRUE(file);
    // An error while locking and a lock held elsewhere both become false here, so the test goes on
    // only when it holds the lock itself.
    ASSERT_TRUE(tryLockFile(*file).value_or(false));
    // The file names a live process, this one. A core that sent it a signal to end would take the
    // test program down with it.
    ASSERT_TRUE(writeLockPID(*file, ::getpid()));

    auto core = startCore({"-dir", state});
    // Longer than the 10 seconds used elsewhere, because the core waits for the lock before it
    // gives up and writes the line.
    auto line = core.readLine(20s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"message\":\"state directory \\\"" + state +
                         "\\\" is still held by another process\",\"type\":\"error\"}");
    EXPECT_EQ(core.wait(5s), 1);
    releaseLockFile(*file);
    closeLockFile(*file);
}

TEST(coreProcess, aRestartFromTheShellWritesTheRestartLineAndKeepsTheState) {
    tempDir dir;
    const std::string state = dir.file("state");
    auto core = startCore({"-dir", state});
    const auto shell = shellOf(core.readLine(10s));
    ASSERT_NE(shell.port, 0);
    // The answers compared here have the form of status line, bar, body. The refused GET must not
    // set off a restart; the POST that follows still finds the same core.
    EXPECT_EQ(shellRequest(shell, "GET", "/api/restart"), "HTTP/1.1 405 Method Not Allowed|post only\n");
    EXPECT_EQ(shellRequest(shell, "POST", "/api/restart"), "HTTP/1.1 204 No Content|");
    EXPECT_EQ(core.readLine(10s), std::optional<std::string>("{\"type\":\"restart\"}"));
    EXPECT_EQ(core.wait(10s), 0);
    EXPECT_EQ(core.readRestOfStdout(1s), "") << "exactly one restart line and no second shell line";
    // A restart leaves the lock file in place and only gives up the lock; a log-out, tested below,
    // removes the file as well.
    EXPECT_TRUE(std::filesystem::exists(state + "/core.lock"));
    EXPECT_TRUE(lockIsFree(state));
}

TEST(coreProcess, aLogOutWipesTheStateDirectoryAndRestarts) {
    tempDir dir;
    const std::string state = dir.file("state");
    auto core = startCore({"-dir", state});
    const auto shell = shellOf(core.readLine(10s));
    ASSERT_NE(shell.port, 0);
    // Makes sure that there is something to wipe, so that the missing directory at the end means a
    // removal.
    ASSERT_TRUE(std::filesystem::exists(state + "/logs"));
    EXPECT_EQ(shellRequest(shell, "POST", "/api/logout"), "HTTP/1.1 204 No Content|");
    // Standard output shows the same line as for a plain restart. What sets a log-out apart is the
    // state directory, checked after the core has ended.
    EXPECT_EQ(core.readLine(10s), std::optional<std::string>("{\"type\":\"restart\"}"));
    EXPECT_EQ(core.wait(10s), 0);
    EXPECT_FALSE(std::filesystem::exists(state)) << "the whole state directory is gone, lock file included";
}

// Asks "/api/state" until it answers `expected`, and gives the last answer.
std::string stateWhen(const shellAddress& shell, const std::string& expected) {
    std::string state;
    // Up to 250 rounds with 20 ms between them, about 5 seconds plus the time of the requests. It
    // stops at the first match without another pause.
    for (int i = 0; i < 250 && state != expected; ++i) {
        state = shellRequest(shell, "GET", "/api/state");
        if (state != expected) std::this_thread::sleep_for(20ms);
    }
    // After the last round this is an answer that does not match, so the caller's comparison fails
    // and prints what the core said instead.
    return state;
}

TEST(coreProcess, withoutTheDaemonTheTailnetShowsAsFailedWithWhatToDo) {
    tempDir dir;
    const std::string socket = dir.file("tailscaled.sock");
    auto core = startCore({"-dir", dir.file("state"), "-version", "2.0.1", "-tailscaled-socket", socket});
    const auto shell = shellOf(core.readLine(10s));
    ASSERT_NE(shell.port, 0);
    std::string expected = "HTTP/1.1 200 OK|{\"phones\":[],\"revision\":1,\"state\":{\"message\":";
    // The message comes from the function that words it for a missing socket, and it is escaped as
    // JSON because it is set into the expected body. The rest of the body is compared literally,
    // revision included.
    appendJsonString(expected, tailnet::daemonConnectMessage(ENOENT, socket));
    expected += ",\"state\":\"error\"},\"version\":\"2.0.1\"}";
    EXPECT_EQ(stateWhen(shell, expected), expected);
    EXPECT_EQ(shellRequest(shell, "POST", "/api/devices/refresh").substr(0, 15), "HTTP/1.1 200 OK")
        << "a refresh in the error state answers the snapshot";
    core.closeStdin();
    EXPECT_EQ(core.wait(10s), 0);
}

TEST(coreProcess, theProductionCoreListsThePhonesOfTheDaemonItIsPointedAt) {
    tempDir dir;
    fakeTailscaled daemon(dir.file("tailscaled.sock"));
    // The core gets the path while nothing listens there yet; the daemon is started further down,
    // after the first request has been answered.
    auto core = startCore({"-dir", dir.file("state"), "-version", "2.0.1", "-tailscaled-socket", daemon.path()});
    const auto shell = shellOf(core.readLine(10s));
    ASSERT_NE(shell.port, 0);

    // The daemon starts after the core; the core keeps asking.
    daemon.setStatus(boost::json::object{
        {"BackendState", "Running"},
        {"TUN", true},
        {"TailscaleIPs", boost::json::array{"100.64.0.1"}},
        {"Self", boost::json::object{{"DNSName", "me.tn.ts.net."}, {"UserID", 7}, {"Online", true}}},
        {"Peer", boost::json::object{{"nodekey:" + std::string(64, 'a'),
                                      boost::json::object{{"HostName", "Pelmora-Phone"},
                                                          {"UserID", 7},
                                                          {"TailscaleIPs", boost::json::array{"100.101.102.103"}},
                                                          {"Online", true},
                                                          {"Active", true},
                                                          {"CurAddr", "192.0.2.5:41641"},
                                                          {"Relay", "nyc"}}}}}});
    daemon.start();
    // The daemon reports the name as "me.tn.ts.net." and the shell must show it without the final
    // dot.
    const std::string running = R"("state":{"self":"me.tn.ts.net","state":"running"})";
    std::string state;
    // The core notices the daemon in its own time, so the state is asked for up to 250 times, 20
    // ms apart, before the checks below judge the last answer.
    for (int i = 0; i < 250 && state.find(running) == std::string::npos; ++i) {
        state = shellRequest(shell, "GET", "/api/state");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(state.find(running), std::string::npos) << state;
    // The peer has both a current address and a relay set; the expected route is "direct".
    EXPECT_NE(state.find(R"("phones":[{"name":"Pelmora-Phone","ip":"100.101.102.103","online":true,"route":"direct"}])"),
              std::string::npos)
        << state;
    core.closeStdin();
    EXPECT_EQ(core.wait(10s), 0);
    // Ending the core must not log this machine out of its tailnet, so the daemon may not have
    // seen a single such request.
    EXPECT_EQ(daemon.requests("/localapi/v0/logout"), 0);
}

TEST(coreProcess, aRestartThatLosesTheRaceToAnotherShutDownWritesNoRestartLine) {
    tempDir dir;
    auto core = startCore({"-dir", dir.file("state")});
    const auto shell = shellOf(core.readLine(10s));
    ASSERT_NE(shell.port, 0);
    // The restart waits 150 ms before it shuts down; the end of input comes first.
    EXPECT_EQ(shellRequest(shell, "POST", "/api/restart"), "HTTP/1.1 204 No Content|");
    // Must follow the answer at once: anything slow put before it would use up the 150 ms and let
    // the restart come first.
    core.closeStdin();
    EXPECT_EQ(core.wait(10s), 0);
    EXPECT_EQ(core.readRestOfStdout(1s), "");
}

// The state files as the tests below name them: the key file has no fixed name.
std::string stateFile(const std::string& state, const std::string& name) {
    // "<key file>" is a placeholder of these tests, exchanged for a name worked out from the
    // directory's path; other names are taken as they are.
    return state + "/" + (name == "<key file>" ? keyAccount(state) + ".key" : name);
}

std::string readText(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so the callers compare with text that
    // is not empty.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> namesIn(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the name begins with the prefix.
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    // A directory is listed in no fixed order. Sorting makes the result comparable, and with
    // stamps such as 20010101T000000Z the order of names is also the order of time.
    std::sort(names.begin(), names.end());
    return names;
}

// The key file in place of the Secret Service: no session bus while it lives.
class withoutSessionBus {
public:
    // The child inherits the environment at its start, so an object of this class has to exist
    // before the core is started.
    withoutSessionBus() {
        // Copied into a string, since the pointer from getenv need not stay valid once the
        // variable is removed.
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = bus;
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~withoutSessionBus() {
        // A variable that was not set before stays unset.
        if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    }
    // With a copy, the first of the two to be destroyed would bring the session bus back while the
    // other still promises that there is none.
    withoutSessionBus(const withoutSessionBus&) = delete;
    withoutSessionBus& operator=(const withoutSessionBus&) = delete;

private:
    std::optional<std::string> saved_;
};

// The core with its data bounded where the build allows: a reader that reads an endless
// device then fails the test rather than taking the machine's memory. The sanitizers'
// shadow memory fits no such bound.
childProcess startBoundedCore(const std::vector<std::string>& args) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return startCore(args);
#else
    // The shell sets the bound and then replaces itself with the core through exec, so the PID,
    // the signals and the exit code are the core's own. "$0" is the binary and "$@" its arguments.
    // ulimit counts in KiB: 1048576 of them are 1 GiB. If the bound cannot be set, the core is not
    // started.
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -d 1048576 && exec \"$0\" \"$@\"", coreBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    return childProcess::start(argv);
#endif
}

// A state directory, made, inside `dir`.
std::string madeStateDir(const tempDir& dir) {
    // Made before the core starts, so that a test can plant files in it.
    const std::string state = dir.file("state");
    std::filesystem::create_directories(state);
    return state;
}

void expectCleanEnd(childProcess& core) {
    core.closeStdin();
    EXPECT_EQ(core.wait(10s), 0);
}

// One run of the core from its start to the end of its input.
void runCore(const std::string& state) {
    auto core = startCore({"-dir", state});
    EXPECT_NE(shellPort(core.readLine(10s)), 0);
    expectCleanEnd(core);
}

const std::string pinA(64, 'a');
const std::string pinB(64, 'b');
// Only the end is anchored, so any file name before the stamp fits, as in
// "keys.json.unreadable-20010101T000000Z".
const std::regex unreadableStamp(R"(\.unreadable-[0-9]{8}T[0-9]{6}Z$)");

TEST(coreProcessStateFiles, aStateFileThatIsNoRegularFileNeverHoldsUpStart) {
    const withoutSessionBus noBus;
    struct testCase {
        const char* name;
        bool fifo;  // else a link to /dev/zero
        // The message of the error line, after the path; empty: the core starts, and the
        // file counts as empty.
        const char* failure;
    } cases[] = {
        {"<key file>", true, "read %s: not a regular file"},
        {"<key file>", false, "read %s: not a regular file"},
        {"tailnet-state.sealed", true, "read %s: not a regular file"},
        {"tailnet-state.sealed", false, "read %s: not a regular file"},
        {"core.lock", true, "open %s: not a regular file"},
        {"core.lock", false, "open %s: not a regular file"},
        {"tokens.sealed", true, ""},
        {"tokens.sealed", false, ""},
        {"keys.json", true, ""},
        {"keys.json", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.fifo ? " as a FIFO" : " linked to /dev/zero"));
        tempDir dir;
        const std::string state = madeStateDir(dir);
        const std::string path = stateFile(state, c.name);
        if (c.fifo) {
            // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait
            // without end; the core would then miss the 10 seconds given for its first line.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            // The link leads to a device that delivers zeros without end, so reading "the whole
            // file" would go on until memory runs out.
            std::filesystem::create_symlink("/dev/zero", path);
        }

        auto core = startBoundedCore({"-dir", state});
        auto line = core.readLine(10s);
        const std::string failure = c.failure;
        if (!failure.empty()) {
            // Puts the path in place of "%s" and skips those two characters: "read %s: not a
            // regular file" becomes "read ", the path and ": not a regular file".
            const std::string message = failure.substr(0, failure.find("%s")) + path + failure.substr(failure.find("%s") + 2);
            EXPECT_EQ(line, std::optional<std::string>("{\"message\":\"" + message + "\",\"type\":\"error\"}"));
            EXPECT_EQ(core.wait(5s), 1);
            continue;
        }
        const auto shell = shellOf(line);
        if (shell.port == 0) {
            // Recorded as a failure without leaving the test, so the remaining cases of the table
            // still run.
            ADD_FAILURE() << "no shell line but " << line.value_or("(none)");
            continue;
        }
        // No pins at all is the right answer for each case that starts: an unusable "keys.json"
        // counts as empty, and the other cases have no such file.
        EXPECT_EQ(shellRequest(shell, "GET", "/api/pins"), "HTTP/1.1 200 OK|{\"pins\":[]}\n");
        expectCleanEnd(core);
    }
}

TEST(coreProcessStateFiles, aPortsFileThatIsAFifoCountsAsEmptyWhenAPhoneOpens) {
    tempDir dir;
    const std::string state = madeStateDir(dir);
    std::ofstream(state + "/keys.json") << "{\"192.168.1.20\":\"" << pinA << "\"}";
    ASSERT_EQ(::mkfifo((state + "/ports.json").c_str(), 0600), 0);

    auto core = startCore({"-dir", state});
    const auto shell = shellOf(core.readLine(10s));
    ASSERT_NE(shell.port, 0);
    // "ports.json" is first read here, on the request's thread.
    const std::string answer = shellRequest(shell, "POST", "/api/connect", "{\"ip\":\"192.168.1.20\"}");
    std::smatch m;
    const std::regex opened(
        R"(^HTTP/1\.1 200 OK\|\{"url":"http://127\.0\.0\.1:([0-9]+)/_pm_auth\?k=[0-9a-f]{64}","endpoint":"192\.168\.1\.20"\}\n$)");
    ASSERT_TRUE(std::regex_match(answer, m, opened)) << answer;
    // The FIFO itself must be gone: saving the port puts a regular file in its place and does not
    // write into the pipe, where no reader waits.
    EXPECT_TRUE(std::filesystem::is_regular_file(state + "/ports.json"));
    EXPECT_EQ(readText(state + "/ports.json"), "{\"192.168.1.20\":" + m[1].str() + "}");
    expectCleanEnd(core);
}

TEST(coreProcessStateFiles, aDamagedKeysFileIsKeptBesideItsReplacement) {
    tempDir dir;
    const std::string state = madeStateDir(dir);
    // One byte damaged: the closing brace.
    const std::string damaged = "{\"192.168.1.20\":\"" + pinA + "\"]";
    std::ofstream(state + "/keys.json") << damaged;

    auto core = startCore({"-dir", state});
    const auto shell = shellOf(core.readLine(10s));
    ASSERT_NE(shell.port, 0);
    EXPECT_EQ(namesIn(state, "keys.json.").size(), 0u) << "nothing is kept before the file is replaced";
    // Setting a pin makes the core write the file anew, and this is the moment when the damaged
    // one has to be put aside.
    EXPECT_EQ(shellRequest(shell, "POST", "/api/pin/reset", "{\"ip\":\"192.168.1.21\",\"newPin\":\"" + pinB + "\"}"),
              "HTTP/1.1 204 No Content|");
    EXPECT_EQ(readText(state + "/keys.json"), "{\"192.168.1.21\":\"" + pinB + "\"}");
    const auto kept = namesIn(state, "keys.json.");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_search(kept[0], unreadableStamp)) << kept[0];
    EXPECT_EQ(readText(state + "/" + kept[0]), damaged);

    EXPECT_EQ(shellRequest(shell, "POST", "/api/pin/reset", "{\"ip\":\"192.168.1.22\",\"newPin\":\"" + pinB + "\"}"),
              "HTTP/1.1 204 No Content|");
    // The file replaced this time is the core's own from the first reset, so the count stays at
    // the one copy made before.
    EXPECT_EQ(namesIn(state, "keys.json.").size(), 1u) << "a file that was read is replaced without a copy";
    expectCleanEnd(core);
}

TEST(coreProcessStateFiles, aDamagedKeyFileIsKeptBesideTheNewKey) {
    const withoutSessionBus noBus;
    tempDir dir;
    const std::string state = madeStateDir(dir);
    const std::string keyFile = stateFile(state, "<key file>");
    // These 15 bytes cannot be a key, whose file holds 32. The missing session bus makes the core
    // turn to this file.
    std::ofstream(keyFile) << "a key cut short";

    runCore(state);
    EXPECT_EQ(std::filesystem::file_size(keyFile), 32u) << "a new key replaces the damaged one";
    // The dot at the end of the prefix keeps the key file itself out of the list, so only copies
    // are counted.
    const auto kept = namesIn(state, keyAccount(state) + ".key.");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_search(kept[0], unreadableStamp)) << kept[0];
    EXPECT_EQ(readText(state + "/" + kept[0]), "a key cut short");

    // The new key loads at the next start: nothing more is kept.
    runCore(state);
    EXPECT_EQ(namesIn(state, keyAccount(state) + ".key.").size(), 1u);
}

TEST(coreProcessStateFiles, atMostThreeCopiesOfOneFileAreKeptTheOldestGoingFirst) {
    const withoutSessionBus noBus;
    tempDir dir;
    const std::string state = madeStateDir(dir);
    const std::string keyFile = stateFile(state, "<key file>");
    const std::string prefix = keyAccount(state) + ".key.unreadable-";
    // The stamps are written out of order on purpose. By time of writing the copy of 2001 would be
    // the oldest, by name it is that of 2000, and the name must decide.
    for (const char* stamp : {"20010101T000000Z", "20000101T000000Z", "20020101T000000Z"})
        std::ofstream(state + "/" + prefix + stamp) << "kept at " << stamp;
    std::ofstream(keyFile) << "the newest damage";

    runCore(state);
    const auto kept = namesIn(state, prefix);
    // The three planted copies and the new one make four, so exactly one has to go: the copy
    // stamped 2000.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], prefix + "20010101T000000Z");
    EXPECT_EQ(kept[1], prefix + "20020101T000000Z");
    // The new copy bears the time of this run, later than the planted stamps, and therefore sorts
    // last.
    EXPECT_EQ(readText(state + "/" + kept[2]), "the newest damage");
}

TEST(coreProcessStateFiles, temporaryFilesOfStoppedWritesAreRemovedAtStart) {
    tempDir dir;
    const std::string state = madeStateDir(dir);
    // Has the prefix of a temporary file but is a directory; the removal at start must pass it by.
    std::filesystem::create_directory(state + "/.tmp-not-a-file");
    std::ofstream(state + "/.tmp-0123456789abcdef") << "half a write";
    std::ofstream(state + "/.tmp-fedcba9876543210") << "";
    const std::string keys = "{\"192.168.1.20\":\"" + pinA + "\"}";
    std::ofstream(state + "/keys.json") << keys;

    auto core = startCore({"-dir", state});
    ASSERT_NE(shellPort(core.readLine(10s)), 0);
    // Both planted files are gone, the empty one as well as the one with content. The shell line
    // was read first, so the removal is already done by then.
    EXPECT_EQ(namesIn(state, ".tmp-"), std::vector<std::string>{".tmp-not-a-file"}) << "only files are removed";
    EXPECT_EQ(readText(state + "/keys.json"), keys);
    expectCleanEnd(core);
}

}  // namespace
}  // namespace pelmora
