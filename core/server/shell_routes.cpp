/*
 * Answers the shell's own routes, one coroutine per request, each ending in a single reply on the
 * exchange. Restart and log-out share one path: they send the 204 first and only then start a
 * detached thread that sleeps and calls the restart function. Page files are looked up by name in
 * the compiled-in table and sent with a type chosen by their extension.
 */
#include "core/server/shell_routes.h"

#include <chrono>
#include <thread>

#include "core/base/json.h"
#include "core/server/http_server.h"
#include "core/hub/hub.h"
#include "core/shell/shell_files.h"

namespace pelmora {

namespace asio = boost::asio;
using status = httpExchange::status;
using namespace std::chrono_literals;

namespace {

constexpr auto restartDelay = 150ms;
constexpr auto logoutBound = 10s;
constexpr auto logoutRestartDelay = 300ms;

// Detached on purpose: the restart ends the process, or at least this core, and nothing
// waits for it.
void restartLater(const std::function<void(bool)>& restart, std::chrono::milliseconds delay,
                  bool wipe) {
    // Calling an empty std::function would throw on the detached thread and end the process, so
    // without a restart function nothing is started.
    if (!restart) return;
    // The function is captured by copy, because the caller's coroutine, and the reference it
    // holds, may be gone when the delay ends.
    std::thread([restart, delay, wipe] {
        std::this_thread::sleep_for(delay);
        restart(wipe);
    }).detach();
}

// Compares the end of the name, case-sensitively: "shell.js" gives the JavaScript type, while
// "SHELL.JS" falls through to the generic binary one.
std::string_view contentTypeFor(std::string_view name) {
    struct kind {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr kind kinds[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
    };
    for (const auto& k : kinds)
        if (name.ends_with(k.extension)) return k.type;
    return "application/octet-stream";
}

}  // namespace

asio::awaitable<void> serveDevice(Device device, httpExchange& exchange) {
    jsonWriter w;
    writeDevice(w, device);
    std::string body = std::move(w).text();
    body += '\n';
    co_await exchange.replyJSON(status::ok, std::move(body));
}

asio::awaitable<void> serveDevicesRefresh(hub& h, std::chrono::steady_clock::duration bound,
                                          httpExchange& exchange) {
    auto [ctx, cancel] = context::withTimeout(exchange.ctx(), bound);
    auto answer = co_await h.refreshTailnet(ctx);
    // Read before cancel(), so that cancelling here cannot pass for an expired bound when the
    // status is chosen below.
    const bool ended = ctx.done();
    cancel();
    if (answer)
        co_await exchange.replyJSON(status::ok, std::move(*answer));
    else if (ended)
        co_await exchange.replyText(status::gateway_timeout, "device status did not sync");
    else
        co_await exchange.replyText(status::service_unavailable, "device service stopped");
}

asio::awaitable<void> serveRestart(const std::function<void(bool)>& restart,
                                   httpExchange& exchange) {
    co_await exchange.replyEmpty(status::no_content);
    restartLater(restart, restartDelay, false);
}

asio::awaitable<void> serveLogout(const localControlAccessor& localControl,
                                  const std::function<void(bool)>& restart,
                                  httpExchange& exchange) {
    // An unset accessor and a null client both skip the log-out; the reply and the wiping restart
    // still follow.
    if (auto client = localControl ? localControl() : nullptr) {
        // Bounded by its own limit, not by the request: a page that goes away must not
        // leave the node logged in while its state is wiped.
        auto [ctx, cancel] = context::withTimeout(context::background(), logoutBound);
        (void)co_await untilDone(ctx, client->logout(ctx));
        cancel();
    }
    co_await exchange.replyEmpty(status::no_content);
    restartLater(restart, logoutRestartDelay, true);
}

asio::awaitable<void> servePageFile(std::string_view path, httpExchange& exchange) {
    if (path == "/index.html") {
        std::string location = "/";
        // The query survives the redirect: "/index.html?k=1" goes to "/?k=1".
        if (!exchange.rawQuery().empty()) {
            location += '?';
            location += exchange.rawQuery();
        }
        co_await exchange.redirect(std::move(location), status::moved_permanently);
        co_return;
    }
    // The leading slash is dropped, and a name that still holds one, such as "a/b.js", is a 404
    // without a lookup.
    const auto name = path == "/" ? std::string_view("index.html") : path.substr(1);
    const shellFile* file = name.find('/') == std::string_view::npos ? findShellFile(name) : nullptr;
    if (!file) {
        co_await exchange.replyText(status::not_found, "404 page not found");
        co_return;
    }
    co_await exchange.reply(status::ok, contentTypeFor(file->name), std::string(file->content));
}

asio::awaitable<void> serveNotImplementedYet(httpExchange& exchange) {
    co_await exchange.replyText(status::not_implemented, "not implemented yet");
}

}  // namespace pelmora
