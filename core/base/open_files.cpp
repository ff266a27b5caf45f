#include "core/base/open_files.h"

#include <sys/resource.h>

#include <fstream>

namespace pelmora {

namespace {

// The most descriptors the kernel lets one process have; a soft limit above it fails.
rlim_t systemMostOpenFiles() {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long most = 0;
    if (!(in >> most)) return RLIM_INFINITY;
    return static_cast<rlim_t>(most);
}

}  // namespace

void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) wanted = systemMostOpenFiles();
    if (wanted == RLIM_INFINITY || wanted <= limit.rlim_cur) return;
    limit.rlim_cur = wanted;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace pelmora
