#pragma once
// One HTTP/1.1 answer read from a phone's TLS connection, of which only the status and
// the first bytes of the body up to a limit are kept: what the pairing exchanges read
// of a phone's answer. Whatever follows the limit is never read.
//
// Thread-safety: a function of one connection, which belongs to its caller.

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/phonelink/phone_tls.h"

namespace pelmora {

struct boundedReply {
    unsigned status = 0;
    std::string body;  // at most the limit; the caller wipes it when it holds secrets
    // False when the body broke off before the limit or its end; the body is then empty.
    bool whole = true;
};

// An error when the header does not arrive whole or is over 16 KiB. Buffered bytes of
// the body are wiped.
boost::asio::awaitable<result<boundedReply>> readBoundedReply(phoneTls& tls, std::size_t bodyLimit);

}  // namespace pelmora
