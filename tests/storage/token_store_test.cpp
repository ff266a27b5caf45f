/*
 * Checks a store that maps identities of 64 hex digits to token strings and keeps them in one
 * sealed file. The store reads its file at the first valid lookup, not when it is built, so tests
 * plant or spoil the file before that point. Helpers seal and unseal the file with a box of their
 * own, which shows the saved state separately from what get returns. The tests cover set and get,
 * saves that fail, files that cannot be read, and rekey, which converts entries stored under older
 * forms of key.
 */
#include "core/storage/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "core/base/json.h"
#include "core/base/json_decode.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "tests/storage/test_files.h"

namespace pelmora {
namespace {

using testing::namesWithPrefix;
using testing::tempDir;
using testing::textOf;

using tokenMap = std::map<std::string, std::string>;

const std::string pinP(64, 'a');
const std::string pinQ = std::string(63, 'b') + "0";
// Mixed case on purpose, to show that case is neither folded nor refused. 'C' also sorts before
// 'a' and 'b', which fixes this entry's place in the file.
const std::string pinUpper = std::string(32, 'C') + std::string(32, 'd');

class tokenStoreTest : public ::testing::Test {
protected:
    tokenStoreTest() : key(32) { randomBytes(key); }

    // Every call builds a new store over the same directory and key. Calling it again in a test
    // acts as a restart: the new store knows only what was saved.
    std::unique_ptr<tokenStore> make() {
        auto box = newSealBox(key, pairingTokensStore);
        if (!box) ADD_FAILURE() << box.error().message();
        return std::make_unique<tokenStore>(dir.path(), std::move(*box));
    }
    std::string file() const { return dir.file(tokenFileName); }

    // Goes round the store, so a test can plant keys that set would refuse, such as "lan:" entries
    // or addresses.
    void writeFile(const tokenMap& tokens) {
        auto box = newSealBox(key, pairingTokensStore);
        ASSERT_TRUE(box);
        ASSERT_TRUE(writeFileAtomic(file(), (*box)->seal(encodeStringMap(tokens)), 0600));
    }

    std::string plaintextOfFile() {
        auto box = newSealBox(key, pairingTokensStore);
        auto record = readFileAll(file(), testing::maxTestFileBytes);
        if (!box || !record) return "<unreadable>";
        auto plain = (*box)->open(*record);
        return plain ? textOf(*plain) : "<does not open>";
    }

    tokenMap fileTokens() {
        tokenMap out;
        auto value = parseFirstValue(plaintextOfFile());
        // Puts the unparsed text into the map, so that a failed comparison prints what the file
        // held.
        if (!value || !value->is_object()) return {{"<error>", plaintextOfFile()}};
        for (const auto& m : value->get_object()) out[std::string(m.key())] = std::string(m.value().get_string());
        return out;
    }

    tempDir dir;
    std::vector<std::uint8_t> key;
};

TEST(isIdentity, acceptsSixtyFourHexDigitsOfEitherCase) {
    EXPECT_TRUE(isIdentity(pinP));
    EXPECT_TRUE(isIdentity(pinUpper));
    EXPECT_TRUE(isIdentity(std::string(64, '0') ));
    // Covers one digit too few and one too many, a last character that is no hex digit, a prefixed
    // identity, the empty string and a network address.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                   std::string(63, 'a') + " ", "lan:" + pinP, std::string(), std::string("192.168.1.20")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isIdentity(bad));
    }
}

TEST_F(tokenStoreTest, getOfAnInvalidIdentityIsEmptyAndDoesNotLoad) {
    auto store = make();
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "x", std::string()})
        EXPECT_EQ(store->get(bad), "");
    // Had any of those loaded the (missing) file, this one would be invisible now.
    writeFile({{pinP, "T"}});
    EXPECT_EQ(store->get(pinP), "T");
}

TEST_F(tokenStoreTest, setRefusesAnInvalidIdentity) {
    auto store = make();
    // An address is no identity, so the call must fail before anything is written.
    auto r = store->set("192.168.1.20", "T");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "device is not verified");
    EXPECT_FALSE(testing::exists(file()));
}

TEST_F(tokenStoreTest, setStoresTokensUntrimmedAndBlankTokensRemove) {
    auto store = make();
    EXPECT_EQ(store->get(pinP), "");
    // The surrounding blanks belong to the token and must come back unchanged, both from memory
    // and after a reload.
    ASSERT_TRUE(store->set(pinP, "  spaced token \t"));
    ASSERT_TRUE(store->set(pinQ, "T2"));
    ASSERT_TRUE(store->set(pinUpper, "T3"));
    EXPECT_EQ(store->get(pinP), "  spaced token \t");
    EXPECT_EQ(store->get(toLower(pinUpper)), "");  // identities compare exactly
    EXPECT_EQ(make()->get(pinP), "  spaced token \t");
    EXPECT_EQ(testing::modeOf(file()), 0600u);

    // A token made only of blanks counts as empty and removes the entry, although blanks around
    // other text are kept.
    ASSERT_TRUE(store->set(pinP, " \t "));
    EXPECT_EQ(store->get(pinP), "");
    EXPECT_EQ(make()->get(pinP), "");
    // Entries are sorted by byte value, so pinUpper ('C') comes before pinQ ('b'); pinP is gone.
    EXPECT_EQ(plaintextOfFile(), "{\"" + pinUpper + "\":\"T3\",\"" + pinQ + "\":\"T2\"}");
}

TEST_F(tokenStoreTest, failedSaveKeepsTheOldContent) {
    auto store = make();
    ASSERT_TRUE(store->set(pinP, "old"));
    ASSERT_EQ(::unlink(file().c_str()), 0);
    ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
    // The non-empty directory in the file's place makes every save fail until it is removed.
    ASSERT_EQ(::mkdir(joinPath(file(), "x").c_str(), 0700), 0);

    // Tries a replacement, an addition and a removal. None may change what get returns, so memory
    // moves on only after a successful save.
    EXPECT_FALSE(store->set(pinP, "new"));
    EXPECT_FALSE(store->set(pinQ, "other"));
    EXPECT_FALSE(store->set(pinP, ""));
    EXPECT_EQ(store->get(pinP), "old");
    EXPECT_EQ(store->get(pinQ), "");
    EXPECT_TRUE(namesWithPrefix(dir.path(), ".tmp-").empty());

    ASSERT_TRUE(removeAll(file()));
    ASSERT_TRUE(store->set(pinQ, "other"));
    // The save that works writes "old" for pinP: the rejected "new" and the rejected removal have
    // left no trace.
    EXPECT_EQ(fileTokens(), (tokenMap{{pinP, "old"}, {pinQ, "other"}}));
}

TEST_F(tokenStoreTest, fileUnderAnotherKeyIsEmptyAndReplacedByTheFirstSet) {
    std::vector<std::uint8_t> other(32);
    randomBytes(other);
    auto box = newSealBox(other, pairingTokensStore);
    ASSERT_TRUE(writeFileAtomic(file(), (*box)->seal(encodeStringMap({{pinP, "T"}})), 0600));

    auto store = make();
    // A file sealed under another key reads as empty and raises no error, as get can only return a
    // string.
    EXPECT_EQ(store->get(pinP), "");
    ASSERT_TRUE(store->set(pinQ, "Q"));
    EXPECT_EQ(fileTokens(), (tokenMap{{pinQ, "Q"}}));
}

TEST_F(tokenStoreTest, aFileThatCouldNotBeReadIsKeptAtTheFirstSaveOnly) {
    std::vector<std::uint8_t> other(32);
    randomBytes(other);
    const auto foreign = (*newSealBox(other, pairingTokensStore))->seal(encodeStringMap({{pinP, "T"}}));
    struct testCase {
        const char* name;
        std::function<void(const std::string&)> make;
        // Whether the first save must leave a copy of the old file under an .unreadable- name.
        bool kept;
    } cases[] = {
        {"missing", [](const std::string&) {}, false},
        {"under another key", [&](const std::string& p) { ASSERT_TRUE(writeFileAtomic(p, foreign, 0600)); }, true},
        {"not a record", [](const std::string& p) { ASSERT_TRUE(writeFileAtomic(p, std::string_view("{}"), 0600)); }, true},
        // Nothing to keep, but the load neither waits on it nor fails.
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the directory between cases, since a copy left by one would spoil the counts of
        // the next.
        ASSERT_TRUE(removeAll(file()));
        for (const auto& name : namesWithPrefix(dir.path(), "tokens.sealed.")) ASSERT_TRUE(removeFile(dir.file(name)));
        c.make(file());
        // Taken before the store touches the file, to be compared with the kept copy.
        const std::string before = testing::readText(file());

        auto store = make();
        // This lookup triggers the load, so it is the call that could block on the FIFO. In the
        // other cases the helper merely runs it on another thread.
        testing::runWithoutWaitingOn(file(), [&] { EXPECT_EQ(store->get(pinP), ""); });
        EXPECT_TRUE(namesWithPrefix(dir.path(), "tokens.sealed.").empty()) << "nothing is kept before a save";
        ASSERT_TRUE(store->set(pinQ, "Q"));
        EXPECT_EQ(fileTokens(), (tokenMap{{pinQ, "Q"}}));
        const auto kept = namesWithPrefix(dir.path(), "tokens.sealed.unreadable-");
        ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(testing::readText(dir.file(kept[0])), before);
        }

        ASSERT_TRUE(store->set(pinP, "P"));
        EXPECT_EQ(namesWithPrefix(dir.path(), "tokens.sealed.unreadable-").size(), kept.size())
            << "the file the store wrote is replaced without a copy";
    }
}

TEST_F(tokenStoreTest, loadKeepsTheStringEntriesThatDecode) {
    auto box = newSealBox(key, pairingTokensStore);
    // The number under pinQ and the null under "x" are skipped one by one; they do not make the
    // load give up the valid entry.
    const std::string plain = "{\"" + pinP + "\":\"T\",\"" + pinQ + "\":5,\"x\":null}";
    ASSERT_TRUE(writeFileAtomic(file(), (*box)->seal(plain), 0600));
    auto store = make();
    EXPECT_EQ(store->get(pinP), "T");
    EXPECT_EQ(store->get(pinQ), "");
}

TEST_F(tokenStoreTest, rekeyConvertsOlderEntries) {
    const std::string lanP = "lan:" + pinP;
    struct testCase {
        std::string name;
        tokenMap before;
        std::vector<pinnedPhone> phones;
        tokenMap after;
        // Whether rekey has to save, which is so only when some entry is not already a plain
        // identity.
        bool written;
    };
    const std::vector<testCase> cases = {
        {"a bare entry wins over its lan: form", {{lanP, "T1"}, {pinP, "T2"}}, {}, {{pinP, "T2"}}, true},
        {"a lan: entry alone moves to the bare pin", {{lanP, "T1"}}, {}, {{pinP, "T1"}}, true},
        {"an address moves to its phone's pin",
         {{"192.168.1.20", "T"}},
         {{"192.168.1.20", pinP, "phone"}},
         {{pinP, "T"}},
         true},
        {"an address without a pinned phone is dropped", {{"192.168.1.20", "T"}}, {}, {}, true},
        {"the first address of a shared pin wins",
         {{"192.168.1.20", "A"}, {"100.64.0.7", "B"}},
         {{"100.64.0.7", pinP, "tailnet"}, {"192.168.1.20", pinP, "lan"}},
         {{pinP, "B"}},
         true},
        {"an address does not override an existing pin",
         {{"192.168.1.20", "A"}, {pinP, "P"}},
         {{"192.168.1.20", pinP, "lan"}},
         {{pinP, "P"}},
         true},
        {"a lan: entry beats an address for the same pin",
         {{"192.168.1.20", "A"}, {lanP, "L"}},
         {{"192.168.1.20", pinP, "lan"}},
         {{pinP, "L"}},
         true},
        {"other forms are dropped",
         {{"lan:xyz", "A"}, {"lan:" + std::string(63, 'a'), "B"}, {"garbage", "C"}, {pinQ, "Q"}},
         {},
         {{pinQ, "Q"}},
         true},
        {"only identities: nothing to write", {{pinP, "P"}, {pinUpper, "U"}}, {{"192.168.1.20", pinQ, "x"}},
         {{pinP, "P"}, {pinUpper, "U"}}, false},
        {"an empty file: nothing to write", {}, {{"192.168.1.20", pinQ, "x"}}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.before);
        const auto recordBefore = *readFileAll(file(), testing::maxTestFileBytes);
        // Built after the file is planted and not queried first, so rekey itself has to load the
        // entries.
        auto store = make();
        auto r = store->rekey(c.phones);
        ASSERT_TRUE(r) << r.error().message();
        // Every write seals with a fresh nonce, so an untouched file has the same bytes.
        EXPECT_EQ(*readFileAll(file(), testing::maxTestFileBytes) != recordBefore, c.written);
        EXPECT_EQ(fileTokens(), c.after);
        // The store's memory must match the file it just wrote, without a reload.
        for (const auto& [identity, token] : c.after) EXPECT_EQ(store->get(identity), token);
    }
}

TEST_F(tokenStoreTest, rekeyOfAMissingFileWritesNothing) {
    auto store = make();
    // A pinned phone without a stored token adds nothing, so there is no reason to create a file.
    ASSERT_TRUE(store->rekey(std::vector<pinnedPhone>{{"192.168.1.20", pinP, "x"}}));
    EXPECT_FALSE(testing::exists(file()));
}

TEST_F(tokenStoreTest, failedRekeyReturnsTheErrorAndKeepsTheOldContent) {
    writeFile({{"lan:" + pinP, "T"}});
    auto store = make();
    // The token sits under the "lan:" form, so the bare pin finds nothing yet.
    EXPECT_EQ(store->get(pinP), "");  // loads the old content
    ASSERT_EQ(::unlink(file().c_str()), 0);
    ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(joinPath(file(), "x").c_str(), 0700), 0);
    EXPECT_FALSE(store->rekey({}));
    // A successful rekey would have moved T to pinP. The empty answer shows that the converted
    // entries are discarded when the save fails.
    EXPECT_EQ(store->get(pinP), "");
}

TEST_F(tokenStoreTest, concurrentSetsAllLand) {
    auto store = make();
    std::vector<std::string> pins;
    // Each string has to be a valid identity of 64 hex digits, or set would refuse it.
    for (int i = 0; i < 16; ++i) pins.push_back(randomHex(32));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Thread t takes every fourth index, for example 1, 5, 9 and 13 for thread 1, so no
            // two threads set the same pin. The pins vector is only read while they run.
            for (int i = t; i < 16; i += 4) EXPECT_TRUE(store->set(pins[static_cast<std::size_t>(i)], "T" + std::to_string(i)));
        });
    for (auto& th : threads) th.join();
    auto reloaded = make();
    // Each token carries its index, so a lost entry and a swapped one both show.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(reloaded->get(pins[static_cast<std::size_t>(i)]), "T" + std::to_string(i));
}

}  // namespace
}  // namespace pelmora
