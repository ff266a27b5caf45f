#pragma once
// Whole-file reads and writes for the state directory. `writeFileAtomic` replaces a file
// in one step: a reader sees the old content or the new, never a part, and a crash at any
// point leaves one of the two whole. It takes no lock; two writers of the same target
// must be serialised by their caller. Every function here is safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace pelmora {

// Every state file of the core is written with this mode.
inline constexpr unsigned stateFileMode = 0600;

// Writes `content` to a fresh ".tmp-" file beside `path` with `mode` set before any byte,
// flushes it to stable storage and renames it over `path`. On failure the temporary file
// is gone and `path` keeps its old content.
result<void> writeFileAtomic(const std::string& path, std::span<const std::uint8_t> content,
                             unsigned mode);
result<void> writeFileAtomic(const std::string& path, std::string_view content, unsigned mode);

// The whole content of the regular file at `path` (a link is followed to it), which may
// be at most `maxBytes` long; each caller bounds it by the most its file can hold. A
// missing file (or directory) gives an error of kind errorKind::notFound; a longer file
// errorKind::tooLarge ("read <path>: file too large"). Anything but a regular file is
// refused without waiting on it: a directory with "read <path>: is a directory", a FIFO,
// device or socket with "read <path>: not a regular file". Any other failure gives its own
// message. Buffers it outgrows while reading are cleared, since what it reads may be a key.
result<std::vector<std::uint8_t>> readFileAll(const std::string& path, std::size_t maxBytes);

// Before a state file that could not be read is replaced, keeps it beside itself as
// "<name>.unreadable-<UTC time>" (like "keys.json.unreadable-20270101T120000Z"), so that
// the user or a later version can still recover it. The copy is a hard link, so the file
// also stays under its own name until the replacement lands. At most
// `keptUnreadableCopies` copies of one name are kept, the oldest removed first. Only a
// regular file with content is kept: the replacement leaves a link's target alone, and
// nothing else holds bytes to lose. Best effort: a failure is not reported, and the
// replacement goes ahead.
inline constexpr std::size_t keptUnreadableCopies = 3;
inline constexpr std::string_view unreadableInfix = ".unreadable-";
void keepUnreadableFile(const std::string& path);

// Removes from `dir` the temporary files of atomic writes that were stopped part-way.
// Only for a directory that no writer uses at the same time: start-up calls it for the
// state directory with the instance lock held, before anything is written there.
inline constexpr std::string_view temporaryPrefix = ".tmp-";
void removeLeftoverTemporaries(const std::string& dir);

}  // namespace pelmora
