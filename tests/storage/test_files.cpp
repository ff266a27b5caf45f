#include "tests/storage/test_files.h"

#include <dirent.h>

namespace pelmora::testing {

std::vector<std::string> namesWithPrefix(const std::string& dir, std::string_view prefix) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.starts_with(prefix)) names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

}  // namespace pelmora::testing
