/*
 * Checks how a device description is put together: from a set of sources, from supplied fields
 * merged with computed ones, and from the text of an os-release file. Most device tests use a
 * fixture whose lambdas count their reads, so they can check both the values and how much reading
 * they cost. One test makes the first computation block and starts further callers meanwhile, to
 * show that they share its result. The last test runs against the real machine and so expects
 * Linux.
 */
#include "core/process/device_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmora {
namespace {

// Sources that count how often each is read.
struct countedSources {
    std::atomic<int> hostReads{0}, modelReads{0}, osReads{0};
    std::string host = "studio.local", model = "ThinkPad X1", os = "Debian GNU/Linux 12 (bookworm)";

    // The lambdas capture this, so the fixture must stay in place and outlive whatever was built
    // from them. The tests declare it before the deviceInfo, which is therefore destroyed first.
    computerSources sources() {
        return {"linux",
                [this] { ++hostReads; return host; },
                [this] { ++modelReads; return model; },
                [this] { ++osReads; return os; }};
    }
    // One full computation reads three sources, so a total of 3 after two get() calls means the
    // second call read nothing.
    int reads() const { return hostReads + modelReads + osReads; }
};

TEST(readComputer, dropsExactlyATrailingLowerCaseLocal) {
    // One suffix at most is cut: "a.local.local" gives "a.local". A host that is nothing but
    // ".local" ends as an empty name.
    struct {
        std::string host, name;
    } cases[] = {
        {"studio.local", "studio"},
        {"studio.LOCAL", "studio.LOCAL"},
        {"studio.Local", "studio.Local"},
        {".local", ""},
        {"local", "local"},
        {"a.local.local", "a.local"},
        {"studiolocal", "studiolocal"},
        {"studio.locals", "studio.locals"},
        {"studio.local.", "studio.local."},
        {"studio", "studio"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        countedSources s;
        s.host = c.host;
        const Device d = readComputer(s.sources());
        EXPECT_EQ(d.Name, c.name);
        EXPECT_EQ(d.Platform, "linux");
        EXPECT_EQ(d.Model, "ThinkPad X1");
        EXPECT_EQ(d.OS, "Debian GNU/Linux 12 (bookworm)");
    }
}

TEST(deviceInfo, suppliedFieldsWinAndTheRestIsComputed) {
    // Computing is all or nothing: with a single field missing, as in the last case, all three
    // sources are still read and the supplied values then win.
    struct {
        const char* name;
        Device given, expected;
        int reads;
    } cases[] = {
        {"all four given: nothing is read", {"Desk", "windows", "M", "Windows 11"}, {"Desk", "windows", "M", "Windows 11"}, 0},
        {"only a name", {"Desk", "", "", ""}, {"Desk", "linux", "ThinkPad X1", "Debian GNU/Linux 12 (bookworm)"}, 3},
        {"nothing given", {}, {"studio", "linux", "ThinkPad X1", "Debian GNU/Linux 12 (bookworm)"}, 3},
        {"three given", {"Desk", "bsd", "", "BSD"}, {"Desk", "bsd", "ThinkPad X1", "BSD"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        countedSources s;
        deviceInfo info(c.given, s.sources());
        EXPECT_EQ(info.get(), c.expected);
        EXPECT_EQ(info.get(), c.expected);
        EXPECT_EQ(s.reads(), c.reads);
    }
}

TEST(deviceInfo, emptyComputedFieldsStayEmpty) {
    countedSources s;
    s.host = "";
    s.model = "";
    deviceInfo info({}, s.sources());
    // An empty answer from a source is a valid result; no placeholder takes its place.
    EXPECT_EQ(info.get(), (Device{"", "linux", "", "Debian GNU/Linux 12 (bookworm)"}));
}

// Callers that arrive while the first computation runs wait for it and share its result.
TEST(deviceInfo, concurrentCallersShareOneComputation) {
    // Guards started and release; the blocked computation and the test thread both use it.
    std::mutex m;
    std::condition_variable cv;
    bool started = false, release = false;
    std::atomic<int> computations{0};
    computerSources sources{"linux",
                            [&] {
                                ++computations;
                                std::unique_lock lock(m);
                                started = true;
                                cv.notify_all();
                                // The wait gives up m while it blocks, which lets the test thread
                                // see started and later set release.
                                cv.wait(lock, [&] { return release; });
                                return std::string("first");
                            },
                            [] { return std::string("model"); },
                            [] { return std::string("os"); }};
    auto info = std::make_shared<deviceInfo>(Device{}, sources);

    computeInBackground(info);
    {
        // Without this wait one of the callers below could begin the computation itself, and the
        // background run would go untested.
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return started; });
    }
    // Sized up front and never resized, so every thread can write its own element without a lock.
    std::vector<Device> seen(8);
    std::atomic<std::size_t> arrived{0};
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < seen.size(); ++i)
        callers.emplace_back([&, i] {
            // Counted before get(), so the loop below knows that all eight threads are about to
            // call it, not that they already wait inside.
            ++arrived;
            seen[i] = info->get();
        });
    while (arrived < seen.size()) std::this_thread::yield();
    {
        // Changed under m so that the waiting thread cannot check the predicate, miss the
        // notification and then sleep for good.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto& t : callers) t.join();

    EXPECT_EQ(computations, 1);
    for (const auto& d : seen) EXPECT_EQ(d, (Device{"first", "linux", "model", "os"}));
}

TEST(osReleaseLabel, takesThePrettyNameUnquoted) {
    // Backslash escapes inside double quotes are resolved, an empty PRETTY_NAME falls back to
    // NAME, and the last of several assignments counts. Commented lines are skipped, while
    // indentation and a trailing carriage return do no harm.
    struct {
        const char* text;
        const char* label;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
        {"PRETTY_NAME=Alpine\n", "Alpine"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME \\\\\"\n", "Say \"hi\" $HOME \\"},
        {"NAME=Fedora\n", "Fedora"},
        {"PRETTY_NAME=\"\"\nNAME=\"Fedora Linux\"\n", "Fedora Linux"},
        {"# PRETTY_NAME=\"commented\"\nNAME=Void\n", "Void"},
        {"  PRETTY_NAME=\"Indented\"  \r\n", "Indented"},
        {"ID=none\nVERSION_ID=1\n", ""},
        {"", ""},
        {"PRETTY_NAME=\"Last wins\"\nPRETTY_NAME=\"Really last\"", "Really last"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(osReleaseLabel(c.text), c.label);
    }
}

TEST(systemSources, describeThisComputerAsLinux) {
    // The real values differ between machines, so the checks cover only what holds on each of
    // them.
    const Device d = readComputer();
    EXPECT_EQ(d.Platform, "linux");
    EXPECT_FALSE(d.OS.empty());
    EXPECT_FALSE(d.Name.ends_with(".local"));
}

}  // namespace
}  // namespace pelmora
