/*
 * Exercises the lock that gives a state directory a single holder, together with the helpers that
 * read the recorded process id, recognise a core by its executable and end it. The tests work with
 * real processes: a forked child keeps the file lock, and a renamed copy of sleep plays a core.
 * What the lock file says and what the named process runs decide whether a take-over ends the
 * holder or just waits for it. Children are started, observed and killed in a fixed order, because
 * the lock goes free when its holder dies.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/process/instance_lock.h"
#include "tests/support/child_process.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::childProcess;
using testing::tempDir;

// A missing file gives an empty string, since the failed stream yields no characters.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates the existing file instead of replacing it, so a lock that another process holds on it
// stays in force.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Another process that takes the lock on `dir` the same way a core does and keeps it
// until it is killed. Its executable is this test program, so it is never a core.
class foreignHolder {
public:
    // Returns once the child has reported over the pipe, so the lock is already held when a test
    // goes on.
    explicit foreignHolder(const std::string& dir) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // The child opens the file itself after the fork and then pauses inside this block,
            // which keeps the handle, and with it the lock, alive until the kill.
            auto file = openLockFile(dir + "/core.lock");
            // A file that cannot be opened, an error and a lock already taken all end up as '0'.
            const bool locked = file && tryLockFile(*file).value_or(false);
            const char c = locked ? '1' : '0';
            (void)!::write(ready[1], &c, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        // If the child dies before it writes, read() returns 0 at the end of the pipe and both
        // checks below fail instead of hanging. This needs the parent's own write end closed
        // first.
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(c, '1') << "the holder could not take the lock";
    }
    // Waiting for the child after the kill reaps it, and by then the kernel has closed its files.
    // The lock is therefore free once the destructor returns.
    ~foreignHolder() {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A take-over attempt run on another thread; the lock itself is released at once.
struct attemptOutcome {
    bool locked = false;
    std::string message;
};

// Turns the result into plain values that can cross a future; a lock that was obtained is
// destroyed on return.
attemptOutcome attemptLock(const std::string& dir) {
    auto lock = acquireInstanceLockFor(dir, "pelmora-core");
    if (!lock) return {false, lock.error().message()};
    return {true, ""};
}

TEST(readLockPID, readsOnlyPositiveDecimalNumbers) {
    tempDir dir;
    // Surrounding white space and a plus sign are accepted, but the rest must be one number:
    // "12ab" and "1 2" give 0. The twenty-digit case does not fit even in 64 bits and gives 0
    // rather than a wrapped value.
    struct {
        std::string content;
        int pid;
    } cases[] = {
        {"1234\n", 1234},
        {"  42 \t\n", 42},
        {"+7\n", 7},
        {"0\n", 0},
        {"-5\n", 0},
        {"garbage", 0},
        {"12ab\n", 0},
        {"", 0},
        {"99999999999999999999\n", 0},
        {"1 2\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(dir.file("core.lock"), c.content);
        EXPECT_EQ(readLockPID(dir.file("core.lock")), c.pid);
    }
    // A missing file looks the same as one without a usable id.
    EXPECT_EQ(readLockPID(dir.file("missing")), 0);
}

TEST(instanceLock, createsTheDirectoryWritesThePidAndKeepsTheFileAfterRelease) {
    tempDir root;
    // Neither of the two levels exists yet, so the call has to create both.
    const std::string dir = root.path() + "/nested/state";
    writeFile(root.path() + "/placeholder", "");
    {
        auto lock = acquireInstanceLockFor(dir, "pelmora-core");
        ASSERT_TRUE(lock) << lock.error().message();
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((dir + "/core.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(readFile(dir + "/core.lock"), std::to_string(::getpid()) + "\n");

        // The holder's id stays readable while the lock is held.
        EXPECT_EQ(readLockPID(dir + "/core.lock"), ::getpid());

        // Within one process a second taker with no name fails at once.
        auto second = acquireInstanceLockFor(dir, "");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "the state directory is in use by another copy of Pelmora");

        (*lock)->release();
        (*lock)->release();
    }
    // By now the lock was released twice and its owner destroyed, so the extra release must do
    // nothing. The file and the id in it remain.
    EXPECT_EQ(readFile(dir + "/core.lock"), std::to_string(::getpid()) + "\n");
    auto again = acquireInstanceLockFor(dir, "");
    EXPECT_TRUE(again) << "a released lock can be taken again";
}

TEST(instanceLock, aHolderThatEndedLeavesTheLockFreeAndItsLongerIdIsOverwritten) {
    tempDir dir;
    // Nobody holds this lock, so the old id does not matter. It is longer than any id this process
    // can have, so digits left behind by a write without truncation would show.
    writeFile(dir.file("core.lock"), "123456789012\n");
    auto lock = acquireInstanceLockFor(dir.path(), "pelmora-core");
    ASSERT_TRUE(lock);
    EXPECT_EQ(readFile(dir.file("core.lock")), std::to_string(::getpid()) + "\n");
}

TEST(instanceLock, failsWithTheOperatingSystemsErrorWhenTheDirectoryCannotBeMade) {
    tempDir dir;
    // A regular file in the middle of the path makes creating the directory fail.
    writeFile(dir.file("file"), "");
    auto lock = acquireInstanceLockFor(dir.file("file") + "/state", "pelmora-core");
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().message().find("not a directory"), std::string::npos) << lock.error().message();
}

TEST(instanceLock, waitsForAnUnverifiedHolderAndThenGivesUp) {
    // Every content that names no other core: garbage, this process's own id, a
    // non-positive number, and the foreign holder's id (not a core by name).
    struct scenario {
        std::string name;
        // A function, because the holder's id is known only after its fork.
        std::function<std::string(pid_t holder)> content;
    };
    const scenario scenarios[] = {
        {"garbage", [](pid_t) { return std::string("not a pid\n"); }},
        {"own pid", [](pid_t) { return std::to_string(::getpid()) + "\n"; }},
        {"non-positive", [](pid_t) { return std::string("-3\n"); }},
        {"foreign program", [](pid_t holder) { return std::to_string(holder) + "\n"; }},
    };
    // Destruction runs in reverse: the futures wait for their threads first, then the holders are
    // killed, then the directories are removed.
    std::vector<std::unique_ptr<tempDir>> dirs;
    std::vector<std::unique_ptr<foreignHolder>> holders;
    std::vector<std::future<attemptOutcome>> attempts;
    // All holders are forked before any thread of this test starts.
    for (const auto& s : scenarios) {
        dirs.push_back(std::make_unique<tempDir>());
        holders.push_back(std::make_unique<foreignHolder>(dirs.back()->path()));
        // Written after the holder has the lock; the holder itself puts no id into the file.
        writeFile(dirs.back()->file("core.lock"), s.content(holders.back()->pid()));
    }
    const auto started = std::chrono::steady_clock::now();
    // The four take-overs wait in parallel, each for its full five seconds.
    for (const auto& d : dirs) {
        const std::string dir = d->path();
        attempts.push_back(std::async(std::launch::async, [dir] { return attemptLock(dir); }));
    }
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        SCOPED_TRACE(scenarios[i].name);
        const auto outcome = attempts[i].get();
        ASSERT_FALSE(outcome.locked);
        EXPECT_EQ(outcome.message,
                  "state directory \"" + dirs[i]->path() + "\" is still held by another process");
        EXPECT_EQ(::kill(holders[i]->pid(), 0), 0) << "an unverified holder is never terminated";
    }
    // The attempts overlap, so the test takes about five seconds instead of twenty. The clock was
    // read before the first launch, so this lower bound covers a full wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
}

TEST(instanceLock, aHolderThatEndsDuringTheWaitHandsTheLockOver) {
    tempDir dir;
    auto holder = std::make_unique<foreignHolder>(dir.path());
    auto attempt = std::async(std::launch::async, [&] { return attemptLock(dir.path()); });
    // Gives the attempt time to find the lock taken, while staying far below its five-second
    // limit.
    std::this_thread::sleep_for(300ms);
    // Kills and reaps the child, so the lock is free from here on.
    holder.reset();
    const auto outcome = attempt.get();
    EXPECT_TRUE(outcome.locked) << outcome.message;
}

// A copy of sleep(1) under a chosen name stands in for another core.
class namedSleeper {
public:
    namedSleeper(const tempDir& dir, const std::string& name) : path_(dir.file(name)) {
        // It has to be a real copy: the kernel resolves a symbolic link, and the process would
        // show up under the name of the original.
        std::filesystem::copy_file("/bin/sleep", path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        child_.emplace(childProcess::start({path_, "60"}));
        // Wait until the exec has happened, so /proc shows the new image.
        for (int i = 0; i < 200 && !verifyCorePID(child_->pid(), name); ++i)
            std::this_thread::sleep_for(5ms);
    }
    pid_t pid() const { return child_->pid(); }
    childProcess& child() { return *child_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    // Optional because the child can start only after the constructor body has copied the
    // executable.
    std::optional<childProcess> child_;
};

TEST(verifyCorePID, comparesTheExecutablesBaseNameWithoutCase) {
    tempDir dir;
    namedSleeper lower(dir, "pelmora-core");
    namedSleeper upperExe(dir, "PELMORA-CORE.EXE");
    // Letter case and an ".EXE" ending are ignored, but a mere prefix such as "pelmora" does not
    // match, nor does an empty name. The process's own id, zero and negative ids are refused; to
    // kill() the latter two would mean groups of processes.
    struct {
        pid_t pid;
        std::string name;
        bool core;
    } cases[] = {
        {lower.pid(), "pelmora-core", true},
        {lower.pid(), "PELMORA-Core", true},
        {upperExe.pid(), "pelmora-core", true},
        {lower.pid(), "pelmora", false},
        {lower.pid(), "", false},
        {::getpid(), "pelmora_process_tests", false},
        {0, "pelmora-core", false},
        {-1, "pelmora-core", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.pid));
        EXPECT_EQ(verifyCorePID(c.pid, c.name), c.core);
    }
    // An executable replaced (here: removed) while it runs still counts.
    std::filesystem::remove(lower.path());
    // For a removed executable Linux appends " (deleted)" to the link target in /proc, so a plain
    // comparison of names would fail here.
    EXPECT_TRUE(verifyCorePID(lower.pid(), "pelmora-core"));
}

TEST(terminatePID, endsTheProcessAndAsksTheFollowUp) {
    tempDir dir;
    namedSleeper sleeper(dir, "pelmora-core");
    int followUps = 0;
    // The follow-up runs once and its answer true lets the call report success.
    EXPECT_TRUE(terminatePID(sleeper.pid(), [&] { ++followUps; return true; }, 1500ms));
    EXPECT_EQ(followUps, 1);
    // The negative signal number shows that SIGTERM was enough and no SIGKILL was needed.
    EXPECT_EQ(sleeper.child().wait(1s), -SIGTERM);
    // The calling process and id 0, which stands for the caller's whole process group, are
    // refused, so the test program survives these lines.
    EXPECT_FALSE(terminatePID(::getpid(), nullptr, 10ms));
    EXPECT_FALSE(terminatePID(0, nullptr, 10ms));
}

}  // namespace
}  // namespace pelmora
