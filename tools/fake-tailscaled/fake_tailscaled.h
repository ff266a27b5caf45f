#pragma once
// A fake of the Tailscale daemon's local API on a Unix socket, for tests and the demo:
// HTTP/1.1 with the daemon's Host rule (anything but "local-tailscaled.sock" or no Host,
// and any Origin or Referer, gets 403 "invalid localapi request"), a scripted status, pings
// that answer or hang until the client hangs up, log-in and log-out that answer 204 or
// 403 on demand, and the dial endpoint (upgrade relaying to a loopback endpoint, the
// dial-it-yourself answer, or 502). Stopping it closes every connection and removes
// the socket, as a daemon that goes away does; it can be started again on the same path.
//
// Thread-safety: every member may be called from any thread but the fake's own.

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <memory>
#include <string>

namespace pelmora {

class fakeTailscaled {
public:
    enum class dialMode { upgrade, dialSelf, fail };

    explicit fakeTailscaled(std::string socketPath);
    ~fakeTailscaled();
    fakeTailscaled(const fakeTailscaled&) = delete;
    fakeTailscaled& operator=(const fakeTailscaled&) = delete;

    const std::string& path() const;
    // Listens on the path (replacing what is there); throws std::runtime_error when it cannot.
    void start();
    void stop();

    // Status: the object served as JSON, or a body served as it is (when set).
    void setStatus(boost::json::object status);
    void setStatusBody(std::string body);
    void setStatusHang(bool hang);
    // Every answer with a body comes chunked (default: with a length).
    void setChunked(bool chunked);

    // Ping answers by the "ip" parameter; an address without one gets
    // {"Err":"no matching peer"}. A status other than 200 sends the body as it is.
    void setPingAnswer(const std::string& ip, std::string body, unsigned status = 200);
    void setPingHang(bool hang);

    // A log-in that is not denied puts `url` into the status's "AuthURL".
    void setLoginURL(std::string url);
    void setLoginDenied(bool denied);
    void setLogoutDenied(bool denied);

    // How dials are answered, and where an upgraded or dial-it-yourself dial goes: the
    // endpoint mapped to its "Dial-Host", else `target`; an upgrade with neither gets 502.
    void setDial(dialMode mode, boost::asio::ip::tcp::endpoint target = {});
    void mapDialHost(const std::string& host, boost::asio::ip::tcp::endpoint target);

    // What the fake saw.
    int requests(const std::string& path) const;  // path without its query
    int refusedRequests() const;                   // refused for their Host, Origin or Referer
    int hangsEndedByClient() const;                // hanging requests the client hung up on
    std::map<std::string, std::string> lastDialHeaders() const;

private:
    struct state;
    std::shared_ptr<state> state_;
};

}  // namespace pelmora
