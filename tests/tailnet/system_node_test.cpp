// The node of the system's Tailscale daemon against a fake of the daemon's local API on
// a Unix socket of the test's own.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <pwd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "core/hub/hub.h"
#include "core/tailnet/local_api.h"
#include "core/tailnet/system_node.h"
#include "core/tailnet/tailnet_task.h"
#include "tests/support/child_process.h"
#include "tests/support/run_sync.h"
#include "tools/fake-tailscaled/fake_tailscaled.h"

namespace pelmora::tailnet {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using ::pelmora::fakeTailscaled;

// Also the expected "self" when a running daemon reports no DNS name of its own.
constexpr const char* hostname = "pelmora-ctl-linux";

// One entry of the daemon's peer map: online, active, without a route, and owned by user 7 like
// Self in `running`. Members of `extra` replace or add to these by key, so a test states only what
// sets its peer apart.
json::object peer(std::string name, std::string ip, json::object extra = {}) {
    json::object p{{"HostName", std::move(name)},
                   {"UserID", 7},
                   {"TailscaleIPs", json::array{json::string(ip)}},
                   {"Online", true},
                   {"Active", true},
                   {"CurAddr", ""},
                   {"PeerRelay", ""},
                   {"Relay", ""}};
    for (auto& [k, v] : extra) p[k] = v;
    return p;
}

// The status of a daemon that is up, with one address. An empty peer map is written as null, not
// as an empty object, so the default status also checks that null is read as no peers.
json::object running(json::object peers = {}, bool tun = true) {
    return {{"BackendState", "Running"},
            {"TUN", tun},
            {"TailscaleIPs", json::array{"100.64.0.1"}},
            {"Self", json::object{{"DNSName", "me.tn.ts.net."}, {"UserID", 7}, {"Online", true}}},
            {"Peer", peers.empty() ? json::value(nullptr) : json::value(std::move(peers))}};
}

// 62 zeros and a two-digit number give 64 digits: i = 3 ends in "13". Counting from 10 keeps the
// width fixed up to i = 89.
std::string nodeKey(int i) { return "nodekey:" + std::string(62, '0') + std::to_string(10 + i); }

// Joins a fake daemon, a node pointed at its socket and a pool of two threads that runs the node's
// coroutines. The fake is not started here, so a test can set its answers first or look at a
// daemon that is absent. A test that needs another node closes node_ and puts a new one in its
// place; the helpers below use whichever is there.
class systemTailnetNodeTest : public ::testing::Test {
protected:
    systemTailnetNodeTest() : work_(io_.get_executor()), fake_(dir_.file("tailscaled.sock")) {
        for (int i = 0; i < 2; ++i) pool_.emplace_back([this] { io_.run(); });
        // With an hour between log-in attempts, a refused log-in is not tried again within a test.
        node_ = newSystemTailnetNode({.socketPath = fake_.path(), .loginRetry = std::chrono::hours(1)});
    }

    ~systemTailnetNodeTest() override {
        // The node is closed while the pool still runs. The threads have to be joined here, since
        // destroying a joinable std::thread ends the process.
        node_->close();
        work_.reset();
        io_.stop();
        for (auto& t : pool_) t.join();
    }

    // Must be called from the test's thread: it blocks until the pool has run the coroutine, and
    // on a pool thread it could wait for itself.
    std::shared_ptr<localClient> client() {
        auto c = testing::runOnPool(io_, node_->local());
        EXPECT_TRUE(c);
        return *c;
    }

    // The two seconds start before the client is fetched and limit the request. A failure is
    // returned to the caller and does not fail the test by itself.
    result<nodeStatus> status() {
        auto [ctx, cancel] = context::withTimeout(context::background(), 2s);
        auto c = client();
        return testing::runOnPool(io_, c->status(ctx));
    }

    // Goes the whole way from the daemon's answer to the fields the shell gets. An absent daemon
    // or an unreadable answer is expected as a status that maps to "error"; a status call that
    // fails outright is a test failure and gives an empty map.
    stateMap state() {
        auto s = status();
        EXPECT_TRUE(s) << (s ? "" : s.error().message());
        return s ? tailnetState(*s, hostname) : stateMap{};
    }

    // Without a context from the caller, nothing but the node's own bound limits the ping. `ip`
    // has to be an address that parses, as the result is dereferenced directly.
    result<pingResult> ping(const char* ip, context ctx = context::background()) {
        auto c = client();
        return testing::runOnPool(io_, c->ping(ctx, *ipAddr::parse(ip)));
    }

    // Goes through node_ itself, not its client, and gives the connection five seconds.
    result<tcp::socket> dial(const std::string& hostPort) {
        auto [ctx, cancel] = context::withTimeout(context::background(), 5s);
        return testing::runOnPool(io_, node_->dial(ctx, "tcp", hostPort));
    }

    // The member order matters: fake_ takes its path from dir_, and work_ has to hold io_ before
    // the constructor's body starts the threads.
    testing::tempDir dir_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> pool_;
    fakeTailscaled fake_;
    std::shared_ptr<overlayNode> node_;
};

// Each body is served twice, with a Content-Length and chunked, and has to give the same fields
// both times. One node reads them all in turn, so an error also has to give way to the next good
// status.
TEST_F(systemTailnetNodeTest, eachStatusMapsToItsShellStateWithLengthAndChunkedAnswers) {
    struct testCase {
        const char* what;
        std::string body;
        stateMap want;
    };
    // The health text alone is as long as the limit, so the JSON around it takes the body over,
    // whatever the limit is.
    const std::string big = R"({"BackendState":"Running","Health":[")" + std::string(systemStatusLimit, 'x') + "\"]}";
    // A wanted message ending in "?" is compared only up to that mark, and "?" alone leaves the
    // wording open. A sign-in address with plain http is not passed on: the state stays "starting"
    // and there is no url.
    const std::vector<testCase> cases = {
        {"needs login with an address",
         R"({"BackendState":"NeedsLogin","AuthURL":"https://login.example/a/x","TailscaleIPs":null,"Self":{"UserID":0,"Online":false},"Peer":null})",
         {{"state", "needs_login"}, {"url", "https://login.example/a/x"}}},
        {"needs login with a plain http address",
         R"({"BackendState":"NeedsLogin","AuthURL":"http://login.example/a/x"})",
         {{"state", "starting"}}},
        {"waiting for approval", R"({"BackendState":"NeedsMachineAuth"})", {{"state", "needs_approval"}}},
        {"turned off", R"({"BackendState":"Stopped"})", {{"state", "error"}, {"message", tailscaleStoppedMessage}}},
        {"still loading", R"({"BackendState":"NoState"})", {{"state", "starting"}}},
        {"starting", R"({"BackendState":"Starting","TailscaleIPs":["100.64.0.1"]})", {{"state", "starting"}}},
        {"running", json::serialize(running()), {{"state", "running"}, {"self", "me.tn.ts.net"}}},
        {"running without an address", R"({"BackendState":"Running","TailscaleIPs":null})", {{"state", "starting"}}},
        {"running, from a daemon without the newer members", R"({"BackendState":"Running","TailscaleIPs":["100.64.0.1"]})",
         {{"state", "running"}, {"self", hostname}}},
        {"not JSON", "<html>", {{"state", "error"}, {"message", std::string(unreadableStatusMessage) + "?"}}},
        {"no backend state", R"({"TUN":true})",
         {{"state", "error"}, {"message", std::string(unreadableStatusMessage) + "it has no backend state"}}},
        {"a mistyped user id", R"({"BackendState":"Running","Self":{"UserID":"7"}})",
         {{"state", "error"}, {"message", "?"}}},
        {"a mistyped peer map", R"({"BackendState":"Running","Peer":[]})",
         {{"state", "error"}, {"message", std::string(unreadableStatusMessage) + "Peer: not an object"}}},
        {"an address that does not parse", R"({"BackendState":"Running","TailscaleIPs":["100.64.0"]})",
         {{"state", "error"}, {"message", "?"}}},
        {"too large", big,
         {{"state", "error"},
          {"message", std::string(unreadableStatusMessage) + "the Tailscale daemon's answer is larger than Pelmora reads"}}},
    };
    fake_.start();
    for (bool chunked : {false, true}) {
        fake_.setChunked(chunked);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (chunked ? ", chunked" : ", with a length"));
            fake_.setStatusBody(c.body);
            auto got = state();
            if (c.want.count("message") && c.want.at("message").ends_with("?")) {
                // Only the start of a decoder's message is ours.
                EXPECT_EQ(got["state"], "error");
                const std::string prefix = c.want.at("message").substr(0, c.want.at("message").size() - 1);
                EXPECT_TRUE(got["message"].starts_with(prefix)) << got["message"];
                // Something has to follow the fixed text, or the user would learn that the status
                // is unreadable but not why.
                EXPECT_GT(got["message"].size(), std::string(unreadableStatusMessage).size());
            } else {
                EXPECT_EQ(got, c.want);
            }
        }
    }
    EXPECT_EQ(fake_.refusedRequests(), 0) << "every request of the node carries the Host the daemon accepts";
}

// Eleven peers go in and four come out. The seven dropped are shared in either direction, tagged,
// owned by another user, named like a controller, without an overlay address, or without the
// "pelmora-" prefix.
TEST_F(systemTailnetNodeTest, peersOfEveryKindBecomeTheUsersPhonesWithTheirRoutes) {
    json::object peers;
    int i = 0;
    // The counter gives each peer its own key; with a repeated key a later peer would replace an
    // earlier one.
    auto add = [&](json::object p) { peers[nodeKey(i++)] = std::move(p); };
    // Has both a current address and a relay, and both an IPv4 and an IPv6 address: "direct" and
    // the IPv4 address are expected to win.
    add(peer("Pelmora-Direct", "100.101.102.103", {{"CurAddr", "192.0.2.5:41641"}, {"Relay", "nyc"},
                                                   {"TailscaleIPs", json::array{"100.101.102.103", "fd7a:115c:a1e0::1"}}}));
    add(peer("pelmora-derp", "100.64.0.3", {{"Relay", "nyc"}}));
    // The peer relay likewise takes precedence over the relay region "nyc".
    add(peer("pelmora-peerrelay", "100.64.0.4", {{"PeerRelay", "192.0.2.9:7777:vni:3"}, {"Relay", "nyc"}}));
    // An offline peer stays in the list, but its route is empty although a relay is set.
    add(peer("pelmora-offline", "fd7a:115c:a1e0::5",
             {{"Online", false}, {"Active", false}, {"LastSeen", "2026-08-01T00:00:00Z"}, {"Relay", "nyc"}}));
    add(peer("pelmora-shared", "100.64.0.6", {{"ShareeNode", true}}));
    add(peer("pelmora-sharer", "100.64.0.7", {{"AltSharerUserID", 9}}));
    add(peer("pelmora-tagged", "100.64.0.8", {{"Tags", json::array{"tag:phone"}}}));
    add(peer("pelmora-other-user", "100.64.0.9", {{"UserID", 8}}));
    add(peer("pelmora-ctl-laptop", "100.64.0.10"));
    add(peer("pelmora-no-overlay", "192.0.2.11"));
    add(peer("laptop", "100.64.0.12"));
    fake_.setStatus(running(peers));
    fake_.start();

    auto s = status();
    ASSERT_TRUE(s);
    struct want {
        const char* name;
        const char* ip;
        bool online;
        const char* route;
    };
    // Listed in name order, not in the order added: "pelmora-offline" comes before
    // "pelmora-peerrelay", which was added first.
    const std::vector<want> wanted = {
        {"Pelmora-Direct", "100.101.102.103", true, "direct"},
        {"pelmora-derp", "100.64.0.3", true, "derp"},
        {"pelmora-offline", "fd7a:115c:a1e0::5", false, ""},
        {"pelmora-peerrelay", "100.64.0.4", true, "peerRelay"},
    };
    const auto phones = tailnetPhones(*s);
    // Stops the test on a mismatch, because the loop indexes `phones` by the length of `wanted`.
    ASSERT_EQ(phones.size(), wanted.size());
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        SCOPED_TRACE(wanted[k].name);
        EXPECT_EQ(phones[k].Name, wanted[k].name);
        EXPECT_EQ(phones[k].IP, wanted[k].ip);
        EXPECT_EQ(phones[k].Online, wanted[k].online);
        EXPECT_EQ(phones[k].Route, wanted[k].route);
    }
}

// One node lives through a daemon that is absent, running, stopped, running again and crashed.
// Each status has to reflect the daemon as it is at that moment, without a new node being made.
TEST_F(systemTailnetNodeTest, anAbsentOrGoneDaemonIsAnErrorUntilItAnswers) {
    // The fake has not been started yet, so nothing answers at its path.
    auto absent = state();
    EXPECT_EQ(absent["state"], "error");
    EXPECT_TRUE(absent["message"].starts_with(tailscaleNotRunningMessage)) << absent["message"];
    EXPECT_NE(absent["message"].find("sudo systemctl start tailscaled"), std::string::npos) << absent["message"];

    fake_.setStatus(running());
    fake_.start();
    EXPECT_EQ(state()["state"], "running");

    fake_.stop();
    EXPECT_TRUE(state()["message"].starts_with(tailscaleNotRunningMessage));
    fake_.start();
    EXPECT_EQ(state()["state"], "running") << "the same node follows the daemon's restart";

    // A stale socket of a daemon that crashed: nothing listens on it.
    fake_.stop();
    {
        // bind creates the socket file, and closing the descriptor does not remove it, so a
        // connect finds a file with no listener. The bind also needs the path to be free, which
        // relies on `stop` having removed the old socket.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", fake_.path().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto stale = state();
    EXPECT_EQ(stale["state"], "error");
    EXPECT_TRUE(stale["message"].starts_with(tailscaleNotRunningMessage)) << stale["message"];
}

TEST_F(systemTailnetNodeTest, aSocketThatRefusesThisUserSaysWhoMayUseIt) {
    fake_.start();
    // Mode 0600 leaves the owner as the one ordinary user allowed in. The socket was made by this
    // process, so the owner named in the message is its effective user.
    ASSERT_EQ(::chmod(fake_.path().c_str(), 0600), 0);
    passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const std::string message = daemonConnectMessage(EACCES, fake_.path());
    EXPECT_NE(message.find("only its owner " + std::string(me->pw_name) + " may use it"), std::string::npos) << message;
    EXPECT_NE(message.find(fake_.path()), std::string::npos) << message;
    if (::geteuid() == 0) GTEST_SKIP() << "root connects to any socket, so the refusal itself needs another user";
    // With no permission bits even the owner is refused, so the test can provoke EACCES without a
    // second account.
    ASSERT_EQ(::chmod(fake_.path().c_str(), 0000), 0);
    auto refused = state();
    EXPECT_EQ(refused["state"], "error");
    EXPECT_EQ(refused["message"], daemonConnectMessage(EACCES, fake_.path()));
}

// A handmade request first shows that the fake really refuses such a Host. Without that, a refusal
// count that stays still would prove nothing about the node.
TEST_F(systemTailnetNodeTest, theDaemonRefusesAHostWithAPortAndTheNodeNeverSendsOne) {
    fake_.setStatus(running());
    fake_.start();
    asio::io_context io;
    asio::local::stream_protocol::socket raw(io);
    raw.connect(asio::local::stream_protocol::endpoint(fake_.path()));
    const std::string request = "GET /localapi/v0/status HTTP/1.1\r\nHost: local-tailscaled.sock:80\r\n\r\n";
    asio::write(raw, asio::buffer(request));
    // "HTTP/1.1 403" is exactly twelve characters, so the read ends with the status code and does
    // not wait for the rest of the answer.
    std::string answer(12, '\0');
    asio::read(raw, asio::buffer(answer));
    EXPECT_EQ(answer, "HTTP/1.1 403");
    EXPECT_EQ(fake_.refusedRequests(), 1);

    EXPECT_EQ(state()["state"], "running");
    // Still the one refusal of the handmade request: the node's status added none.
    EXPECT_EQ(fake_.refusedRequests(), 1);
}

// The first status finds no address and makes the node ask for a log-in, so it still reads
// "starting". The second carries the address, and the third must not cause another request.
TEST_F(systemTailnetNodeTest, signingInAsksTheDaemonOnceAndTheAddressComesWithALaterStatus) {
    fake_.setStatus({{"BackendState", "NeedsLogin"}, {"AuthURL", ""}});
    fake_.setLoginURL("https://login.example/a/x");
    fake_.start();
    EXPECT_EQ(state()["state"], "starting") << "the address is not in the answer to the log-in";
    EXPECT_EQ(state(), (stateMap{{"state", "needs_login"}, {"url", "https://login.example/a/x"}}));
    EXPECT_EQ(state()["state"], "needs_login");
    EXPECT_EQ(fake_.requests("/localapi/v0/login-interactive"), 1);
}

// A refusal is remembered: the second status repeats the message without asking again, as the
// fixture's node waits an hour between attempts.
TEST_F(systemTailnetNodeTest, aSignInWithoutTheRightsSaysHowToGetThem) {
    fake_.setStatus({{"BackendState", "NeedsLogin"}});
    fake_.setLoginDenied(true);
    fake_.start();
    const stateMap denied{{"state", "needs_login"}, {"message", tailscaleLoginDeniedMessage}};
    EXPECT_EQ(state(), denied);
    EXPECT_EQ(state(), denied);
    EXPECT_EQ(fake_.requests("/localapi/v0/login-interactive"), 1) << "asked once, not at every poll";

    // A node that retries at once sees a right granted meanwhile.
    node_->close();
    // With no wait between attempts, the first status is still denied, the next one asks again and
    // reads "starting", and the one after it has the address.
    node_ = newSystemTailnetNode({.socketPath = fake_.path(), .loginRetry = 0s});
    EXPECT_EQ(state(), denied);
    fake_.setLoginDenied(false);
    fake_.setLoginURL("https://login.example/a/y");
    EXPECT_EQ(state()["state"], "starting");
    EXPECT_EQ(state(), (stateMap{{"state", "needs_login"}, {"url", "https://login.example/a/y"}}));
}

// Covers a direct path, a relayed one, an unknown peer and a failed request. The last two differ
// in kind: an unknown peer is a successful result with Err set, while an HTTP 500 is an error, so
// a caller has to look at both.
TEST_F(systemTailnetNodeTest, pingsReportTheDaemonsAnswers) {
    fake_.start();
    fake_.setPingAnswer("100.64.0.2",
                        R"({"IP":"100.64.0.2","NodeIP":"100.64.0.2","NodeName":"p","Err":"","LatencySeconds":0.01,"Endpoint":"192.0.2.5:41641","PeerRelay":"","DERPRegionID":0,"DERPRegionCode":""})");
    fake_.setPingAnswer("100.64.0.3", R"({"IP":"100.64.0.3","Err":"","Endpoint":"","DERPRegionID":1,"DERPRegionCode":"nyc"})");
    fake_.setPingAnswer("fd7a:115c:a1e0::4", R"({"error":"context canceled"})", 500);

    auto direct = ping("100.64.0.2");
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(direct->Err, "");
    EXPECT_EQ(direct->Endpoint, "192.0.2.5:41641");
    EXPECT_EQ(direct->DERPRegionID, 0);

    // The answer was set for the plain IPv4 address, so this finds it only if the mapped form is
    // converted before the daemon is asked.
    auto relayed = ping("::ffff:100.64.0.3");
    ASSERT_TRUE(relayed) << "an IPv4-mapped address is pinged as IPv4";
    EXPECT_EQ(relayed->Endpoint, "");
    EXPECT_EQ(relayed->DERPRegionID, 1);

    // No answer was set for this address; the ping itself succeeds and the reason is in Err.
    auto unknown = ping("100.64.0.9");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->Err, "no matching peer");

    auto failed = ping("fd7a:115c:a1e0::4");
    ASSERT_FALSE(failed);
    // Made up of the operation, the HTTP status and the "error" member of the daemon's body.
    EXPECT_EQ(failed.error().message(), "ping: 500: context canceled");
    EXPECT_EQ(fake_.refusedRequests(), 0);
}

TEST_F(systemTailnetNodeTest, aPingTheDaemonNeverAnswersEndsAtItsBoundWithItsConnectionClosed) {
    fake_.start();
    fake_.setPingHang(true);
    // The caller sets no deadline: only the node's own bound can end the ping.
    auto [ctx, cancel] = context::withCancel(context::background());
    auto hung = ping("100.64.0.2", ctx);
    ASSERT_FALSE(hung);
    // The kind has to be a timeout and not a cancellation, since `ctx` is cancelled only at the
    // end of the test.
    EXPECT_TRUE(hung.error().is(errorKind::timeout)) << hung.error().message();
    // The fake may notice the closed connection a little later, so the test looks up to 500 times
    // at 10 ms intervals, about five seconds, before the count is checked.
    for (int i = 0; i < 500 && fake_.hangsEndedByClient() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fake_.hangsEndedByClient(), 1) << "the daemon sees the connection closed";
    cancel();
}

TEST_F(systemTailnetNodeTest, closingEndsOurRequestsAndNeverSignsTheComputerOut) {
    fake_.setStatus(running());
    fake_.setStatusHang(true);
    // A log-out that reached the daemon would be refused, so the success expected below can only
    // come from the node's side.
    fake_.setLogoutDenied(true);
    fake_.start();
    auto c = client();
    auto [ctx, cancel] = context::withCancel(context::background());
    // Started without waiting, because the node has to be closed from this thread while the
    // request hangs. The client is fetched beforehand, as a closed node need not give one.
    auto pending = asio::co_spawn(asio::make_strand(io_), c->status(ctx), asio::use_future);
    // Closing too early would test a request that was never sent, so this waits until the fake has
    // counted it.
    for (int i = 0; i < 500 && fake_.requests("/localapi/v0/status") == 0; ++i) std::this_thread::sleep_for(10ms);
    node_->close();
    auto ended = pending.get();
    ASSERT_FALSE(ended) << "a status in flight ends with the node";
    for (int i = 0; i < 500 && fake_.hangsEndedByClient() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fake_.hangsEndedByClient(), 1);

    // The context is still live here, so neither a cancellation nor a deadline plays a part in the
    // outcome.
    EXPECT_TRUE(testing::runOnPool(io_, c->logout(ctx))) << "our sign-out succeeds without the daemon";
    EXPECT_EQ(fake_.requests("/localapi/v0/logout"), 0);
    fake_.setStatusHang(false);
    EXPECT_EQ(fake_.requests("/localapi/v0/shutdown"), 0);
    cancel();
}

// A loopback server that greets each connection with "hi " and echoes what follows.
class echoServer {
public:
    // Port 0 picks a free port. The acceptor listens before the thread starts, so a dial made
    // right after construction already connects.
    echoServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket s(io_);
                boost::system::error_code ec;
                acceptor_.accept(s, ec);
                if (ec) return;
                // One thread for each connection, so a connection still open does not keep the
                // next from being accepted. The lambda is mutable because reading and writing
                // change the socket it owns.
                std::thread([s = std::move(s)]() mutable {
                    boost::system::error_code e;
                    asio::write(s, asio::buffer(std::string("hi ")), e);
                    char buf[256];
                    for (;;) {
                        // Returns as soon as some bytes are there, so a long text is echoed in
                        // pieces of at most 256 bytes.
                        const auto n = s.read_some(asio::buffer(buf), e);
                        if (e) return;
                        asio::write(s, asio::buffer(buf, n), e);
                    }
                }).detach();
            }
        });
    }
    ~echoServer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // The shutdown wakes the blocking accept with an error, which ends the accept loop;
        // without it this join would wait for ever.
        thread_.join();
    }
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Writes `text` and reads its echo.
std::string echoed(tcp::socket& socket, const std::string& text) {
    asio::write(socket, asio::buffer(text));
    std::string back(text.size(), '\0');
    // Fills `back` completely, however many pieces the echo comes in; a connection that closes
    // early throws.
    asio::read(socket, asio::buffer(back));
    return back;
}

// One dial has to work in three ways. With a TUN device the node connects by itself, which is
// shown by a daemon set to fail and never asked. Without one it asks the daemon, which either
// turns that connection into the stream or tells the node to connect itself.
TEST_F(systemTailnetNodeTest, dialsConnectThemselvesWithATunDeviceAndThroughTheDaemonWithout) {
    echoServer phone;
    const std::string where = "127.0.0.1:" + std::to_string(phone.endpoint().port());
    fake_.start();

    struct testCase {
        const char* what;
        bool tun;
        fakeTailscaled::dialMode mode;
        int daemonDials;
    };
    const std::vector<testCase> cases = {
        {"a TUN device", true, fakeTailscaled::dialMode::fail, 0},
        {"userspace networking, upgraded", false, fakeTailscaled::dialMode::upgrade, 1},
        {"userspace networking, dial it yourself", false, fakeTailscaled::dialMode::dialSelf, 1},
    };
    int dials = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new node, so nothing learnt from the previous case's status, such as
        // its TUN setting, carries over.
        node_->close();
        node_ = newSystemTailnetNode({.socketPath = fake_.path(), .loginRetry = 1h});
        fake_.setStatus(running({}, c.tun));
        fake_.setDial(c.mode, phone.endpoint());
        auto socket = dial(where);
        ASSERT_TRUE(socket) << socket.error().message();
        // The server speaks first, so on an upgraded connection the greeting may arrive together
        // with the daemon's response headers. Bytes read past those headers must not be lost.
        std::string greeting(3, '\0');
        asio::read(*socket, asio::buffer(greeting));
        EXPECT_EQ(greeting, "hi ") << "what the phone says first comes through";
        EXPECT_EQ(echoed(*socket, "ping"), "ping");
        // Far more than the server's 256-byte buffer, so the stream has to hold up over many reads
        // and writes.
        EXPECT_EQ(echoed(*socket, std::string(100000, 'x')), std::string(100000, 'x'));
        // The fake's count runs on over the cases, so the expected total is added up: 0, then 1,
        // then 2.
        dials += c.daemonDials;
        EXPECT_EQ(fake_.requests("/localapi/v0/dial"), dials);
    }
    // These belong to the third case, the last dial that reached the daemon so far.
    const auto headers = fake_.lastDialHeaders();
    EXPECT_EQ(headers.at("Dial-Host"), "127.0.0.1");
    EXPECT_EQ(headers.at("Dial-Port"), std::to_string(phone.endpoint().port()));
    EXPECT_EQ(headers.at("Upgrade"), "ts-dial");

    // node_ is still the one from the third case, without a TUN device, so the daemon's failure is
    // what the caller gets, with the address in front of it.
    fake_.setDial(fakeTailscaled::dialMode::fail, phone.endpoint());
    auto failed = dial(where);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "tailnet dial " + where + ": 502: dial failure: connection refused");
    EXPECT_FALSE(dial("phone.example:47820")) << "only addresses are dialled";
}

// Runs the task that joins the tailnet against a daemon that is absent, started, stopped and
// started again, and watches the result through the hub's snapshots.
TEST_F(systemTailnetNodeTest, theTailnetTaskFollowsADaemonThatStartsLateAndRestarts) {
    auto h = std::make_shared<hub>("1.0.0", io_.get_executor());
    auto [ctx, cancel] = context::withCancel(context::background());
    tailnetTaskHooks hooks;
    // Polling every 20 ms lets a change show up well within the five seconds that stateIs waits.
    hooks.pollInterval = 20ms;
    hooks.statusBound = 1s;
    auto task = asio::co_spawn(asio::make_strand(io_), joinTailnet(ctx, node_, *h, hostname, hooks), asio::use_future);
    // Returns the snapshot in which the state was seen, so the phones checked afterwards belong to
    // that same moment. After about five seconds it gives the current snapshot instead, and the
    // caller's checks run on that.
    auto stateIs = [&](const std::string& want) {
        for (int i = 0; i < 500; ++i) {
            auto s = json::parse(h->snapshot());
            if (s.at("state").at("state").as_string() == want) return s;
            std::this_thread::sleep_for(10ms);
        }
        return json::parse(h->snapshot());
    };

    auto absent = stateIs("error");
    EXPECT_TRUE(std::string(absent.at("state").at("message").as_string()).starts_with(tailscaleNotRunningMessage));
    fake_.setStatus(running(json::object{{nodeKey(1), peer("pelmora-phone", "100.64.0.2", {{"CurAddr", "192.0.2.5:41641"}})}}));
    fake_.start();
    auto up = stateIs("running");
    EXPECT_EQ(up.at("phones").as_array().size(), 1u);
    fake_.stop();
    auto gone = stateIs("error");
    // The phones have to go with the daemon, or the shell would still list one that can no longer
    // be reached.
    EXPECT_TRUE(gone.at("phones").as_array().empty());
    fake_.start();
    auto back = stateIs("running");
    EXPECT_EQ(back.at("phones").as_array().size(), 1u) << "no restart of the core is needed";
    EXPECT_FALSE(h->tailnetDone.done()) << "the task never gave up";

    cancel();
    // A bounded wait, so a task that ignores the cancellation fails the test instead of hanging
    // it. The task works on `*h` and has to be over before `h` goes out of scope.
    EXPECT_EQ(task.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace pelmora::tailnet
