#pragma once
// A child process for tests: started with pipes on its standard streams, read line by
// line with a time limit, waited for with a time limit, and killed (by its pid only)
// if a test leaves it running. Also the temporary directory the test suites share and
// a wait for a condition another thread makes true.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::testing {

class childProcess {
public:
    // Starts `argv[0]` with the arguments; stdin is a pipe unless `stdinClosed`.
    static childProcess start(const std::vector<std::string>& argv, bool stdinClosed = false);
    childProcess(childProcess&& other) noexcept;
    childProcess(const childProcess&) = delete;
    ~childProcess();

    pid_t pid() const { return pid_; }

    // The next line of standard output without its line feed; none on end or time-out.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Everything left on standard output/error until the process closes them.
    std::string readRestOfStdout(std::chrono::milliseconds timeout);
    std::string readStderr(std::chrono::milliseconds timeout);

    void closeStdin();
    void signal(int sig);
    // The exit code, or -signal when killed; none on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    childProcess() = default;
    std::optional<std::string> readLineFrom(int fd, std::string& buffer, std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string outBuffer_, errBuffer_;
    std::optional<int> status_;
};

// Polls `condition` until it holds or `timeout` passes; true when it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh temporary directory, removed with everything in it at destruction. A daemon a
// test started may still be writing there as it shuts down, so removal is retried a few
// times before the directory is left behind.
class tempDir {
public:
    tempDir();
    ~tempDir();
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes `content` to the file `name` inside, replacing what was there.
    void write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

}  // namespace pelmora::testing
