// Key pinning through the proxy set: the pin table and "keys.json", trusting and
// forgetting with their tokens, proxies and events, the listing, token writes and the
// connection check of a phone's own address.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>


#include "core/hub/phone.h"
#include "tests/support/device_world.h"
#include "tests/support/certificates.h"
#include "tools/phone-sim/sim_identity.h"

namespace pelmora {
namespace {

using testing::derOfPem;
using testing::deviceWorld;
using testing::phoneIP;

const std::string pinA(64, 'a');
// Also 64 hex digits, so a pin is refused in these tests only where a row damages it on purpose.
const std::string pinB = std::string(32, 'b') + std::string(32, '0');

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

phone namedPhone(const std::string& name, const std::string& ip) {
    phone p;
    p.Name = name;
    p.IP = ip;
    p.Online = true;
    return p;
}

// Picks from the world's whole event history, oldest first. Reading doesn't consume events, so
// callers compare counts or take back() for the latest one.
std::vector<std::map<std::string, std::string>> eventsOf(deviceWorld& world, const std::string& type) {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& e : world.events())
        if (e["type"] == type) out.push_back(e);
    return out;
}

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) out.append(part);
    return out;
}

// One set runs through the whole table, so pins stored by earlier rows are still there for later
// ones. The lookups after the loop depend on that.
TEST(resetPin, validatesAddressAndFingerprint) {
    deviceWorld world;
    const std::string spaced = joined({"  ", pinB, " "});
    const std::string longPin = joined({pinA, "a"});
    // 63 valid digits and a "g" make the right length, so only the digit check can refuse this
    // one.
    const std::string nonHex = joined({pinA.substr(1), "g"});
    struct testCase {
        const char* name;
        std::string address;
        std::string pin;
        bool forget;
        const char* failure;  // empty: success
    } cases[] = {
        {"lower-case pin", phoneIP, pinA, false, ""},
        {"upper-case pin", "192.168.1.20", std::string(64, 'F'), false, ""},
        {"spaces around both", "  10.0.0.7 ", spaced, false, ""},
        {"63 digits", phoneIP, pinA.substr(1), false, "invalid key fingerprint"},
        {"65 digits", phoneIP, longPin, false, "invalid key fingerprint"},
        {"non-hex digit", phoneIP, nonHex, false, "invalid key fingerprint"},
        {"empty pin", phoneIP, "", false, "invalid key fingerprint"},
        {"forget needs no pin", "100.101.102.110", "", true, ""},
        {"public address", "8.8.8.8", pinA, false, "invalid device address"},
        {"zone", "fe80::1%eth0", pinA, false, "invalid device address"},
        {"no address", "phone", pinA, false, "invalid device address"},
        {"forget public address", "8.8.8.8", "", true, "invalid device address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = world.set->resetPin(c.address, c.pin, c.forget);
        if (std::string(c.failure).empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            // Ends the test on an unexpected success, since error() has a meaning only on a
            // failure.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.failure);
        }
    }
    // The first row stored this pin, and the four refused rows for the same address after it left
    // it alone.
    EXPECT_EQ(world.set->pinFor(phoneIP), pinA);
    // The pin went in as 64 "F" and is kept in lower case, so later comparisons don't depend on
    // how it was typed.
    EXPECT_EQ(world.set->pinFor("192.168.1.20"), std::string(64, 'f'));
    EXPECT_EQ(world.set->pinFor("10.0.0.7"), pinB);
}

// The address is brought to one spelling before the lookup: the long upper-case IPv6 form and the
// padded IPv4 one both find their pins. An unacceptable address answers "" just as an unknown
// phone does, so callers can't tell the two apart here.
TEST(pinFor, answersOnlyForCanonicalPhoneAddresses) {
    deviceWorld world;
    ASSERT_TRUE(world.set->resetPin("fd58:2f32:835b:4ff2::7", pinA, false));
    ASSERT_TRUE(world.set->resetPin("192.168.1.20", pinB, false));
    struct testCase {
        const char* address;
        std::string pin;
    } cases[] = {
        {"fd58:2f32:835b:4ff2::7", pinA},
        {"FD58:2F32:835B:4FF2:0:0:0:7", pinA},
        {" 192.168.1.20 ", pinB},
        {"fd58:2f32:835b:4ff2::7%eth0", ""},
        {"8.8.8.8", ""},
        {"192.168.1.21", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(world.set->pinFor(c.address), c.pin);
    }
}

TEST(resetPin, keepsTheTableInKeysJsonAcrossSets) {
    deviceWorld world;
    ASSERT_TRUE(world.set->resetPin("192.168.1.20", pinA, false));
    ASSERT_TRUE(world.set->resetPin(phoneIP, pinB, false));
    // The later address stands first: entries are ordered by address text, not by when they were
    // trusted.
    EXPECT_EQ(readText(world.file("keys.json")),
              "{\"100.101.102.103\":\"" + pinB + "\",\"192.168.1.20\":\"" + pinA + "\"}");
    struct stat st {};
    ASSERT_EQ(::stat(world.file("keys.json").c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the pin table.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The new set has no table in memory from the old one, so these pins must come from the file.
    world.remakeSet();
    EXPECT_EQ(world.set->pinFor("192.168.1.20"), pinA);
    EXPECT_EQ(world.set->pinFor(phoneIP), pinB);
}

TEST(resetPin, keysJsonThatDoesNotParseCountsAsEmpty) {
    deviceWorld world;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the first lookup.
    std::ofstream(world.file("keys.json")) << "{\"100.101.102.103\": [";
    EXPECT_EQ(world.set->pinFor(phoneIP), "");
    ASSERT_TRUE(world.set->resetPin("192.168.1.20", pinA, false));
    EXPECT_EQ(readText(world.file("keys.json")), "{\"192.168.1.20\":\"" + pinA + "\"}");
}

// A rewrite holds only what could be decoded, so a file with anything undecodable is copied aside
// before it is replaced. In the row with one damaged pin the good entry still loads, yet the file
// is kept because the other entry would be lost.
TEST(resetPin, aKeysFileThatWasNotReadWholeIsKeptAtItsFirstRewrite) {
    struct testCase {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string pinOfTheOtherPhone;  // what is left of the file
        bool kept;
    } cases[] = {
        {"read whole", [](const std::string& p) { std::ofstream(p) << "{\"10.0.0.1\":\"" << pinB << "\"}"; }, pinB,
         false},
        {"does not parse", [](const std::string& p) { std::ofstream(p) << "{\"10.0.0.1\":\"" << pinB << "\""; }, "",
         true},
        {"one pin damaged",
         [](const std::string& p) {
             std::ofstream(p) << "{\"10.0.0.1\":\"" << pinB << "\",\"10.0.0.2\":\"" << pinA.substr(1) << "g\"}";
         },
         pinB, true},
        {"longer than any pin file",
         [](const std::string& p) {
             std::ofstream(p) << "{}";
             // Grows the two-byte file to 2 MiB, filled up with zero bytes. It tests the size
             // limit, and nothing is loaded from it.
             std::filesystem::resize_file(p, 2 << 20);
         },
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deviceWorld world;
        const std::string keys = world.file("keys.json");
        // Must come after the world is built and before the first lookup: the set reads keys.json
        // no earlier than that, which is how it sees this content.
        c.make(keys);
        const std::string before = readText(keys);

        EXPECT_EQ(world.set->pinFor("10.0.0.1"), c.pinOfTheOtherPhone);
        EXPECT_TRUE(copiesOf(world, "keys.json").empty()) << "nothing is kept before a rewrite";
        ASSERT_TRUE(world.set->resetPin("192.168.1.20", pinA, false));
        const auto kept = copiesOf(world, "keys.json");
        // Stops here on a wrong count, because kept[0] is read next.
        ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            // The copy is the old file byte for byte, damaged parts included, so its pins can
            // still be recovered by hand.
            EXPECT_EQ(readText(world.file(kept[0])), before);
        }
        // A second change shows that the copy is made once. The file now on disk came from the set
        // itself and reads whole.
        ASSERT_TRUE(world.set->resetPin("192.168.1.21", pinA, false));
        EXPECT_EQ(copiesOf(world, "keys.json").size(), kept.size()) << "the file the set wrote is rewritten as it is";
    }
}

// The file is written before anything else takes effect, so a failed write must leave the pin, the
// open proxy and the event list as they were.
TEST(resetPin, failedWriteLeavesTheTableAndTheProxyAlone) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto opened = world.set->open(phoneIP, "Phone");
    ASSERT_TRUE(opened);
    // A directory where the file belongs: the atomic rename onto it fails.
    std::filesystem::remove(world.file("keys.json"));
    std::filesystem::create_directory(world.file("keys.json"));
    // Something inside keeps the directory from being removed as an empty one.
    std::ofstream(world.file("keys.json") + "/keep") << "x";

    auto r = world.set->resetPin(phoneIP, pinA, false);
    EXPECT_FALSE(r);
    // Forgetting goes through the same write, so it fails too instead of dropping the pin in
    // memory only.
    auto f = world.set->resetPin(phoneIP, "", true);
    EXPECT_FALSE(f);
    EXPECT_EQ(world.set->pinFor(phoneIP), world.phone().pin());
    // The proxy is still open for the phone; a change that went through would have closed or
    // altered it.
    EXPECT_EQ(world.set->endpoint(phoneIP), phoneIP);
    EXPECT_TRUE(eventsOf(world, "phone_pin").size() == 1);  // the trust above only
}

// A pin stands for the phone and an address is only a way to reach it. Forgetting by one address
// therefore clears every address with that pin, its token and its proxies, while a phone with
// another pin keeps everything.
TEST(resetPin, forgettingOnePhoneRemovesEveryAddressWithItsPin) {
    deviceWorld world;
    world.startPhone();
    const std::string pin = world.phone().pin();
    ASSERT_TRUE(world.set->resetPin(phoneIP, pin, false));
    ASSERT_TRUE(world.set->resetPin("192.168.1.20", pin, false));
    ASSERT_TRUE(world.set->resetPin("192.168.1.21", pinA, false));
    ASSERT_TRUE(world.tokens->set(pin, "token-1"));
    ASSERT_TRUE(world.tokens->set(pinA, "token-2"));
    auto tailnet = world.set->open(phoneIP, "Phone");
    auto lan = world.set->open("192.168.1.20", "Phone");
    ASSERT_TRUE(tailnet && lan);
    world.events();
    // Trusting and opening have reported events already, so the check below counts from here.
    const auto before = world.events().size();

    ASSERT_TRUE(world.set->resetPin("192.168.1.20", "", true));

    EXPECT_EQ(world.set->pinFor(phoneIP), "");
    EXPECT_EQ(world.set->pinFor("192.168.1.20"), "");
    EXPECT_EQ(world.set->pinFor("192.168.1.21"), pinA);
    EXPECT_EQ(world.tokens->get(pin), "");
    EXPECT_EQ(world.tokens->get(pinA), "token-2");
    EXPECT_EQ(world.set->endpoint(phoneIP), "");
    EXPECT_EQ(world.set->endpoint("192.168.1.20"), "");
    // The listeners themselves are gone: a browser still holding the old port gets a refused
    // connection.
    EXPECT_TRUE(testing::connectionRefused(tailnet->port));
    EXPECT_TRUE(testing::connectionRefused(lan->port));
    EXPECT_EQ(readText(world.file("keys.json")), "{\"192.168.1.21\":\"" + pinA + "\"}");

    auto all = world.events();
    // One event for each address that lost its pin. The address that was asked for comes first,
    // though the other sorts before it.
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before], (std::map<std::string, std::string>{{"type", "phone_pin"}, {"ip", "192.168.1.20"}, {"pin", ""}}));
    EXPECT_EQ(all[before + 1], (std::map<std::string, std::string>{{"type", "phone_pin"}, {"ip", phoneIP}, {"pin", ""}}));
}

// Tokens are stored by pin, not by address, so a token must stay while any address still has its
// pin. Here the first move leaves one address on pinA and the second leaves none.
TEST(resetPin, trustingANewPinForOneOfTwoAddressesKeepsTheSharedToken) {
    deviceWorld world;
    ASSERT_TRUE(world.set->resetPin(phoneIP, pinA, false));
    ASSERT_TRUE(world.set->resetPin("192.168.1.20", pinA, false));
    ASSERT_TRUE(world.tokens->set(pinA, "shared"));

    ASSERT_TRUE(world.set->resetPin("192.168.1.20", pinB, false));
    EXPECT_EQ(world.tokens->get(pinA), "shared");
    EXPECT_EQ(world.set->pinFor(phoneIP), pinA);
    EXPECT_EQ(world.set->pinFor("192.168.1.20"), pinB);

    // Once the last address leaves the old pin, its token goes with it.
    ASSERT_TRUE(world.set->resetPin(phoneIP, pinB, false));
    EXPECT_EQ(world.tokens->get(pinA), "");
    auto last = eventsOf(world, "phone_pin").back();
    EXPECT_EQ(last["ip"], phoneIP);
    EXPECT_EQ(last["pin"], pinB);
}

// Forgetting is not an error when there is nothing to forget: the table is still written, here as
// an empty object, and the event still goes out.
TEST(resetPin, forgettingAnAddressWithoutPinStillWritesAndReports) {
    deviceWorld world;
    ASSERT_TRUE(world.set->resetPin("fd58:2f32:835b:4ff2::9", "", true));
    EXPECT_EQ(readText(world.file("keys.json")), "{}");
    auto events = eventsOf(world, "phone_pin");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["ip"], "fd58:2f32:835b:4ff2::9");
    EXPECT_EQ(events[0]["pin"], "");
}

TEST(allPins, sortsByNameThenAddressWithNamesFromTheHubOrTheProxy) {
    deviceWorld world;
    for (const char* ip : {"100.101.102.9", "100.101.102.10", "192.168.1.20", "100.101.102.30"})
        ASSERT_TRUE(world.set->resetPin(ip, pinA, false));
    // The hub knows two of the four phones and both share a name, which forces the order by
    // address. The one ending in .30 gets no name from anywhere.
    world.events_->setTailnet({{"state", "running"}},
                              {namedPhone("pixel", "100.101.102.9"),
                               namedPhone("pixel", "100.101.102.10")});
    // The hub doesn't know this phone, so its name can come only from the open proxy.
    ASSERT_TRUE(world.set->open("192.168.1.20", "lan phone"));

    auto all = world.set->allPins();
    ASSERT_EQ(all.size(), 4u);
    // An empty name sorts before any other.
    EXPECT_EQ(all[0].ip, "100.101.102.30");
    EXPECT_EQ(all[0].name, "");
    EXPECT_EQ(all[1].ip, "192.168.1.20");
    EXPECT_EQ(all[1].name, "lan phone");
    // Addresses with equal names are compared as text, not as numbers: ".10" comes before ".9"
    // because "1" is less than "9".
    EXPECT_EQ(all[2].ip, "100.101.102.10");
    EXPECT_EQ(all[2].name, "pixel");
    EXPECT_EQ(all[3].ip, "100.101.102.9");
    EXPECT_EQ(all[3].name, "pixel");
    for (const auto& p : all) EXPECT_EQ(p.pin, pinA);
}

TEST(writeToken, storesUnderThePinOfTheAddress) {
    deviceWorld world;
    ASSERT_TRUE(world.set->resetPin(phoneIP, pinA, false));

    // An empty expected pin skips the identity comparison, and spaces around the address are
    // ignored.
    ASSERT_TRUE(world.set->writeToken(" 100.101.102.103 ", "", "tok"));
    EXPECT_EQ(world.tokens->get(pinA), "tok");
    ASSERT_TRUE(world.set->writeToken(phoneIP, pinA, "tok2"));
    EXPECT_EQ(world.tokens->get(pinA), "tok2");

    // The expected pin is compared first: an address without a pin answers "identity changed" when
    // one was expected, and "not verified" when none was.
    struct testCase {
        const char* address;
        std::string expected;
        const char* failure;
    } cases[] = {
        {phoneIP, pinB, "device identity changed before pairing completed"},
        {"100.101.102.104", pinA, "device identity changed before pairing completed"},
        {"100.101.102.104", "", "device is not verified"},
        {"8.8.8.8", "", "invalid device address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = world.set->writeToken(c.address, c.expected, "other");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.failure);
    }
    // None of the refused writes touched the stored token.
    EXPECT_EQ(world.tokens->get(pinA), "tok2");
    // A token of nothing but spaces counts as empty and removes the stored one.
    ASSERT_TRUE(world.set->writeToken(phoneIP, "", "  "));
    EXPECT_EQ(world.tokens->get(pinA), "");
}

TEST(asyncResetPin, answersAsResetPinOnceKeysJsonIsWritten) {
    deviceWorld world;
    auto trusting = world.set->asyncResetPin(phoneIP, pinA, false);
    ASSERT_TRUE(world.pool.run(std::move(trusting)));
    // The file is complete as soon as the awaited call answers; nothing is left to finish in the
    // background.
    EXPECT_EQ(readText(world.file("keys.json")), "{\"" + std::string(phoneIP) + "\":\"" + pinA + "\"}");
    EXPECT_EQ(world.set->pinFor(phoneIP), pinA);

    // A refusal comes back through the result, with the same message as from the blocking call.
    auto refusing = world.set->asyncResetPin(phoneIP, "abc", false);
    auto refused = world.pool.run(std::move(refusing));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid key fingerprint");

    // A directory where the file belongs: the write fails, and nothing changes.
    std::filesystem::remove(world.file("keys.json"));
    std::filesystem::create_directory(world.file("keys.json"));
    std::ofstream(world.file("keys.json") + "/keep") << "x";
    // The awaited call keeps the same order as the blocking one, file first and table after, so
    // pinA is still in force below.
    auto failing = world.set->asyncResetPin(phoneIP, pinB, false);
    EXPECT_FALSE(world.pool.run(std::move(failing)));
    EXPECT_EQ(world.set->pinFor(phoneIP), pinA);
}

TEST(asyncWriteToken, answersAsWriteTokenOnceTheTokenIsStored) {
    deviceWorld world;
    // No pin is set for the phone yet, so there is nothing to store a token under.
    auto unverified = world.set->asyncWriteToken(phoneIP, "", "tok");
    auto refused = world.pool.run(std::move(unverified));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "device is not verified");

    ASSERT_TRUE(world.set->resetPin(phoneIP, pinA, false));
    auto storing = world.set->asyncWriteToken(phoneIP, pinA, "tok");
    ASSERT_TRUE(world.pool.run(std::move(storing)));
    EXPECT_EQ(world.tokens->get(pinA), "tok");
    // The token is on disk by now, not just in memory.
    EXPECT_TRUE(std::filesystem::exists(world.tokens->file()));

    auto changed = world.set->asyncWriteToken(phoneIP, pinB, "other");
    auto mismatch = world.pool.run(std::move(changed));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "device identity changed before pairing completed");
    EXPECT_EQ(world.tokens->get(pinA), "tok");
}

// Each change works on a copy of the table outside the set's mutex: changes made at
// once must still each land, none lost to another's copy.
TEST(resetPin, changesMadeAtOnceAllLandInTheTableAndInKeysJson) {
    // Eight threads make six blocking changes each while 48 awaited ones run on the pool, so both
    // kinds of call compete for the same table and file.
    deviceWorld world;
    constexpr int writers = 8;
    constexpr int perWriter = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < perWriter; ++i) {
                // Gives each change its own address: thread 0 takes 1 to 6, thread 7 takes 43 to
                // 48. A missing entry then means a lost change, not an overwritten one.
                const std::string ip = "100.101.1." + std::to_string(t * perWriter + i + 1);
                EXPECT_TRUE(world.set->resetPin(ip, pinA, false));
                // Succeeds only if the pin just set is still in the table, so it also catches a
                // change lost right after it was made.
                EXPECT_TRUE(world.set->writeToken(ip, pinA, "tok-" + ip));
            }
        });
    std::vector<std::future<result<void>>> async;
    for (int i = 0; i < writers * perWriter; ++i) {
        auto trusting = world.set->asyncResetPin("100.101.2." + std::to_string(i + 1), pinB, false);
        // Each coroutine gets a strand of its own, so they can run at the same time on the pool's
        // threads. A shared strand would put them in a row and hide a lost update.
        async.push_back(boost::asio::co_spawn(boost::asio::make_strand(world.pool.io()), std::move(trusting),
                                              boost::asio::use_future));
    }
    for (auto& t : threads) t.join();
    // get() waits for its change to finish, so the file read below has all of them.
    for (auto& a : async) EXPECT_TRUE(a.get());

    const auto pins = decodePinFile(readText(world.file("keys.json"))).pins;
    // 2 * 8 * 6 = 96 addresses, half from the threads and half from the coroutines.
    EXPECT_EQ(pins.size(), static_cast<std::size_t>(2 * writers * perWriter));
    for (int i = 0; i < writers * perWriter; ++i) {
        EXPECT_EQ(world.set->pinFor("100.101.1." + std::to_string(i + 1)), pinA);
        EXPECT_EQ(world.set->pinFor("100.101.2." + std::to_string(i + 1)), pinB);
    }
    // All 48 token writes share pinA and so one slot. Which came last is open, so only the common
    // prefix is checked.
    EXPECT_EQ(world.tokens->get(pinA).substr(0, 4), "tok-");
}

// Follows one address through the connection check: no pin yet, the pinned key, another key, and
// no certificate at all.
TEST(pinCheck, acceptsThePinnedKeyAndReportsAnother) {
    deviceWorld world;
    testing::tempDir keys;
    // Two identities in separate files have different keys, so the second stands for a phone whose
    // key has changed.
    auto mine = phonesim::loadOrMakeIdentity(keys.file("mine"), false);
    auto other = phonesim::loadOrMakeIdentity(keys.file("other"), false);
    ASSERT_TRUE(mine && other);
    const std::vector<derCertificate> mineChain{derOfPem(mine->certPem)};
    const std::vector<derCertificate> otherChain{derOfPem(other->certPem)};

    auto untrusted = world.set->pin(phoneIP, mineChain);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message(), "the phone's key is not trusted yet");

    ASSERT_TRUE(world.set->resetPin(phoneIP, mine->pin, false));
    world.events_->setTailnet({{"state", "running"}}, {namedPhone("pixel", phoneIP)});
    EXPECT_TRUE(world.set->pin(phoneIP, mineChain));
    // A matching key reports nothing; the event is kept for a real change.
    EXPECT_TRUE(eventsOf(world, "pin_mismatch").empty());

    auto changed = world.set->pin(phoneIP, otherChain);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "the phone's key changed");
    auto mismatches = eventsOf(world, "pin_mismatch");
    ASSERT_EQ(mismatches.size(), 1u);
    // The event carries both pins and a name, so a listener can show what changed without asking
    // the set. With no proxy open, the name is the hub's.
    EXPECT_EQ(mismatches[0], (std::map<std::string, std::string>{{"type", "pin_mismatch"},
                                                                 {"ip", phoneIP},
                                                                 {"name", "pixel"},
                                                                 {"oldPin", mine->pin},
                                                                 {"newPin", other->pin}}));

    // An open proxy's name comes before the hub's.
    ASSERT_TRUE(world.set->open(phoneIP, "my phone"));
    // Still refused: reporting the new key did not put it in place of the trusted one.
    EXPECT_FALSE(world.set->pin(phoneIP, otherChain));
    EXPECT_EQ(eventsOf(world, "pin_mismatch").back()["name"], "my phone");
    // An empty chain has its own error, so a phone that showed no certificate isn't taken for one
    // whose key changed.
    auto none = world.set->pin(phoneIP, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no certificate");
}

}  // namespace
}  // namespace pelmora
