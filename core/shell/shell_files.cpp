/*
 * Finds a page file by linear scan, returning a pointer into the table.
 */
#include "core/shell/shell_files.h"

namespace pelmora {

const shellFile* findShellFile(std::string_view name) {
    for (const auto& file : shellFiles())
        if (file.name == name) return &file;
    return nullptr;
}

}  // namespace pelmora
