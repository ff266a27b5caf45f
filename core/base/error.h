#pragma once
// The error value every operation of the core returns, and the result alias built on it.
// An error carries the message the user may eventually see and a kind that callers test
// when they must tell one failure from another (a time-out, a cancelled wait, a pin
// mismatch). Errors pass upward unchanged; only the place that answers the user turns
// them into a status line or an HTTP answer.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace pelmora {

enum class errorKind {
    generic,
    canceled,     // the context ended by cancellation
    timeout,      // a deadline passed
    notFound,     // the thing asked for does not exist
    closed,       // the object or channel was closed
    pinMismatch,  // a phone presented a key other than the expected one
    unavailable,  // a facility this build or machine does not offer
    tooLarge,     // content longer than the bound its reader sets
};

class [[nodiscard]] error {
public:
    error() = default;
    error(std::string message, errorKind kind = errorKind::generic)  // NOLINT: implicit on purpose
        : message_(std::move(message)), kind_(kind) {}
    error(const char* message, errorKind kind = errorKind::generic)  // NOLINT
        : message_(message), kind_(kind) {}

    // The operating system's message for an errno value, in lower case as all our texts
    // are; with an operation and a path it reads like "open /a/b: permission denied".
    static error fromErrno(int err);
    static error fromErrno(int err, std::string_view op, std::string_view path);
    static error fromCode(const std::error_code& ec);

    const std::string& message() const noexcept { return message_; }
    errorKind kind() const noexcept { return kind_; }
    bool is(errorKind k) const noexcept { return kind_ == k; }

    friend bool operator==(const error&, const error&) = default;

private:
    std::string message_;
    errorKind kind_ = errorKind::generic;
};

template <class T = void>
using result = std::expected<T, error>;

// A successful result<void>, for symmetry with std::unexpected at return sites.
inline result<void> ok() { return {}; }

}  // namespace pelmora
