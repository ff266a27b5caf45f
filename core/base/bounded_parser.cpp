#include "core/base/bounded_parser.h"

namespace pelmora {

namespace http = boost::beast::http;

bool waitsOnTrailer(std::string_view pending) {
    // Beast takes the line end behind a chunk's data as the start of the next chunk line,
    // and parses a chunk line as soon as it is whole, except the last chunk's: that one
    // waits for the end of the trailer behind it.
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    return pending.find("\r\n") != std::string_view::npos;
}

std::optional<unreadableAnswer> answerToUnreadable(const boost::system::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::need_more).category()) return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (ec == http::error::header_limit)
        return unreadableAnswer{http::status::request_header_fields_too_large, "request header fields too large"};
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
        return unreadableAnswer{http::status::payload_too_large, "payload too large"};
    return unreadableAnswer{http::status::bad_request, "bad request"};
}

}  // namespace pelmora
