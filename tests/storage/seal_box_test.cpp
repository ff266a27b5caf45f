/*
 * Pins the record format of sealBox and the ways it refuses a record. A record is one version
 * byte, a 12-byte nonce, the AES-256-GCM ciphertext and a 16-byte tag. Opening checks length and
 * version first, then authenticates, and the two stages give different messages; the tests compare
 * messages to see which stage refused. The store name goes into the associated data, so a record
 * is bound to its store as well as to its key.
 */
#include "core/storage/seal_box.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include "core/base/random.h"
#include "tests/storage/test_files.h"

namespace pelmora {
namespace {

using testing::textOf;

std::vector<std::uint8_t> freshKey() {
    std::vector<std::uint8_t> key(32);
    randomBytes(key);
    return key;
}

// ADD_FAILURE is used because the fatal ASSERT macros compile only in functions that return void.
std::unique_ptr<sealBox> boxFor(const std::vector<std::uint8_t>& key, std::string_view store) {
    auto box = newSealBox(key, store);
    if (!box) ADD_FAILURE() << box.error().message();
    return box ? std::move(*box) : nullptr;
}

// The message of a failed tag check, as opposed to "unknown record", which is given before the
// cipher runs.
constexpr std::string_view authFailed = "message authentication failed";

TEST(sealBox, recordIsTwentyNineBytesLongerThanItsPlaintext) {
    auto box = boxFor(freshKey(), pairingTokensStore);
    // The sizes surround the 16-byte AES block. GCM does not pad, so 15 bytes give a record of 44
    // and 17 give one of 46; the overhead is 1 + 12 + 16.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> plain(n, 0x5a);
        auto record = box->seal(plain);
        ASSERT_EQ(record.size(), n + 29);
        EXPECT_EQ(record[0], 1);
        auto opened = box->open(record);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, plain);
    }
}

TEST(sealBox, twoSealsOfOnePlaintextDifferAndBothOpen) {
    auto box = boxFor(freshKey(), tailnetStateStore);
    // GCM loses its protection when a nonce repeats under one key, so each seal needs a new nonce
    // even for the same plaintext.
    auto a = box->seal(std::string_view("same plaintext"));
    auto b = box->seal(std::string_view("same plaintext"));
    EXPECT_NE(a, b);
    // The nonces themselves differ, not only the ciphertext.
    EXPECT_FALSE(std::equal(a.begin() + 1, a.begin() + 13, b.begin() + 1));
    ASSERT_TRUE(box->open(a));
    ASSERT_TRUE(box->open(b));
    EXPECT_EQ(textOf(*box->open(a)), "same plaintext");
    EXPECT_EQ(textOf(*box->open(b)), "same plaintext");
}

TEST(sealBox, refusesShortRecordsAndOtherVersionsAsUnknown) {
    auto box = boxFor(freshKey(), pairingTokensStore);
    const auto valid = box->seal(std::span<const std::uint8_t>());
    // Sealing nothing gives the shortest valid record, which makes 28 bytes the longest length
    // that must be refused unread.
    ASSERT_EQ(valid.size(), 29u);

    std::vector<std::vector<std::uint8_t>> records;
    records.emplace_back(valid.begin(), valid.end() - 1);  // 28 bytes of a real record
    // Carries the right version byte, so only its length can give it away.
    records.emplace_back(28, 1);
    records.emplace_back();
    records.emplace_back(1, 1);
    for (std::uint8_t version : {0, 2, 0xff}) {
        auto r = valid;
        r[0] = version;
        records.push_back(r);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        auto opened = box->open(records[i]);
        ASSERT_FALSE(opened);
        // The authentication error would mean the cipher was run.
        EXPECT_EQ(opened.error().message(), "unknown record");
    }
}

TEST(sealBox, recordOpensOnlyInABoxOfTheSameStoreAndKey) {
    const auto key = freshKey();
    auto tokens = boxFor(key, pairingTokensStore);
    auto record = tokens->seal(std::string_view("token"));

    auto sameStore = boxFor(key, pairingTokensStore);
    ASSERT_TRUE(sameStore->open(record));

    // The last name is one letter short of the real store name; the label must match whole and not
    // just by its beginning.
    for (auto store : {accountlessDevicesStore, tailnetStateStore, std::string_view("pairing-token")}) {
        SCOPED_TRACE(store);
        auto other = boxFor(key, store);
        auto opened = other->open(record);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), authFailed);
    }
    auto otherKey = boxFor(freshKey(), pairingTokensStore);
    auto opened = otherKey->open(record);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), authFailed);
}

TEST(sealBox, everyFlippedBitAfterTheVersionByteFails) {
    auto box = boxFor(freshKey(), accountlessDevicesStore);
    const auto record = box->seal(std::string_view("abcd"));
    // Starts at 1 because a change in byte 0 is refused as an unknown record instead. The 33-byte
    // record has its nonce in bytes 1 to 12, ciphertext in 13 to 16 and tag in 17 to 32, so 256
    // single-bit changes are tried.
    for (std::size_t i = 1; i < record.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            auto damaged = record;
            damaged[i] ^= static_cast<std::uint8_t>(1u << bit);
            auto opened = box->open(damaged);
            ASSERT_FALSE(opened) << "byte " << i << " bit " << bit;
            EXPECT_EQ(opened.error().message(), authFailed);
        }
    }
}

TEST(sealBox, refusesKeysOfOtherLengths) {
    // 16 bytes would be a valid key for AES-128 but is refused here like the other lengths.
    for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> key(n, 7);
        auto box = newSealBox(key, pairingTokensStore);
        ASSERT_FALSE(box);
        EXPECT_EQ(box.error().message(), "the key must be 32 bytes");
    }
    std::vector<std::uint8_t> key(32, 7);
    EXPECT_TRUE(newSealBox(key, pairingTokensStore));
}

// The associated data is part of every file already written. A record made here with
// plain EVP calls and the fixed label must keep opening, whatever the box's code becomes.
TEST(sealBox, opensRecordsBuiltWithTheFixedAssociatedData) {
    const auto key = freshKey();
    const std::string aad = "pelmora1/pairing-tokens/v1";
    const std::string plain = "{\"a\":\"b\"}";
    // The plaintext has 9 bytes, so the record has 38: ciphertext from offset 13 and the tag from
    // offset 22.
    std::vector<std::uint8_t> record(1 + 12 + plain.size() + 16);
    record[0] = 1;
    randomBytes(std::span(record.data() + 1, 12));

    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex2(c, EVP_aes_256_gcm(), key.data(), record.data() + 1, nullptr), 1);
    // An update with a null output feeds associated data, and GCM takes it before the plaintext.
    ASSERT_EQ(EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())), 1);
    ASSERT_EQ(EVP_EncryptUpdate(c, record.data() + 13, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())), 1);
    // In GCM the final call writes no ciphertext but completes the tag, which can be fetched only
    // afterwards.
    ASSERT_EQ(EVP_EncryptFinal_ex(c, record.data() + 13 + plain.size(), &len), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, record.data() + 13 + plain.size()), 1);
    EVP_CIPHER_CTX_free(c);

    auto box = boxFor(key, pairingTokensStore);
    auto opened = box->open(record);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(textOf(*opened), plain);
}

TEST(sealBox, servesSeveralThreadsAtOnce) {
    const auto key = freshKey();
    auto box = boxFor(key, tailnetStateStore);
    std::vector<std::thread> threads;
    // Each thread counts in its own slot and the slots are read after the joins, so the counters
    // need no lock. The box is the one object that all eight threads use at once.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string plain = "thread " + std::to_string(t) + " record " + std::to_string(i);
                auto opened = box->open(box->seal(plain));
                if (!opened || textOf(*opened) != plain) ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace pelmora
