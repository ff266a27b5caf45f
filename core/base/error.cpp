#include "core/base/error.h"

#include <cctype>

namespace pelmora {

namespace {

std::string lowerFirst(std::string text) {
    // strerror capitalises its texts ("Permission denied"); ours are lower case, but an
    // all-capital word such as "I/O" stays as it is.
    if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

error error::fromErrno(int err) {
    return error(lowerFirst(std::generic_category().message(err)));
}

error error::fromErrno(int err, std::string_view op, std::string_view path) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += lowerFirst(std::generic_category().message(err));
    return error(std::move(text), err == ENOENT ? errorKind::notFound : errorKind::generic);
}

error error::fromCode(const std::error_code& ec) {
    return error(lowerFirst(ec.message()));
}

}  // namespace pelmora
