#include "tests/api/api_world.h"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/api/device_api.h"
#include "core/lan/lan_address.h"

namespace pelmora::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

apiWorld::apiWorld(apiWorldOptions options) {
    proxySetConfig config;
    auto opened = openAccountlessStore(dir.path(), std::vector<std::uint8_t>(32, 0x61), h, links);
    if (!opened) throw std::runtime_error(opened.error().message());
    store = *opened;
    config.accountless = store;
    config.now = [this] {
        return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(clockOffset_.load());
    };
    config.probeSpacing = options.probeSpacing;
    config.watchInterval = options.watchInterval;
    startProxySet(std::move(config));

    shellConfig shell;
    shell.subsystemRoutes = deviceAPIRoutes({.h = h, .set = set, .tokens = tokens.get()});
    startShell(std::move(shell));
}

// The set's dials and clock read this world's members.
apiWorld::~apiWorld() { stop(); }

phoneSim& apiWorld::startPhone(const std::string& keyName, const std::string& address, unsigned short port) {
    phoneSimOptions options;
    options.keyDir = keys.file(keyName);
    options.listenAddress = address;
    options.port = port;
    return addPhone(std::move(options));
}

phoneSim& apiWorld::startPhoneAnsweringAtItsSecondAddress() {
    auto& sim = startPhone("pixel");
    mapOverlay(otherTailnetIP, sim.port());
    listOnTailnet({tailnetIP, otherTailnetIP});
    trust(tailnetIP, sim.pin());
    trust(otherTailnetIP, sim.pin());
    return sim;
}

void apiWorld::mapAccountless(const std::string& ip, unsigned short port) {
    const linkKey peer = links->addPhone({{linkServicePort, tcp::endpoint(asio::ip::address_v4::loopback(), port)}});
    auto stored = store->put(ip, {.Phone = phone{"pixel", ip, true, "accountless", "", "", ""},
                                  .Addr = links->connectionAddress(peer),
                                  .Key = std::make_shared<const tailnet::nodePrivateKey>(
                                      tailnet::nodePrivateKey::generate())});
    if (!stored) throw std::runtime_error("map accountless: " + stored.error().message());
}

void apiWorld::listOnLAN(const std::string& ip) { h->rememberLAN(phone{"pixel", ip, true, "lan", "", "", ""}); }

void apiWorld::listAccountless(const std::string& ip) {
    h->rememberAccountless(phone{"pixel", ip, true, "accountless", "", "", ""});
}

void apiWorld::trust(const std::string& ip, const std::string& pin) {
    if (auto trusted = set->resetPin(ip, pin, false); !trusted)
        throw std::runtime_error("trust: " + trusted.error().message());
}

std::pair<std::string, bool> apiWorld::reroute(const std::string& ip, std::chrono::steady_clock::duration bound) {
    return runBounded(bound, [&](context ctx) { return set->reroute(ctx, ip); });
}

response fetchProxy(std::uint16_t port, const std::string& target, const std::string& cookie) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    return sendOnce(tcp::endpoint(asio::ip::address_v4::loopback(), port), req);
}

std::pair<std::uint16_t, std::string> parseAuthURL(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    const auto path = url.find("/_pm_auth?k=");
    if (!url.starts_with(prefix) || path == std::string::npos) return {0, {}};
    const int port = std::stoi(url.substr(prefix.size(), path - prefix.size()));
    return {static_cast<std::uint16_t>(port), url.substr(path + 12)};
}

}  // namespace pelmora::testing
