#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/accountless/accountless_store.h"
#include "core/accountless/simulated_links.h"
#include "core/base/fs.h"
#include "core/hub/hub.h"
#include "core/proxy/path_probe.h"
#include "core/storage/atomic_file.h"
#include "core/storage/seal_box.h"
#include "tests/support/child_process.h"
#include "tests/support/run_sync.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::runOnPool;
using testing::tempDir;

const std::string pinA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string pinB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(AccountlessID, DerivesTheAddressFromThePin) {
    EXPECT_EQ(accountlessID(pinA), "fd58:2f32:835b:4ff2:123:4567:89ab:cdef");
    EXPECT_EQ(accountlessID("0123456789abcdef" + std::string(48, '9')), accountlessID(pinA));
    EXPECT_EQ(accountlessID(pinB), "fd58:2f32:835b:4ff2:fedc:ba98:7654:3210");
    EXPECT_EQ(accountlessID("0000000000000000"), "fd58:2f32:835b:4ff2::");
    EXPECT_EQ(accountlessID("0123456789abcde"), "");
    EXPECT_EQ(accountlessID("0123456789abcdeg" + std::string(48, '0')), "");
}

asio::awaitable<bool> probeThrough(std::shared_ptr<accountlessStore> store, context ctx, std::string address) {
    auto probing = store->probePath(ctx, std::move(address), [](context c, linkPing ping) {
        return probeDirectPath(c, std::chrono::milliseconds(10), std::move(ping));
    });
    co_await std::move(probing);
    co_return true;
}

// A pool, a hub, simulated links with one phone whose service port reaches a loopback
// listener, and stores opened on one state directory.
class storeTest : public ::testing::Test {
private:
    // First, so that the hub and the store, whose queues and timers belong to the
    // context, go before it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    tcp::acceptor listener_;
    std::vector<std::thread> threads_;

protected:
    storeTest() : work_(io_.get_executor()), listener_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        events = std::make_shared<hub>("1.0.0", io_.get_executor());
        peer = links->addPhone({{linkServicePort, listener_.local_endpoint()}});
    }
    ~storeTest() override {
        store.reset();
        work_.reset();
        boost::system::error_code ignored;
        listener_.close(ignored);
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::shared_ptr<accountlessStore> open(std::span<const std::uint8_t> key) {
        auto opened = openAccountlessStore(dir.path(), key, events, links);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
        return opened ? *opened : nullptr;
    }

    accountlessPeer peerFor(const std::string& pin, std::string addr) {
        phone p{.Name = "Pelmora", .IP = accountlessID(pin), .Online = true, .Route = "accountless",
                .DuvuradPath = "", .DisplayName = "Pixel", .Model = "Pixel 8"};
        return {.Phone = p, .Addr = std::move(addr),
                .Key = std::make_shared<const tailnet::nodePrivateKey>(tailnet::nodePrivateKey::generate())};
    }

    // Stores phone A with a connection address of the simulated phone and lists it.
    std::string storeA() {
        const std::string address = accountlessID(pinA);
        auto peerA = peerFor(pinA, links->connectionAddress(peer));
        EXPECT_TRUE(store->put(address, peerA));
        events->rememberAccountless(peerA.Phone);
        return address;
    }

    result<void> dial(const std::string& address) {
        auto [ctx, cancel] = context::withTimeout(context::background(), std::chrono::seconds(10));
        auto dialled = runOnPool(io_, store->dial(ctx, address, linkServicePort));
        cancel();
        if (!dialled) return std::unexpected(dialled.error());
        return {};
    }

    // Runs the store's path probe with the direct-path probe, pinging every 10 ms.
    void probe(const std::string& address, std::chrono::milliseconds bound = std::chrono::milliseconds(300)) {
        auto [ctx, cancel] = context::withTimeout(context::background(), bound);
        (void)runOnPool(io_, probeThrough(store, ctx, address));
        cancel();
    }

    std::string label(const std::string& address) {
        for (const auto& p : events->mergedPhones())
            if (p.IP == address) return p.DuvuradPath;
        return "<not listed>";
    }

    tempDir dir;
    const std::vector<std::uint8_t> stateKey = std::vector<std::uint8_t>(32, 7);
    std::shared_ptr<simulatedLinks> links = simulatedLinks::create();
    linkKey peer{};
    std::shared_ptr<hub> events;
    std::shared_ptr<accountlessStore> store;

};

TEST_F(storeTest, KeepsPeersAcrossOpensAndRemovesThem) {
    store = open(stateKey);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->phones().empty());
    const std::string a = accountlessID(pinA), b = accountlessID(pinB);
    auto peerA = peerFor(pinA, links->connectionAddress(peer));
    ASSERT_TRUE(store->put(a, peerA));
    ASSERT_TRUE(store->put(b, peerFor(pinB, links->connectionAddress(peer))));

    auto reopened = open(stateKey);
    ASSERT_TRUE(reopened);
    auto phones = reopened->phones();
    ASSERT_EQ(phones.size(), 2u);
    EXPECT_EQ(phones[a], peerA.Phone);
    // The key read back is the one stored: the link it opens speaks with it.
    ASSERT_TRUE(reopened->client(a));
    EXPECT_EQ(links->nodeKeys(peer).back(), peerA.Key->publicText());
    EXPECT_EQ(links->addresses(peer).back(), peerA.Addr);

    ASSERT_TRUE(store->put(a, {}));
    EXPECT_EQ(open(stateKey)->phones().size(), 1u);

    // Removing an address that is not stored still writes the file.
    ASSERT_TRUE(removeFile(dir.file(std::string(accountlessFileName))));
    ASSERT_TRUE(store->put(accountlessID(std::string(64, '5')), {}));
    auto again = open(stateKey)->phones();
    EXPECT_EQ(again.size(), 1u);
    EXPECT_EQ(again.count(b), 1u);
}

TEST_F(storeTest, FileUnderAnotherKeyOpensEmpty) {
    store = open(stateKey);
    ASSERT_TRUE(store->put(accountlessID(pinA), peerFor(pinA, links->connectionAddress(peer))));
    const std::vector<std::uint8_t> otherKey(32, 9);
    auto other = open(otherKey);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->phones().empty());
}

TEST_F(storeTest, PlaintextThatIsNoObjectOfPeersStopsTheOpen) {
    auto box = newSealBox(stateKey, accountlessDevicesStore);
    ASSERT_TRUE(box);
    const std::string file = dir.file(std::string(accountlessFileName));
    for (const std::string plaintext : {"[]", "\"peers\"", "not json", "{\"a\":1}",
                                        "{\"a\":{\"Phone\":{},\"Addr\":\"x\",\"Key\":\"nodekey:00\"}}",
                                        "{\"a\":{\"Phone\":7,\"Addr\":\"x\",\"Key\":\"\"}}"}) {
        ASSERT_TRUE(writeFileAtomic(file, (*box)->seal(plaintext), stateFileMode));
        auto opened = openAccountlessStore(dir.path(), stateKey, events, links);
        EXPECT_FALSE(opened) << plaintext;
    }
    // An empty object is an empty store.
    ASSERT_TRUE(writeFileAtomic(file, (*box)->seal(std::string_view("{}")), stateFileMode));
    EXPECT_TRUE(openAccountlessStore(dir.path(), stateKey, events, links));
}

TEST_F(storeTest, ClientIsMadeOnceAndOnlyForStoredPhones) {
    store = open(stateKey);
    const std::string a = storeA();
    auto unknown = store->client(accountlessID(pinB));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), unknownAccountlessDevice);
    EXPECT_EQ(links->clientsMade(peer), 0);
    ASSERT_TRUE(dial(a));
    ASSERT_TRUE(dial(a));
    EXPECT_EQ(links->clientsMade(peer), 1);
    EXPECT_EQ(links->dials(peer, linkServicePort), 2);
}

TEST_F(storeTest, FailedDialIsFollowedByAFreshClient) {
    store = open(stateKey);
    const std::string a = storeA();
    ASSERT_TRUE(dial(a));
    probe(a);
    EXPECT_EQ(label(a), "derp");
    links->setScript(peer, {.relayRegion = std::nullopt, .ping = simulatedPing::relayed, .failDials = 1});
    auto failed = dial(a);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), simulatedDialFailure);
    EXPECT_EQ(links->clientsClosed(peer), 1);
    EXPECT_EQ(label(a), "");
    ASSERT_TRUE(dial(a));
    EXPECT_EQ(links->clientsMade(peer), 2);
}

TEST_F(storeTest, NewLinkAddressClosesTheOpenLink) {
    store = open(stateKey);
    const std::string a = storeA();
    ASSERT_TRUE(dial(a));
    links->setScript(peer, {.relayRegion = std::nullopt, .ping = simulatedPing::direct});
    probe(a);
    EXPECT_EQ(label(a), "direct");

    const std::string next = links->connectionAddress(peer, {{4, "new"}});
    ASSERT_TRUE(store->put(a, peerFor(pinA, next)));
    EXPECT_EQ(links->clientsClosed(peer), 1);
    EXPECT_EQ(label(a), "");
    ASSERT_TRUE(dial(a));
    EXPECT_EQ(links->addresses(peer).back(), next);
}

TEST_F(storeTest, ProbeTouchesOnlyOpenLinksThatUseARelay) {
    store = open(stateKey);
    const std::string a = storeA();
    // Never dialled: no link is opened for the probe.
    probe(a);
    EXPECT_EQ(links->clientsMade(peer), 0);
    EXPECT_EQ(links->pings(peer), 0);
    EXPECT_EQ(label(a), "");

    ASSERT_TRUE(dial(a));
    links->setScript(peer, {.relayRegion = 0, .ping = simulatedPing::direct});
    probe(a);
    EXPECT_EQ(links->pings(peer), 0);
    EXPECT_EQ(label(a), "");

    // Pings answered with an error text, or failing, leave no label.
    for (auto mode : {simulatedPing::errText, simulatedPing::fail}) {
        links->setScript(peer, {.relayRegion = std::nullopt, .ping = mode});
        const int before = links->pings(peer);
        probe(a);
        EXPECT_GT(links->pings(peer), before);
        EXPECT_EQ(label(a), "");
    }
}

TEST_F(storeTest, ClosedStoreRefusesEverything) {
    store = open(stateKey);
    const std::string a = storeA();
    ASSERT_TRUE(dial(a));
    probe(a);
    ASSERT_EQ(label(a), "derp");
    store->resetClients(true);
    EXPECT_EQ(links->clientsClosed(peer), 1);
    EXPECT_EQ(label(a), "");
    auto put = store->put(a, peerFor(pinA, links->connectionAddress(peer)));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), closedConnectionMessage);
    auto dialled = dial(a);
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().message(), unknownAccountlessDevice);
}

TEST_F(storeTest, ResetWithoutCloseKeepsTheStoreOpen) {
    store = open(stateKey);
    const std::string a = storeA();
    ASSERT_TRUE(dial(a));
    store->resetClients(false);
    EXPECT_EQ(links->clientsClosed(peer), 1);
    ASSERT_TRUE(dial(a));
    EXPECT_EQ(links->clientsMade(peer), 2);
}

TEST_F(storeTest, ThisBuildsLinksSayTheyAreUnavailable) {
    auto opened = openAccountlessStore(dir.path(), stateKey, events, newUnavailableLinks());
    ASSERT_TRUE(opened);
    store = *opened;
    const std::string a = storeA();
    auto dialled = dial(a);
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().message(), linksUnavailableMessage);
    EXPECT_TRUE(dialled.error().is(errorKind::unavailable));
}

TEST_F(storeTest, LinkClosedWhileDialling) {
    store = open(stateKey);
    const std::string a = storeA();
    links->setScript(peer, {.relayRegion = std::nullopt, .ping = simulatedPing::relayed, .hangDials = true});
    std::thread closer([&] {
        // The reset lands while the dial waits, or before it starts; either way it fails.
        while (links->dials(peer, linkServicePort) == 0) std::this_thread::yield();
        store->resetClients(false);
    });
    auto dialled = dial(a);
    closer.join();
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().message(), linkClosedMessage);
    EXPECT_EQ(links->clientsClosed(peer), 1);
}

}  // namespace
}  // namespace pelmora
