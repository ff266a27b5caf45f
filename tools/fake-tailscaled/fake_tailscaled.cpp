/*
 * Answers a small part of the Tailscale daemon's local HTTP API on a Unix socket, with replies the
 * caller sets. One thread runs the I/O context: acceptLoop starts a serve coroutine per
 * connection, and serve reads requests in turn, picks each answer by path and, for an upgraded
 * dial, hands the connection to relay. The setters and counters are called from other threads and
 * share the answers with serve under a mutex. The acceptor and the open sockets belong to the
 * fake's thread alone, so start and stop post their work there and wait for it.
 */
#include "tools/fake-tailscaled/fake_tailscaled.h"

#include <unistd.h>

#include <array>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>

namespace pelmora {

namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using stream = asio::local::stream_protocol;
using tcp = asio::ip::tcp;
}  // namespace

// The coroutines hold the state by a plain pointer: the state owns the I/O context,
// whose destruction ends them, after the fake's thread has stopped.
struct fakeTailscaled::state {
    // The work guard keeps io.run() from returning while nothing is pending, as before start and
    // after stop. The thread starts in the body, not in the initializer list, because the members
    // declared after it must exist before it runs.
    explicit state(std::string p) : path(std::move(p)), work(io.get_executor()) {
        thread = std::thread([this] { io.run(); });
    }

    const std::string path;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;

    // Touched only on the fake's thread.
    std::optional<stream::acceptor> acceptor;
    // Each connection being served, so that closeAll can reach it; serve takes its own out when it
    // ends.
    std::set<std::shared_ptr<stream::socket>> open;

    mutable std::mutex mu;
    // Guarded by mu:
    boost::json::object status;
    // When set, sent in place of `status`, byte for byte.
    std::optional<std::string> statusBody;
    bool statusHang = false;
    bool chunked = false;
    // By the peer's IP: the HTTP status and the body to answer with.
    std::map<std::string, std::pair<unsigned, std::string>> pings;
    bool pingHang = false;
    std::string loginURL;
    bool loginDenied = false;
    bool logoutDenied = false;
    dialMode dial = dialMode::fail;
    // Used for a host that dialHosts does not name; port 0 means there is no target.
    tcp::endpoint dialTarget;
    std::map<std::string, tcp::endpoint> dialHosts;
    std::map<std::string, int> counts;
    int refused = 0;
    int hangsEnded = 0;
    std::map<std::string, std::string> dialHeaders;

    // Runs f on the fake's thread and returns once it is done, which is why the posted lambda may
    // capture by reference. Called from the fake's own thread it would wait forever for itself.
    template <class F>
    void onThread(F f) {
        std::promise<void> done;
        asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // An empty text when the socket listens, else why not.
    std::string listen() {
        ::unlink(path.c_str());
        boost::system::error_code ec;
        // Kept local until it listens: on an error it closes itself on return and the member stays
        // empty. Each step runs only if the one before succeeded, so ec still holds the first
        // failure.
        stream::acceptor a(io);
        a.open(stream(), ec);
        if (!ec) a.bind(stream::endpoint(path), ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return "listen on " + path + ": " + ec.message();
        acceptor.emplace(std::move(a));
        asio::co_spawn(io, acceptLoop(this, &*acceptor), asio::detached);
        return "";
    }

    // Closing the sockets makes their pending reads and writes complete with an error, which ends
    // the coroutines waiting on them; these hold the sockets by shared pointer, so clearing the
    // set is fine. With nothing open it does next to nothing, so stop may be called twice.
    void closeAll() {
        boost::system::error_code ignored;
        if (acceptor) acceptor->close(ignored);
        acceptor.reset();
        for (auto& s : open) s->close(ignored);
        open.clear();
        ::unlink(path.c_str());
    }

    static asio::awaitable<void> acceptLoop(state* self, stream::acceptor* acceptor) {
        for (;;) {
            auto socket = std::make_shared<stream::socket>(self->io);
            auto accepting = acceptor->async_accept(*socket, asio::as_tuple(asio::use_awaitable));
            auto [ec] = co_await std::move(accepting);
            // Closing the acceptor fails the pending accept, and the loop leaves without using the
            // pointer again. as_tuple delivers such errors as values instead of exceptions.
            if (ec) co_return;
            self->open.insert(socket);
            asio::co_spawn(self->io, serve(self, socket), asio::detached);
        }
    }

    // Waits until the client hangs up (or the fake closes the connection).
    static asio::awaitable<void> hang(state* self, std::shared_ptr<stream::socket> socket) {
        std::array<char, 64> buf;
        for (;;) {
            auto reading = socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            auto [ec, n] = co_await std::move(reading);
            (void)n;
            // Only the client's end of stream counts. When closeAll closes the socket, the read
            // fails with another error and the counter stays as it was.
            if (ec == asio::error::eof) {
                std::lock_guard lock(self->mu);
                ++self->hangsEnded;
            }
            if (ec) co_return;
        }
    }

    // Copies one direction until either side fails or ends. Relaying both ways takes two of these
    // at once.
    template <class From, class To>
    static asio::awaitable<void> pump(From& from, To& to) {
        std::array<char, 4096> buf;
        for (;;) {
            auto reading = from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            auto [ec, n] = co_await std::move(reading);
            if (n > 0) {
                auto writing = asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
                auto [wec, w] = co_await std::move(writing);
                (void)w;
                if (wec) break;
            }
            if (ec) break;
        }
        boost::system::error_code ignored;
        // Passes the end of the stream on while leaving the other direction open, so a side that
        // has finished sending can still receive the rest of the reply.
        to.shutdown(asio::socket_base::shutdown_send, ignored);
    }

    static asio::awaitable<void> relay(std::shared_ptr<stream::socket> socket, std::string early, tcp::endpoint target) {
        const auto ex = co_await asio::this_coro::executor;
        auto phone = std::make_shared<tcp::socket>(ex);
        auto connecting = phone->async_connect(target, asio::as_tuple(asio::use_awaitable));
        auto [ec] = co_await std::move(connecting);
        // The client already has its 101 by now, so a phone that cannot be reached shows as a
        // connection closed right after the upgrade.
        if (ec) co_return;
        // Bytes the client sent straight after its request were read along with it; they go first,
        // ahead of what the pump reads from the socket.
        if (!early.empty()) co_await asio::async_write(*phone, asio::buffer(early), asio::use_awaitable);
        asio::co_spawn(
            ex, [socket, phone]() -> asio::awaitable<void> { co_await pump(*socket, *phone); }, asio::detached);
        // Awaited here, unlike the other direction: when the phone's side ends, serve closes the
        // client's socket, and that ends the other pump too.
        co_await pump(*phone, *socket);
    }

    static asio::awaitable<void> serve(state* self, std::shared_ptr<stream::socket> socket) {
        // Outlives the single request, because a read may take in the start of the next one, or of
        // the relayed stream.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            auto reading = http::async_read(*socket, buffer, req, asio::as_tuple(asio::use_awaitable));
            auto [ec, n] = co_await std::move(reading);
            (void)n;
            if (ec) break;

            http::response<http::string_body> res{http::status::ok, 11};
            std::string target(req.target());
            const std::string path = target.substr(0, target.find('?'));
            const std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
            // The choice is made under the lock and carried out after it is released: a hang or a
            // relay can last as long as the client likes, and the setters must not wait for it.
            bool doHang = false;
            std::optional<tcp::endpoint> relayTo;
            {
                std::lock_guard lock(self->mu);
                // A request may leave out Host, but if it has one it must be this name. Origin or
                // Referer leads to a refusal as well. Refused requests go into `refused` and not
                // into `counts`.
                const bool badHost = req.count(http::field::host) && req[http::field::host] != "local-tailscaled.sock";
                if (badHost || req.count(http::field::origin) || req.count(http::field::referer)) {
                    ++self->refused;
                    res.result(http::status::forbidden);
                    res.body() = "invalid localapi request\n";
                } else {
                    // Counted without the query and before any further test, so unknown paths and
                    // wrong methods count too.
                    ++self->counts[path];
                    if (path == "/localapi/v0/status") {
                        if (self->statusHang) {
                            doHang = true;
                        } else {
                            res.set(http::field::content_type, "application/json");
                            res.body() = self->statusBody ? *self->statusBody : boost::json::serialize(self->status);
                        }
                    } else if (path == "/localapi/v0/ping") {
                        if (req.method() != http::verb::post) {
                            res.result(http::status::bad_request);
                            res.body() = "want POST\n";
                        } else if (self->pingHang) {
                            doHang = true;
                        } else {
                            std::string ip;
                            if (auto at = query.find("ip="); at != std::string::npos)
                                ip = query.substr(at + 3, query.find('&', at) - at - 3);
                            auto it = self->pings.find(ip);
                            // A peer without a set answer gets status 200 with the failure in the
                            // "Err" field, not an HTTP error.
                            if (it == self->pings.end()) {
                                res.body() = R"({"IP":")" + ip + R"(","Err":"no matching peer"})";
                            } else {
                                res.result(it->second.first);
                                res.body() = it->second.second;
                            }
                        }
                    } else if (path == "/localapi/v0/login-interactive") {
                        if (self->loginDenied) {
                            res.result(http::status::forbidden);
                            res.body() = "login access denied\n";
                        } else {
                            res.result(http::status::no_content);
                            // The link shows up in the next status answer, unless a raw body set
                            // by setStatusBody hides it. It stays until setStatus replaces the
                            // whole object.
                            if (!self->loginURL.empty()) self->status["AuthURL"] = self->loginURL;
                        }
                    } else if (path == "/localapi/v0/logout") {
                        if (self->logoutDenied) {
                            res.result(http::status::forbidden);
                            res.body() = "logout access denied\n";
                        } else {
                            // The status is left alone: a test that wants to see the logout there
                            // sets it itself.
                            res.result(http::status::no_content);
                        }
                    } else if (path == "/localapi/v0/dial") {
                        // Recorded before the request is judged, so a rejected dial can be
                        // inspected too. Names keep the spelling the client sent.
                        self->dialHeaders.clear();
                        for (const auto& f : req) self->dialHeaders[std::string(f.name_string())] = std::string(f.value());
                        const std::string connection(req[http::field::connection]);
                        // Looked up by host alone: Dial-Port must be present but does not affect
                        // where the connection goes.
                        auto mapped = self->dialHosts.find(std::string(req["Dial-Host"]));
                        const tcp::endpoint to = mapped != self->dialHosts.end() ? mapped->second : self->dialTarget;
                        if (req.method() != http::verb::post) {
                            res.result(http::status::method_not_allowed);
                        } else if (connection.find("upgrade") == std::string::npos ||
                                   req[http::field::upgrade] != "ts-dial" || req["Dial-Host"].empty() ||
                                   req["Dial-Port"].empty()) {
                            res.result(http::status::bad_request);
                            res.body() = "bad ts-dial upgrade\n";
                        } else if (self->dial == dialMode::upgrade && to.port() != 0) {
                            res.result(http::status::switching_protocols);
                            res.set(http::field::upgrade, "ts-dial");
                            res.set(http::field::connection, "upgrade");
                            relayTo = to;
                        } else if (self->dial == dialMode::dialSelf && to.port() != 0) {
                            // Here the client is given the address to connect to by itself, and
                            // nothing is relayed.
                            res.set("Dial-Self", "true");
                            res.set("Dial-Addr", to.address().to_string() + ":" + std::to_string(to.port()));
                        } else {
                            // Reached in the fail mode, and in the other two when the target has
                            // no port.
                            res.result(http::status::bad_gateway);
                            res.body() = "dial failure: connection refused\n";
                        }
                    } else {
                        res.result(http::status::not_found);
                        res.body() = "404 page not found\n";
                    }
                }
                // A 101 gets no body framing, since relayed bytes follow its header, and a hang
                // sends no answer at all. Of the rest, a body goes out in chunks or with its
                // length, and a 204 carries neither.
                if (!relayTo && !doHang) {
                    if (self->chunked && !res.body().empty()) {
                        res.chunked(true);
                    } else if (res.result() != http::status::no_content) {
                        res.prepare_payload();
                    }
                }
            }
            res.keep_alive(req.keep_alive());
            res.set("Tailscale-Version", "fake");
            if (doHang) {
                co_await hang(self, socket);
                break;
            }
            auto writing = http::async_write(*socket, res, asio::as_tuple(asio::use_awaitable));
            auto [wec, w] = co_await std::move(writing);
            (void)w;
            if (wec) break;
            if (relayTo) {
                // What the parser left in the buffer is copied out for relay to send first.
                std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
                co_await relay(socket, std::move(early), *relayTo);
                break;
            }
            if (!req.keep_alive()) break;
        }
        boost::system::error_code ignored;
        socket->close(ignored);
        // After closeAll the set is already empty, and erasing an absent socket does nothing.
        self->open.erase(socket);
    }
};

// Until a test sets a status, the daemon reports "NoState".
fakeTailscaled::fakeTailscaled(std::string socketPath) : state_(std::make_shared<state>(std::move(socketPath))) {
    setStatus(boost::json::object{{"BackendState", "NoState"}});
}

// The order matters. stop needs the thread still running, or it would wait forever. io.stop() is
// needed besides dropping the guard, because a relay's socket to the phone is not in `open` and
// its read could keep run() going. After the join nothing else runs on the state, and it can go.
fakeTailscaled::~fakeTailscaled() {
    stop();
    state_->work.reset();
    state_->io.stop();
    state_->thread.join();
}

const std::string& fakeTailscaled::path() const { return state_->path; }

// Once this returns the socket is listening, so a client may connect at once. A failure is carried
// back from the fake's thread and thrown on the caller's.
void fakeTailscaled::start() {
    std::string problem;
    state_->onThread([&, s = state_.get()] { problem = s->listen(); });
    if (!problem.empty()) throw std::runtime_error(problem);
}

// Ends the connections but not the thread, so start can follow and play a daemon that came back.
// The set answers and the counters survive.
void fakeTailscaled::stop() {
    state_->onThread([s = state_.get()] { s->closeAll(); });
}

void fakeTailscaled::setStatus(boost::json::object status) {
    std::lock_guard lock(state_->mu);
    state_->status = std::move(status);
    // A raw body would otherwise keep hiding the new status.
    state_->statusBody.reset();
}

// The text is not checked, so it may be broken JSON; it holds until the next setStatus.
void fakeTailscaled::setStatusBody(std::string body) {
    std::lock_guard lock(state_->mu);
    state_->statusBody = std::move(body);
}

// Read when a request arrives: turning it off does not release one that already hangs.
void fakeTailscaled::setStatusHang(bool hang) {
    std::lock_guard lock(state_->mu);
    state_->statusHang = hang;
}

void fakeTailscaled::setChunked(bool chunked) {
    std::lock_guard lock(state_->mu);
    state_->chunked = chunked;
}

void fakeTailscaled::setPingAnswer(const std::string& ip, std::string body, unsigned status) {
    std::lock_guard lock(state_->mu);
    state_->pings[ip] = {status, std::move(body)};
}

void fakeTailscaled::setPingHang(bool hang) {
    std::lock_guard lock(state_->mu);
    state_->pingHang = hang;
}

// With an empty URL a login still succeeds but adds no link to the status.
void fakeTailscaled::setLoginURL(std::string url) {
    std::lock_guard lock(state_->mu);
    state_->loginURL = std::move(url);
}

void fakeTailscaled::setLoginDenied(bool denied) {
    std::lock_guard lock(state_->mu);
    state_->loginDenied = denied;
}

void fakeTailscaled::setLogoutDenied(bool denied) {
    std::lock_guard lock(state_->mu);
    state_->logoutDenied = denied;
}

void fakeTailscaled::setDial(dialMode mode, tcp::endpoint target) {
    std::lock_guard lock(state_->mu);
    state_->dial = mode;
    state_->dialTarget = target;
}

// Takes precedence over setDial's target for this host, but only matters in a mode that does not
// fail.
void fakeTailscaled::mapDialHost(const std::string& host, tcp::endpoint target) {
    std::lock_guard lock(state_->mu);
    state_->dialHosts[host] = target;
}

// The path is given without a query; one that was not asked for yet gives 0.
int fakeTailscaled::requests(const std::string& path) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->counts.find(path);
    return it == state_->counts.end() ? 0 : it->second;
}

int fakeTailscaled::refusedRequests() const {
    std::lock_guard lock(state_->mu);
    return state_->refused;
}

int fakeTailscaled::hangsEndedByClient() const {
    std::lock_guard lock(state_->mu);
    return state_->hangsEnded;
}

std::map<std::string, std::string> fakeTailscaled::lastDialHeaders() const {
    std::lock_guard lock(state_->mu);
    return state_->dialHeaders;
}

}  // namespace pelmora
