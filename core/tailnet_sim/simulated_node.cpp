/*
 * Answers the tailnet task's calls from scripted state, with no overlay network behind it. Status,
 * ping and log-out arrive through a local client that locks a weak reference and forwards;
 * dialling and fetching that client first wait for a single start, which settles the node key.
 * Calls copy what they need under mu_ and release it before they suspend. close() sets closed_ and
 * then ends life_, which wakes whatever hangs on it. Network changes go through a queue to a
 * thread started on first use.
 */
#include "core/tailnet_sim/simulated_node.h"

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/random.h"
#include "core/base/text.h"

namespace pelmora::tailnet {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The core's store reports a missing entry by this text; a store may also mark it with
// the notFound kind.
constexpr std::string_view missingStateMessage = "no state with given ID";
constexpr std::size_t nodeKeyBytes = 32;

error closedError() { return error(nodeClosedMessage, errorKind::closed); }

// Reads the node key from the store, making and storing a fresh one when there is none,
// and answers its public text.
result<std::string> loadNodeKey(stateStore& store) {
    // Holds the private key in the clear, so each path that fills it wipes it before returning, as
    // is done for the vectors that carry the same bytes from and to the store.
    std::array<std::uint8_t, nodeKeyBytes> raw{};
    auto stored = store.ReadState(simulatedKeyState);
    if (stored) {
        const bool whole = stored->size() == raw.size();
        // Copied only when the size matches, since a longer entry would overrun the 32-byte array.
        // An entry of another size is reported and left in the store, not replaced by a fresh key.
        if (whole) std::copy(stored->begin(), stored->end(), raw.begin());
        OPENSSL_cleanse(stored->data(), stored->size());
        if (!whole)
            return std::unexpected(error("node state " + quotedText(simulatedKeyState) + " is damaged"));
    } else if (stored.error().is(errorKind::notFound) ||
               stored.error().message() == missingStateMessage) {
        // Only a missing entry leads to a new key. After any other read failure a write could
        // replace a key that another node sharing the store relies on.
        randomBytes(raw);
        std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
        auto written = store.WriteState(simulatedKeyState, bytes);
        OPENSSL_cleanse(bytes.data(), bytes.size());
        if (!written) {
            OPENSSL_cleanse(raw.data(), raw.size());
            return std::unexpected(written.error());
        }
    } else {
        return std::unexpected(stored.error());
    }
    auto key = nodePrivateKey::fromBytes(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return key.publicText();
}

}  // namespace

// The network monitor's delivery thread. It is shared with the thread itself, so the
// node may be destroyed (even from inside a callback) while the thread winds down.
struct simulatedNode::monitor {
    std::mutex mu;
    std::condition_variable wake;
    // Guarded by mu:
    bool present = true;
    bool stopped = false;
    std::function<void(const networkChange&)> callback;
    std::deque<networkChange> queue;
    std::thread thread;  // started by the first change

    static void run(const std::shared_ptr<monitor>& m) {
        std::unique_lock lock(m->mu);
        for (;;) {
            m->wake.wait(lock, [&] { return m->stopped || !m->queue.empty(); });
            if (m->stopped) return;
            const networkChange change = m->queue.front();
            m->queue.pop_front();
            // A copy is called with the lock released, so the callback may itself emit a change,
            // register another callback or close the node, each of which takes mu.
            auto callback = m->callback;
            lock.unlock();
            if (callback) callback(change);
            lock.lock();
        }
    }

    void stop() {
        std::thread t;
        {
            std::lock_guard lock(mu);
            stopped = true;
            queue.clear();
            // Dropped so that whatever the callback holds is released with the node.
            callback = nullptr;
            // Moving the handle out under the lock leaves one caller to join or detach; a later
            // stop() finds nothing joinable and returns. The join then runs without mu, which the
            // loop needs to see `stopped`.
            t = std::move(thread);
        }
        wake.notify_all();
        if (!t.joinable()) return;
        // Closing from inside a callback must not wait for itself.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
};

// The local control interface. It holds the node weakly: the node owns the client.
class simulatedNode::client final : public localClient {
public:
    explicit client(std::weak_ptr<simulatedNode> node) : node_(std::move(node)) {}

    asio::awaitable<result<nodeStatus>> status(context ctx) override {
        // The locked reference lives in the coroutine frame, so the node cannot be destroyed while
        // the forwarded call is suspended.
        auto node = node_.lock();
        if (!node) co_return std::unexpected(closedError());
        co_return co_await node->status(std::move(ctx));
    }

    asio::awaitable<result<pingResult>> ping(context ctx, ipAddr address) override {
        auto node = node_.lock();
        if (!node) co_return std::unexpected(closedError());
        co_return co_await node->ping(std::move(ctx), std::move(address));
    }

    asio::awaitable<result<void>> logout(context ctx) override {
        auto node = node_.lock();
        if (!node) co_return std::unexpected(closedError());
        if (ctx.done()) co_return std::unexpected(contextError(ctx));
        co_return node->logout();
    }

private:
    std::weak_ptr<simulatedNode> node_;
};

// IPv4-mapped addresses are their IPv4 address, and a zone names no different peer.
ipAddr simulatedNode::addressKey(const ipAddr& address) {
    return address.is4in6() ? address.unmap() : address.withZone("");
}

simulatedNode::simulatedNode()
    : simulatedNode(context::withCancel(context::background()),
                    context::withCancel(context::background())) {}

simulatedNode::simulatedNode(signalPair life, signalPair startDone)
    : life_(std::move(life.first)),
      endLife_(std::move(life.second)),
      startDone_(std::move(startDone.first)),
      finishStart_(std::move(startDone.second)),
      monitor_(std::make_shared<monitor>()) {
    status_.BackendState = "NoState";
}

std::shared_ptr<simulatedNode> simulatedNode::create() {
    // make_shared cannot reach the private constructor. A shared_ptr must own the node before it
    // starts, because runStart gives the client a weak_from_this().
    return std::shared_ptr<simulatedNode>(new simulatedNode());
}

simulatedNode::~simulatedNode() {
    endLife_();
    monitor_->stop();
}

void simulatedNode::configure(nodeConfig config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
    ++configureCalls_;
}

asio::awaitable<result<void>> simulatedNode::start() {
    bool first = false;
    std::optional<result<void>> finished;
    {
        // One lock settles the three cases: a stored result is returned at once, the first caller
        // runs the start, and the others wait. startBegun_ is set in the same step, so two
        // concurrent callers cannot both run it.
        std::lock_guard lock(mu_);
        ++startCalls_;
        if (startResult_)
            finished = *startResult_;
        else if (!startBegun_)
            first = startBegun_ = true;
    }
    if (finished) co_return *finished;
    if (!first) {
        co_await waitDone(startDone_);
        std::lock_guard lock(mu_);
        finished = *startResult_;
    } else {
        finished = co_await runStart();
        {
            std::lock_guard lock(mu_);
            startResult_ = *finished;
        }
        // Must follow the store above, as the woken callers read startResult_ without testing it.
        // It runs outside mu_, which they take.
        finishStart_();
    }
    co_return *finished;
}

asio::awaitable<result<void>> simulatedNode::runStart() {
    // Read outside mu_: the settings have a mutex of their own.
    const nodeProcessSettings settings = currentNodeProcessSettings();
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mu_);
        // Recorded before the delay and the scripted failure, so a start that fails still shows
        // which settings it read.
        settingsAtStart_ = settings;
        delay = startDelay_;
    }
    if (delay.count() > 0) {
        auto sleeping = sleepCtx(life_, delay);
        if (!co_await std::move(sleeping)) co_return std::unexpected(closedError());
    }

    std::shared_ptr<stateStore> store;
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mu_);
        // Catches a close() that no sleep has noticed, such as one made before a start without a
        // delay.
        if (closed_) co_return std::unexpected(closedError());
        failure = startError_;
        if (config_) store = config_->store;
    }
    // Fails before the store is touched, so a scripted failure creates no node key.
    if (failure) co_return std::unexpected(error(*failure));

    std::string keyText;
    if (store) {
        auto loaded = loadNodeKey(*store);
        if (!loaded) co_return std::unexpected(loaded.error());
        keyText = std::move(*loaded);
    } else {
        keyText = nodePrivateKey::generate().publicText();
    }

    std::lock_guard lock(mu_);
    nodeKeyText_ = std::move(keyText);
    // Key text and client are set last and together, so a failed start leaves both unset.
    client_ = std::make_shared<client>(weak_from_this());
    co_return ok();
}

bool simulatedNode::setChangeCallback(std::function<void(const networkChange&)> callback) {
    std::lock_guard lock(monitor_->mu);
    if (!monitor_->present) return false;
    monitor_->callback = std::move(callback);
    return true;
}

void simulatedNode::setHasMonitor(bool present) {
    std::lock_guard lock(monitor_->mu);
    monitor_->present = present;
    // Changes already queued are still taken off the queue but reach nobody, and turning the
    // monitor on again does not bring the callback back.
    if (!present) monitor_->callback = nullptr;
}

void simulatedNode::emitNetworkChange(networkChange change) {
    {
        std::lock_guard lock(monitor_->mu);
        if (monitor_->stopped || !monitor_->callback) return;
        // A joinable handle means the thread already runs. The `stopped` test above is needed as
        // well, because stop() moves the handle away and a new thread would otherwise start here.
        if (!monitor_->thread.joinable())
            monitor_->thread = std::thread([m = monitor_] { monitor::run(m); });
        monitor_->queue.push_back(change);
    }
    monitor_->wake.notify_one();
}

asio::awaitable<result<std::shared_ptr<localClient>>> simulatedNode::local() {
    if (auto started = co_await start(); !started) co_return std::unexpected(started.error());
    std::lock_guard lock(mu_);
    // A close() may have come after the start succeeded, and the stored start result stays a
    // success.
    if (closed_) co_return std::unexpected(closedError());
    if (localError_) co_return std::unexpected(error(*localError_));
    co_return std::shared_ptr<localClient>(client_);
}

asio::awaitable<result<tcp::socket>> simulatedNode::dial(context ctx, std::string network,
                                                          std::string hostPort) {
    {
        std::lock_guard lock(mu_);
        ++dialCalls_;
    }
    if (auto started = co_await start(); !started) co_return std::unexpected(started.error());
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
        co_return std::unexpected(error("dial: unsupported network " + quotedText(network)));
    auto split = splitHostPort(hostPort);
    if (!split) co_return std::unexpected(split.error());
    auto host = ipAddr::parse(split->first);
    if (!host) co_return std::unexpected(error::fromErrno(EHOSTUNREACH));

    std::optional<tcp::endpoint> target;
    {
        std::lock_guard lock(mu_);
        if (closed_) co_return std::unexpected(closedError());
        const ipAddr key = addressKey(*host);
        auto it = routes_.find({key, split->second});
        if (it == routes_.end()) it = routes_.find({key, 0});
        if (it != routes_.end()) target = it->second;
    }
    if (!target) co_return std::unexpected(error::fromErrno(EHOSTUNREACH));
    if (ctx.done()) co_return std::unexpected(contextError(ctx));

    tcp::socket socket(co_await asio::this_coro::executor);
    // as_tuple turns a refused connection into an error code instead of an exception. The outer
    // result fails when the context ends first, the inner code when the connect itself fails, so
    // both are tested.
    auto connected = co_await untilDone(ctx, socket.async_connect(*target, asio::as_tuple(asio::use_awaitable)));
    if (!connected) co_return std::unexpected(connected.error());
    if (auto [ec] = *connected; ec) co_return std::unexpected(error::fromCode(ec));
    co_return std::move(socket);
}

void simulatedNode::close() {
    std::chrono::milliseconds hang{0};
    {
        std::lock_guard lock(mu_);
        ++closeCalls_;
        // Set before life_ ends, so that a call made after the wake-up finds the node closed.
        closed_ = true;
        hang = closeHang_;
    }
    endLife_();
    monitor_->stop();
    if (hang.count() > 0) std::this_thread::sleep_for(hang);
}

asio::awaitable<error> simulatedNode::hangUntilDone(context ctx) {
    using namespace asio::experimental::awaitable_operators;
    auto which = co_await (waitDone(ctx) || waitDone(life_));
    if (which.index() == 0) co_return contextError(ctx);
    co_return closedError();
}

void simulatedNode::applyStepLocked() {
    if (timeline_.empty()) return;
    const backendStep& step = timeline_[timelineStep_];
    status_.BackendState = step.BackendState;
    status_.AuthURL = step.AuthURL;
    if (step.selfOnline && status_.Self) status_.Self->Online = *step.selfOnline;
    // The step is applied before it is counted, so the call that uses it up still gets its answer.
    // With NeedsLogin (statusCalls 2) followed by Running, calls 1 and 2 answer NeedsLogin, call 2
    // also moves to step 1 and resets the count, and call 3 answers Running. The index stops at
    // the last step.
    if (++timelineCalls_ >= step.statusCalls && timelineStep_ + 1 < timeline_.size()) {
        ++timelineStep_;
        timelineCalls_ = 0;
    }
}

asio::awaitable<result<nodeStatus>> simulatedNode::status(context ctx) {
    callFault fault;
    {
        std::lock_guard lock(mu_);
        ++statusCalls_;
        if (closed_) co_return std::unexpected(closedError());
        // Works on a copy, so changing the scripted fault later does not release a call that
        // already hangs.
        fault = statusFault_;
    }
    if (ctx.done()) co_return std::unexpected(contextError(ctx));
    if (fault.mode == faultMode::fail) co_return std::unexpected(error(fault.message));
    if (fault.mode == faultMode::hang) co_return std::unexpected(co_await hangUntilDone(ctx));
    std::lock_guard lock(mu_);
    applyStepLocked();
    co_return status_;
}

asio::awaitable<result<pingResult>> simulatedNode::ping(context ctx, ipAddr address) {
    std::optional<pingScript> script;
    {
        std::lock_guard lock(mu_);
        const ipAddr key = addressKey(address);
        ++pingCalls_[key];
        if (closed_) co_return std::unexpected(closedError());
        if (auto it = pings_.find(key); it != pings_.end()) script = it->second;
    }
    if (ctx.done()) co_return std::unexpected(contextError(ctx));
    // The call itself succeeds and carries the failure in Err, unlike a scripted failure, which is
    // returned as an error.
    if (!script) co_return pingResult{.Err = "no matching peer", .Endpoint = {}, .DERPRegionID = 0};
    if (script->fault.mode == faultMode::fail) co_return std::unexpected(error(script->fault.message));
    if (script->fault.mode == faultMode::hang) co_return std::unexpected(co_await hangUntilDone(ctx));
    co_return script->answer;
}

result<void> simulatedNode::logout() {
    std::lock_guard lock(mu_);
    ++logoutCalls_;
    if (closed_) return std::unexpected(closedError());
    // A timeline left in place would overwrite the logged-out state at the next status call.
    timeline_.clear();
    status_.BackendState = "NeedsLogin";
    status_.AuthURL = logoutURL_;
    if (status_.Self) status_.Self->Online = false;
    return ok();
}

}  // namespace pelmora::tailnet
