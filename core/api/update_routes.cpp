/*
 * Answers three requests about a program update: whether one is offered, fetch it, and check the
 * fetched package. Each handler first insists on POST. Fetching and checking then share
 * `lockedRelease`, which takes the service's download lock before it reads the version from the
 * body and looks up the matching offer, so the two exclude each other while the release check runs
 * beside them. A fetch answers with a stream of JSON lines, and once that stream has begun its
 * failures travel as events rather than as HTTP statuses.
 */
#include "core/api/update_routes.h"

#include <optional>
#include <string_view>

#include "core/server/request_body.h"
#include "core/updates/update_service.h"

namespace pelmora {

namespace asio = boost::asio;
using status = httpExchange::status;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t requestLimit = 256;
// Counts the first try too, so a download pauses at most twice, for 1 s and then 2 s.
constexpr int attempts = 3;

// The first value of `name` in a query, as sent.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
    // Nothing is percent-decoded, and the result is a view into the caller's query. For "x&auto=1"
    // the first pass drops "x" and the second returns "1". A bare "auto" gives an empty value,
    // which differs from the nullopt of an absent name.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        // Without the npos test, `eq + 1` would wrap to 0 and a bare name would be returned as its
        // own value.
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    return std::nullopt;
}

asio::awaitable<void> serveCheck(std::shared_ptr<updateService> service, httpExchange& exchange) {
    auto checking = requirePost(exchange);
    if (!co_await std::move(checking)) co_return;
    // Just the exact value "1" marks an automatic check; a missing parameter or "auto=true" counts
    // as one the user asked for.
    const bool automatic = queryValue(exchange.rawQuery(), "auto") == std::optional<std::string_view>("1");
    auto running = service->check(exchange.ctx(), automatic);
    const checkResult answer = co_await std::move(running);
    co_await exchange.replyJSON(status::ok, encodeCheckResult(answer) + "\n");
}

// The offer the request names, or nothing after a refusal was written. A refusal gives
// `lock` back first: the client may send its next request as soon as it has the answer.
asio::awaitable<std::optional<requestedOffer>> requestedRelease(updateService& service, httpExchange& exchange,
                                                                updateService::downloadGuard& lock) {
    std::string version;
    auto decoded = decodeBody(exchange, requestLimit,
                              [&](const boost::json::object& o) { return readMember(o, "version", version); });
    if (!decoded) {
        lock.release();
        co_await exchange.replyText(status::bad_request, "invalid request");
        co_return std::nullopt;
    }
    // The client names a version but never supplies the tag, size or hash: those come from the
    // service's own offer. No offer for that version ends in a 409 that sends the client back to
    // the check.
    auto offer = service.offerFor(version);
    if (!offer) {
        lock.release();
        co_await exchange.replyText(status::conflict, "check for updates again");
        co_return std::nullopt;
    }
    co_return offer;
}

updateEvent event(std::string state, std::int64_t received = 0, int attempt = 0, std::string name = {}) {
    updateEvent e;
    e.state = std::move(state);
    e.received = received;
    e.attempt = attempt;
    e.name = std::move(name);
    return e;
}

// What a download and a verification work on: the download lock and the offer.
struct heldRelease {
    // Held for as long as this object lives. The handlers keep it in their coroutine frame, so
    // another download or verification is refused with 409 until they return.
    updateService::downloadGuard lock;
    requestedOffer offer;
};

// POST only, the download lock taken without waiting, and the requested release; or
// nothing after a refusal was written.
asio::awaitable<std::optional<heldRelease>> lockedRelease(updateService& service, httpExchange& exchange) {
    auto checking = requirePost(exchange);
    if (!co_await std::move(checking)) co_return std::nullopt;
    auto lock = service.tryDownloadLock();
    if (!lock) {
        co_await exchange.replyText(status::conflict, "download already in progress");
        co_return std::nullopt;
    }
    // The lock goes by reference because a refusal has to release it before replying; after
    // success it is still held and moves into the result.
    auto finding = requestedRelease(service, exchange, lock);
    auto offer = co_await std::move(finding);
    if (!offer) co_return std::nullopt;
    co_return heldRelease{std::move(lock), std::move(*offer)};
}

// Matches the whole message, so the service has to return `assetMismatch` unaltered: with text
// added around it, the mismatch would be retried like a network failure.
bool isMismatch(const error& e) { return e.message() == assetMismatch; }

// Tries the transfer up to three times and closes the stream with one last event: "ready",
// "integrity" or "download_failed". When `transfer` has ended there is no last event, as nobody is
// left to read it.
asio::awaitable<void> streamDownload(std::shared_ptr<updateService> service, httpExchange& exchange) {
    auto opening = lockedRelease(*service, exchange);
    auto held = co_await std::move(opening);
    if (!held) co_return;
    const requestedOffer* offer = &held->offer;

    // A child of the request's context, so it ends with the request, and a failed write can also
    // end it through `cancel` and thereby stop `receive`.
    auto [transfer, cancel] = context::withCancel(exchange.ctx());
    // Once the shell has gone, nothing more is written and the transfer stops.
    auto write = [&](updateEvent event) -> asio::awaitable<void> {
        if (transfer.done()) co_return;
        // The line outlives the lazy write that reads it.
        const std::string line = encodeUpdateEvent(event) + "\n";
        auto writing = exchange.writePart(line);
        if (auto r = co_await std::move(writing); !r) cancel();
    };
    auto begun = co_await exchange.beginStream(status::ok, "application/x-ndjson");
    if (!begun) {
        cancel();
        co_return;
    }
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto starting = write(event("downloading", 0, attempt));
        co_await std::move(starting);
        // A coroutine lambda reads its captures through the closure object, so this closure and
        // `write` must live until the last report finishes; both are locals of this frame.
        // `attempt` is copied, so each report carries the number of its own try.
        const updateService::progressFn progress = [&write, attempt](std::int64_t received) -> asio::awaitable<void> {
            auto reporting = write(event("downloading", received, attempt));
            co_await std::move(reporting);
        };
        auto receiving = service->receive(transfer, offer->tag, offer->offer.name, progress, offer->size, offer->sha256);
        auto received = co_await std::move(receiving);
        if (received) {
            // Reached only after a successful receive, so a failed download removes no earlier
            // package here.
            service->removeOlderPackages(offer->offer.name);
            auto ready = write(event("ready", 0, 0, offer->offer.name));
            co_await std::move(ready);
            co_return;
        }
        // A package that differs from the offer is final and not tried again.
        if (isMismatch(received.error())) {
            auto integrity = write(event("integrity"));
            co_await std::move(integrity);
            co_return;
        }
        if (transfer.done()) co_return;
        // The third failure skips the pause and falls through to "download_failed".
        if (attempt < attempts) {
            auto waiting = sleepCtx(transfer, attempt == 1 ? 1s : 2s);
            if (!co_await std::move(waiting)) co_return;
        }
    }
    auto failed = write(event("download_failed"));
    co_await std::move(failed);
}

asio::awaitable<void> verifyDownloaded(std::shared_ptr<updateService> service, httpExchange& exchange) {
    auto opening = lockedRelease(*service, exchange);
    auto held = co_await std::move(opening);
    if (!held) co_return;
    const requestedOffer* offer = &held->offer;
    // The verdict is the body's state, whatever it is, under status 200; the package name is added
    // for "ready" alone.
    updateEvent answer = event(service->verifyState(*offer));
    if (answer.state == "ready") answer.name = offer->offer.name;
    co_await exchange.replyJSON(status::ok, encodeUpdateEvent(answer) + "\n");
}

}  // namespace

std::map<std::string, httpHandler> updateRoutes(std::shared_ptr<updateService> service) {
    std::map<std::string, httpHandler> routes;
    // Each handler owns a share of the service and passes another to the coroutine, which keeps
    // the service alive across its suspensions.
    routes["/api/updates/check"] = [service](httpExchange& e) { return serveCheck(service, e); };
    routes["/api/updates/download"] = [service](httpExchange& e) { return streamDownload(service, e); };
    routes["/api/updates/verify"] = [service](httpExchange& e) { return verifyDownloaded(service, e); };
    return routes;
}

}  // namespace pelmora
