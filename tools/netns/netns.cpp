/*
 * Drives the ip tool as a child process to make, link and delete named network namespaces, and
 * moves single threads into them with setns. The lab's methods all reach the tool through `ip`,
 * which hands the command to `run` and turns a non-zero status into an error. `make` records a
 * name as soon as its namespace exists, so a later step that fails needs no clean-up of its own:
 * the destructor deletes what was recorded. The process id in the name is what lets `removeStale`
 * find namespaces whose lab never got that far.
 */
#include "tools/netns/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

extern char** environ;

namespace pelmora {

namespace {

constexpr const char* netnsDir = "/var/run/netns/";

// A status of -1 means there is no exit code: the pipe or the start failed, or a signal ended the
// child. Callers treat only 0 as success.
struct runOutcome {
    int status = -1;
    std::string output;
};

// posix_spawn rather than fork: the process may already run threads.
runOutcome run(const std::vector<std::string>& argv) {
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child and of children started by other threads
    // meanwhile. The dup2 copies on 1 and 2 do not carry the flag, so the child still has its
    // output. A leaked write end would keep the read loop below from ever seeing the end.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // The pointers lead into `argv`, which outlives the spawn. The first element is used as a path
    // as it stands, without a PATH search, so it has to be a full one.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    runOutcome outcome;
    if (spawned != 0) {
        ::close(pipeFds[0]);
        outcome.output = "cannot start " + argv[0];
        return outcome;
    }
    char buf[1024];
    // Reads until every write end is closed, the parent's own included. This comes before waitpid
    // because a child that fills the pipe would block in its write and never exit.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        outcome.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace

std::string netnsLab::ipTool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

std::optional<std::string> netnsLab::unavailable() {
    // Worked out once per process and then kept, so installing the tool later does not change the
    // answer. The last check makes a real namespace, which `probe` deletes again as the lambda
    // returns.
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        if (::geteuid() != 0)
            return "making network namespaces needs root; running as uid " + std::to_string(::geteuid());
        if (ipTool().empty()) return std::string("the ip tool (iproute2) is not installed");
        netnsLab probe;
        if (auto made = probe.make("probe"); !made)
            return "cannot make a network namespace here: " + made.error().message();
        return std::nullopt;
    }();
    return why;
}

// Newest first. Errors are dropped, since a destructor has nobody to report them to, and one
// failed delete does not keep the others from being tried.
netnsLab::~netnsLab() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)ip({"netns", "delete", *it});
}

result<std::string> netnsLab::make(const std::string& tag) {
    // In process 4321 with the default prefix, the tag "aphone" gives "pmlan-4321-aphone". A tag
    // can be used once per prefix and process at a time, as the tool refuses a name that exists.
    const std::string name = prefix_ + "-" + std::to_string(::getpid()) + "-" + tag;
    if (auto made = ip({"netns", "add", name}); !made) return std::unexpected(made.error());
    // Recorded before the loopback step, so that a failure there still leaves the name for the
    // destructor.
    made_.push_back(name);
    if (auto up = ip({"-n", name, "link", "set", "lo", "up"}); !up) return std::unexpected(up.error());
    return name;
}

// Static, so it records nothing: a namespace added by calling this directly is not deleted with a
// lab.
result<void> netnsLab::ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ipTool()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto outcome = run(argv);
    if (outcome.status == 0) return {};
    std::string command = "ip";
    for (const auto& a : args) command += " " + a;
    return std::unexpected(error(command + ": " + outcome.output));
}

result<void> netnsLab::ipSteps(const std::vector<std::vector<std::string>>& steps) {
    for (const auto& step : steps) {
        if (auto done = ip(step); !done) return done;
    }
    return {};
}

// Both ends are created straight inside their namespaces and never show up in this process's own.
// Interface names hold at most 15 characters, and "-phone" takes 6, so `tag` can have up to 9.
result<netnsPair> netnsLab::makePair(const std::string& tag, const std::vector<std::string>& phoneAddresses,
                                     const std::string& coreAddress) {
    auto phone = make(tag + "phone");
    if (!phone) return std::unexpected(phone.error());
    auto core = make(tag + "core");
    if (!core) return std::unexpected(core.error());
    const std::string phoneEnd = tag + "-phone";
    const std::string coreEnd = tag + "-core";
    std::vector<std::vector<std::string>> steps = {
        {"link", "add", phoneEnd, "netns", *phone, "type", "veth", "peer", "name", coreEnd, "netns", *core},
    };
    for (const auto& address : phoneAddresses)
        steps.push_back({"-n", *phone, "addr", "add", address + "/24", "dev", phoneEnd});
    steps.push_back({"-n", *phone, "link", "set", phoneEnd, "up"});
    steps.push_back({"-n", *core, "addr", "add", coreAddress + "/24", "dev", coreEnd});
    steps.push_back({"-n", *core, "link", "set", coreEnd, "up"});
    if (auto linked = ipSteps(steps); !linked) return std::unexpected(linked.error());
    return netnsPair{*phone, *core};
}

result<std::string> netnsLab::makeLinkedHere(const std::string& tag, const std::string& hostEnd,
                                             const std::string& hostAddress,
                                             const std::vector<std::string>& addresses) {
    auto ns = make(tag);
    if (!ns) return ns;
    // The end inside has a namespace of its own, so a fixed name never clashes.
    const std::string inner = "lan0";
    // The namespace has to exist before the link names it. `hostEnd` is created in this process's
    // own namespace, so that name must be free there.
    std::vector<std::vector<std::string>> steps = {
        {"link", "add", hostEnd, "type", "veth", "peer", "name", inner, "netns", *ns},
        {"addr", "add", hostAddress + "/24", "dev", hostEnd},
        {"link", "set", hostEnd, "up"},
    };
    for (const auto& address : addresses) steps.push_back({"-n", *ns, "addr", "add", address + "/24", "dev", inner});
    steps.push_back({"-n", *ns, "link", "set", inner, "up"});
    // On failure the namespace goes with the lab, and the pair, the end here included,
    // with the namespace.
    if (auto linked = ipSteps(steps); !linked) return std::unexpected(linked.error());
    return ns;
}

int netnsLab::removeStale() const {
    const std::string mine = prefix_ + "-";
    int removed = 0;
    for (const auto& name : namedNetns()) {
        // The dash is part of the match, so the prefix "pmlan" leaves "pmlan2-77-a" alone.
        if (name.rfind(mine, 0) != 0) continue;
        const std::string_view rest = std::string_view(name).substr(mine.size());
        int pid = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // For "pmlan-4321-probe" the rest is "4321-probe": the number is 4321 and parsing stops at
        // the dash. Names without a number, or with no dash right after it, are not of the lab's
        // form and stay.
        if (ec != std::errc{} || end == rest.data() + rest.size() || *end != '-' || pid <= 0) continue;
        // Signal 0 delivers nothing and only tests for the process. Just ESRCH proves that it is
        // gone; EPERM means it runs under another user. A process id in use again keeps the
        // namespace for now.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        if (ip({"netns", "delete", name})) ++removed;
    }
    return removed;
}

std::vector<std::string> namedNetns() {
    std::vector<std::string> names;
    DIR* dir = ::opendir(netnsDir);
    // A folder that is missing or cannot be opened gives an empty list, the same as having no
    // namespaces.
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// The result says only whether the namespace was entered; `fn` reports through what it captures.
// It must not throw, because an exception leaving a thread's function ends the process. The thread
// is thrown away afterwards, so nothing has to switch back.
result<void> runInNetns(const std::string& ns, const std::function<void()>& fn) {
    result<void> entered;
    std::thread worker([&] {
        const int fd = ::open((netnsDir + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            entered = std::unexpected(error::fromErrno(errno, "open", netnsDir + ns));
            return;
        }
        const int joined = ::setns(fd, CLONE_NEWNET);
        // Kept before the close, which may overwrite errno. The descriptor is not needed after
        // setns, as the thread itself then holds the namespace.
        const int err = errno;
        ::close(fd);
        if (joined != 0) {
            entered = std::unexpected(error::fromErrno(err, "setns", ns));
            return;
        }
        fn();
    });
    worker.join();
    return entered;
}

}  // namespace pelmora
