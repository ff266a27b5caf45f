#pragma once
// The open-source licence notices that the controller ships as plain files in one
// directory, and the shell's "/api/licenses" route over them. A notice is a regular file
// directly inside the directory whose name does not begin with "."; links are never
// followed. Nothing is cached. Safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"

namespace pelmora {

class httpExchange;

// A longer notice is cut at this length without notice.
inline constexpr std::size_t maxLicenseBytes = 524288;

// The notice names in ascending byte order; empty when the directory is not set or
// cannot be read.
std::vector<std::string> listLicenses(const std::string& dir);

// The notice's text. The name is checked before the file system is touched: no
// directory, an empty name, a path separator or a leading "." give "invalid license
// name"; no regular file of that name gives "license not found".
result<std::string> readLicense(const std::string& dir, std::string_view name);

// "/api/licenses": the list without a "name" query value, the notice with one.
boost::asio::awaitable<void> serveLicenses(const std::string& dir, httpExchange& exchange);

}  // namespace pelmora
