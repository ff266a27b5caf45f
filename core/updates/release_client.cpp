/*
 * Fetches an https address and hands back the answer with its body still to be read, following a
 * few redirects on the way. For each hop, get has open look up the host, connect, check the
 * certificate, send the request and read the header into a fresh exchangeState. A redirect must
 * pass resolveLocation and redirectAllowed before the next connection; the last hop's state moves
 * into a responseImpl, whose read streams the body. One time limit, set at the start of get,
 * covers the hops and the body together, because their waits go through untilDone with the same
 * context.
 */
#include "core/updates/release_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/base/text.h"

namespace pelmora {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes operations return their error code in a tuple instead of throwing, so failures can be
// turned into results.
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
// A code host's answers carry long security headers; the body is bounded by its reader.
constexpr std::size_t headerLimit = 64 * 1024;
// The chain's first request and at most four redirects.
constexpr std::size_t maxRequests = 5;

// Other 3xx codes, such as 304, are handed to the caller as ordinary answers.
bool isRedirect(unsigned code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Puts back the brackets that parseAddress removed from an IPv6 host and leaves out the default
// port: "::1" with port "8443" becomes "[::1]:8443".
std::string hostHeader(const httpsAddress& a) {
    std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    if (!a.port.empty() && a.port != "443") host += ":" + a.port;
    return host;
}

// An empty port means 443. parseAddress stores the port unchecked, so this is where text such as
// "80a" is refused.
result<unsigned short> portNumber(const httpsAddress& a) {
    if (a.port.empty()) return static_cast<unsigned short>(443);
    unsigned value = 0;
    for (char c : a.port) {
        if (c < '0' || c > '9') return std::unexpected(error("invalid port " + quotedText(a.port)));
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so `value` stays small enough that a long run of digits cannot
        // wrap round.
        if (value > 65535) return std::unexpected(error("invalid port " + quotedText(a.port)));
    }
    return static_cast<unsigned short>(value);
}

using tlsStream = ssl::stream<tcp::socket>;
using bodyParser = http::response_parser<http::buffer_body>;

// One connection and what has been read of its answer.
struct exchangeState {
    exchangeState(tcp::socket socket, std::shared_ptr<ssl::context> trust)
        : tls(std::move(trust)), stream(std::move(socket), *tls) {
        // Both limits have to be set before the first read. Beast's default body limit is lifted
        // since packages may be larger; whoever calls read bounds the body.
        parser.header_limit(headerLimit);
        parser.body_limit(boost::none);
    }
    // Declared before the stream that is built from it, so it is constructed first and destroyed
    // last.
    std::shared_ptr<ssl::context> tls;
    tlsStream stream;
    // May hold the start of the body, received along with the header, so it has to travel with the
    // parser until the body is read.
    boost::beast::flat_buffer buffer;
    bodyParser parser;
};

class responseImpl final : public releaseResponse {
public:
    responseImpl(std::unique_ptr<exchangeState> state, context ctx, std::function<void()> cancel)
        : state_(std::move(state)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
    // The request's context must last as long as the body can be read, so it is cancelled here and
    // not when get returns.
    ~responseImpl() override { cancel_(); }

    unsigned status() const override { return state_->parser.get().result_int(); }

    // None when the answer gives no length, as with a chunked body.
    std::optional<std::uint64_t> contentLength() const override {
        if (auto n = state_->parser.content_length()) return *n;
        return std::nullopt;
    }

    // Returns as soon as some bytes have arrived, which may be fewer than `into` holds; 0 means
    // the end of the body, or an empty `into`. The span must stay valid until the read has
    // finished.
    asio::awaitable<result<std::size_t>> read(std::span<char> into) override {
        auto& parser = state_->parser;
        while (!parser.is_done() && !into.empty()) {
            // The parser advances this pointer and lowers the size as it writes, so both are set
            // anew on each pass.
            parser.get().body().data = into.data();
            parser.get().body().size = into.size();
            auto reading = http::async_read_some(state_->stream, state_->buffer, parser, awaitTuple);
            auto outcome = co_await untilDone(ctx_, std::move(reading));
            if (!outcome) co_return std::unexpected(outcome.error());
            auto [ec, n] = *outcome;
            // need_buffer reports that `into` is full, which is a success here.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return std::unexpected(error::fromCode(ec));
            // The size now holds the room left: with 4096 offered and 3096 left, 1000 bytes were
            // read.
            const std::size_t got = into.size() - parser.get().body().size;
            // A pass may consume framing and give no body bytes. It must loop then, since
            // returning 0 would look like the end.
            if (got > 0) co_return got;
        }
        co_return std::size_t{0};
    }

private:
    std::unique_ptr<exchangeState> state_;
    context ctx_;
    std::function<void()> cancel_;
};

// The system's trust store is a file of a few hundred certificates; it is read for each
// request and let go after it, so an idle core holds none of it.
class clientImpl final : public releaseClient {
public:
    explicit clientImpl(releaseClientConfig config) : config_(std::move(config)) {}

    // An injected authority is read at once, so a bad one fails the client's creation.
    result<void> init() {
        // With the system's store there is nothing to try in advance; a failure to load it shows
        // up in get.
        if (config_.trustPem.empty()) return {};
        auto tls = trustContext();
        if (!tls) return std::unexpected(tls.error());
        return {};
    }

    // Builds a new context on each call. It is shared because the exchange keeps it alive for its
    // stream after get has returned.
    result<std::shared_ptr<ssl::context>> trustContext() const {
        auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        // Leaves TLS 1.2 and later.
        tls->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1,
                         ec);
        // Without verify_peer a client handshake would go through whatever certificate the server
        // presents.
        if (!ec) tls->set_verify_mode(ssl::verify_peer, ec);
        if (ec) return std::unexpected(error::fromCode(ec));
        // An injected authority replaces the system's store and is not added to it.
        if (config_.trustPem.empty()) {
            tls->set_default_verify_paths(ec);
        } else {
            tls->add_certificate_authority(asio::buffer(config_.trustPem), ec);
        }
        if (ec) return std::unexpected(error("load trust store: " + ec.message()));
        return tls;
    }

    // On success the answer takes over the context and its cancel function; the error returns
    // below call cancel themselves, and a new one must do the same.
    asio::awaitable<result<std::unique_ptr<releaseResponse>>> get(context ctx, std::string url) override {
        auto [reqCtx, cancel] = context::withTimeout(ctx, config_.limit);
        auto address = parseAddress(url);
        if (!address || address->scheme != "https") {
            cancel();
            co_return std::unexpected(error("unsupported release address " + quotedText(url)));
        }
        auto tls = trustContext();
        if (!tls) {
            cancel();
            co_return std::unexpected(tls.error());
        }
        for (std::size_t requests = 0;;) {
            auto opening = open(reqCtx, *address, *tls);
            auto state = co_await std::move(opening);
            // Counted before the redirect is judged: the first answer is judged with 1, and the
            // fifth with 5, which redirectAllowed refuses. That gives at most four redirects.
            ++requests;
            if (!state) {
                cancel();
                co_return std::unexpected(state.error());
            }
            const auto& header = (*state)->parser.get();
            const auto location = header[http::field::location];
            // A redirect code without a Location is returned as a plain answer, since there is
            // nowhere to go.
            if (!isRedirect(header.result_int()) || location.empty()) {
                co_return std::unique_ptr<releaseResponse>(
                    std::make_unique<responseImpl>(std::move(*state), reqCtx, cancel));
            }
            // The location is a view into this hop's header. The resolved address owns its
            // strings, so it can outlive `state`, which ends with this pass and takes the
            // connection with it.
            auto next = resolveLocation(*address, {location.data(), location.size()});
            if (!next || !redirectAllowed(*next, requests, config_.allowedHosts)) {
                cancel();
                co_return std::unexpected(error(std::string(unexpectedRedirect)));
            }
            address = std::move(next);
        }
    }

private:
    asio::awaitable<result<tcp::endpoint>> endpointOf(const context& ctx, const httpsAddress& a,
                                                      unsigned short port) {
        // A configured dial function supplies the endpoint and no lookup is made. The certificate
        // is still checked against the host in the address.
        if (config_.dial) co_return config_.dial(a.host, port);
        // The system's lookup cannot be stopped part-way, so it runs as a task of its own
        // and the request waits for it only as long as its context lasts.
        struct lookup {
            explicit lookup(const asio::any_io_executor& executor) : done(executor) {}
            asio::steady_timer done;
            std::optional<result<tcp::endpoint>> found;
        };
        const auto executor = co_await asio::this_coro::executor;
        // Shared with the lookup task: if the request gives up first, the task still has a live
        // object to write its answer to.
        auto state = std::make_shared<lookup>(executor);
        // The timer serves as a signal. It is set never to expire by itself, and resolve ends the
        // wait by moving the expiry.
        state->done.expires_at(asio::steady_timer::time_point::max());
        asio::co_spawn(executor, resolve(state, a.host, port), asio::detached);
        auto waiting = state->done.async_wait(awaitTuple);
        auto waited = co_await untilDone(ctx, std::move(waiting));
        if (!waited) co_return std::unexpected(waited.error());
        // The wait's own error code is not looked at, because moving the expiry ends a pending
        // wait with an abort. Whether `found` is set is what counts.
        if (!state->found) co_return std::unexpected(error("lookup " + a.host + ": no answer"));
        co_return std::move(*state->found);
    }

    // Static and given copies, so the detached task does not depend on the client, which may be
    // gone when the lookup ends. It is a template because the state's type is local to endpointOf.
    template <class Lookup>
    static asio::awaitable<void> resolve(std::shared_ptr<Lookup> state, std::string host, unsigned short port) {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, found] = co_await resolver.async_resolve(host, std::to_string(port), awaitTuple);
        if (ec) {
            state->found = std::unexpected(error("lookup " + host + ": " + ec.message()));
        } else if (found.empty()) {
            state->found = std::unexpected(error("lookup " + host + ": no address"));
        } else {
            // Takes the first address found; the others are not tried if connecting to it fails.
            state->found = found.begin()->endpoint();
        }
        // An expiry in the past ends a wait already started and one that starts later.
        state->done.expires_at(asio::steady_timer::time_point::min());
    }

    // Connects, shakes hands with the host's certificate checked, sends the GET and
    // reads the answer's header.
    asio::awaitable<result<std::unique_ptr<exchangeState>>> open(context ctx, httpsAddress a,
                                                                  std::shared_ptr<ssl::context> tls) {
        auto port = portNumber(a);
        if (!port) co_return std::unexpected(port.error());
        auto resolving = endpointOf(ctx, a, *port);
        auto endpoint = co_await std::move(resolving);
        if (!endpoint) co_return std::unexpected(endpoint.error());

        tcp::socket socket(co_await asio::this_coro::executor);
        auto connecting = socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
        auto connected = co_await untilDone(ctx, std::move(connecting));
        if (!connected) co_return std::unexpected(connected.error());
        if (auto [ec] = *connected; ec) co_return std::unexpected(error("dial " + a.host + ": " + ec.message()));

        // The socket moves into the exchange, so from here on a return with an error also destroys
        // the connection.
        auto state = std::make_unique<exchangeState>(std::move(socket), std::move(tls));
        SSL* native = state->stream.native_handle();
        // The name goes out for the server to choose its certificate, and the chain must
        // name it; an address literal is checked as an address.
        boost::system::error_code notAnAddress;
        const auto literal = asio::ip::make_address(a.host, notAnAddress);
        if (notAnAddress) {
            // Two separate settings, both needed before the handshake: the first sends the name to
            // the server, the second makes verification compare the certificate with it. A valid
            // chain for another host would pass without the second.
            if (SSL_set_tlsext_host_name(native, a.host.c_str()) != 1 || SSL_set1_host(native, a.host.c_str()) != 1)
                co_return std::unexpected(error("tls: cannot set the server name"));
        } else {
            X509_VERIFY_PARAM* param = SSL_get0_param(native);
            // Compares with the certificate's address entries, not its names. No server name is
            // sent here, as that TLS extension carries host names and not address literals.
            if (X509_VERIFY_PARAM_set1_ip_asc(param, literal.to_string().c_str()) != 1)
                co_return std::unexpected(error("tls: cannot set the server address"));
        }
        auto handshaking = state->stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        auto shaken = co_await untilDone(ctx, std::move(handshaking));
        if (!shaken) co_return std::unexpected(shaken.error());
        if (auto [ec] = *shaken; ec) co_return std::unexpected(error("tls " + a.host + ": " + ec.message()));

        http::request<http::empty_body> req{http::verb::get, a.target, 11};
        req.set(http::field::host, hostHeader(a));
        req.set(http::field::user_agent, config_.userAgent);
        // Each connection serves one request, and get opens a new one for the next hop.
        req.set(http::field::connection, "close");
        auto writing = http::async_write(state->stream, req, awaitTuple);
        auto written = co_await untilDone(ctx, std::move(writing));
        if (!written) co_return std::unexpected(written.error());
        if (auto [ec, n] = *written; ec) co_return std::unexpected(error::fromCode(ec));

        // Stops at the end of the header, so get can judge status and location before any body is
        // asked for; responseImpl::read goes on from the same buffer and parser.
        auto reading = http::async_read_header(state->stream, state->buffer, state->parser, awaitTuple);
        auto read = co_await untilDone(ctx, std::move(reading));
        if (!read) co_return std::unexpected(read.error());
        if (auto [ec, n] = *read; ec) co_return std::unexpected(error::fromCode(ec));
        co_return state;
    }

    releaseClientConfig config_;
};

}  // namespace

std::optional<httpsAddress> parseAddress(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    httpsAddress a;
    a.scheme = toLower(url.substr(0, colon));
    for (char c : a.scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    // The authority is cut off first, so an '@' or ':' in the path or query cannot be taken for
    // part of the host.
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User information ends at the last '@' and is dropped, so what follows it is the host that is
    // connected to and checked.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            a.port = std::string(after.substr(1));
        }
    } else {
        // Without a colon, portColon is npos and substr takes the whole authority as the host.
        const auto portColon = authority.rfind(':');
        a.host = std::string(authority.substr(0, portColon));
        if (portColon != std::string_view::npos) a.port = std::string(authority.substr(portColon + 1));
    }
    if (a.host.empty()) return std::nullopt;
    // A fragment is not sent to servers.
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    // Makes the target start with '/', as the request line needs: an empty one becomes "/" and
    // "?x=1" becomes "/?x=1". resolveLocation relies on that slash too.
    a.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    return a;
}

// Resolves a Location value against the address that sent it. None means it cannot be followed,
// which get turns into an error.
std::optional<httpsAddress> resolveLocation(const httpsAddress& from, std::string_view location) {
    location = trimSpace(location);
    if (location.empty()) return std::nullopt;
    if (location.starts_with("//")) return parseAddress(from.scheme + ":" + std::string(location));
    const auto scheme = location.find("://");
    const auto firstSpecial = location.find_first_of("/?#");
    if (scheme != std::string_view::npos && (firstSpecial == std::string_view::npos || scheme < firstSpecial))
        return parseAddress(location);
    // A scheme without "//" ("http:foo") names no host we could check.
    if (const auto c = location.find(':'); c != std::string_view::npos && (firstSpecial == std::string_view::npos || c < firstSpecial))
        return std::nullopt;
    // From here on the location is relative, so scheme, host and port are kept and just the target
    // changes.
    httpsAddress to = from;
    if (const auto hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);
    if (location.empty()) return to;
    if (location.front() == '/') {
        to.target = std::string(location);
    } else if (location.front() == '?') {
        // Replaces the query and keeps the path: "/a/b?x=1" with "?y=2" gives "/a/b?y=2".
        to.target = from.target.substr(0, from.target.find('?')) + std::string(location);
    } else {
        // Drops the query before looking for the last slash, which a query may contain too:
        // "/a/b?x=1/2" with "c" gives "/a/c".
        const std::string path = from.target.substr(0, from.target.find('?'));
        to.target = path.substr(0, path.rfind('/') + 1) + std::string(location);
    }
    return to;
}

// The host must equal an allowed one exactly, so subdomains have to be listed by themselves, and
// an empty list refuses all redirects. get applies this to redirects and not to the first address.
bool redirectAllowed(const httpsAddress& to, std::size_t requestsSoFar, const std::vector<std::string>& allowedHosts) {
    if (requestsSoFar >= maxRequests) return false;
    if (to.scheme != "https") return false;
    if (!to.port.empty() && to.port != "443") return false;
    for (const auto& host : allowedHosts)
        if (to.host == host) return true;
    return false;
}

// Reading the authority can fail and a constructor has no result to return, so init does it as a
// second step and a client that fails it is not handed out.
result<std::shared_ptr<releaseClient>> newReleaseClient(releaseClientConfig config) {
    auto client = std::make_shared<clientImpl>(std::move(config));
    if (auto r = client->init(); !r) return std::unexpected(r.error());
    return std::shared_ptr<releaseClient>(std::move(client));
}

}  // namespace pelmora
