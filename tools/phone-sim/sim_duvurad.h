#pragma once
// The simulated phone's accountless pairing service, "/api/duvurad/pair", reached on
// port 47821 through a link. It shows an invitation naming the link address it is given,
// its pin and an invitation id, and answers each poll {"State":"waiting"} until the test
// (standing for the user) approves, then {"State":"paired"} with a pairing token, its
// name and model and the connection address of the permanent link. Switches make it
// answer 403, hand out a token of another length, or a connection address of the
// test's choosing (one without a relay region, say).
//
// A body that is no JSON object is answered 400, any method but POST 405.
//
// Thread-safety: every operation may be called from any thread; one mutex guards the
// behaviour, the polls seen and the tokens handed out.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

namespace phonesim {
struct service;
}

struct simDuvuradBehaviour {
    bool approved = false;        // "paired" rather than "waiting"
    bool refuse = false;          // 403 to every poll
    std::size_t tokenBytes = 64;  // the length of the token handed out
    std::string connection;       // the Connection of a "paired" answer
};

class simDuvurad {
public:
    simDuvurad(std::string name, std::string model, std::string pin);
    simDuvurad(const simDuvurad&) = delete;
    simDuvurad& operator=(const simDuvurad&) = delete;

    // "pelmora://duvurad?v=1&addr=<address, escaped>&pin=<pin>&id=<id>", with the
    // phone's own pin unless another is given.
    std::string invitation(std::string_view linkAddress, std::string_view pin = {}) const;
    // 32 lower-case hex digits, fixed for the phone's life.
    const std::string& id() const { return id_; }

    simDuvuradBehaviour behaviour() const;
    void setBehaviour(simDuvuradBehaviour behaviour);

    // The bodies of the polls received, oldest first, and the tokens handed out.
    std::vector<std::string> polls() const;
    std::vector<std::string> tokens() const;

    // Puts "/api/duvurad/pair" into the sim's route table; the service must not outlive this.
    void addRoutes(phonesim::service& svc);

private:
    const std::string name_;
    const std::string model_;
    const std::string pin_;
    const std::string id_;

    mutable std::mutex mu;
    // Guarded by mu:
    simDuvuradBehaviour behaviour_;
    std::vector<std::string> polls_;
    std::vector<std::string> tokens_;
};

}  // namespace pelmora
