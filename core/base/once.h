#pragma once
// Once-only guards. `onceGuard::run` runs its function on the first call only; a
// concurrent caller blocks until that first run has finished and then returns without
// running its own function. `lazy<T>` computes a value on first use and hands every
// caller the same value. Both are safe from any thread.

#include <functional>
#include <mutex>
#include <utility>

namespace pelmora {

class onceGuard {
public:
    onceGuard() = default;
    onceGuard(const onceGuard&) = delete;
    onceGuard& operator=(const onceGuard&) = delete;

    // Returns true when this call ran `fn`.
    template <class F>
    bool run(F&& fn) {
        bool ran = false;
        std::call_once(flag_, [&] {
            ran = true;
            std::forward<F>(fn)();
        });
        return ran;
    }

private:
    std::once_flag flag_;
};

template <class T>
class lazy {
public:
    explicit lazy(std::function<T()> compute) : compute_(std::move(compute)) {}
    lazy(const lazy&) = delete;
    lazy& operator=(const lazy&) = delete;

    const T& get() {
        std::call_once(flag_, [this] {
            value_ = compute_();
            compute_ = nullptr;
        });
        return value_;
    }

private:
    std::once_flag flag_;
    std::function<T()> compute_;
    T value_{};
};

}  // namespace pelmora
