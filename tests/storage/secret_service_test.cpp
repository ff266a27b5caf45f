// The Secret Service path of the key store, against a real gnome-keyring-daemon. The
// test starts a private session bus with dbus-run-session, unlocks a fresh keyring in a
// temporary home, and runs itself again inside that session; the inner run does the
// checks. Without the tools, or when the daemon cannot start, it skips and says why.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/storage/key_store.h"
#include "tests/storage/test_files.h"

namespace pelmora {
namespace {

using testing::bytesOf;
using testing::exists;
using testing::namesWithPrefix;
using testing::readText;
using testing::tempDir;

constexpr const char* insideFlag = "PELMORA_TEST_INSIDE_SECRET_SESSION";
constexpr int keyringFailed = 77;

bool onPath(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string selfPath() {
    std::array<char, 4096> buf{};
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// The bytes the Secret Service holds for an account, as the user's own tool sees them.
std::string lookUpWithSecretTool(const std::string& account) {
    std::string out;
    FILE* p = ::popen(("secret-tool lookup account " + account + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 256> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

void checkInsideSession() {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    tempDir dir;
    const std::string account = keyAccount(dir.path());
    const std::string file = joinPath(dir.path(), account + ".key");

    systemKeys keys(dir.path());
    auto first = stateKey(keys, dir.path());
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->size(), 32u);
    EXPECT_FALSE(exists(file)) << "the key went to a file although a Secret Service answered";
    EXPECT_TRUE(namesWithPrefix(dir.path(), "").size() == 2u);
    if (onPath("secret-tool")) {
        EXPECT_EQ(lookUpWithSecretTool(account), testing::textOf(*first));
    }

    systemKeys again(dir.path());
    auto second = stateKey(again, dir.path());
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, *first);

    // A leftover key file of the wrong length does not hide the stored key ...
    ASSERT_TRUE(writeFileAtomic(file, std::string_view("short"), 0600));
    auto withLeftover = stateKey(again, dir.path());
    ASSERT_TRUE(withLeftover);
    EXPECT_EQ(*withLeftover, *first);

    // ... and a saved key removes it.
    ASSERT_TRUE(keys.Save(account, *first));
    EXPECT_FALSE(exists(file));

    // A key file from a start without the service wins: the files sealed since are under it.
    const auto fileKey = bytesOf("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(writeFileAtomic(file, fileKey, 0600));
    auto fromFile = stateKey(keys, dir.path());
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(*fromFile, fileKey);

    // Delete clears both places; the next start makes a new key.
    ASSERT_TRUE(keys.Delete(account));
    EXPECT_FALSE(exists(file));
    auto loaded = keys.Load(account);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded->empty());
    EXPECT_TRUE(keys.Delete(account));
    auto fresh = stateKey(keys, dir.path());
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *first);
    EXPECT_TRUE(keys.Delete(account));
}

TEST(systemKeysSecretService, keepsTheKeyInTheSessionsSecretService) {
    if (std::getenv(insideFlag) != nullptr) {
        checkInsideSession();
        return;
    }
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"})
        if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed; no Secret Service to test against";
    const std::string self = selfPath();
    ASSERT_FALSE(self.empty());

    tempDir home;
    const std::string log = home.file("inner.log");
    // GLib is not built for ThreadSanitizer, so its own worker thread looks racy to it;
    // only races with a GLib frame are silenced, and only in the inner run.
    const std::string suppressions = home.file("tsan.supp");
    ASSERT_TRUE(writeFileAtomic(suppressions,
                                std::string_view("race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n"
                                                 "race:libsecret-1.so\n"),
                                0600));
    const std::string script =
        "echo pelmora-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; "
        "exec \"$0\" --gtest_filter=systemKeysSecretService.*";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv(insideFlag, "1", 1);
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("TSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
        FILE* out = std::freopen(log.c_str(), "w", stdout);
        if (out == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(126);
        ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(), self.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string output = readText(log);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    if (WEXITSTATUS(status) == keyringFailed)
        GTEST_SKIP() << "gnome-keyring-daemon could not be started under dbus-run-session";
    ASSERT_EQ(WEXITSTATUS(status), 0) << output;
    ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
}

}  // namespace
}  // namespace pelmora
