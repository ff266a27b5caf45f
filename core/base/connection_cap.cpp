/*
 * Keeps the untrusted connections in a linked list by age, threaded through the admissions
 * themselves, and the trusted ones only as a count. Closing callbacks are moved out under the
 * mutex and called after it is released. The cap and its admissions share the roll, so an
 * admission may outlive the cap.
 */
#include "core/base/connection_cap.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace pelmora {

struct connectionCap::roll {
    explicit roll(std::size_t cap) : limit(std::max<std::size_t>(cap, 1)) {}

    std::mutex mu;
    const std::size_t limit;
    // Guarded by mu: the untrusted admissions from the oldest to the newest, and the counts.
    admission* oldest = nullptr;
    admission* newest = nullptr;
    std::size_t untrusted = 0;
    std::size_t trusted = 0;

    // The admission must be on the list. The caller sets its new state.
    void unlinkLocked(admission& a) {
        (a.older_ ? a.older_->newer_ : oldest) = a.newer_;
        (a.newer_ ? a.newer_->older_ : newest) = a.older_;
        a.older_ = a.newer_ = nullptr;
        --untrusted;
    }

    // Takes the oldest untrusted admission off the roll and hands back how to close its
    // connection; empty when there is none.
    std::function<void()> takeOldestLocked() {
        admission* a = oldest;
        if (!a) return {};
        unlinkLocked(*a);
        // From here a later `trust` or destruction finds nothing to unlink or count down.
        a->state_ = admission::state::outside;
        return std::move(a->close_);
    }
};

connectionCap::connectionCap(std::size_t limit) : roll_(std::make_shared<roll>(limit)) {}

void connectionCap::admit(admission& a, std::function<void()> close) {
    std::function<void()> evicted;
    {
        std::lock_guard lock(roll_->mu);
        // Evicting before linking keeps the newcomer from being its own victim. With limit 2, one
        // trusted and one untrusted, the untrusted one goes and the total stays 2; with two
        // trusted, it grows to 3.
        if (roll_->untrusted + roll_->trusted >= roll_->limit) evicted = roll_->takeOldestLocked();
        a.roll_ = roll_;
        a.close_ = std::move(close);
        a.state_ = admission::state::untrusted;
        a.older_ = roll_->newest;
        (roll_->newest ? roll_->newest->newer_ : roll_->oldest) = &a;
        roll_->newest = &a;
        ++roll_->untrusted;
    }
    if (evicted) evicted();
}

bool connectionCap::closeOldestUntrusted() {
    std::function<void()> evicted;
    {
        std::lock_guard lock(roll_->mu);
        evicted = roll_->takeOldestLocked();
    }
    if (!evicted) return false;
    evicted();
    return true;
}

void connectionCap::admission::trust() {
    if (trusted_ || !roll_) return;
    trusted_ = true;
    // Declared outside the lock's scope so that whatever the callback captured is destroyed after
    // the mutex is released.
    std::function<void()> unused;
    {
        std::lock_guard lock(roll_->mu);
        // Already taken off to be closed: it stays closing.
        if (state_ != state::untrusted) return;
        roll_->unlinkLocked(*this);
        state_ = state::trusted;
        ++roll_->trusted;
        unused = std::move(close_);
    }
}

connectionCap::admission::~admission() {
    if (!roll_) return;
    // `roll_` is a member and is released after this body, so the mutex is unlocked before the
    // roll can be destroyed.
    std::lock_guard lock(roll_->mu);
    if (state_ == state::untrusted) roll_->unlinkLocked(*this);
    if (state_ == state::trusted) --roll_->trusted;
    state_ = state::outside;
}

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec == boost::asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace pelmora
