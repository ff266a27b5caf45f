/*
 * Checks a keyed store of byte values that keeps all its entries in one sealed file. The fixture
 * supplies a temporary directory, a random 32-byte key and helpers that seal or unseal the file
 * without the store, so tests can plant any content and compare what was written. Most tests go
 * through openSealedStore, then WriteState and ReadState, and open a second store on the same path
 * to see what reached the disk. Two outcomes are kept apart throughout: content that does not
 * unseal opens as an empty store, while a path that is no regular file or a key of the wrong
 * length fails the open.
 */
#include "core/storage/sealed_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/random.h"
#include "tests/storage/test_files.h"

namespace pelmora {
namespace {

using testing::bytesOf;
using testing::isDirectory;
using testing::namesWithPrefix;
using testing::tempDir;
using testing::textOf;

class sealedStoreTest : public ::testing::Test {
protected:
    sealedStoreTest() : key(32), path(dir.file(sealedStateFile)) { randomBytes(key); }

    // A failed open is recorded with ADD_FAILURE and gives null, because the fatal ASSERT macros
    // work only in functions that return void.
    std::unique_ptr<sealedStore> open() {
        auto store = openSealedStore(path, key);
        if (!store) ADD_FAILURE() << store.error().message();
        return store ? std::move(*store) : nullptr;
    }

    // The file's plaintext, opened with a box of the node store's name.
    std::string plaintextOfFile() {
        auto box = newSealBox(key, tailnetStateStore);
        auto record = readFileAll(path, testing::maxTestFileBytes);
        // The placeholders are no JSON, so a comparison with expected content fails and prints
        // which step went wrong.
        if (!box || !record) return "<unreadable>";
        auto plain = (*box)->open(*record);
        return plain ? textOf(*plain) : "<does not open>";
    }

    // Plants a record the store can unseal, which lets a test choose the text its parser sees. A
    // failed ASSERT ends only this helper, not the test that called it.
    void writeSealed(std::string_view plaintext) {
        auto box = newSealBox(key, tailnetStateStore);
        ASSERT_TRUE(box);
        ASSERT_TRUE(writeFileAtomic(path, (*box)->seal(plaintext), 0600));
    }

    // Must stay ahead of path: members are initialised in the order they are declared, and path is
    // built from dir.
    tempDir dir;
    std::vector<std::uint8_t> key;
    std::string path;
};

// The ASSERT returns before r.error() is touched on a successful read. Both the exact text and the
// error kind are fixed here, so a change to either shows up in every test that uses this.
void expectNotStored(sealedStore& store, std::string_view id) {
    auto r = store.ReadState(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "no state with given ID");
    EXPECT_TRUE(r.error().is(errorKind::notFound));
}

TEST_F(sealedStoreTest, freshStoreKnowsNothingAndAWriteSurvivesReopening) {
    auto store = open();
    expectNotStored(*store, "_machinekey");
    expectNotStored(*store, "");
    // Opening and reading must leave the disk alone; the file first appears with a write.
    EXPECT_FALSE(testing::exists(path));
    EXPECT_EQ(store->String(), "sealedStore");

    ASSERT_TRUE(store->WriteState("_machinekey", bytesOf("private key bytes")));
    EXPECT_TRUE(testing::exists(path));
    EXPECT_EQ(testing::modeOf(path), 0600u);
    EXPECT_TRUE(namesWithPrefix(dir.path(), ".tmp-").empty());

    // The first store is still alive, so the second one has to find the value in the file.
    auto reopened = open();
    auto value = reopened->ReadState("_machinekey");
    ASSERT_TRUE(value);
    EXPECT_EQ(textOf(*value), "private key bytes");
}

TEST_F(sealedStoreTest, emptyValueIsAnEntryAndNoneRemovesIt) {
    auto store = open();
    // An empty vector and std::nullopt are different requests: the first stores an entry of length
    // zero, the second removes the entry.
    ASSERT_TRUE(store->WriteState("empty", std::vector<std::uint8_t>{}));
    auto value = store->ReadState("empty");
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_TRUE(value->empty());
    {
        // The distinction has to survive the file too, where a zero-length value is written as
        // null.
        auto reopened = open();
        auto again = reopened->ReadState("empty");
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->empty());
    }
    ASSERT_TRUE(store->WriteState("empty", std::nullopt));
    expectNotStored(*store, "empty");
    expectNotStored(*open(), "empty");
    // Removing what is not there still rewrites the file and succeeds.
    EXPECT_TRUE(store->WriteState("never", std::nullopt));
}

TEST_F(sealedStoreTest, readsReturnCopies) {
    auto store = open();
    ASSERT_TRUE(store->WriteState("k", bytesOf("abc")));
    auto first = store->ReadState("k");
    ASSERT_TRUE(first);
    (*first)[0] = 'X';
    // Overwriting a byte and growing the vector are both tried; neither may show in the next read.
    first->push_back('!');
    EXPECT_EQ(textOf(*store->ReadState("k")), "abc");
}

TEST_F(sealedStoreTest, fileHoldsSortedMembersAsBase64WithEmptyAsNull) {
    auto store = open();
    // Written as b, a, c so that the order a, b, c in the file can only come from sorting. The
    // single byte 0x02 becomes "Ag==" and 0x01 becomes "AQ==".
    ASSERT_TRUE(store->WriteState("b", bytesOf("\x02")));
    ASSERT_TRUE(store->WriteState("a", bytesOf("\x01")));
    ASSERT_TRUE(store->WriteState("c", std::vector<std::uint8_t>{}));
    EXPECT_EQ(plaintextOfFile(), R"({"a":"AQ==","b":"Ag==","c":null})");
    ASSERT_TRUE(store->WriteState("a", std::nullopt));
    ASSERT_TRUE(store->WriteState("b", std::nullopt));
    ASSERT_TRUE(store->WriteState("c", std::nullopt));
    // Removing the last entry leaves a sealed empty object, not a missing file.
    EXPECT_EQ(plaintextOfFile(), "{}");
}

TEST_F(sealedStoreTest, filesThatDoNotOpenGiveAnEmptyStore) {
    struct testCase {
        std::string name;
        std::function<void()> spoil;
    };
    // All cases work on the same path, each spoiling what the case before left there. The truncate
    // case depends on that, since truncate extends an existing file (here to 4 GiB) but does not
    // create one.
    const std::vector<testCase> cases = {
        {"another key",
         [&] {
             std::vector<std::uint8_t> other(32);
             randomBytes(other);
             auto box = newSealBox(other, tailnetStateStore);
             ASSERT_TRUE(writeFileAtomic(path, (*box)->seal(std::string_view(R"({"a":"AQ=="})")), 0600));
         }},
        {"another store",
         [&] {
             // The key is the right one and only the store name differs, so a record must be bound
             // to its store's name as well as to the key.
             auto box = newSealBox(key, pairingTokensStore);
             ASSERT_TRUE(writeFileAtomic(path, (*box)->seal(std::string_view(R"({"a":"AQ=="})")), 0600));
         }},
        {"first byte changed",
         [&] {
             writeSealed(R"({"a":"AQ=="})");
             auto record = *readFileAll(path, testing::maxTestFileBytes);
             record[0] = 2;
             ASSERT_TRUE(writeFileAtomic(path, record, 0600));
         }},
        {"plain json", [&] { ASSERT_TRUE(writeFileAtomic(path, std::string_view(R"({"a":"AQ=="})"), 0600)); }},
        {"empty file", [&] { ASSERT_TRUE(writeFileAtomic(path, std::string_view(), 0600)); }},
        // Sparse, so that it takes no room on the disk.
        {"longer than any state", [&] { ASSERT_EQ(::truncate(path.c_str(), off_t(1) << 32), 0); }},
        {"not json inside", [&] { writeSealed("not json"); }},
        {"an array inside", [&] { writeSealed(R"(["a","AQ=="])"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        auto store = openSealedStore(path, key);
        ASSERT_TRUE(store) << store.error().message();
        // The first dereference unwraps the result, the second the pointer inside it.
        expectNotStored(**store, "a");
        // The first write replaces the file with one of this key.
        ASSERT_TRUE((*store)->WriteState("z", bytesOf("1")));
        // Only the new entry is there: nothing of the spoiled file is merged in. "MQ==" is the
        // character 1.
        EXPECT_EQ(plaintextOfFile(), R"({"z":"MQ=="})");
    }
}

TEST_F(sealedStoreTest, aFileThatDoesNotOpenIsKeptAtTheFirstWriteOnly) {
    struct testCase {
        const char* name;
        std::function<void()> make;
        // Whether the first write must set the old file aside under an .unreadable- name.
        bool kept;
    } cases[] = {
        {"missing", [] {}, false},
        {"damaged", [&] { ASSERT_TRUE(writeFileAtomic(path, std::string_view("\x01 not sealed here"), 0600)); }, true},
        // Sparse, so it takes no room on the disk; no file of the node is this large.
        {"longer than any state",
         [&] {
             // resize_file needs an existing file, and the loop has just removed the one from the
             // case before.
             std::ofstream(path).close();
             std::filesystem::resize_file(path, std::uintmax_t(1) << 32);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the store file and any copy left by the previous case, so that the counts below
        // start at zero.
        ASSERT_TRUE(removeAll(path));
        for (const auto& name : namesWithPrefix(dir.path(), "tailnet-state.sealed.")) ASSERT_TRUE(removeFile(dir.file(name)));
        c.make();
        struct stat before {};
        const bool existed = ::stat(path.c_str(), &before) == 0;

        auto store = open();
        ASSERT_TRUE(store);
        expectNotStored(*store, "a");
        EXPECT_TRUE(namesWithPrefix(dir.path(), "tailnet-state.sealed.").empty()) << "nothing is kept before a write";
        ASSERT_TRUE(store->WriteState("z", bytesOf("1")));
        EXPECT_EQ(plaintextOfFile(), R"({"z":"MQ=="})");
        const auto kept = namesWithPrefix(dir.path(), "tailnet-state.sealed.unreadable-");
        ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            struct stat copy {};
            ASSERT_EQ(::stat(dir.file(kept[0]).c_str(), &copy), 0);
            ASSERT_TRUE(existed);
            // An equal inode number means the file was renamed or linked, not read and written
            // again, which would be costly for the 4 GiB case.
            EXPECT_EQ(copy.st_ino, before.st_ino) << "the copy is the file itself";
        }
        // By now the file at path is one this store wrote, so replacing it must not add another
        // copy.
        ASSERT_TRUE(store->WriteState("y", bytesOf("2")));
        EXPECT_EQ(namesWithPrefix(dir.path(), "tailnet-state.sealed.unreadable-").size(), kept.size());
    }
}

TEST_F(sealedStoreTest, openFailsWithoutWaitingOnAFileThatIsNoRegularFile) {
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string failure;
    // The lambda fills failure on another thread. Comparing it afterwards is free of races because
    // the helper joins that thread before it returns.
    testing::runWithoutWaitingOn(path, [&] {
        auto fifo = openSealedStore(path, key);
        failure = fifo ? "(opened)" : fifo.error().message();
    });
    EXPECT_EQ(failure, "read " + path + ": not a regular file");
}

TEST_F(sealedStoreTest, entriesThatDecodeAreKept) {
    // Entries are judged one by one: "AQI=" gives the bytes 1 and 2, null and "" both give an
    // empty value, and invalid base64, a number or an object drops just that entry. Text after the
    // closing brace is ignored.
    writeSealed(R"({"good":"AQI=","nul":null,"bad":"!!!","num":5,"obj":{},"empty":""} trailing)");
    auto store = open();
    EXPECT_EQ(*store->ReadState("good"), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_TRUE(store->ReadState("nul")->empty());
    EXPECT_TRUE(store->ReadState("empty")->empty());
    // "GOOD" is looked up to show that IDs are case-sensitive.
    for (auto id : {"bad", "num", "obj", "GOOD"}) expectNotStored(*store, id);
}

TEST_F(sealedStoreTest, openFailsOnAnUnreadableFileOrAShortKey) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    auto unreadable = openSealedStore(path, key);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "read " + path + ": is a directory");

    // Uses a path where no file exists, so the key length is the only thing that can be refused.
    std::vector<std::uint8_t> shortKey(16, 1);
    auto refused = openSealedStore(dir.file("other.sealed"), shortKey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the key must be 32 bytes");
}

TEST_F(sealedStoreTest, failedWriteReturnsTheErrorAndKeepsTheChangeInMemory) {
    auto store = open();
    ASSERT_TRUE(store->WriteState("k", bytesOf("old")));
    // A directory in the file's place makes the rename fail after everything else worked.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // With an entry inside, the directory cannot be removed or replaced the way an empty one
    // could.
    ASSERT_EQ(::mkdir(joinPath(path, "x").c_str(), 0700), 0);

    auto written = store->WriteState("k", bytesOf("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(textOf(*store->ReadState("k")), "new");
    EXPECT_TRUE(isDirectory(path));
    EXPECT_TRUE(namesWithPrefix(dir.path(), ".tmp-").empty());

    // The file catches up at the next write that succeeds.
    ASSERT_TRUE(removeAll(path));
    // Each write saves the whole map, so writing "other" also brings the earlier unsaved "new" to
    // disk.
    ASSERT_TRUE(store->WriteState("other", bytesOf("o")));
    EXPECT_EQ(textOf(*open()->ReadState("k")), "new");
}

TEST_F(sealedStoreTest, concurrentWritersAllLand) {
    auto store = open();
    std::vector<std::thread> threads;
    // Four threads write 25 IDs each, 100 in all and none shared. Every write replaces the entire
    // file, so unsynchronised writers would lose each other's entries. The value equals the ID,
    // which also exposes mixed-up entries.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(store->WriteState(id, bytesOf(id)));
                EXPECT_EQ(textOf(*store->ReadState(id)), id);
            }
        });
    }
    for (auto& th : threads) th.join();
    auto reopened = open();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i) {
            const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
            auto value = reopened->ReadState(id);
            ASSERT_TRUE(value) << id;
            EXPECT_EQ(textOf(*value), id);
        }
}

}  // namespace
}  // namespace pelmora
