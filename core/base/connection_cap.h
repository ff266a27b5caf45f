#pragma once
// A cap on the open connections of one listener that strangers cannot turn against the
// user. Every accepted connection is admitted. Once the cap is reached, a newcomer first
// closes the oldest connection that has not yet shown it is the user's (by a key, a
// cookie or an auth code: until then it is untrusted); a trusted connection is never
// closed for a newcomer, and a newcomer is always admitted, past the cap when every
// open connection is trusted. So a stranger's connections can push out only each other,
// and the user's next connection gets in. A listener out of file descriptors closes the
// oldest untrusted connection the same way, so that its next accept can succeed.
//
// Thread-safety: every operation may be called from any thread; one mutex guards the
// roll of connections, and the callbacks that close a connection run outside it. An
// admission belongs to its connection: its `trust` and its destruction never run at
// once.

#include <cstddef>
#include <functional>
#include <memory>

namespace boost::system {
class error_code;
}

namespace pelmora {

class connectionCap {
    struct roll;

public:
    // One connection's place under the cap, which it leaves when destroyed.
    class admission {
    public:
        admission() = default;
        ~admission();
        admission(const admission&) = delete;
        admission& operator=(const admission&) = delete;

        // The connection has shown it is the user's. Only the first call takes the lock.
        void trust();

    private:
        friend class connectionCap;
        enum class state { outside, untrusted, trusted };

        std::shared_ptr<roll> roll_;  // set once, by `admit`
        bool trusted_ = false;        // the connection's own record of `trust`
        // Guarded by the roll's mutex:
        state state_ = state::outside;
        admission* older_ = nullptr;  // neighbours among the untrusted, by age
        admission* newer_ = nullptr;
        std::function<void()> close_;
    };

    // Connections past `limit` (at least one) are admitted only by closing an untrusted one.
    explicit connectionCap(std::size_t limit);

    // Admits a new connection, untrusted, closing the oldest untrusted one first when the
    // cap is reached. `close` ends the connection: it must not block, may be called from
    // any thread and may find the connection gone already.
    void admit(admission& a, std::function<void()> close);
    // Closes the oldest untrusted connection; false when there is none.
    bool closeOldestUntrusted();

private:
    std::shared_ptr<roll> roll_;
};

// Whether a failed accept means that the process, or the system, has no file
// descriptor left.
bool outOfDescriptors(const boost::system::error_code& ec);

}  // namespace pelmora
