#include "core/base/lazy_deadline.h"

#include <memory>
#include <utility>

namespace pelmora {

lazyDeadline::lazyDeadline(const boost::asio::any_io_executor& executor, std::function<void()> expire)
    : timer_(executor), expire_(std::move(expire)) {}

lazyDeadline::~lazyDeadline() { *alive_ = false; }

void lazyDeadline::set(clock::time_point at) {
    at_ = at;
    if (at < armedFor_) arm(at);
}

void lazyDeadline::arm(clock::time_point when) {
    armedFor_ = when;
    // Replacing the expiry cancels a pending wait; its handler sees the error and leaves.
    timer_.expires_at(when);
    timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
        if (ec || !*alive) return;
        fired();
    });
}

void lazyDeadline::fired() {
    armedFor_ = clock::time_point::max();
    if (at_ == clock::time_point::max()) return;
    if (clock::now() < at_) {
        arm(at_);
        return;
    }
    at_ = clock::time_point::max();
    expire_();
}

}  // namespace pelmora
