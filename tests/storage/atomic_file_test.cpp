/*
 * Runs the file layer against real files in a temporary directory: replacing a file whole, reading
 * within a bound, keeping copies of files that could not be read, and clearing stray temporaries.
 * Most tests set up their files with writeFileAtomic, so a break there shows in the other groups
 * as well. The main probe is a directory listing by name prefix: .tmp- betrays an unfinished
 * write, while a file's name followed by a dot finds its kept copies. The kill test forks a writer
 * and checks the target between rounds.
 */
#include "core/storage/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>

#include "tests/storage/test_files.h"

namespace pelmora {
namespace {

using testing::exists;
using testing::isDirectory;
using testing::modeOf;
using testing::namesWithPrefix;
using testing::readText;
using testing::tempDir;

TEST(writeFileAtomic, writesContentWithTheGivenModeAndLeavesNoTemporaryFile) {
    tempDir dir;
    const std::string target = dir.file("state.json");
    // The mode is set explicitly, so neither the umask nor an earlier file decides it.
    const mode_t oldMask = ::umask(0077);
    // The order creates the file, widens its mode and narrows it again. Under the umask 0077 a
    // mode passed only to open would come out as 0644 & ~0077 = 0600, so the second round fails
    // unless the mode is set apart from creation.
    for (unsigned mode : {0600u, 0644u, 0600u}) {
        SCOPED_TRACE(mode);
        const std::string content = "content for mode " + std::to_string(mode);
        ASSERT_TRUE(writeFileAtomic(target, content, mode));
        EXPECT_EQ(readText(target), content);
        EXPECT_EQ(modeOf(target), mode);
        EXPECT_TRUE(namesWithPrefix(dir.path(), ".tmp-").empty());
    }
    ::umask(oldMask);
    // Empty content is a valid write. The target still holds the text of the last round here, so
    // reading back nothing shows that the old bytes are gone, and existence is asserted apart from
    // the content.
    ASSERT_TRUE(writeFileAtomic(target, std::string_view(), stateFileMode));
    EXPECT_TRUE(exists(target));
    EXPECT_EQ(readText(target), "");
}

TEST(writeFileAtomic, intoAMissingDirectoryFailsAndCreatesNothing) {
    tempDir dir;
    const std::string missing = dir.file("missing");
    // The write does not create parent directories; the caller learns of the missing one through
    // notFound.
    auto written = writeFileAtomic(joinPath(missing, "state.json"), std::string_view("x"), stateFileMode);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is(errorKind::notFound)) << written.error().message();
    EXPECT_FALSE(exists(missing));
    // The empty prefix matches each entry, so a count of two also rules out a temporary file under
    // some other name.
    EXPECT_TRUE(namesWithPrefix(dir.path(), "").size() == 2u);  // "." and ".."
}

TEST(writeFileAtomic, failedRenameLeavesNoTemporaryFileAndTheOldTargetIntact) {
    tempDir dir;
    // A non-empty directory where the file should go: every step succeeds up to the
    // rename, which cannot replace it.
    const std::string target = dir.file("tokens.sealed");
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    // The inner file serves twice: it makes the directory non-empty, and its content is read at
    // the end to show that the failed write touched nothing below the target.
    ASSERT_TRUE(writeFileAtomic(joinPath(target, "inner"), std::string_view("old"), stateFileMode));

    auto written = writeFileAtomic(target, std::string_view("new content"), stateFileMode);
    ASSERT_FALSE(written);
    // The message has to name the rename. A failure at an earlier step might come before a
    // temporary file exists, and the cleanup check below would then prove nothing.
    EXPECT_NE(written.error().message().find("rename"), std::string::npos) << written.error().message();
    EXPECT_TRUE(namesWithPrefix(dir.path(), ".tmp-").empty());
    EXPECT_TRUE(isDirectory(target));
    EXPECT_EQ(readText(joinPath(target, "inner")), "old");
}

TEST(writeFileAtomic, replacesAnExistingFileWhole) {
    tempDir dir;
    const std::string target = dir.file("keys.json");
    // The second content is far shorter than the first. Writing in place without truncating would
    // leave "short" followed by 99995 bytes of the old file.
    ASSERT_TRUE(writeFileAtomic(target, std::string(100000, 'a'), stateFileMode));
    ASSERT_TRUE(writeFileAtomic(target, std::string_view("short"), stateFileMode));
    EXPECT_EQ(readText(target), "short");
}

// A writer killed at any point leaves the target holding one complete content. The
// child writes two contents of different lengths in turn and reports each finished write
// on a pipe; the parent kills it at a random moment after the first report.
TEST(writeFileAtomic, writerKilledAtRandomPointsLeavesAWholeTarget) {
    tempDir dir;
    const std::string target = dir.file("target");
    const std::string initial = "initial";
    // The contents are 307200 and 204800 bytes long and share no byte value, so a truncated or
    // mixed target equals neither of them.
    const std::string a(300 * 1024, 'a');
    std::string b(200 * 1024, 'b');
    // A last byte unlike the others makes a shifted or lost tail visible in the comparison.
    b.back() = 'e';
    ASSERT_TRUE(writeFileAtomic(target, initial, stateFileMode));

    // The fixed seed repeats the same pauses in each run, though scheduling still moves the exact
    // point of the kill. The pauses are microseconds, so a writer lives up to about 3 ms after its
    // first report.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pause(0, 3000);
    int leftovers = 0;
    for (int round = 0; round < 200; ++round) {
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            // The child never leaves this loop normally. It ends by the kill or through _exit,
            // which skips the destructors and exit handlers inherited from the parent; codes 3 and
            // 4 tell a failed write from a failed report.
            for (unsigned i = 0;; ++i) {
                if (!writeFileAtomic(target, (i % 2) ? b : a, stateFileMode)) ::_exit(3);
                if (::write(report[1], "w", 1) != 1) ::_exit(4);
            }
        }
        ::close(report[1]);
        char c = 0;
        // The first report means that one write is complete, so from here on the target must hold
        // a or b and no longer the initial text. The parent has closed its write end, so a child
        // that dies early gives 0 bytes here instead of blocking the read for ever.
        ASSERT_EQ(::read(report[0], &c, 1), 1) << "the writer ended before its first write";
        ::usleep(static_cast<useconds_t>(pause(rng)));
        // The read end must stay open until this kill. Closed earlier, it could end the child with
        // SIGPIPE, which the WIFSIGNALED check below would accept as if it were the kill.
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(report[0]);
        // A child that left through _exit(3) is not signaled and shows here as the raw wait status
        // 3 << 8 = 768.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with status " << status;

        const std::string content = readText(target);
        ASSERT_TRUE(content == a || content == b)
            << "round " << round << ": target holds " << content.size() << " bytes";
        EXPECT_EQ(modeOf(target), stateFileMode);
        // A writer killed mid-write may leave its temporary file; that is all it may leave.
        for (const auto& name : namesWithPrefix(dir.path(), ".tmp-")) {
            // Leftovers are unlinked once counted, so that a later round does not count them
            // again.
            ++leftovers;
            ::unlink(dir.file(name).c_str());
        }
    }
    // The number is recorded and not asserted, because how many kills land in the middle of a
    // write depends on timing.
    RecordProperty("leftoverTemporaryFiles", leftovers);
}

TEST(readFileAll, readsWholeFilesAndTellsMissingFromUnreadable) {
    tempDir dir;
    const std::string big(1 << 20, 'z');
    ASSERT_TRUE(writeFileAtomic(dir.file("big"), big, stateFileMode));
    EXPECT_EQ(readText(dir.file("big")), big);
    ASSERT_TRUE(writeFileAtomic(dir.file("empty"), std::string_view(), stateFileMode));
    // An empty file is a successful read of no bytes, which callers must be able to tell from a
    // missing file.
    auto empty = readFileAll(dir.file("empty"), testing::maxTestFileBytes);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A missing parent directory counts as not found just like a missing file, and the message
    // carries the path as it was passed in.
    for (std::string missing : {dir.file("nothing"), dir.file("no/dir")}) {
        auto r = readFileAll(missing, testing::maxTestFileBytes);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(errorKind::notFound));
        EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
    }
    // Opening a directory for reading succeeds and only the read fails, hence "read" and not
    // "open" in the message. The kind must not be notFound: the key store tests rely on a missing
    // file meaning no key and on other failures staying failures.
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    auto r = readFileAll(dir.file("sub"), testing::maxTestFileBytes);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(errorKind::notFound));
    EXPECT_EQ(r.error().message(), "read " + dir.file("sub") + ": is a directory");
}

TEST(readFileAll, refusesWhatIsNoRegularFileWithoutWaitingOnIt) {
    tempDir dir;
    // A plain open of a FIFO for reading blocks until a writer comes, and a read of /dev/zero
    // never reaches an end, so the refusal has to come before either can happen.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(dir.file("fifo").c_str(), dir.file("link-to-fifo").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.file("link-to-zero").c_str()), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.file("socket");
    // Strictly less, because the copy below includes the terminating null byte and needs room for
    // it in sun_path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    for (const std::string& path :
         {dir.file("fifo"), dir.file("link-to-fifo"), dir.file("link-to-zero"), std::string("/dev/null"), socketPath}) {
        SCOPED_TRACE(path);
        // The lambda only hands the error out. A fatal assertion inside it would leave the lambda
        // but not the test, and a read that wrongly succeeds leaves this empty, which the check
        // after the call catches.
        std::optional<error> failure;
        testing::runWithoutWaitingOn(dir.file("fifo"), [&] {
            auto r = readFileAll(path, 1024);
            if (!r) failure = r.error();
        });
        ASSERT_TRUE(failure);
        // All five paths give the same message, and for links it names the link and not what it
        // points to.
        EXPECT_EQ(failure->message(), "read " + path + ": not a regular file");
        EXPECT_FALSE(failure->is(errorKind::notFound));
    }
    ::close(listener);

    // A link to a regular file is read through.
    ASSERT_TRUE(writeFileAtomic(dir.file("target"), std::string_view("pinned"), stateFileMode));
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link-to-target").c_str()), 0);
    auto linked = readFileAll(dir.file("link-to-target"), 1024);
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(testing::textOf(*linked), "pinned");
}

TEST(readFileAll, refusesAFileLongerThanItsBound) {
    tempDir dir;
    // The bound is inclusive: 32 bytes are read with a bound of 32 and 33 are refused, while a
    // bound of 0 admits just the empty file. The last case sets 4294967296 bytes against a bound
    // of 1048576.
    struct testCase {
        const char* name;
        std::uintmax_t size;
        std::size_t bound;
        bool read;
    } cases[] = {
        {"empty, bound 0", 0, 0, true},
        {"one byte, bound 0", 1, 0, false},
        {"at the bound", 32, 32, true},
        {"one past the bound", 33, 32, false},
        {"far past the bound, never read", std::uintmax_t(1) << 32, 1 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("file");
        std::filesystem::remove(path);
        // resize_file needs an existing file, so an empty one is created first; removing the old
        // one keeps a case from inheriting the size of the case before.
        std::ofstream(path).close();
        // Sparse: the large file takes no room on the disk.
        std::filesystem::resize_file(path, c.size);
        auto r = readFileAll(path, c.bound);
        if (c.read) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->size(), c.size);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(errorKind::tooLarge));
        EXPECT_EQ(r.error().message(), "read " + path + ": file too large");
    }
}

// The name of a lone copy: the original name, then a UTC stamp of fixed width such as
// 20010101T000000Z. The anchors allow nothing after the Z.
const std::regex copyName(R"(^keys\.json\.unreadable-[0-9]{8}T[0-9]{6}Z$)");

// Directory listings come in no defined order. As the stamps have a fixed width, sorting by name
// is also sorting by age, so index 0 is the oldest copy.
std::vector<std::string> sortedNames(const std::string& dir, std::string_view prefix) {
    auto names = namesWithPrefix(dir, prefix);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(keepUnreadableFile, keepsARegularFileBesideItselfUnderItsUtcTime) {
    tempDir dir;
    const std::string path = dir.file("keys.json");
    ASSERT_TRUE(writeFileAtomic(path, std::string_view("{\"damaged"), stateFileMode));
    keepUnreadableFile(path);
    // The trailing dot in the prefix leaves out keys.json itself and finds just the copies.
    const auto kept = sortedNames(dir.path(), "keys.json.");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_match(kept[0], copyName)) << kept[0];
    EXPECT_EQ(readText(dir.file(kept[0])), "{\"damaged");
    EXPECT_EQ(modeOf(dir.file(kept[0])), stateFileMode);
    EXPECT_EQ(readText(path), "{\"damaged") << "the file stays until its replacement lands";

    // Had the copy shared its storage with the original, a write in place would change both.
    // Replacing the file after keeping it shows that the two stay independent.
    ASSERT_TRUE(writeFileAtomic(path, std::string_view("{}"), stateFileMode));
    EXPECT_EQ(readText(dir.file(kept[0])), "{\"damaged") << "the replacement leaves the copy alone";
}

TEST(keepUnreadableFile, keepsNothingThatHoldsNoBytesToLose) {
    tempDir dir;
    ASSERT_TRUE(writeFileAtomic(dir.file("target"), std::string_view("elsewhere"), stateFileMode));
    struct testCase {
        const char* name;
        // Puts the case's kind of object at the given path; the missing case leaves the path free.
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"missing", [](const std::string&) {}},
        {"empty", [](const std::string& p) { ASSERT_TRUE(writeFileAtomic(p, std::string_view(), stateFileMode)); }},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
        {"link", [&](const std::string& p) { ASSERT_EQ(::symlink(dir.file("target").c_str(), p.c_str()), 0); }},
    };
    // Nothing may be copied in these cases. The link is the subtle one: its target does hold
    // bytes, but the link itself is no regular file, and the target must come through unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string("file-") + c.name);
        c.make(path);
        keepUnreadableFile(path);
        EXPECT_TRUE(namesWithPrefix(dir.path(), std::string("file-") + c.name + ".").empty());
    }
    EXPECT_EQ(readText(dir.file("target")), "elsewhere");
}

TEST(keepUnreadableFile, keepsAtMostThreeCopiesOfANameRemovingTheOldest) {
    tempDir dir;
    const std::string path = dir.file("keys.json");
    // The stamps are created out of order, so removal that went by creation or listing order would
    // drop the wrong copies. With the new copy there are five; 1999 and 2000 go, and 2001, 2002
    // and the new one stay.
    for (const char* stamp : {"20010101T000000Z", "19990101T000000Z", "20020101T000000Z", "20000101T000000Z"})
        ASSERT_TRUE(writeFileAtomic(dir.file(std::string("keys.json.unreadable-") + stamp), std::string_view(stamp),
                                    stateFileMode));
    // This stamp is older than all the others, so it would be the first to go if the limit were
    // not counted per file name.
    ASSERT_TRUE(writeFileAtomic(dir.file("ports.json.unreadable-19000101T000000Z"), std::string_view("other"),
                                stateFileMode));
    ASSERT_TRUE(writeFileAtomic(path, std::string_view("newest"), stateFileMode));

    keepUnreadableFile(path);
    const auto kept = sortedNames(dir.path(), "keys.json.unreadable-");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], "keys.json.unreadable-20010101T000000Z");
    EXPECT_EQ(kept[1], "keys.json.unreadable-20020101T000000Z");
    // The new copy sorts last because the current time is later than the 2002 stamp.
    EXPECT_EQ(readText(dir.file(kept[2])), "newest");
    EXPECT_EQ(readText(dir.file("ports.json.unreadable-19000101T000000Z")), "other") << "copies of other names stay";
}

TEST(keepUnreadableFile, copiesWithinOneSecondSortInTheOrderTheyWereKept) {
    tempDir dir;
    const std::string path = dir.file("keys.json");
    // More copies than are kept, so that the newest must outlast the removals.
    const std::vector<std::string> contents = {"first", "second", "third", "fourth", "fifth"};
    for (const auto& content : contents) {
        ASSERT_TRUE(writeFileAtomic(path, content, stateFileMode));
        keepUnreadableFile(path);
    }
    const auto kept = sortedNames(dir.path(), "keys.json.unreadable-");
    ASSERT_EQ(kept.size(), 3u);
    std::vector<std::string> keptContents;
    for (const auto& name : kept) keptContents.push_back(readText(dir.file(name)));
    EXPECT_EQ(keptContents, (std::vector<std::string>{"third", "fourth", "fifth"}));
}

TEST(removeLeftoverTemporaries, removesOnlyTheTemporaryFilesOfStoppedWrites) {
    tempDir dir;
    // The prefix has to stand at the start of the name: a bare .tmp- is removed, while
    // x.tmp-0123456789abcdef stays. A directory stays even though its name has the prefix.
    for (const char* name : {".tmp-0123456789abcdef", ".tmp-", "keys.json", "x.tmp-0123456789abcdef"})
        ASSERT_TRUE(writeFileAtomic(dir.file(name), std::string_view("content"), stateFileMode));
    ASSERT_EQ(::mkdir(dir.file(".tmp-directory").c_str(), 0700), 0);
    removeLeftoverTemporaries(dir.path());
    EXPECT_EQ(sortedNames(dir.path(), ""),
              (std::vector<std::string>{".", "..", ".tmp-directory", "keys.json", "x.tmp-0123456789abcdef"}));
}

}  // namespace
}  // namespace pelmora
