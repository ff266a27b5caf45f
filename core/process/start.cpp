#include "core/process/start.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/context.h"
#include "core/base/fs.h"
#include "core/base/heap.h"
#include "core/base/io_loops.h"
#include "core/base/once.h"
#include "core/base/random.h"
#include "core/accountless/accountless_store.h"
#include "core/api/device_api.h"
#include "core/api/duvurad_routes.h"
#include "core/devices/proxy_set.h"
#include "core/lan/accountless_branch.h"
#include "core/lan/lan_address.h"
#include "core/api/lan_routes.h"
#include "core/api/pairing_routes.h"
#include "core/api/update_routes.h"
#include "core/process/device_info.h"
#include "core/hub/hub.h"
#include "core/server/shell_server.h"
#include "core/process/instance_lock.h"
#include "core/storage/atomic_file.h"
#include "core/storage/key_store.h"
#include "core/storage/seal_box.h"
#include "core/storage/sealed_store.h"
#include "core/storage/token_store.h"
#include "core/tailnet/hostname.h"
#include "core/tailnet/overlay_node.h"
#include "core/tailnet/system_node.h"
#include "core/tailnet/tailnet_task.h"
#include "core/updates/update_service.h"

namespace pelmora {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* logsDirName = "logs";
constexpr const char* updatesDirName = "updates";
// Plain files of earlier versions; their content is never carried over.
constexpr const char* formerTokenFile = "tokens.json";
constexpr const char* formerNodeStateFile = "tailscaled.state";
constexpr std::size_t shellKeyBytes = 32;
constexpr std::size_t runIdBytes = 8;
constexpr auto nodeCloseWait = 1500ms;
// How long a destroyed core lets its tasks finish before it stops the pool.
constexpr auto poolDrainWait = 3s;

std::size_t poolSize() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

// Listens on 127.0.0.1:port, or on a port the system picks when that one is taken.
result<tcp::acceptor> listenLoopback(asio::io_context& io, unsigned short port) {
    auto attempt = [&](unsigned short p) -> result<tcp::acceptor> {
        tcp::acceptor acceptor(io);
        boost::system::error_code ec;
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), p);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected(error("listen tcp 127.0.0.1:" + std::to_string(p) + ": " + ec.message()));
        return acceptor;
    };
    if (auto preferred = attempt(port)) return preferred;
    return attempt(0);
}

class coreImpl final : public Core {
public:
    explicit coreImpl(Options options) : options_(std::move(options)) {}

    ~coreImpl() override {
        shutdown(nullptr);
        // The shut-down cancelled the background context, so every task is on its way
        // out; let the pool run them to their end, so that no coroutine frame is left
        // for the I/O context's destructor to tear down while the objects it uses go.
        // The proxies' loops first: their connections may still arm timers on the pool.
        if (proxyLoops_) proxyLoops_->stop(poolDrainWait);
        work_.reset();
        {
            std::unique_lock lock(poolMu_);
            if (!poolIdle_.wait_for(lock, poolDrainWait, [&] { return poolDone_ == pool_.size(); }))
                io_.stop();
        }
        for (auto& t : pool_) t.join();
    }

    result<void> start();

    const std::string& URL() const override { return url_; }

    void shutdown(std::function<void()> continuation) override {
        shutdownOnce_.run([&] {
            if (cancelBackground_) cancelBackground_();
            if (shell_) shell_->close();
            closeListener();
            if (proxies_) proxies_->closeAll();
            closeNode();
            if (lock_) lock_->release();
            heap_.reset();
            if (continuation) continuation();
        });
    }

    void restart(bool wipe) override {
        shutdown([this, wipe] {
            if (wipe) {
                (void)removeAll(options_.Dir);
                if (keys_) (void)keys_->Delete(keyAccount(options_.Dir));
            }
            if (options_.OnRestart) options_.OnRestart();
        });
    }

    void NetworkChanged() override {
        if (proxies_) proxies_->networkChanged();
    }

    std::shared_ptr<accountlessStore> accountless() const override { return accountless_; }

private:
    // The phases of `start`, in order. Each leaves what it made in the members; `start`
    // releases the instance lock when a later one fails.
    result<void> prepareStateDir();
    result<void> takeInstanceLock();
    // The overlay node's process settings, which name the logs directory, and that
    // directory.
    result<void> prepareLogs();
    // The state key and what is opened with it: the node's sealed store and the box of
    // the token store, which is the answer; also the hub and the accountless store. The
    // raw key is wiped on every way out.
    result<std::unique_ptr<sealBox>> openSealedState();
    // The overlay node told where its state lives; the answer is the host name it goes by.
    std::string configureNode();
    // The shell's secrets and listener, and the address and origin it is served at.
    result<void> openShellListener();
    // The background context every task runs under.
    void startBackground();
    // The token store, the proxies' loops and the proxy set; tokens of older files are
    // rekeyed to the phones' pins.
    result<void> openProxies(std::unique_ptr<sealBox> tokenBox);
    // Lists each stored accountless phone that has a pin, before anyone subscribes.
    void seedAccountless();
    // The update service on the updates directory, with the release site of the options.
    result<void> openUpdates();
    void startPool();
    void closeListener();
    void closeNode();
    void startShell();
    void startTailnet(const std::string& hostname);

    Options options_;
    std::shared_ptr<deviceInfo> device_;
    std::unique_ptr<instanceLock> lock_;
    std::shared_ptr<KeyStore> keys_;
    std::shared_ptr<sealedStore> nodeStore_;
    std::unique_ptr<tokenStore> tokens_;
    std::shared_ptr<tailnet::overlayNode> node_;

    // The node's local control interface, stored by the tailnet task once the node has
    // started and read by the shell's log-out.
    std::mutex localMu_;
    std::shared_ptr<tailnet::localClient> localClient_;  // guarded by localMu_

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> pool_;
    std::mutex poolMu_;
    std::condition_variable poolIdle_;
    std::size_t poolDone_ = 0;  // guarded by poolMu_: threads whose run() has returned
    std::optional<tcp::acceptor> listener_;
    std::shared_ptr<loopbackServer> shell_;
    // After the I/O context and before the proxies: connections left on the loops hold
    // proxies, whose listeners belong to the I/O context.
    std::shared_ptr<ioLoops> proxyLoops_;
    // After the I/O context: the hub's queues and the proxies' sockets belong to it and
    // must go first.
    std::shared_ptr<hub> hub_;
    std::shared_ptr<accountlessStore> accountless_;
    std::shared_ptr<proxySet> proxies_;
    std::shared_ptr<updateService> updates_;

    context background_ = context::background();
    std::function<void()> cancelBackground_;

    std::string shellKey_;
    std::string runId_;
    std::string listenAddress_;
    std::string shellOrigin_;
    std::string url_;

    std::unique_ptr<heapTrimmer> heap_;

    onceGuard shutdownOnce_;
};

result<void> coreImpl::prepareStateDir() {
    if (auto made = makeDirs(options_.Dir, 0700); !made) return made;
    (void)::chmod(options_.Dir.c_str(), 0700);
    return {};
}

result<void> coreImpl::start() {
    if (options_.Dir.empty()) return std::unexpected(error("no state directory"));
    if (auto prepared = prepareStateDir(); !prepared) return prepared;

    device_ = std::make_shared<deviceInfo>(options_.Device);
    computeInBackground(device_);

    if (auto locked = takeInstanceLock(); !locked) return locked;
    // With the lock held no other core writes here, so a temporary file left now is one
    // whose write was stopped part-way.
    removeLeftoverTemporaries(options_.Dir);
    // Every way out from here releases the lock.
    auto fail = [this](error e) -> result<void> {
        lock_->release();
        return std::unexpected(std::move(e));
    };
    if (auto logs = prepareLogs(); !logs) return fail(logs.error());
    auto tokenBox = openSealedState();
    if (!tokenBox) return fail(tokenBox.error());
    const std::string hostname = configureNode();
    if (auto listening = openShellListener(); !listening) return fail(listening.error());
    startBackground();
    if (auto opened = openProxies(std::move(*tokenBox)); !opened) {
        listener_.reset();
        cancelBackground_();
        return fail(opened.error());
    }
    seedAccountless();
    if (auto updates = openUpdates(); !updates) {
        listener_.reset();
        cancelBackground_();
        return fail(updates.error());
    }

    // What the allocator keeps of freed memory stays bounded for as long as the core runs.
    heap_ = std::make_unique<heapTrimmer>();
    startPool();
    startShell();
    startTailnet(hostname);
    url_ = "http://" + listenAddress_ + "/?s=" + runId_ + "#k=" + shellKey_;
    return {};
}

result<void> coreImpl::takeInstanceLock() {
    auto lock = acquireInstanceLockFor(options_.Dir, options_.ProcessName);
    if (!lock) return std::unexpected(lock.error());
    lock_ = std::move(*lock);
    return {};
}

result<void> coreImpl::prepareLogs() {
    const std::string logsDir = joinPath(options_.Dir, logsDirName);
    tailnet::setNodeProcessSettings({.bindToDefaultInterface = false,
                                     .logUpload = false,
                                     .cachedNetworkMap = false,
                                     .logDir = logsDir});
    return makeDirs(logsDir, 0700);
}

result<std::unique_ptr<sealBox>> coreImpl::openSealedState() {
    keys_ = options_.Keys ? options_.Keys : std::make_shared<systemKeys>(options_.Dir);
    auto key = stateKey(*keys_, options_.Dir);
    if (!key) return std::unexpected(key.error());
    // From here on every way out zeroes the raw key; only the ciphers made from it stay.
    auto failWiped = [&](error e) {
        wipe(*key);
        return std::unexpected(std::move(e));
    };

    (void)removeFile(joinPath(options_.Dir, formerTokenFile));
    (void)removeFile(joinPath(options_.Dir, formerNodeStateFile));

    auto nodeStore = openSealedStore(joinPath(options_.Dir, sealedStateFile), *key);
    if (!nodeStore) return failWiped(nodeStore.error());
    nodeStore_ = std::move(*nodeStore);
    auto tokenBox = newSealBox(*key, pairingTokensStore);
    if (!tokenBox) return failWiped(tokenBox.error());

    hub_ = std::make_shared<hub>(options_.Version, io_.get_executor());
    auto store = openAccountlessStore(options_.Dir, *key, hub_, options_.Links);
    wipe(*key);
    // A file that opens under the key but does not decode stops start-up.
    if (!store) return std::unexpected(store.error());
    accountless_ = std::move(*store);
    return tokenBox;
}

std::string coreImpl::configureNode() {
    const Device device = device_->get();
    tailnet::systemTailnetNodeSettings daemon;
    daemon.socketPath = options_.TailscaledSocket;
    node_ = options_.Node ? options_.Node : tailnet::newSystemTailnetNode(daemon);
    std::string hostname = tailnet::controllerHostname(device);
    node_->configure({.dir = options_.Dir,
                      .store = nodeStore_,
                      .hostname = hostname,
                      .logf = [](std::string_view) {},
                      .userLogf = [](std::string_view) {}});
    return hostname;
}

result<void> coreImpl::openShellListener() {
    shellKey_ = randomHex(shellKeyBytes);
    runId_ = randomHex(runIdBytes);

    auto listener = listenLoopback(io_, options_.ShellPort);
    if (!listener) return std::unexpected(listener.error());
    listener_.emplace(std::move(*listener));

    const auto endpoint = listener_->local_endpoint();
    listenAddress_ = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    shellOrigin_ = "http://" + listenAddress_;
    return {};
}

void coreImpl::startBackground() {
    auto [background, cancel] = context::withCancel(context::background());
    background_ = background;
    cancelBackground_ = cancel;
    // The shell starts local discovery at most once, under the background context.
    hub_->setDiscoverLAN(discoveryStarter(io_.get_executor(), background_, hub_));
}

result<void> coreImpl::openProxies(std::unique_ptr<sealBox> tokenBox) {
    tokens_ = std::make_unique<tokenStore>(options_.Dir, std::move(tokenBox));
    proxyLoops_ = std::make_shared<ioLoops>(ioLoops::defaultCount(), proxyLoopSpin);
    auto proxies = proxySet::create({.dir = options_.Dir,
                                     .executor = io_.get_executor(),
                                     .loops = proxyLoops_,
                                     .node = node_,
                                     .events = hub_,
                                     .tokens = tokens_.get(),
                                     .shellOrigin = shellOrigin_,
                                     .dialLan = dialLan,
                                     .accountless = accountless_,
                                     .dialAccountless = {},
                                     .idleInterval = std::chrono::seconds(120),
                                     .now = {},
                                     .bind = {}});
    if (!proxies) return std::unexpected(proxies.error());
    proxies_ = std::move(*proxies);
    // Tokens follow the phones' keys: older files keyed them by address or "lan:" pin.
    const auto pins = proxies_->allPins();
    return tokens_->rekey(pins);
}

void coreImpl::seedAccountless() {
    for (const auto& [address, p] : accountless_->phones()) {
        if (!proxies_->pinFor(address).empty()) hub_->seedAccountless(p);
    }
}

result<void> coreImpl::openUpdates() {
    updateServiceOptions options;
    options.executor = io_.get_executor();
    options.dir = options_.UpdatesDir.empty() ? joinPath(options_.Dir, updatesDirName) : options_.UpdatesDir;
    options.version = options_.Version;
    if (!options_.ReleaseSite.empty()) options.base = options_.ReleaseSite;
    if (!options_.ReleaseHosts.empty()) options.allowedHosts = options_.ReleaseHosts;
    options.trustPem = options_.ReleaseTrust;
    auto service = updateService::create(std::move(options));
    if (!service) return std::unexpected(service.error());
    updates_ = std::move(*service);
    return {};
}

void coreImpl::startPool() {
    work_.emplace(io_.get_executor());
    for (std::size_t i = 0; i < poolSize(); ++i) {
        pool_.emplace_back([this] {
            io_.run();
            std::lock_guard lock(poolMu_);
            ++poolDone_;
            poolIdle_.notify_all();
        });
    }
}

void coreImpl::startShell() {
    shellConfig config;
    config.h = hub_;
    config.key = shellKey_;
    config.listenAddress = listenAddress_;
    config.origin = shellOrigin_;
    config.device = [device = device_] { return device->get(); };
    config.stateDir = options_.Dir;
    config.licensesDir = options_.LicensesDir;
    config.localControl = [this] {
        std::lock_guard lock(localMu_);
        return localClient_;
    };
    config.restart = [this](bool wipe) { restart(wipe); };
    for (auto& [path, handler] : deviceAPIRoutes({.h = hub_, .set = proxies_, .tokens = tokens_.get()}))
        config.subsystemRoutes[path] = std::move(handler);
    config.subsystemRoutes["/api/lan/discover"] = lanDiscoverHandler(hub_);
    config.subsystemRoutes["/api/lan/discovered"] = lanDiscoveredHandler();
    const lanPairingRoutes pairing{.h = hub_,
                                   .set = proxies_,
                                   .device = [device = device_] { return device->get(); },
                                   .accountless = newAccountlessBranch(accountless_, hub_)};
    config.subsystemRoutes["/api/lan/verify"] = lanVerifyHandler(pairing);
    config.subsystemRoutes["/api/lan/pair"] = lanPairHandler(pairing);
    config.subsystemRoutes["/api/duvurad/invite"] =
        duvuradInviteHandler({.set = proxies_, .device = [device = device_] { return device->get(); }});
    for (auto& [path, handler] : updateRoutes(updates_)) config.subsystemRoutes[path] = std::move(handler);
    tcp::acceptor acceptor = std::move(*listener_);
    listener_.reset();
    shell_ = serveLoopback(std::move(acceptor), shellHandler(std::move(config)), background_);
}

void coreImpl::startTailnet(const std::string& hostname) {
    tailnet::tailnetTaskHooks hooks;
    hooks.networkChanged = [set = std::weak_ptr<proxySet>(proxies_)] {
        if (auto s = set.lock()) s->networkChanged();
    };
    hooks.onClient = [this](std::shared_ptr<tailnet::localClient> client) {
        std::lock_guard lock(localMu_);
        localClient_ = std::move(client);
    };
    asio::co_spawn(asio::make_strand(io_), tailnet::joinTailnet(background_, node_, *hub_, hostname, std::move(hooks)),
                   [](std::exception_ptr) {
                       // A throw here is a bug of the task; the task has closed its done
                       // signal on the way out, so the shell answers "device service stopped".
                   });
}

void coreImpl::closeListener() {
    if (!listener_) return;
    // The acceptor belongs to the pool's executor; close it there so a pending accept
    // sees the close instead of racing it.
    std::promise<void> closed;
    asio::post(io_, [this, &closed] {
        boost::system::error_code ignored;
        listener_->close(ignored);
        closed.set_value();
    });
    if (pool_.empty()) {
        boost::system::error_code ignored;
        listener_->close(ignored);
        return;
    }
    closed.get_future().wait_for(1s);
}

void coreImpl::closeNode() {
    if (!node_) return;
    // The node may hang while closing; it is left to finish in the background.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([node = node_, done] {
        node->close();
        done->set_value();
    }).detach();
    finished.wait_for(nodeCloseWait);
}

}  // namespace

result<std::unique_ptr<Core>> Start(Options options) {
    auto core = std::make_unique<coreImpl>(std::move(options));
    if (auto started = core->start(); !started) return std::unexpected(started.error());
    return core;
}

}  // namespace pelmora
