#pragma once
// A simulated Pelmora phone for tests, benchmarks and the demo. It serves what a real
// phone's HTTPS service offers the core on port 47820: the remote-control page with its
// script and styles at "/", and the page's websocket at "/ws", over TLS with a key of
// its own that is kept in a folder so its pin stays the same from run to run; and the
// local pairing service "/api/pair" (sim_pairing.h) and the accountless pairing
// service "/api/duvurad/pair" (sim_duvurad.h).
//
// The websocket echoes every message by default. A query picks another mode:
//   "/ws?stream=1&rate=30&size=65536&count=100"  binary frames of `size` bytes (the
//       first 8 bytes hold the frame number, little-endian), `rate` per second (0: as
//       fast as the connection takes them), ending after `count` frames (0: never);
//   "/ws?screen=1&fps=60&size=65536&key=409600&keyevery=2000"  a screen stream: frames
//       of `size` bytes `fps` per second, one of `key` bytes every `keyevery` ms, each
//       starting with its number and its send time (steady clock, ns, little-endian,
//       8 bytes each); every message received is sent back as text before the next frame;
//   "/ws?sink=1"  counts what it receives; the text message "stats" is answered with
//       {"bytes":N,"messages":M} for everything received before it.
// Every request is kept in an in-memory log (the newest `requestLogLimit`), which
// tests read with `requests()`.
//
// A sim runs its own io_context on threads of its own, so a test starts it in-process
// with port 0. All public operations are safe from any thread; `stop` (also run by the
// destructor) must not be called from inside a callback of the sim.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace pelmora {

class simDuvurad;
class simPairing;

struct loggedRequest {
    std::string method;
    std::string target;
    // In the order they arrived, repeated names kept.
    std::vector<std::pair<std::string, std::string>> headers;
    // At most `requestBodyLimit` bytes.
    std::string body;
};

struct phoneSimOptions {
    // Where "key.pem" and "cert.pem" live; created with mode 0700 when missing.
    std::string keyDir;
    // Replace the key and certificate with a new pair (a new pin).
    bool rotateKey = false;
    std::string listenAddress = "127.0.0.1";
    unsigned short port = 47820;
    std::string name = "Pelmora Phone";
    std::string model = "Pixel Sim";
    unsigned threads = 2;
    // Called for each request after it is logged, on an I/O thread of the sim.
    std::function<void(const loggedRequest&)> onRequest;
};

class phoneSim {
public:
    static constexpr unsigned short defaultPort = 47820;
    static constexpr std::size_t requestBodyLimit = 1 << 20;
    static constexpr std::size_t requestLogLimit = 4096;

    // Loads or makes the key, listens on the options' address and port, and starts
    // serving.
    static result<std::unique_ptr<phoneSim>> start(phoneSimOptions options);
    ~phoneSim();
    phoneSim(const phoneSim&) = delete;
    phoneSim& operator=(const phoneSim&) = delete;

    // Serves the same service, with the same key, on another address as well (one
    // phone reachable over several routes). Port 0 lets the system choose; the answer
    // is the port bound.
    result<unsigned short> addListener(const std::string& address, unsigned short port);

    // The port of the first listener, and of all of them in the order they were added.
    unsigned short port() const;
    std::vector<unsigned short> ports() const;

    // 64 lower-case hex digits: SHA-256 of the certificate's DER SubjectPublicKeyInfo.
    std::string pin() const;
    // "ABCD-EF01-2345": what the phone shows the user to compare.
    std::string verificationCode() const;

    std::vector<loggedRequest> requests() const;
    void clearRequests();

    // The local pairing service "/api/pair" (sim_pairing.h): its code, invitation and
    // behaviour.
    simPairing& pairing();
    // The accountless pairing service "/api/duvurad/pair" (sim_duvurad.h), which a
    // link's dials of port 47821 reach on the same listener.
    simDuvurad& duvurad();

    // Closes every listener and connection. Idempotent.
    void stop();

private:
    struct state;
    explicit phoneSim(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
};

// The verification code of a pin: its first 12 hex digits upper-cased, in three groups
// of four joined by "-".
std::string verificationCodeOf(std::string_view pin);

// One request as a JSON line (without the line feed), for the executable's log.
std::string requestJsonLine(const loggedRequest& request);

}  // namespace pelmora
