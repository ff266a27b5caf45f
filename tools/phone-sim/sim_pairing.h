#pragma once
// The simulated phone's local pairing service, "/api/pair": it checks the six-digit
// code it shows and the key the core expects (its own pin) and answers with a pairing
// token, its name and model, and an optional accountless connection text. Tests read
// or set the code, read the invitation URI the phone would show as a QR code, read the
// tokens it handed out, and switch it to misbehave: refuse every request, answer a
// token of another length, or pad the answer beyond what the core reads.
//
// A wrong code or expected key is answered 403, a body that is no JSON object 400, any
// method but POST 405.
//
// Thread-safety: every operation may be called from any thread; one mutex guards the
// code, the behaviour and the issued tokens.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

namespace phonesim {
struct service;
}

struct simPairingBehaviour {
    bool refuse = false;           // 403 to every pairing request
    std::size_t tokenBytes = 64;   // the length of the token handed out
    // A member of this many bytes written before the token, so the token lies beyond
    // the first 2048 bytes of the answer once it is large enough.
    std::size_t leadingPadding = 0;
    // Blanks after the JSON object; a reader that takes the first JSON value ignores them.
    std::size_t trailingBlanks = 0;
    std::string accountlessConnection = {};  // AccountlessConnection, empty by default
};

class simPairing {
public:
    static constexpr unsigned refusedStatus = 403;

    // `address` is the one the invitation names unless the caller gives another.
    simPairing(std::string name, std::string model, std::string pin, std::string address);
    simPairing(const simPairing&) = delete;
    simPairing& operator=(const simPairing&) = delete;

    // The six digits the phone shows; random at start.
    std::string code() const;
    void setCode(std::string code);

    simPairingBehaviour behaviour() const;
    void setBehaviour(simPairingBehaviour behaviour);

    // "pelmora://<channel>?v=1&ip=<ip>&key=<pin>&code=<code>".
    std::string invitation(std::string_view channel = "lan", std::string_view ip = {}) const;

    // Tokens handed out by successful pairings, oldest first.
    std::vector<std::string> tokens() const;

    // Puts "/api/pair" into the sim's route table; the service must not outlive this.
    void addRoutes(phonesim::service& svc);

private:
    const std::string name_;
    const std::string model_;
    const std::string pin_;
    const std::string address_;

    mutable std::mutex mu;
    // Guarded by mu:
    std::string code_;
    simPairingBehaviour behaviour_;
    std::vector<std::string> tokens_;
};

}  // namespace pelmora
