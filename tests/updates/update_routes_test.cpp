/*
 * Drives the check, download and verify routes over HTTP through a shell server whose update
 * service talks to the scripted release site. A test usually calls `offer` to publish a release
 * and run a check, scripts how the site answers for the package, then reads the download's JSON
 * lines and looks at the updates directory. The fixture runs the world's io_context on a thread of
 * its own, so effects of a disconnect or shutdown are awaited with `eventually` instead of being
 * read at once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/api/update_routes.h"
#include "core/base/context.h"
#include "tests/server/test_http.h"
#include "tests/support/run_sync.h"
#include "tests/updates/update_world.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::manifestSpec;
using testing::releaseServer;
using testing::scriptedReply;
using testing::siteHost;
using verb = http::verb;

// Limits each step of the stream client, not a whole test, because the deadline is set anew for
// the request and for every call of `next`.
constexpr auto clientBound = 20s;

// A file that cannot be opened reads as empty, so comparing it with a package fails instead of
// throwing.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed on return, so the new content is in the file before a verification reads
// it.
void writeText(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A reader of the download stream: one JSON line at a time.
class lineStream {
public:
    // Sends the request and reads only the response header. The body is left for `next`, so a test
    // can act while the download is still running.
    lineStream(const asio::ip::tcp::endpoint& to, const std::string& host, const std::string& key, std::string body)
        : stream_(io_) {
        // Beast limits a response body by default; a download stream has no length known
        // beforehand.
        parser_.body_limit(boost::none);
        // Chunk data goes into `pending_` as it comes, since a chunk may hold part of a line or
        // several lines. Returning the full size tells the parser that all of it was consumed.
        onChunk_ = [this](std::uint64_t, std::string_view part, boost::system::error_code&) {
            pending_.append(part);
            return part.size();
        };
        // The parser keeps a reference to the callback, not a copy, so the callback has to be a
        // member that lives as long as the parser does.
        parser_.on_chunk_body(onChunk_);
        testing::runSync(io_, [&]() -> asio::awaitable<void> {
            stream_.expires_after(clientBound);
            co_await stream_.async_connect(to, asio::use_awaitable);
            http::request<http::string_body> req(verb::post, "/api/updates/download", 11);
            req.set(http::field::host, host);
            req.set("X-Key", key);
            req.body() = std::move(body);
            req.prepare_payload();
            co_await http::async_write(stream_, req, asio::use_awaitable);
            co_await http::async_read_header(stream_, buffer_, parser_, asio::use_awaitable);
        }());
    }

    unsigned status() const { return parser_.get().result_int(); }
    std::string contentType() const { return std::string(parser_.get()[http::field::content_type]); }

    // The next line, or none at the end of the stream.
    std::optional<std::string> next() {
        testing::runSync(io_, [&]() -> asio::awaitable<void> {
            stream_.expires_after(clientBound);
            // Nothing is read while a complete line is waiting, so lines that arrived together are
            // handed out one per call.
            while (pending_.find('\n') == std::string::npos && !parser_.is_done()) {
                auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_,
                                                              asio::as_tuple(asio::use_awaitable));
                // A timeout or a dropped connection ends the reading in the same way as the end of
                // the body; lines already received are still returned first.
                if (ec) break;
            }
        }());
        const auto end = pending_.find('\n');
        // Text without a final newline is not a line: it stays in `pending_` and the caller gets
        // none.
        if (end == std::string::npos) return std::nullopt;
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
    }

    // Returns only when the stream ends or fails, so a stalled transfer has to be released before
    // this is called.
    std::vector<std::string> rest() {
        std::vector<std::string> lines;
        while (auto line = next()) lines.push_back(*line);
        return lines;
    }

    // Shuts down both directions so that the server notices the reader leaving; an error is
    // ignored because the connection may be gone already.
    void close() {
        boost::system::error_code ignored;
        stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

private:
    asio::io_context io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::response_parser<http::empty_body> parser_;
    std::string pending_;
    std::function<std::size_t(std::uint64_t, std::string_view, boost::system::error_code&)> onChunk_;
};

// Lines without the progress reports: what the shell decides by.
std::vector<std::string> withoutProgress(const std::vector<std::string>& lines) {
    // Progress reports carry "received" and attempt lines do not, so
    // {"state":"downloading","attempt":2} is kept. How many reports there are depends on timing,
    // so tests compare the lines that remain.
    std::vector<std::string> kept;
    for (const auto& l : lines)
        if (l.find("\"received\"") == std::string::npos) kept.push_back(l);
    return kept;
}

// Members are built in the order of their declaration, and that order matters: the work guard
// exists before the thread calls `run`, which would otherwise return for lack of work, and the
// service exists before the shell that routes to it.
class UpdateRoutes : public ::testing::Test {
protected:
    UpdateRoutes()
        : work_(world_.io.get_executor()),
          runner_([this] { world_.io.run(); }),
          service_(world_.service("2.4.0")),
          shell_([this](shellConfig& c) { c.subsystemRoutes = updateRoutes(service_); }) {}

    ~UpdateRoutes() override {
        // A transfer still held at the site is let go first. Then the guard is dropped, so that
        // `run` can return once its remaining work is done and the join can finish.
        world_.site.release();
        work_.reset();
        runner_.join();
    }

    testing::response post(const std::string& target, std::string body = "{}") {
        return shell_.fetch(verb::post, target, {}, std::move(body));
    }

    // Publishes 2.5.0 with `package` and runs a manual check through the shell.
    void offer(const std::string& package) {
        package_ = package;
        world_.publish({.version = "2.5.0", .package = package});
        // The 23 characters reach just past the status, so the details of the offer are left to
        // the tests that care about them.
        ASSERT_EQ(post("/api/updates/check").body().substr(0, 23), R"({"status":"available",")");
    }

    // Call this after `offer`: a scripted answer replaces the earlier one for the same path, so
    // the manifest keeps describing the published package while the site sends something else.
    void scriptAsset(scriptedReply reply) {
        world_.site.script(siteHost, assetTarget(), std::move(reply));
    }

    std::string assetTarget() const { return releaseServer::assetTarget("v2.5.0", name()); }
    std::string name() const { return testing::packageName("2.5.0"); }
    std::string path(const std::string& file) const { return world_.updatesDir() + "/" + file; }

    // Returned by pointer because the stream cannot be moved: its callback captures `this` and its
    // parser refers to that callback.
    std::unique_ptr<lineStream> download(std::string body = R"({"version":"2.5.0"})") {
        return std::make_unique<lineStream>(shell_.endpoint(), shell_.address(), shell_.key(), std::move(body));
    }

    // A download of `package` whose transfer stops half-way until the site is released,
    // read up to its first progress report, so the core holds the transfer's temporary
    // file; none when it did not get there.
    std::unique_ptr<lineStream> stalledDownload(const std::string& package) {
        offer(package);
        // For a 256 KiB package the site sends 131072 bytes and then waits.
        scriptAsset({.body = package, .stallAfter = package.size() / 2});
        auto stream = download();
        // The order follows the transfer: the attempt line comes before the request is answered,
        // the stall shows that half the body has been sent, and the progress line read next shows
        // that the core has received some of it.
        if (stream->next() != R"({"state":"downloading","attempt":1})" || !world_.site.waitStalled()) return nullptr;
        const auto progress = stream->next();
        if (!progress || progress->rfind(R"({"state":"downloading","received":)", 0) != 0) return nullptr;
        return stream;
    }

    std::string verify() { return post("/api/updates/verify", R"({"version":"2.5.0"})").body(); }

    testing::updateWorld world_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread runner_;
    std::shared_ptr<updateService> service_;
    testing::serverHarness shell_;
    std::string package_;
};

TEST_F(UpdateRoutes, CheckAnswersOneJsonLine) {
    world_.publish({.version = "2.5.0", .notes = {{"en", "E"}, {"zh", "Z"}}, .package = "abc"});
    const auto manual = post("/api/updates/check");
    EXPECT_EQ(manual.result_int(), 200u);
    EXPECT_EQ(manual[http::field::content_type], "application/json");
    EXPECT_EQ(manual.body(), R"({"status":"available","offer":{"version":"2.5.0","name":")" + name() +
                                 R"(","size":3,"notes":{"en":"E","zh":"Z"},"action":"linux"}})"
                                 "\n");
    // One manual check means one manifest request, the baseline for the counts below.
    EXPECT_EQ(world_.site.requestCount(releaseServer::manifestTarget()), 1u);

    // "auto=1" exactly makes it automatic, answered from the cache.
    EXPECT_EQ(post("/api/updates/check?auto=1").body(), manual.body());
    EXPECT_EQ(world_.site.requestCount(releaseServer::manifestTarget()), 1u);
    for (const char* query : {"?auto=true", "?auto=", "?auto=01", "?x=1"}) {
        EXPECT_EQ(post(std::string("/api/updates/check") + query).body(), manual.body());
    }
    // The first check plus the four queries in the loop make five; the automatic check added none.
    EXPECT_EQ(world_.site.requestCount(releaseServer::manifestTarget()), 5u);

    const auto get = shell_.fetch(verb::get, "/api/updates/check");
    EXPECT_EQ(get.result_int(), 405u);
    EXPECT_EQ(get.body(), "post only\n");
}

// Both routes refuse before a stream begins, so each answer is an ordinary status with one line of
// text.
TEST_F(UpdateRoutes, RefusalsBeforeAnyEvent) {
    // No check yet: nothing is offered.
    for (const char* route : {"/api/updates/download", "/api/updates/verify"}) {
        const auto r = post(route, R"({"version":"2.5.0"})");
        EXPECT_EQ(r.result_int(), 409u) << route;
        EXPECT_EQ(r.body(), "check for updates again\n") << route;
    }
    offer("package");
    struct row {
        std::string body;
        unsigned status;
        const char* text;
    };
    // Well-formed JSON that does not name the offered version gets 409, even when the version is
    // missing; a wrong type, a non-object or an oversized body gets 400. The last row is 26 + 256
    // + 2 = 284 bytes long, and its version is right, so only the size can be the reason.
    const std::vector<row> rows = {
        {R"({"version":"2.6.0"})", 409, "check for updates again\n"},
        {R"({"version":"2.4.0"})", 409, "check for updates again\n"},
        {R"({})", 409, "check for updates again\n"},
        {R"({"version":2})", 400, "invalid request\n"},
        {R"([1])", 400, "invalid request\n"},
        {"not json", 400, "invalid request\n"},
        {R"({"version":"2.5.0","pad":")" + std::string(256, 'x') + "\"}", 400, "invalid request\n"},
    };
    for (const char* route : {"/api/updates/download", "/api/updates/verify"}) {
        for (const auto& r : rows) {
            const auto answer = post(route, r.body);
            EXPECT_EQ(answer.result_int(), r.status) << route << " " << r.body;
            EXPECT_EQ(answer.body(), r.text) << route << " " << r.body;
        }
        const auto get = shell_.fetch(verb::get, route);
        EXPECT_EQ(get.result_int(), 405u);
        EXPECT_EQ(get.body(), "post only\n");
    }
    // Member names match without regard to case; 256 bytes of body are still read.
    std::string padded = R"({"VERSION":"2.5.0","pad":")";
    // The opening is 26 bytes and the closing quote and brace are 2, which leaves 228 bytes of
    // padding for exactly 256.
    padded += std::string(256 - padded.size() - 2, 'x') + "\"}";
    ASSERT_EQ(padded.size(), 256u);
    // The "open_failed" state shows that the body was accepted: the version matched, and only the
    // package file is absent because nothing has been downloaded.
    EXPECT_EQ(post("/api/updates/verify", padded).body(), "{\"state\":\"open_failed\"}\n");
    // None of the refusals reached the site's package.
    EXPECT_EQ(world_.site.requestCount(assetTarget()), 0u);
}

TEST_F(UpdateRoutes, SuccessfulDownloadReplacesOlderPackages) {
    // The 307207 bytes are not a multiple of the 16 KiB pieces the site writes, so the last piece
    // is a short one.
    const std::string package = testing::packageBytes(300 * 1024 + 7);
    offer(package);
    // Sets up what the clean-up must tell apart: a directory and two files whose names begin with
    // "Pelmora-", and a file that does not.
    ASSERT_EQ(::mkdir(path("Pelmora-dir").c_str(), 0700), 0);
    writeText(path(testing::packageName("2.4.0")), "old package");
    writeText(path("Pelmora-notes.txt"), "x");
    writeText(path("other.bin"), "not ours");

    auto stream = download();
    EXPECT_EQ(stream->status(), 200u);
    EXPECT_EQ(stream->contentType(), "application/x-ndjson");
    const auto lines = stream->rest();
    // The attempt line, at least one progress report and the final state.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), R"({"state":"downloading","attempt":1})");
    EXPECT_EQ(lines.back(), R"({"state":"ready","name":")" + name() + "\"}");
    // Progress reports count up within the size; the first chunk always reports.
    std::int64_t last = 0;
    // Skips the first and last lines, which were checked above.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const auto& l = lines[i];
        ASSERT_EQ(l.rfind(R"({"state":"downloading","received":)", 0), 0u) << l;
        ASSERT_NE(l.find(R"(,"attempt":1})"), std::string::npos) << l;
        // Index 22 is the comma after "downloading", so the search finds the colon that follows
        // "received" and not the one after "state". Parsing stops at the next comma.
        const std::int64_t received = std::stoll(l.substr(l.find(':', 22) + 1));
        EXPECT_GT(received, last);
        EXPECT_LE(received, static_cast<std::int64_t>(package.size()));
        last = received;
    }
    EXPECT_EQ(readText(path(name())), package);
    // The older package and the notes file are gone, while the directory, the unrelated file and
    // the check's cache remain.
    EXPECT_EQ(world_.files(), (std::vector<std::string>{name(), "Pelmora-dir", "check.json", "other.bin"}));
    struct stat st {};
    ASSERT_EQ(::stat(path(name()).c_str(), &st), 0);
    // Only the owner may read or write the package.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(verify(), R"({"state":"ready","name":")" + name() + "\"}\n");
}

TEST_F(UpdateRoutes, MismatchesEndAtOnceWithoutAFile) {
    const std::string package = testing::packageBytes(200 * 1024);
    struct row {
        const char* what;
        scriptedReply reply;
    };
    // An announced length can be wrong before any body arrives, whereas a chunked answer shows its
    // length only as it is read, so both forms are covered. The digest rows have the right length
    // and different bytes, which leaves the digest as the only difference.
    const std::vector<row> rows = {
        {"one byte more announced", {.body = package + "x"}},
        {"one byte less announced", {.body = package.substr(1)}},
        {"one byte more unannounced", {.body = package + "x", .chunked = true}},
        {"one byte less unannounced", {.body = package.substr(0, package.size() - 1), .chunked = true}},
        {"another digest", {.body = testing::packageBytes(200 * 1024, 2)}},
        {"another digest unannounced", {.body = testing::packageBytes(200 * 1024, 2), .chunked = true}},
    };
    offer(package);
    for (const auto& r : rows) {
        scriptAsset(r.reply);
        // Cleared for each row so that the count below covers one download.
        world_.site.clearLog();
        auto stream = download();
        EXPECT_EQ(withoutProgress(stream->rest()),
                  (std::vector<std::string>{R"({"state":"downloading","attempt":1})", R"({"state":"integrity"})"}))
            << r.what;
        // A single request: content that does not match is final, unlike the broken transfers that
        // are tried again.
        EXPECT_EQ(world_.site.requestCount(assetTarget()), 1u) << r.what;
        // Only the check's cache is left, neither a temporary file nor a package.
        EXPECT_EQ(world_.files(), std::vector<std::string>{"check.json"}) << r.what;
    }
}

TEST_F(UpdateRoutes, BrokenTransfersAreTriedThreeTimes) {
    const std::string package = testing::packageBytes(256 * 1024);
    offer(package);
    // The site announces 262144 bytes and drops the connection after 131072, so the client can
    // tell that the body is incomplete.
    scriptAsset({.body = package, .cutAfter = package.size() / 2});
    auto stream = download();
    EXPECT_EQ(withoutProgress(stream->rest()),
              (std::vector<std::string>{R"({"state":"downloading","attempt":1})",
                                        R"({"state":"downloading","attempt":2})",
                                        R"({"state":"downloading","attempt":3})", R"({"state":"download_failed"})"}));
    // One request for each of the three attempts, so every attempt really went to the site.
    EXPECT_EQ(world_.site.requestCount(assetTarget()), 3u);
    EXPECT_EQ(world_.files(), std::vector<std::string>{"check.json"});

    // A status other than 200 is retried the same way, and nothing is written for it.
    scriptAsset({.status = 500, .body = "busy"});
    world_.site.clearLog();
    EXPECT_EQ(withoutProgress(download()->rest()).back(), R"({"state":"download_failed"})");
    EXPECT_EQ(world_.site.requestCount(assetTarget()), 3u);
    EXPECT_EQ(world_.files(), std::vector<std::string>{"check.json"});
}

TEST_F(UpdateRoutes, OneDownloadOrVerificationAtATime) {
    const std::string package = testing::packageBytes(256 * 1024);
    // The stalled transfer keeps the first download running for as long as the test needs, so the
    // refusals below do not depend on timing.
    auto first = stalledDownload(package);
    ASSERT_TRUE(first);

    const auto second = post("/api/updates/download", R"({"version":"2.5.0"})");
    EXPECT_EQ(second.result_int(), 409u);
    EXPECT_EQ(second.body(), "download already in progress\n");
    const auto verifying = post("/api/updates/verify", R"({"version":"2.5.0"})");
    EXPECT_EQ(verifying.result_int(), 409u);
    EXPECT_EQ(verifying.body(), "download already in progress\n");
    // A check is not held up by a download.
    EXPECT_EQ(post("/api/updates/check").result_int(), 200u);

    world_.site.release();
    EXPECT_EQ(withoutProgress(first->rest()).back(), R"({"state":"ready","name":")" + name() + "\"}");
    // Verification works again once the download has ended, which shows that the hold on the
    // package was given up.
    EXPECT_EQ(verify(), R"({"state":"ready","name":")" + name() + "\"}\n");
}

TEST_F(UpdateRoutes, ReaderGoingAwayStopsTheTransfer) {
    const std::string package = testing::packageBytes(256 * 1024);
    auto stream = stalledDownload(package);
    ASSERT_TRUE(stream);
    // The temporary file exists while the transfer runs.
    auto files = world_.files();
    // The check's cache and the temporary file, whose leading dot sorts it to the front.
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.front().rfind(".download-", 0), 0u);

    stream->close();
    // The core drops its connection to the site, so the stalled answer sees it leave.
    EXPECT_TRUE(testing::eventually([&] { return world_.site.openConnections() == 0; }, 10s));
    // Removal happens on the service's side after the connection drops, so it is waited for.
    EXPECT_TRUE(testing::eventually([&] { return world_.files() == std::vector<std::string>{"check.json"}; }, 10s));
    // A reader leaving is not treated as a broken transfer: no second attempt was made.
    EXPECT_EQ(world_.site.requestCount(assetTarget()), 1u);

    // Replaces the stalling answer, which would hold this download as well. The new stream starts
    // again at attempt 1, so nothing of the abandoned one carries over.
    scriptAsset({.body = package});
    EXPECT_EQ(withoutProgress(download()->rest()),
              (std::vector<std::string>{R"({"state":"downloading","attempt":1})",
                                        R"({"state":"ready","name":")" + name() + "\"}"}));
}

TEST_F(UpdateRoutes, ShutDownMidTransferLeavesNoTemporaryFile) {
    const std::string package = testing::packageBytes(256 * 1024);
    auto stream = stalledDownload(package);
    ASSERT_TRUE(stream);
    // Makes sure there is a temporary file to remove; otherwise the wait below would succeed
    // without proving anything.
    ASSERT_EQ(world_.files().size(), 2u);
    // The server's context ends, as the core's shut-down ends it.
    shell_.stopServing();
    EXPECT_TRUE(testing::eventually([&] { return world_.files() == std::vector<std::string>{"check.json"}; }, 10s));
    EXPECT_TRUE(testing::eventually([&] { return world_.site.openConnections() == 0; }, 10s));
}

TEST_F(UpdateRoutes, VerifyLooksAtTheFileOnDisk) {
    const std::string package = testing::packageBytes(100 * 1024);
    offer(package);
    scriptAsset({.body = package});
    ASSERT_EQ(withoutProgress(download()->rest()).back(), R"({"state":"ready","name":")" + name() + "\"}");
    const std::string ready = R"({"state":"ready","name":")" + name() + "\"}\n";
    EXPECT_EQ(verify(), ready);

    std::string changed = package;
    // Flipping one bit keeps the size unchanged, so only the digest can reveal it. The two writes
    // after it change the length by one byte in each direction.
    changed[changed.size() / 2] ^= 1;
    writeText(path(name()), changed);
    EXPECT_EQ(verify(), "{\"state\":\"integrity\"}\n");
    writeText(path(name()), package + "x");
    EXPECT_EQ(verify(), "{\"state\":\"integrity\"}\n");
    writeText(path(name()), package.substr(1));
    EXPECT_EQ(verify(), "{\"state\":\"integrity\"}\n");

    ASSERT_EQ(::unlink(path(name()).c_str()), 0);
    // A missing file is "open_failed", a different state from a file that is there with the wrong
    // content.
    EXPECT_EQ(verify(), "{\"state\":\"open_failed\"}\n");

    // A link to a good copy, or a directory, is not the package.
    writeText(path("copy"), package);
    // The link leads to the exact bytes of the package and is still refused, so the kind of the
    // directory entry counts, not just the content.
    ASSERT_EQ(::symlink(path("copy").c_str(), path(name()).c_str()), 0);
    EXPECT_EQ(verify(), "{\"state\":\"open_failed\"}\n");
    // The link has to go first, because mkdir fails when the name exists.
    ASSERT_EQ(::unlink(path(name()).c_str()), 0);
    ASSERT_EQ(::mkdir(path(name()).c_str(), 0700), 0);
    EXPECT_EQ(verify(), "{\"state\":\"open_failed\"}\n");
}

TEST_F(UpdateRoutes, ANewerReleaseNeedsANewCheck) {
    const std::string package = testing::packageBytes(1024);
    offer(package);
    // The package bytes are the same as before, so the refusal below can only come from the
    // version.
    world_.publish({.version = "2.6.0", .package = package});
    ASSERT_EQ(post("/api/updates/check").body().find(R"("version":"2.6.0")") != std::string::npos, true);
    // The second check replaced the offer, so a shell still showing 2.5.0 is told to check again
    // instead of being given 2.6.0.
    const auto old = post("/api/updates/download", R"({"version":"2.5.0"})");
    EXPECT_EQ(old.result_int(), 409u);
    EXPECT_EQ(old.body(), "check for updates again\n");
}

}  // namespace
}  // namespace pelmora
