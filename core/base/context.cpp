#include "core/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora {

namespace asio = boost::asio;

namespace detail {

namespace {
error canceledError() { return error("context canceled", errorKind::canceled); }
error deadlineError() { return error("context deadline exceeded", errorKind::timeout); }

}  // namespace

struct contextState;

// One process-wide thread ends contexts whose deadlines pass. It holds contexts only
// weakly, and a context leaves its queue as soon as it ends or goes away, so the queue
// holds only contexts that are still waiting.
class deadlineService {
public:
    using key = std::pair<context::clock::time_point, std::uint64_t>;

    static deadlineService& get() {
        // Never destroyed: contexts may be ended by it until the very end of the process.
        static deadlineService* service = new deadlineService;
        return *service;
    }

    key add(context::clock::time_point when, std::weak_ptr<contextState> state) {
        bool earliest = false;
        key k;
        {
            std::lock_guard lock(mu_);
            k = key{when, nextId_++};
            earliest = when < sleepsUntil_;
            if (earliest) sleepsUntil_ = when;
            queue_.emplace(k, std::move(state));
        }
        // The thread wakes by itself at `sleepsUntil_`, even when the deadline it slept
        // for has left the queue since: a later one needs no wake-up.
        if (earliest) wake_.notify_one();
        return k;
    }

    std::size_t size() {
        std::lock_guard lock(mu_);
        return queue_.size();
    }

    void remove(const key& k) {
        std::weak_ptr<contextState> dropped;
        std::lock_guard lock(mu_);
        if (auto it = queue_.find(k); it != queue_.end()) {
            dropped = std::move(it->second);
            queue_.erase(it);
        }
    }

private:
    deadlineService() { std::thread([this] { loop(); }).detach(); }

    void loop();

    std::mutex mu_;
    std::condition_variable wake_;
    // Guarded by mu_:
    std::map<key, std::weak_ptr<contextState>> queue_;
    std::uint64_t nextId_ = 0;
    context::clock::time_point sleepsUntil_ = context::clock::time_point::max();
};

struct contextState : std::enable_shared_from_this<contextState> {
    std::mutex mu;
    // Guarded by mu:
    std::optional<error> err;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t nextId = 1;
    std::condition_variable ended;

    std::optional<context::clock::time_point> deadline;
    std::optional<deadlineService::key> deadlineEntry;  // guarded by mu
    cancelRegistration parentLink;  // keeps this child registered with its parent

    ~contextState() {
        if (deadlineEntry) deadlineService::get().remove(*deadlineEntry);
    }

    // Ends the context once; later calls do nothing.
    void finish(error why) {
        std::map<std::uint64_t, std::function<void()>> toRun;
        std::optional<deadlineService::key> entry;
        {
            std::lock_guard lock(mu);
            if (err) return;
            err = std::move(why);
            toRun.swap(callbacks);
            entry = deadlineEntry;
        }
        ended.notify_all();
        if (entry) deadlineService::get().remove(*entry);
        // Outside the mutex: a callback may end other contexts or register again.
        for (auto& [id, fn] : toRun) fn();
    }

    static context wrap(std::shared_ptr<contextState> s) { return context(std::move(s)); }
    static const std::shared_ptr<contextState>& of(const context& c) { return c.state_; }
};

void deadlineService::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (queue_.empty()) {
            sleepsUntil_ = context::clock::time_point::max();
            wake_.wait(lock);
            continue;
        }
        auto first = queue_.begin();
        // A copy: the entry may leave the queue while the thread waits.
        const auto when = first->first.first;
        if (context::clock::now() < when) {
            sleepsUntil_ = when;
            wake_.wait_until(lock, when);
            continue;
        }
        auto state = first->second.lock();
        queue_.erase(first);
        lock.unlock();
        // The last reference may be this one: the state's destructor takes mu_.
        if (state) state->finish(deadlineError());
        state.reset();
        lock.lock();
    }
}

namespace {

std::pair<context, std::function<void()>> derive(const context& parent,
                                                  std::optional<context::clock::time_point> deadline) {
    auto state = std::make_shared<contextState>();
    if (auto inherited = parent.deadline(); inherited && (!deadline || *inherited < *deadline))
        deadline = inherited;
    state->deadline = deadline;

    std::weak_ptr<contextState> weak = state;
    // Weak both ways: a parent's callback list must not keep the parent itself alive.
    std::weak_ptr<contextState> weakParent = contextState::of(parent);
    state->parentLink = parent.onDone([weak, weakParent] {
        auto s = weak.lock();
        auto p = weakParent.lock();
        if (!s || !p) return;
        std::optional<error> why;
        {
            std::lock_guard lock(p->mu);
            why = p->err;
        }
        s->finish(why ? *why : canceledError());
    });
    if (deadline) {
        const auto entry = deadlineService::get().add(*deadline, weak);
        std::lock_guard lock(state->mu);
        state->deadlineEntry = entry;
    }

    auto cancel = [weak] {
        if (auto s = weak.lock()) s->finish(canceledError());
    };
    return {contextState::wrap(state), cancel};
}

}  // namespace
}  // namespace detail

context context::background() {
    static const auto root = std::make_shared<detail::contextState>();
    return context(root);
}

std::pair<context, std::function<void()>> context::withCancel(const context& parent) {
    return detail::derive(parent, std::nullopt);
}

std::pair<context, std::function<void()>> context::withDeadline(const context& parent,
                                                                 clock::time_point deadline) {
    return detail::derive(parent, deadline);
}

std::pair<context, std::function<void()>> context::withTimeout(const context& parent,
                                                               clock::duration timeout) {
    return detail::derive(parent, clock::now() + timeout);
}

bool context::done() const {
    std::lock_guard lock(state_->mu);
    return state_->err.has_value();
}

std::optional<error> context::err() const {
    std::lock_guard lock(state_->mu);
    return state_->err;
}

std::optional<context::clock::time_point> context::deadline() const { return state_->deadline; }

cancelRegistration context::onDone(std::function<void()> fn) const {
    {
        std::lock_guard lock(state_->mu);
        if (!state_->err) {
            const auto id = state_->nextId++;
            state_->callbacks.emplace(id, std::move(fn));
            return cancelRegistration(state_, id);
        }
    }
    fn();
    return {};
}

bool context::waitFor(clock::duration timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->ended.wait_for(lock, timeout, [&] { return state_->err.has_value(); });
}

cancelRegistration& cancelRegistration::operator=(cancelRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
        held_ = std::move(other.held_);
    }
    return *this;
}

void cancelRegistration::reset() {
    if (auto s = state_.lock(); s && id_ != 0) {
        std::function<void()> dropped;
        {
            std::lock_guard lock(s->mu);
            if (auto it = s->callbacks.find(id_); it != s->callbacks.end()) {
                dropped = std::move(it->second);
                s->callbacks.erase(it);
            }
        }
        // `dropped` is destroyed here, outside the mutex: its captures may own contexts.
    }
    state_.reset();
    id_ = 0;
    // After the unregistering: a callback already running finds nothing left to post.
    held_.reset();
}

std::size_t waitingDeadlines() { return detail::deadlineService::get().size(); }

error contextError(const context& ctx) {
    if (auto e = ctx.err()) return *e;
    return error("context canceled", errorKind::canceled);
}

namespace {

// Open until its execution context shuts down. A context may end on any thread at any
// moment, also while an I/O context is being destroyed; a post for `postOnDone` goes
// through the gate of its execution context, under the gate's mutex, so none begins
// once that context's shutdown has.
struct executorGate {
    std::mutex mu;
    bool open = true;  // guarded by mu
};

// Holds the gate of one execution context and closes it when that context shuts down,
// before the scheduler does (made with the context, the scheduler shuts down last).
// What a post touches besides stays usable until the context destroys its services,
// which follows every shutdown.
class gateService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit gateService(asio::execution_context& owner) : asio::execution_context::service(owner) {}

    const std::shared_ptr<executorGate>& gate() const { return gate_; }

private:
    void shutdown() override {
        std::lock_guard lock(gate_->mu);
        gate_->open = false;
    }

    const std::shared_ptr<executorGate> gate_ = std::make_shared<executorGate>();
};

// What `postOnDone` posts, shared by the callback and the registration. Guarded by the
// gate's mutex, so the callback posts from it only while the registration holds it, and
// only the registration releases it.
struct postSlot {
    struct target {
        asio::any_io_executor executor;
        std::function<void()> fn;
    };
    std::optional<target> held;
};

}  // namespace

cancelRegistration postOnDone(const context& ctx, const asio::any_io_executor& executor, std::function<void()> fn) {
    auto slot = std::make_shared<postSlot>();
    slot->held.emplace(postSlot::target{executor, std::move(fn)});
    auto gate = asio::use_service<gateService>(asio::query(executor, asio::execution::context)).gate();
    auto registration = ctx.onDone([gate, slot] {
        std::lock_guard lock(gate->mu);
        if (gate->open && slot->held) asio::post(slot->held->executor, slot->held->fn);
    });
    // Run by the registration once it lets go; the executor and the function go on its
    // thread, never on the one that ends the context.
    registration.held_ = std::shared_ptr<void>(nullptr, [gate, slot](void*) {
        std::optional<postSlot::target> dropped;
        std::lock_guard lock(gate->mu);
        dropped.swap(slot->held);
    });
    return registration;
}

asio::awaitable<void> waitDone(context ctx) {
    using channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto ex = co_await asio::this_coro::executor;
    // A one-slot channel rather than a timer: a signal sent before the wait begins is
    // kept until the wait takes it.
    auto signal = std::make_shared<channel>(ex, 1);
    auto registration = postOnDone(ctx, ex, [signal] { signal->try_send(boost::system::error_code{}); });
    co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<result<void>> sleepCtx(context ctx, context::clock::duration d) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto outcome = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || waitDone(ctx));
    if (outcome.index() == 1) co_return std::unexpected(contextError(ctx));
    co_return result<void>{};
}

}  // namespace pelmora
