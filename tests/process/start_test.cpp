// Start and shut-down in-process: what start-up leaves on disk, what a failure undoes,
// and the once-only shut-down.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "core/accountless/accountless_store.h"
#include "core/accountless/simulated_links.h"
#include "core/hub/phone.h"
#include "core/process/instance_lock.h"
#include "core/process/start.h"
#include "core/base/json.h"
#include "core/devices/pins.h"
#include "core/storage/atomic_file.h"
#include "core/storage/key_store.h"
#include "core/storage/seal_box.h"
#include "core/tailnet/overlay_node.h"
#include "core/tailnet_sim/simulated_node.h"
#include "tests/support/child_process.h"
#include "tests/support/shell_client.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::tempDir;
namespace fs = std::filesystem;

// A node whose close takes as long as the test says; everything else fails like the
// production default.
class slowClosingNode final : public tailnet::overlayNode {
public:
    explicit slowClosingNode(std::chrono::milliseconds closeTime) : closeTime_(closeTime) {}
    // Keeps just the host name, which a test compares after the shut-down.
    void configure(tailnet::nodeConfig config) override { configured_ = config.hostname; }
    // The failure comes back as a value. Tests that use this node still expect Start to succeed,
    // so a node that cannot run must not stop the core.
    boost::asio::awaitable<result<void>> start() override { co_return std::unexpected(error("not in this test")); }
    bool setChangeCallback(std::function<void(const tailnet::networkChange&)>) override { return false; }
    boost::asio::awaitable<result<std::shared_ptr<tailnet::localClient>>> local() override {
        co_return std::unexpected(error("not in this test"));
    }
    boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> dial(context, std::string, std::string) override {
        co_return std::unexpected(error("not in this test"));
    }
    // The count goes up before the sleep, so a test that sees 1 knows that the close is still
    // under way.
    void close() override {
        ++closes;
        std::this_thread::sleep_for(closeTime_);
    }
    // Atomic because a test polls it while another thread is inside close().
    std::atomic<int> closes{0};
    std::string configured_;

private:
    std::chrono::milliseconds closeTime_;
};

// Port 0 lets the system pick a free port, so tests do not collide. All four device fields are
// given, which keeps results independent of the machine; name and platform reappear in the node's
// host name.
Options optionsFor(const std::string& dir) {
    Options o;
    o.Dir = dir;
    o.ProcessName = "pelmora-core";
    o.ShellPort = 0;
    o.Device = {.Name = "Test Box", .Platform = "linux", .Model = "m", .OS = "os"};
    return o;
}

TEST(start, refusesAnEmptyStateDirectory) {
    // Default options leave Dir empty, and that alone must make Start fail.
    auto core = Start(Options{});
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().message(), "no state directory");
}

TEST(start, preparesTheStateDirectoryAndRemovesFormerPlainFiles) {
    tempDir root;
    const std::string dir = root.file("state");
    // The directory exists beforehand with wider permissions, so the 0700 found later shows that
    // Start also tightens a directory it did not create.
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    // Plain files that Start has to delete, whatever they contain.
    std::ofstream(dir + "/tokens.json") << "{\"old\":\"token\"}";
    std::ofstream(dir + "/tailscaled.state") << "{}";

    auto core = Start(optionsFor(dir));
    ASSERT_TRUE(core) << core.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir + "/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(dir + "/tokens.json"));
    EXPECT_FALSE(fs::exists(dir + "/tailscaled.state"));
    // These settings belong to the process and not to one core, so they are read through a free
    // function.
    EXPECT_EQ(tailnet::currentNodeProcessSettings().logDir, dir + "/logs");
    EXPECT_FALSE(tailnet::currentNodeProcessSettings().logUpload);
    (*core)->Stop();
}

TEST(start, aFailedStartReleasesTheLockForTheNextStart) {
    tempDir root;
    const std::string dir = root.file("state");
    fs::create_directories(dir);
    // A regular file under this name makes it impossible to create the folder, which fails Start
    // part of the way through.
    std::ofstream(dir + "/logs") << "a file where the logs folder must go";
    auto failed = Start(optionsFor(dir));
    ASSERT_FALSE(failed);
    // The message has to name the path in question, so that a user can find the obstacle.
    EXPECT_NE(failed.error().message().find("logs"), std::string::npos) << failed.error().message();

    fs::remove(dir + "/logs");
    // Same process and same directory: a lock left over from the failed start would make this one
    // fail.
    auto second = Start(optionsFor(dir));
    ASSERT_TRUE(second) << second.error().message();
    (*second)->Stop();
}

TEST(start, theUrlCarriesTheListenerRunIdAndKey) {
    tempDir root;
    auto core = Start(optionsFor(root.file("state")));
    ASSERT_TRUE(core);
    const std::string url = (*core)->URL();
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const auto s = url.find("/?s=");
    const auto k = url.find("#k=");
    ASSERT_NE(s, std::string::npos);
    ASSERT_NE(k, std::string::npos);
    // "/?s=" has four characters, so the run id begins at s + 4 and reaches up to "#k=": 16
    // characters.
    EXPECT_EQ(k - (s + 4), 16u);
    // "#k=" has three characters and the key fills the rest of the URL: 64 characters. As a
    // fragment it is not sent by a browser as part of the request.
    EXPECT_EQ(url.size() - (k + 3), 64u);
    (*core)->Stop();
}

TEST(shutdown, runsOnceAndOnlyTheFirstContinuation) {
    tempDir root;
    const std::string dir = root.file("state");
    auto core = Start(optionsFor(dir));
    ASSERT_TRUE(core);
    int first = 0, second = 0;
    (*core)->shutdown([&] { ++first; });
    (*core)->shutdown([&] { ++second; });
    (*core)->Stop();
    // Three shut-downs were asked for, but the sequence ran once, with the first caller's
    // continuation.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    // The core object is still alive here, so the lock was given up by the shut-down and not by a
    // destructor.
    EXPECT_TRUE(acquireInstanceLockFor(dir, "")) << "the lock is released by the shut-down";
}

TEST(shutdown, concurrentCallersWaitForTheFirstToFinish) {
    tempDir root;
    // The slow close keeps the first shut-down busy long enough for a second caller to arrive in
    // the middle of it.
    auto node = std::make_shared<slowClosingNode>(300ms);
    auto options = optionsFor(root.file("state"));
    options.Node = node;
    auto core = Start(options);
    ASSERT_TRUE(core);
    // Set on the other thread and read on this one before the join, hence atomic.
    std::atomic<bool> firstDone{false};
    std::thread first([&] { (*core)->shutdown([&] { firstDone = true; }); });
    // The first run is in the node's close when the second caller comes.
    ASSERT_TRUE(testing::eventually([&] { return node->closes.load() == 1; }));
    (*core)->Stop();
    // Covers the continuation too: the waiting caller may return only after it has run.
    EXPECT_TRUE(firstDone) << "a later caller returns only after the first run has finished";
    first.join();
    EXPECT_EQ(node->closes, 1);
    // Built from the options: platform "linux", then "Test Box" in lower case with a hyphen for
    // the space.
    EXPECT_EQ(node->configured_, "pelmora-ctl-linux-test-box");
}

TEST(shutdown, aHangingNodeDelaysTheShutDownByAtMostTheCloseBound) {
    tempDir root;
    // Longer than the five-second limit checked below, so the test passes only if the shut-down
    // stops waiting before the close returns.
    auto node = std::make_shared<slowClosingNode>(10s);
    auto options = optionsFor(root.file("state"));
    options.Node = node;
    auto core = Start(options);
    ASSERT_TRUE(core);
    const auto started = std::chrono::steady_clock::now();
    (*core)->Stop();
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the node does get time to close and is not abandoned at once.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 5s);
    // Giving up on the node must not skip the remaining steps, of which the release of the lock is
    // one.
    EXPECT_TRUE(acquireInstanceLockFor(root.file("state"), ""));
}

TEST(restart, wipesTheStateDirectoryOnlyWhenAskedAndThenCallsOnRestart) {
    for (bool wipe : {false, true}) {
        SCOPED_TRACE(wipe);
        tempDir root;
        const std::string dir = root.file("state");
        // Atomic so that the callback may run on whatever thread the core chooses.
        std::atomic<int> restarts{0};
        std::atomic<bool> dirExistedAtRestart{false};
        auto options = optionsFor(dir);
        options.OnRestart = [&] {
            ++restarts;
            // Records the state of the disk at the moment of the callback, which shows whether the
            // wipe came before it.
            dirExistedAtRestart = fs::exists(dir);
        };
        auto core = Start(options);
        ASSERT_TRUE(core);
        (*core)->restart(wipe);
        (*core)->restart(wipe);
        // The second restart adds nothing, because the shut-down behind it runs once.
        EXPECT_EQ(restarts, 1);
        // With wipe set the directory must already be gone when the callback runs, since a new
        // core may be started from there.
        EXPECT_EQ(dirExistedAtRestart, !wipe);
        // A plain restart leaves the lock file in place, as a release does not remove it.
        EXPECT_EQ(fs::exists(dir + "/core.lock"), !wipe);
    }
}

// A key store in memory whose answers the test chooses.
class memoryKeys final : public KeyStore {
public:
    // An unknown name gives an empty blob and not an error. Start relies on the difference: empty
    // means that a key has to be made, an error means stop.
    result<std::vector<std::uint8_t>> Load(std::string_view name) override {
        std::lock_guard lock(mu);
        if (failLoad) return std::unexpected(error("key store is locked"));
        auto it = blobs.find(std::string(name));
        return it == blobs.end() ? std::vector<std::uint8_t>{} : it->second;
    }
    result<void> Save(std::string_view name, std::span<const std::uint8_t> blob) override {
        std::lock_guard lock(mu);
        blobs[std::string(name)] = {blob.begin(), blob.end()};
        return {};
    }
    // Notes the name even if nothing was stored under it, so tests see the calls and not just
    // their effect.
    result<void> Delete(std::string_view name) override {
        std::lock_guard lock(mu);
        blobs.erase(std::string(name));
        deleted.push_back(std::string(name));
        return {};
    }
    // Guards the members below inside the store's methods. Tests touch the maps directly while no
    // core is running or once a call into it has returned.
    std::mutex mu;
    bool failLoad = false;
    std::map<std::string, std::vector<std::uint8_t>> blobs;
    std::vector<std::string> deleted;
};

TEST(startNode, theNodeKeepsItsStateSealedAcrossStarts) {
    tempDir root;
    const std::string dir = root.file("state");
    // Shared by both runs, while each run gets a new node. Equal node keys can therefore come only
    // from the state on disk.
    auto keys = std::make_shared<memoryKeys>();
    std::vector<std::string> nodeKeys;
    for (int run = 0; run < 2; ++run) {
        auto node = tailnet::simulatedNode::create();
        node->setBackendState("NeedsLogin", "https://login.example/x");
        auto options = optionsFor(dir);
        options.Keys = keys;
        options.Node = node;
        auto core = Start(options);
        ASSERT_TRUE(core) << core.error().message();
        // Start returns before the node is up, so this polls for up to 500 times 10 ms, five
        // seconds.
        for (int i = 0; i < 500 && !node->started(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(node->started());
        const auto configured = node->configured();
        ASSERT_TRUE(configured);
        EXPECT_EQ(configured->hostname, "pelmora-ctl-linux-test-box");
        EXPECT_EQ(configured->dir, dir);
        ASSERT_TRUE(configured->store);
        // The node must have been handed the sealing store, not one that writes its state in the
        // clear.
        EXPECT_EQ(configured->store->String(), "sealedStore");
        nodeKeys.push_back(node->nodeKeyText());
        (*core)->Stop();
        EXPECT_EQ(node->closeCalls(), 1);
    }
    EXPECT_EQ(nodeKeys[0], nodeKeys[1]) << "the node's key came back from the sealed store";
    std::ifstream sealed(dir + "/tailnet-state.sealed", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(sealed)), std::istreambuf_iterator<char>());
    EXPECT_GE(content.size(), 29u);
    // The name of the entry would appear in the file if the state had been written without
    // sealing.
    EXPECT_EQ(content.find("_nodekey"), std::string::npos) << "nothing of the node's state is on disk in the clear";

    // Under a new state key the old file no longer opens: the node starts over.
    keys->blobs.clear();
    auto node = tailnet::simulatedNode::create();
    auto options = optionsFor(dir);
    options.Keys = keys;
    options.Node = node;
    auto core = Start(options);
    ASSERT_TRUE(core);
    for (int i = 0; i < 500 && !node->started(); ++i) std::this_thread::sleep_for(10ms);
    // Start still succeeds: a state file that does not open counts as no state, and the node makes
    // itself a new key.
    EXPECT_NE(node->nodeKeyText(), nodeKeys[0]);
    (*core)->Stop();
}

TEST(startTokens, tokensAreReKeyedByThePinsAtStart) {
    tempDir root;
    const std::string dir = root.file("state");
    fs::create_directories(dir);
    auto keys = std::make_shared<memoryKeys>();
    std::vector<std::uint8_t> key(32, 0x5a);
    // Placed under the name that Start looks up, so the core and this test seal and open with the
    // same key.
    keys->blobs[keyAccount(dir)] = key;
    const std::string pinA(64, 'a');
    const std::string pinB(64, 'b');
    // Maps addresses to pins. Start needs this table to turn a token stored under an address into
    // one stored under a pin.
    std::ofstream(dir + "/keys.json") << encodePinFile({{"100.101.102.103", pinA}, {"192.168.1.20", pinB}});
    // An older file: one token under an address, one under "lan:" + pin, one stray.
    auto box = newSealBox(key, pairingTokensStore);
    ASSERT_TRUE(box);
    const auto record = (*box)->seal(encodeStringMap(
        {{"100.101.102.103", "token-by-address"}, {"lan:" + pinB, "token-by-lan-pin"}, {"10.0.0.9", "orphan"}}));
    std::ofstream(dir + "/tokens.sealed", std::ios::binary)
        .write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));

    auto options = optionsFor(dir);
    options.Keys = keys;
    auto core = Start(options);
    ASSERT_TRUE(core) << core.error().message();
    (*core)->Stop();

    auto sealed = readFileAll(dir + "/tokens.sealed", 1 << 20);
    ASSERT_TRUE(sealed);
    // Opening with the test's own box also shows that Start wrote the file back under the same
    // key.
    auto plain = (*box)->open(*sealed);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()),
              encodeStringMap({{pinA, "token-by-address"}, {pinB, "token-by-lan-pin"}}));
}

TEST(startKeys, aStoredKeyOfTheWrongLengthIsReplacedAndAFailingLoadStopsStart) {
    tempDir root;
    const std::string dir = root.file("state");
    auto keys = std::make_shared<memoryKeys>();
    // Half the length of a state key, so it cannot be used as one.
    keys->blobs[keyAccount(dir)] = std::vector<std::uint8_t>(16, 0xab);
    auto options = optionsFor(dir);
    options.Keys = keys;
    {
        auto core = Start(options);
        ASSERT_TRUE(core) << core.error().message();
        (*core)->Stop();
    }
    ASSERT_EQ(keys->blobs[keyAccount(dir)].size(), 32u) << "a 16-byte blob is replaced by a new key";

    auto failing = std::make_shared<memoryKeys>();
    failing->failLoad = true;
    // Same directory, but now with a store that reports an error instead of an empty answer.
    options.Keys = failing;
    auto failed = Start(options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "key store is locked");
    // Were a failed load treated like a missing key, a new key would replace the real one and the
    // sealed files could no longer be opened.
    EXPECT_TRUE(failing->blobs.empty()) << "nothing is saved when the load fails";
    EXPECT_TRUE(acquireInstanceLockFor(dir, "")) << "the lock is released after the failure";
}

TEST(startKeys, aLogOutDeletesTheStateKeyBeforeOnRestart) {
    tempDir root;
    const std::string dir = root.file("state");
    auto keys = std::make_shared<memoryKeys>();
    auto options = optionsFor(dir);
    options.Keys = keys;
    std::vector<std::string> deletedAtRestart;
    options.OnRestart = [&] {
        // Taking the mutex here works because Delete has already returned and let go of it.
        std::lock_guard lock(keys->mu);
        deletedAtRestart = keys->deleted;
    };
    auto core = Start(options);
    ASSERT_TRUE(core);
    // The first start had no key, so it made one and saved it under this name.
    ASSERT_EQ(keys->blobs.count(keyAccount(dir)), 1u);
    (*core)->restart(true);
    // Compares the whole list: one deletion, of this key, and finished before the callback ran.
    EXPECT_EQ(deletedAtRestart, std::vector<std::string>{keyAccount(dir)});
    EXPECT_FALSE(fs::exists(dir));
}

TEST(startKeys, theDefaultStoreKeepsTheSameKeyAcrossStarts) {
    tempDir root;
    const std::string dir = root.file("state");
    // The key file fallback: no session bus for the Secret Service in this test.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied because the pointer from getenv need not stay valid once the environment changes.
    const std::string savedBus = bus ? bus : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string keyFile = dir + "/" + keyAccount(dir) + ".key";
    std::vector<std::string> keysSeen;
    for (int run = 0; run < 2; ++run) {
        auto core = Start(optionsFor(dir));
        ASSERT_TRUE(core) << core.error().message();
        (*core)->Stop();
        std::ifstream in(keyFile, std::ios::binary);
        // Reads the raw bytes after the core has stopped, so the two runs can be compared.
        keysSeen.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Put back only if it was set before; an unset variable and an empty one are not the same.
    if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
    EXPECT_EQ(keysSeen[0], keysSeen[1]);
    struct stat st {};
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file holds the bare 32 bytes, with no text encoding or line end.
    EXPECT_EQ(st.st_size, 32);
}

TEST(startKeys, anUnreadableKeyFileStopsStartWithTheSystemsMessage) {
    tempDir root;
    const std::string dir = root.file("state");
    // A directory in place of the key file: something exists at the path, but it cannot be read as
    // a file.
    fs::create_directories(dir + "/" + keyAccount(dir) + ".key");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string savedBus = bus ? bus : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto core = Start(optionsFor(dir));
    // Restored before the assertions, because a failing ASSERT leaves the function at once.
    if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
    ASSERT_FALSE(core);
    // The error must come through and not be taken for a missing key, which would lead to a new
    // one.
    EXPECT_NE(core.error().message().find("is a directory"), std::string::npos) << core.error().message();
    EXPECT_TRUE(acquireInstanceLockFor(dir, ""));
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

// The body of a GET of a shell path, with the port and key of the core's URL.
std::string shellGet(const std::string& url, const std::string& path) {
    testing::shellAddress shell;
    const auto portStart = url.rfind(':', url.find("/?")) + 1;
    shell.port = std::stoi(url.substr(portStart, url.find("/?") - portStart));
    shell.key = url.substr(url.find("#k=") + 3);
    const std::string answer = testing::shellRequest(shell, "GET", path);
    // Returns what follows the first '|', so further bars in the body survive. Without any bar,
    // npos + 1 wraps to 0 and the whole answer comes back.
    return answer.substr(answer.find('|') + 1);
}

const std::string pinA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string pinB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(startAccountless, storedPhonesWithPinsAreListedBeforeAnyPublish) {
    tempDir root;
    const std::string dir = root.file("state");
    fs::create_directories(dir);
    auto keys = std::make_shared<memoryKeys>();
    const std::vector<std::uint8_t> key(32, 0x3c);
    keys->blobs[keyAccount(dir)] = key;
    auto links = simulatedLinks::create();
    const linkKey peer = links->addPhone({});
    phone a{.Name = "Pelmora", .IP = accountlessID(pinA), .Online = true, .Route = "accountless", .DuvuradPath = "",
            .DisplayName = "Pixel", .Model = "Pixel 8"};
    phone b = a;
    // The two phones differ only in this id, so the pin alone can explain why one is listed and
    // the other is not.
    b.IP = accountlessID(pinB);
    {
        // Filled through the same kind of store that the core opens, and in a block of its own so
        // that it is gone before Start reads the file.
        auto store = openAccountlessStore(dir, key, nullptr, links);
        ASSERT_TRUE(store);
        for (const auto& p : {a, b}) {
            ASSERT_TRUE((*store)->put(p.IP, {.Phone = p, .Addr = links->connectionAddress(peer),
                                             .Key = std::make_shared<const tailnet::nodePrivateKey>(
                                                 tailnet::nodePrivateKey::generate())}));
        }
    }
    // Only the first phone has a pin.
    std::ofstream(dir + "/keys.json") << encodePinFile({{a.IP, pinA}});

    auto node = tailnet::simulatedNode::create();
    node->setStartDelay(60s);  // the tailnet task publishes nothing meanwhile
    auto options = optionsFor(dir);
    options.Keys = keys;
    options.Node = node;
    options.Links = links;
    auto core = Start(options);
    ASSERT_TRUE(core) << core.error().message();
    ASSERT_TRUE((*core)->accountless());
    // The store keeps both phones; the pin decides only what the snapshot below shows.
    EXPECT_EQ((*core)->accountless()->phones().size(), 2u);
    auto snapshot = boost::json::parse(shellGet((*core)->URL(), "/api/state")).as_object();
    // Revision 0 means that nothing has been published yet, so the list can only come from
    // start-up.
    EXPECT_EQ(snapshot["revision"].as_int64(), 0);
    // Compares the serialized text, so the order of the fields counts as well as their values.
    EXPECT_EQ(boost::json::serialize(snapshot["phones"]), "[" + encodePhone(a) + "]");
    (*core)->Stop();
}

TEST(startAccountless, aStoreThatDoesNotDecodeStopsStartAndReleasesTheLock) {
    tempDir root;
    const std::string dir = root.file("state");
    fs::create_directories(dir);
    auto keys = std::make_shared<memoryKeys>();
    const std::vector<std::uint8_t> key(32, 0x3d);
    keys->blobs[keyAccount(dir)] = key;
    // Sealed with the right key and store name, so the file opens and it is the decoding that
    // fails.
    auto box = newSealBox(key, accountlessDevicesStore);
    ASSERT_TRUE(box);
    const std::string file = dir + "/" + std::string(accountlessFileName);
    // Valid JSON, but an array where an object is expected.
    ASSERT_TRUE(writeFileAtomic(file, (*box)->seal(std::string_view("[\"not peers\"]")), stateFileMode));
    auto options = optionsFor(dir);
    options.Keys = keys;
    auto failed = Start(options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "accountless devices: not an object of peers");

    // Under another key the same kind of file is only unreadable: the store is empty.
    auto otherBox = newSealBox(std::vector<std::uint8_t>(32, 0x11), accountlessDevicesStore);
    // The content does not matter here: opening fails under the core's key before anything is
    // decoded.
    ASSERT_TRUE(writeFileAtomic(file, (*otherBox)->seal(std::string_view("[]")), stateFileMode));
    // Runs on the directory of the failed start, so it also needs the lock that the failure had to
    // give back.
    auto started = Start(options);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE((*started)->accountless()->phones().empty());
    (*started)->Stop();
}

}  // namespace
}  // namespace pelmora
