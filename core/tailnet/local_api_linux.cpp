/*
 * Finds the Tailscale daemon's Unix socket and runs one HTTP exchange with it per call. Plain
 * calls and upgrade calls share one coroutine that connects, writes the request, reads the whole
 * answer and, after an accepted upgrade, gives the connection away instead of closing it. After
 * each of these waits the context is checked before the operation's own error, because ending the
 * context closes the socket and would otherwise look like a fault of the daemon. Connect failures
 * are turned into advice for the user from the error number and the socket's mode.
 */
#include "core/tailnet/local_api.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/base/text.h"

namespace pelmora::tailnet {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using stream = asio::local::stream_protocol;

// Bounds the answer's header separately from its body, whose bound comes with the request.
constexpr std::size_t headerLimit = 16 * 1024;

// Looks at the file type alone; a socket file left behind by a stopped daemon still counts, and
// the connect then reports the refusal.
bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Falls back to the number, as in "uid 1000", when the account has no entry or the lookup fails,
// so the message can still be built.
std::string userName(uid_t uid) {
    char buf[4096];
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
    char buf[4096];
    group gr{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found) return found->gr_name;
    return "gid " + std::to_string(gid);
}

// Who the socket's mode lets in, in words.
std::string whoMayUse(const std::string& path) {
    // stat needs search permission on the folders of the path, so it can fail for the same reason
    // as the connect.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "only the users its folder and mode allow may use it";
    // Tested from the widest right to the narrowest, asking for read and write together: 0666
    // stops here, 0660 names owner and group, 0600 names the owner alone.
    if ((st.st_mode & 0006) == 0006) return "its mode lets everyone in, so its folder keeps this user out";
    if ((st.st_mode & 0060) == 0060)
        return "only its owner " + userName(st.st_uid) + " and the group " + groupName(st.st_gid) + " may use it";
    return "only its owner " + userName(st.st_uid) + " may use it";
}

// What an exchange leaves behind; `upgraded` and `early` are filled only when an upgrade was asked
// for and answered with 101.
struct exchangeOutcome {
    localApiReply reply;
    std::optional<stream::socket> upgraded;
    std::string early;
};

// One exchange. The connection is closed on the caller's strand when `ctx` ends, unless
// it has been handed over as an upgraded stream by then.
asio::awaitable<result<exchangeOutcome>> exchange(context ctx, std::string path, localApiRequest request,
                                                  bool upgrade) {
    const auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<stream::socket>(ex);
    // Shared with the close handler, which may already be posted when the exchange ends. Both the
    // flag and the socket are held by shared pointers so that such a late handler still finds
    // them.
    auto armed = std::make_shared<bool>(true);
    auto closeAtEnd = postOnDone(ctx, ex, [socket, armed] {
        if (!*armed) return;
        boost::system::error_code ignored;
        socket->close(ignored);
    });

    auto connecting = socket->async_connect(stream::endpoint(path), asio::as_tuple(asio::use_awaitable));
    auto [connectError] = co_await std::move(connecting);
    if (ctx.done()) co_return std::unexpected(contextError(ctx));
    if (connectError)
        co_return std::unexpected(error(daemonConnectMessage(connectError.value(), path), errorKind::unavailable));

    http::request<http::empty_body> message;
    message.method_string(request.method);
    message.target(request.target);
    message.version(11);
    message.set(http::field::host, localApiHost);
    message.set(http::field::user_agent, "pelmora-core");
    // set replaces a field of the same name, so a header in the request wins over the defaults
    // above.
    for (const auto& [name, value] : request.headers) message.set(name, value);
    // Asks the daemon to close after its answer. An upgrade skips this, since it would overwrite
    // the request's own "Connection: upgrade".
    if (!upgrade) message.keep_alive(false);
    // The body is always empty; other methods than GET state that with a length of 0, so the
    // daemon does not wait for one.
    if (request.method != "GET") message.content_length(0);

    auto writing = http::async_write(*socket, message, asio::as_tuple(asio::use_awaitable));
    auto [writeError, written] = co_await std::move(writing);
    (void)written;
    if (ctx.done()) co_return std::unexpected(contextError(ctx));
    if (writeError) co_return std::unexpected(error("write to the Tailscale daemon: " + writeError.message()));

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(request.bodyLimit);
    auto reading = http::async_read(*socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [readError, read] = co_await std::move(reading);
    (void)read;
    if (ctx.done()) co_return std::unexpected(contextError(ctx));
    // Told apart from other read errors so that callers can recognise an oversized answer by its
    // kind.
    if (readError == http::error::body_limit)
        co_return std::unexpected(error("the Tailscale daemon's answer is larger than Pelmora reads", errorKind::tooLarge));
    if (readError) co_return std::unexpected(error("read from the Tailscale daemon: " + readError.message()));

    exchangeOutcome out;
    auto& answer = parser.get();
    out.reply.status = answer.result_int();
    // Names are lowered so that callers can look them up directly, as with "dial-addr"; of a
    // repeated field the last value stays.
    for (const auto& field : answer) out.reply.headers[toLower(field.name_string())] = std::string(field.value());
    out.reply.body = std::move(answer.body());
    // A 101 has no body, so the read stops after the header. Bytes the daemon sent right behind it
    // are already in `buffer` and must travel with the socket, or the start of the stream would be
    // lost.
    if (upgrade && out.reply.status == 101) {
        *armed = false;
        out.early = boost::beast::buffers_to_string(buffer.data());
        out.upgraded.emplace(std::move(*socket));
    }
    co_return out;
}

}  // namespace

const std::vector<std::string>& usualTailscaledSockets() {
    static const std::vector<std::string> paths = {
        "/var/run/tailscale/tailscaled.sock",
        "/run/tailscale/tailscaled.sock",
        "/var/packages/Tailscale/var/tailscaled.sock",
        "/var/packages/Tailscale/etc/tailscaled.sock",
        "/perm/tailscaled/tailscaled.sock",
        "/tmp/tailscale/tailscaled.sock",
    };
    return paths;
}

std::string findTailscaledSocket(const std::string& configured) {
    if (!configured.empty()) return configured;
    for (const auto& path : usualTailscaledSockets())
        if (isSocket(path)) return path;
    // With no socket found this still gives a path, so the connect fails with the message that
    // tells how to start the daemon.
    return usualTailscaledSockets().front();
}

// `err` is the errno of the connect. A missing file, a missing folder and a socket nobody listens
// on all mean that the daemon is not running.
std::string daemonConnectMessage(int err, const std::string& path) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ECONNREFUSED:
            return std::string(tailscaleNotRunningMessage) + " (nothing answers at " + path +
                   "): start it with \"sudo systemctl start tailscaled\"";
        // Here the path exists but access was refused, so the message explains who is let in
        // rather than advising a start.
        case EACCES:
        case EPERM:
            return "Tailscale is running, but this user may not use its socket " + path + ": " + whoMayUse(path) +
                   "; ask an administrator to let this user in";
        default:
            return "cannot reach the Tailscale daemon at " + path + ": " + error::fromErrno(err).message();
    }
}

asio::awaitable<result<localApiReply>> localApiCall(context ctx, std::string socketPath, localApiRequest request) {
    auto exchanging = exchange(std::move(ctx), std::move(socketPath), std::move(request), false);
    auto outcome = co_await std::move(exchanging);
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return std::move(outcome->reply);
}

asio::awaitable<result<localApiUpgrade>> localApiUpgradeCall(context ctx, std::string socketPath,
                                                             localApiRequest request) {
    auto exchanging = exchange(std::move(ctx), std::move(socketPath), std::move(request), true);
    auto outcome = co_await std::move(exchanging);
    if (!outcome) co_return std::unexpected(outcome.error());
    localApiUpgrade out{.reply = std::move(outcome->reply), .stream = std::nullopt, .early = std::move(outcome->early)};
    // Stays empty for an answer other than 101; the caller must then judge the reply's status.
    if (outcome->upgraded) out.stream.emplace(std::move(*outcome->upgraded));
    co_return out;
}

}  // namespace pelmora::tailnet
