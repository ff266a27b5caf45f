/*
 * Runs the simulated phone's HTTPS service in-process on threads of its own. `start` loads the
 * key, fills the route table, binds the first listener and only then starts the threads, since
 * connections read the route table without a lock. Each listener is a coroutine that spawns one
 * further coroutine per accepted connection, all on one io_context. A mutex guards the port list
 * and the stopped flag. `stop` has to cancel, join the threads and destroy the io_context in that
 * order.
 */
#include "tools/phone-sim/phone_sim.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "core/base/json.h"
#include "tools/phone-sim/sim_identity.h"
#include "tools/phone-sim/sim_duvurad.h"
#include "tools/phone-sim/sim_pairing.h"
#include "tools/phone-sim/sim_service.h"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A failed accept that is not the listener closing (out of descriptors, say) is
// retried after this pause instead of spinning.
constexpr auto acceptRetryPause = 50ms;

// Completion handler of the spawned coroutines; a null pointer means a normal end. An exception
// left uncaught here would leave `run` and take the whole process down with its thread.
void reportTaskFailure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "phone-sim: task failed: %s\n", e.what());
    }
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, asio::io_context& ioc, asio::ssl::context& tls,
                                 phonesim::service& svc) {
    for (;;) {
        // A strand per connection keeps its handlers from running at the same time on two threads,
        // while different connections still run in parallel.
        tcp::socket socket(asio::make_strand(ioc));
        auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor.is_open() || svc.ctx.done()) co_return;
        if (ec) {
            auto sleeping = sleepCtx(svc.ctx, acceptRetryPause);
            if (!co_await std::move(sleeping)) co_return;
            continue;
        }
        // Fetched before the next statement moves the socket, since the order in which call
        // arguments are evaluated is not fixed.
        auto ex = socket.get_executor();
        asio::co_spawn(ex, phonesim::serveConnection(std::move(socket), tls, svc), reportTaskFailure);
    }
}

result<std::unique_ptr<asio::ssl::context>> serverTls(phonesim::identity& id) {
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_options(tls->native_handle(), SSL_OP_NO_RENEGOTIATION);
    boost::system::error_code ec;
    tls->use_certificate_chain(asio::buffer(id.certPem), ec);
    if (!ec) tls->use_private_key(asio::buffer(id.keyPem), asio::ssl::context::pem, ec);
    // Wiped whether or not the key loaded, hence before the error check. `clear` comes second: it
    // sets the size to 0, and the wipe would then cover nothing.
    OPENSSL_cleanse(id.keyPem.data(), id.keyPem.size());
    id.keyPem.clear();
    if (ec) return std::unexpected(error("load key: " + ec.message()));
    return tls;
}

}  // namespace

struct phoneSim::state {
    // `svc` is built from `lifetime` and `options`, so both must stay declared before it: members
    // are initialised in declaration order.
    explicit state(phoneSimOptions opts)
        : options(std::move(opts)),
          lifetime(context::withCancel(context::background())),
          svc(lifetime.first, options.onRequest) {}

    phoneSimOptions options;
    std::string pin;
    std::pair<context, std::function<void()>> lifetime;
    // The service and the TLS context outlive the io_context: connection tasks that are
    // still pending when it is destroyed refer to both.
    phonesim::service svc;
    std::unique_ptr<asio::ssl::context> tls;
    std::unique_ptr<simPairing> pairing;
    std::unique_ptr<simDuvurad> duvurad;
    std::unique_ptr<asio::io_context> ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;

    std::mutex mu;
    // Guarded by mu.
    std::vector<unsigned short> ports;
    bool stopped = false;
};

result<std::unique_ptr<phoneSim>> phoneSim::start(phoneSimOptions options) {
    auto id = phonesim::loadOrMakeIdentity(options.keyDir, options.rotateKey);
    if (!id) return std::unexpected(id.error());

    auto s = std::make_unique<state>(std::move(options));
    s->pin = id->pin;
    auto tls = serverTls(*id);
    if (!tls) return std::unexpected(tls.error());
    s->tls = std::move(*tls);

    phonesim::addPageRoutes(s->svc, {s->options.name, s->options.model, s->pin, verificationCodeOf(s->pin)});
    phonesim::addWebsocketRoutes(s->svc);
    s->pairing = std::make_unique<simPairing>(s->options.name, s->options.model, s->pin, s->options.listenAddress);
    s->pairing->addRoutes(s->svc);
    s->duvurad = std::make_unique<simDuvurad>(s->options.name, s->options.model, s->pin);
    s->duvurad->addRoutes(s->svc);

    s->ioc = std::make_unique<asio::io_context>();
    s->work.emplace(s->ioc->get_executor());
    const std::string address = s->options.listenAddress;
    const unsigned short port = s->options.port;
    // From here on an early return destroys the sim, whose destructor runs `stop`; that works with
    // no threads started.
    std::unique_ptr<phoneSim> sim(new phoneSim(std::move(s)));
    // Listening before the threads start means a taken port fails the start at once.
    if (auto bound = sim->addListener(address, port); !bound) return std::unexpected(bound.error());
    // With 0 threads nothing would run the io_context, so at least one is started.
    const unsigned n = std::max(1u, sim->state_->options.threads);
    for (unsigned i = 0; i < n; ++i) {
        sim->state_->threads.emplace_back([ioc = sim->state_->ioc.get()] { ioc->run(); });
    }
    return sim;
}

phoneSim::phoneSim(std::unique_ptr<state> s) : state_(std::move(s)) {}

phoneSim::~phoneSim() { stop(); }

result<unsigned short> phoneSim::addListener(const std::string& address, unsigned short port) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return std::unexpected(error("invalid listen address " + address));
    const tcp::endpoint endpoint(ip, port);
    const std::string where = (ip.is_v6() ? "[" + address + "]:" : address + ":") + std::to_string(port);

    // Held throughout, so that `stop` cannot take the io_context away half-way.
    std::lock_guard lock(state_->mu);
    // This test must precede the use of `ioc`, which is null once `stop` has finished.
    if (state_->stopped) return std::unexpected(error("phone sim stopped", errorKind::closed));
    tcp::acceptor acceptor(asio::make_strand(*state_->ioc));
    // Each step runs only while `ec` is clear, so the first error is the one reported. Address
    // reuse is set before `bind` so that a restarted sim can take its port again while old
    // connections linger.
    if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(error("listen " + where + ": " + ec.message()));
    // Asks the socket rather than repeating `port`: for port 0 the system has picked the number.
    // It must be read before the acceptor is moved below.
    const unsigned short bound = acceptor.local_endpoint().port();
    state_->ports.push_back(bound);
    auto ex = acceptor.get_executor();
    asio::co_spawn(ex, acceptLoop(std::move(acceptor), *state_->ioc, *state_->tls, state_->svc), reportTaskFailure);
    return bound;
}

unsigned short phoneSim::port() const {
    std::lock_guard lock(state_->mu);
    return state_->ports.empty() ? 0 : state_->ports.front();
}

std::vector<unsigned short> phoneSim::ports() const {
    std::lock_guard lock(state_->mu);
    return state_->ports;
}

std::string phoneSim::pin() const { return state_->pin; }

std::string phoneSim::verificationCode() const { return verificationCodeOf(state_->pin); }

std::vector<loggedRequest> phoneSim::requests() const { return state_->svc.log.all(); }

void phoneSim::clearRequests() { state_->svc.log.clear(); }

simPairing& phoneSim::pairing() { return *state_->pairing; }
simDuvurad& phoneSim::duvurad() { return *state_->duvurad; }

void phoneSim::stop() {
    {
        // The lock is released before the joins. An `addListener` already under way finishes
        // first, and a later one finds the flag set and leaves the io_context alone.
        std::lock_guard lock(state_->mu);
        if (state_->stopped) return;
        state_->stopped = true;
    }
    // Ending the context stops the pacing of streams; stopping the io_context ends every
    // task where it stands, and destroying it closes every socket and listener.
    state_->lifetime.second();
    state_->work.reset();
    state_->ioc->stop();
    // The threads are inside `run`, so they must be gone before the io_context is destroyed. A
    // call from one of them would make it join itself.
    for (auto& t : state_->threads) t.join();
    state_->threads.clear();
    state_->ioc.reset();
}

// For a pin that starts "abcdef012345" a dash goes in before digits 4 and 8, counted from 0,
// giving "ABCD-EF01-2345". A shorter pin gives a shorter code, "abcde" becoming "ABCD-E", and an
// empty one an empty string.
std::string verificationCodeOf(std::string_view pin) {
    std::string code;
    for (std::size_t i = 0; i < 12 && i < pin.size(); ++i) {
        if (i > 0 && i % 4 == 0) code += '-';
        code += static_cast<char>(std::toupper(static_cast<unsigned char>(pin[i])));
    }
    return code;
}

std::string requestJsonLine(const loggedRequest& request) {
    jsonWriter w;
    // Headers are written as [name, value] pairs rather than as an object, so their order and
    // repeated names survive: [["Accept","a"],["Accept","b"]].
    w.beginObject().member("body", request.body).key("headers").beginArray();
    for (const auto& [name, value] : request.headers) w.beginArray().string(name).string(value).endArray();
    w.endArray().member("method", request.method).member("target", request.target).member("type", "request");
    w.endObject();
    return std::move(w).text();
}

}  // namespace pelmora
