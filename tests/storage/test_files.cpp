/*
 * Lists directory entries by prefix and runs a read that might block on a FIFO without letting the
 * test hang.
 */
#include "tests/storage/test_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

void runWithoutWaitingOn(const std::string& fifo, const std::function<void()>& read) {
    // The reader thread uses done and read by reference, so it must be joined before this function
    // returns.
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread reader([&] {
        read();
        done.set_value();
    });
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the read waits on " << fifo;
        // O_NONBLOCK makes this open fail at once when no reader has the FIFO open, instead of
        // blocking in turn.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    reader.join();
}

}  // namespace pelmora::testing
