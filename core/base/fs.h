#pragma once
// Path and directory helpers on POSIX path text. Errors carry the system's message with
// the operation and path ("mkdir /a/b: permission denied"). Safe from any thread.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/base/error.h"

namespace pelmora {

// Lexically cleaned path: repeated slashes collapsed, "." removed, ".." resolved against
// what precedes it (never above the root), no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view path);
// The cleaned absolute form, resolved against the working directory when relative.
std::string absPath(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

// Creates `path` and its missing parents with `mode` (subject to the umask), like
// mkdir -p; an existing directory is success, anything else in its place an error.
result<void> makeDirs(const std::string& path, mode_t mode);
// Removes `path` and everything under it; a missing path is success. Links are removed,
// never followed.
result<void> removeAll(const std::string& path);
// Removes one file; a missing file is success.
result<void> removeFile(const std::string& path);

}  // namespace pelmora
