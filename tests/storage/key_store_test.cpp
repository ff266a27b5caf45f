/*
 * Checks how the 32-byte key of a state directory is named, loaded, created and replaced.
 * keyAccount turns the directory's path into a name; stateKey loads the blob of that name from a
 * KeyStore and, if it is not a usable key, saves a new one there and returns it. The store is
 * either systemKeys, here working on a file in the directory, or scriptedKeys, which answers with
 * results set by the test. Some tests also open a sealed store with the returned key to show what
 * a change of key does to data already written.
 */
#include "core/storage/key_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/base/random.h"
#include "core/storage/sealed_store.h"
#include "tests/storage/test_files.h"

namespace pelmora {
namespace {

using testing::bytesOf;
using testing::exists;
using testing::isDirectory;
using testing::modeOf;
using testing::namesWithPrefix;
using testing::tempDir;

// These tests are about the key file; a session bus in the test's environment must not
// send the key to a Secret Service instead.
class keyFileTest : public ::testing::Test {
protected:
    // The value is copied before the variable is removed, because unsetenv may invalidate the
    // pointer that getenv returned.
    void SetUp() override {
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedBus_ = bus;
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // Runs after a fatal assertion in the test body too, so later tests in the process see the
    // environment as it was.
    void TearDown() override {
        if (savedBus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_->c_str(), 1);
    }

    // The file sits inside the directory it belongs to and has a name of the form state-, 16 hex
    // digits, .key.
    std::string keyFileOf(const std::string& dir) { return joinPath(dir, keyAccount(dir) + ".key"); }

private:
    // Empty when the variable was not set at all, which differs from a variable set to an empty
    // text; just the latter is put back.
    std::optional<std::string> savedBus_;
};

// A key store of the embedding application, scripted by the test.
class scriptedKeys final : public KeyStore {
public:
    // The name is copied into an owned string, since the view need not outlive the call, and it is
    // recorded before the answer so that a scripted failure leaves a trace as well.
    result<std::vector<std::uint8_t>> Load(std::string_view name) override {
        loaded.emplace_back(name);
        return loadResult;
    }
    // The blob is copied for the same reason: the span refers to memory of the caller.
    result<void> Save(std::string_view name, std::span<const std::uint8_t> blob) override {
        saved.emplace_back(std::string(name), std::vector<std::uint8_t>(blob.begin(), blob.end()));
        return saveResult;
    }
    result<void> Delete(std::string_view name) override {
        deleted.emplace_back(name);
        return {};
    }

    // By default a load succeeds with an empty blob, which stateKey takes for no key, so a test
    // that sets nothing plays a first start.
    result<std::vector<std::uint8_t>> loadResult = std::vector<std::uint8_t>{};
    result<void> saveResult = {};
    std::vector<std::string> loaded, deleted;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> saved;
};

TEST(keyAccount, isStatePlusSixteenHexDigitsOfTheCleanedAbsolutePath) {
    // Fixed values: a change of the derivation would orphan every stored key.
    EXPECT_EQ(keyAccount("/var/lib/pelmora"), "state-10ee924d352f7676");
    // The root is the one path that keeps its trailing slash when cleaned, so it has a value of
    // its own.
    EXPECT_EQ(keyAccount("/"), "state-8a5edab282632443");
    // Repeated slashes, dots and a trailing slash are cleaned away before the name is derived;
    // /var/lib/x/../pelmora, for one, comes down to /var/lib/pelmora.
    for (std::string_view same : {"/var/lib/pelmora/", "//var//lib/pelmora", "/var/lib/./pelmora",
                                  "/var/lib/x/../pelmora", "/var/lib/pelmora/."}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(keyAccount(same), "state-10ee924d352f7676");
    }
    EXPECT_NE(keyAccount("/var/lib/Pelmora"), keyAccount("/var/lib/pelmora"));  // no case folding
    // Six characters of "state-" and sixteen digits.
    EXPECT_EQ(keyAccount("/var/lib/pelmora").size(), 22u);
}

TEST(keyAccount, relativeAndAbsolutePathsOfOneDirectoryAgree) {
    tempDir dir;
    const std::string state = dir.file("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The working directory belongs to the whole process. The relative names are derived while it
    // is changed, and it is restored before the results are compared with the absolute path.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const std::string fromRelative = keyAccount("state");
    const std::string fromDotted = keyAccount("./state/");
    ASSERT_EQ(::chdir(state.c_str()), 0);
    const std::string fromInside = keyAccount(".");
    const std::string fromParent = keyAccount("../state");
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(fromRelative, keyAccount(state));
    EXPECT_EQ(fromDotted, keyAccount(state));
    EXPECT_EQ(fromInside, keyAccount(state));
    EXPECT_EQ(fromParent, keyAccount(state));
}

TEST_F(keyFileTest, firstStartCreatesThePrivateKeyFileAndTheSecondReadsIt) {
    tempDir dir;
    systemKeys keys(dir.path());
    auto first = stateKey(keys, dir.path());
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->size(), 32u);

    const std::string file = keyFileOf(dir.path());
    // The + 1 skips the slash after the directory. The rest is the 22 characters of the account
    // and the 4 of ".key".
    EXPECT_EQ(file.substr(dir.path().size() + 1).size(), 22u + 4u);
    ASSERT_TRUE(exists(file));
    EXPECT_EQ(modeOf(file), 0600u);
    // The file holds the bare key bytes with no header or encoding.
    EXPECT_EQ(*readFileAll(file, testing::maxTestFileBytes), *first);
    EXPECT_TRUE(namesWithPrefix(dir.path(), ".tmp-").empty());

    // A second store object has nothing in memory from the first, so an equal key must have come
    // from the file.
    systemKeys again(dir.path());
    auto second = stateKey(again, dir.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
}

TEST_F(keyFileTest, relativePathFindsTheKeyOfTheAbsolutePath) {
    tempDir dir;
    systemKeys keys(dir.path());
    auto absolute = stateKey(keys, dir.path());
    ASSERT_TRUE(absolute);

    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Store and account both get the relative path, so both must resolve it while the working
    // directory is still inside the directory.
    systemKeys relativeKeys(".");
    auto relative = stateKey(relativeKeys, ".");
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(relative);
    EXPECT_EQ(*relative, *absolute);
    // A second name here would mean that the relative path had produced a key file of its own.
    EXPECT_EQ(namesWithPrefix(dir.path(), "state-").size(), 1u);
}

TEST_F(keyFileTest, twoDirectoriesGetTwoKeys) {
    tempDir one, two;
    systemKeys k1(one.path()), k2(two.path());
    auto a = stateKey(k1, one.path());
    auto b = stateKey(k2, two.path());
    ASSERT_TRUE(a && b);
    // Two independent random 32-byte keys do not collide in practice, so equal ones would mean
    // that the directories share a key.
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(exists(keyFileOf(one.path())));
    EXPECT_TRUE(exists(keyFileOf(two.path())));
}

// A key file of the wrong length is replaced by a new key, and what was sealed under
// the old one reads as empty.
TEST_F(keyFileTest, damagedKeyFileIsReplacedAndSealedFilesReadEmpty) {
    // 31 and 33 sit on either side of the one accepted length, and 0 is a key file that exists but
    // is empty.
    const std::vector<std::size_t> lengths = {0, 1, 16, 31, 33, 64};
    for (std::size_t length : lengths) {
        SCOPED_TRACE(length);
        tempDir dir;
        systemKeys keys(dir.path());
        auto original = stateKey(keys, dir.path());
        ASSERT_TRUE(original);
        const std::string sealed = dir.file(sealedStateFile);
        {
            // The inner block destroys this store before the key file is damaged, so the later
            // open reads the sealed file from disk.
            auto store = openSealedStore(sealed, *original);
            ASSERT_TRUE(store);
            ASSERT_TRUE((*store)->WriteState("profile", bytesOf("node secret")));
        }

        std::vector<std::uint8_t> damaged(length, 0x42);
        ASSERT_TRUE(writeFileAtomic(keyFileOf(dir.path()), damaged, 0600));
        // The same store object is used again, so the load has to look at the file anew and not
        // return the earlier key.
        auto replaced = stateKey(keys, dir.path());
        ASSERT_TRUE(replaced) << replaced.error().message();
        ASSERT_EQ(replaced->size(), 32u);
        EXPECT_NE(*replaced, *original);
        EXPECT_EQ(*readFileAll(keyFileOf(dir.path()), testing::maxTestFileBytes), *replaced);
        EXPECT_EQ(modeOf(keyFileOf(dir.path())), 0600u);

        // Opening with the wrong key is no error. The store comes up empty, and the entry is
        // reported as not found, not as failing authentication.
        auto store = openSealedStore(sealed, *replaced);
        ASSERT_TRUE(store);
        EXPECT_TRUE((*store)->ReadState("profile").error().is(errorKind::notFound));
    }
}

// Without data protection a 32-byte file of other bytes is simply another key: it is
// kept, and the files sealed under the earlier key read as empty.
TEST_F(keyFileTest, alteredKeyOfTheRightLengthSealsNothingOfTheOldKey) {
    tempDir dir;
    systemKeys keys(dir.path());
    auto original = stateKey(keys, dir.path());
    ASSERT_TRUE(original);
    const std::string sealed = dir.file(sealedStateFile);
    {
        auto store = openSealedStore(sealed, *original);
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->WriteState("profile", bytesOf("node secret")));
    }
    auto altered = *original;
    // One flipped bit leaves the length at 32, so the length check accepts the file and this key
    // is returned as it stands.
    altered[0] ^= 1;
    ASSERT_TRUE(writeFileAtomic(keyFileOf(dir.path()), altered, 0600));
    auto now = stateKey(keys, dir.path());
    ASSERT_TRUE(now);
    auto store = openSealedStore(sealed, *now);
    ASSERT_TRUE(store);
    EXPECT_TRUE((*store)->ReadState("profile").error().is(errorKind::notFound));
}

TEST_F(keyFileTest, unreadableKeyFileFailsAndIsLeftAlone) {
    tempDir dir;
    const std::string file = keyFileOf(dir.path());
    // A directory in the file's place makes the read fail even for root, whom permission bits
    // would not stop.
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    systemKeys keys(dir.path());
    auto key = stateKey(keys, dir.path());
    // A failed load must not pass for a missing key. stateKey would otherwise save a new key, and
    // everything sealed under the old one would read as empty.
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "read " + file + ": is a directory");
    EXPECT_TRUE(isDirectory(file));
    EXPECT_TRUE(namesWithPrefix(dir.path(), ".tmp-").empty());
}

TEST_F(keyFileTest, aKeyFileThatDoesNotLoadIsKeptBeforeTheNewKeyReplacesIt) {
    struct testCase {
        const char* name;
        std::size_t length;
    } cases[] = {
        {"short", 5},
        {"one byte long", 33},
        {"far too long", 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tempDir dir;
        const std::string file = keyFileOf(dir.path());
        const std::string damaged(c.length, 'k');
        ASSERT_TRUE(writeFileAtomic(file, damaged, 0600));
        systemKeys keys(dir.path());
        // A file of the wrong length loads as a success with no bytes, the same answer as for a
        // missing file.
        auto loaded = keys.Load(keyAccount(dir.path()));
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_TRUE(loaded->empty()) << "no key";
        EXPECT_TRUE(namesWithPrefix(dir.path(), keyAccount(dir.path()) + ".key.").empty()) << "a load keeps nothing";

        // stateKey gets the same empty answer and goes on to save. The copy is made in that save
        // and has to come before the new key lands, because afterwards the damaged bytes are gone.
        // Even the 1048576-byte file is kept whole.
        auto key = stateKey(keys, dir.path());
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(*readFileAll(file, testing::maxTestFileBytes), *key);
        const auto kept = namesWithPrefix(dir.path(), keyAccount(dir.path()) + ".key.unreadable-");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(testing::readText(dir.file(kept[0])), damaged);
    }
}

TEST_F(keyFileTest, aSaveOverAKeyThatLoadsKeepsNoCopy) {
    tempDir dir;
    systemKeys keys(dir.path());
    ASSERT_TRUE(stateKey(keys, dir.path()));
    std::vector<std::uint8_t> next(32, 7);
    // The file being replaced holds a valid 32-byte key, so nothing is damaged and no copy is due;
    // one would leave the superseded key lying in the directory.
    ASSERT_TRUE(keys.Save(keyAccount(dir.path()), next));
    EXPECT_EQ(*readFileAll(keyFileOf(dir.path()), testing::maxTestFileBytes), next);
    EXPECT_TRUE(namesWithPrefix(dir.path(), keyAccount(dir.path()) + ".key.").empty());
}

TEST_F(keyFileTest, aKeyFileThatIsNoRegularFileFailsTheLoadWithoutWaiting) {
    tempDir dir;
    const std::string file = keyFileOf(dir.path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    systemKeys keys(dir.path());
    std::string failure;
    testing::runWithoutWaitingOn(file, [&] {
        auto key = stateKey(keys, dir.path());
        // A key returned by mistake turns into a fixed text, so the comparison below fails without
        // printing the key.
        failure = key ? "(a key)" : key.error().message();
    });
    EXPECT_EQ(failure, "read " + file + ": not a regular file");
    EXPECT_TRUE(namesWithPrefix(dir.path(), keyAccount(dir.path()) + ".key.").empty());
}

TEST_F(keyFileTest, missingDirectoryLoadsAsNoKey) {
    tempDir dir;
    // The directory does not exist yet, as before a first start; the load still succeeds and
    // reports no key.
    systemKeys keys(dir.file("not-yet"));
    auto loaded = keys.Load("state-0000000000000000");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded->empty());
}

TEST_F(keyFileTest, deleteRemovesTheKeyAndSucceedsWhenThereIsNone) {
    tempDir dir;
    systemKeys keys(dir.path());
    // Deleting a key that is not there is a success, so a caller need not check first.
    EXPECT_TRUE(keys.Delete(keyAccount(dir.path())));
    auto key = stateKey(keys, dir.path());
    ASSERT_TRUE(key);
    ASSERT_TRUE(keys.Delete(keyAccount(dir.path())));
    EXPECT_FALSE(exists(keyFileOf(dir.path())));
    auto loaded = keys.Load(keyAccount(dir.path()));
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->empty());
}

TEST(stateKey, suppliedStoreWithAShortBlobGetsANewKeyUnderTheSameName) {
    scriptedKeys keys;
    // The length rule holds for a supplied store too: 16 bytes count as no key and are replaced.
    keys.loadResult = std::vector<std::uint8_t>(16, 9);
    auto key = stateKey(keys, "/var/lib/pelmora");
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 32u);
    ASSERT_EQ(keys.loaded, std::vector<std::string>{"state-10ee924d352f7676"});
    ASSERT_EQ(keys.saved.size(), 1u);
    EXPECT_EQ(keys.saved[0].first, "state-10ee924d352f7676");
    // The saved blob has to be the returned key itself. If they differed, data sealed in this run
    // could not be opened after the next start.
    EXPECT_EQ(keys.saved[0].second, *key);
}

TEST(stateKey, suppliedStoreWithAKeyIsUsedAsItIs) {
    scriptedKeys keys;
    std::vector<std::uint8_t> stored(32);
    randomBytes(stored);
    keys.loadResult = stored;
    auto key = stateKey(keys, "/var/lib/pelmora");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, stored);
    // A usable key is not written back.
    EXPECT_TRUE(keys.saved.empty());
}

TEST(stateKey, failuresOfTheSuppliedStoreAreReturnedUnchanged) {
    {
        scriptedKeys keys;
        keys.loadResult = std::unexpected(error("keychain is locked"));
        auto key = stateKey(keys, "/var/lib/pelmora");
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(), "keychain is locked");
        // As with the key file, an error on loading must not lead to a save, which could overwrite
        // a key that is merely out of reach.
        EXPECT_TRUE(keys.saved.empty());
    }
    {
        scriptedKeys keys;
        // The load keeps its empty default, so stateKey makes a key and fails on saving it. That
        // key is not returned, since the next start could not find it again.
        keys.saveResult = std::unexpected(error("disk full"));
        auto key = stateKey(keys, "/var/lib/pelmora");
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(), "disk full");
    }
}

}  // namespace
}  // namespace pelmora
