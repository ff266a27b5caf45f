/*
 * Answers one route with JSON: without a name, the list of notice files in a directory; with one,
 * that file's text. The route handler picks the branch from the query, calls the lister or the
 * reader, and sends a single reply. Both read the disk afresh on each call and share no state. The
 * reader checks the name first, then the path, then the opened descriptor, and that order matters.
 */
#include "core/server/licenses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/base/json.h"
#include "core/server/http_server.h"
#include "core/base/url_path.h"

namespace pelmora {

namespace {

constexpr const char* invalidName = "invalid license name";
constexpr const char* notFound = "license not found";

// Owns one descriptor and closes it on every return path; a negative value from a failed open is
// held but never closed.
class fileHandle {
public:
    explicit fileHandle(int fd) : fd_(fd) {}
    fileHandle(const fileHandle&) = delete;
    fileHandle& operator=(const fileHandle&) = delete;
    ~fileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::vector<std::string> listLicenses(const std::string& dir) {
    std::vector<std::string> names;
    if (dir.empty()) return names;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    // A directory that cannot be opened skips the loop, and an error midway ends it, so the names
    // gathered so far are still returned.
    for (; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        std::error_code statError;
        // symlink_status: a link is listed as a link, never as what it points to.
        if (!std::filesystem::is_regular_file(it->symlink_status(statError)) || statError) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

result<std::string> readLicense(const std::string& dir, std::string_view name) {
    if (dir.empty() || name.empty()) return std::unexpected(error(invalidName));
    // Without separators the joined path stays one entry directly inside `dir`; the leading dot
    // check below also rules out "..".
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return std::unexpected(error(invalidName));
    if (name.front() == '.') return std::unexpected(error(invalidName));
    // A NUL would cut the name short in the system call; no file can have it.
    if (name.find('\0') != std::string_view::npos) return std::unexpected(error(notFound, errorKind::notFound));

    const std::string path = (std::filesystem::path(dir) / std::string(name)).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(error(notFound, errorKind::notFound));

    // O_NOFOLLOW and the second look: a link, FIFO or device swapped in after the lstat
    // is refused as well, and O_NONBLOCK keeps a FIFO from holding up the open.
    fileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) return std::unexpected(error::fromErrno(errno, "open", path));
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(error(notFound, errorKind::notFound));

    std::string text;
    text.resize(maxLicenseBytes);
    std::size_t filled = 0;
    // One read may return less than asked, so reading goes on until end of file or a full buffer.
    // A 1000-byte file gives 1000, then 0, and the text is cut to 1000.
    while (filled < maxLicenseBytes) {
        const auto n = ::read(file.get(), text.data() + filled, maxLicenseBytes - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error::fromErrno(errno, "read", path));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    return text;
}

boost::asio::awaitable<void> serveLicenses(const std::string& dir, httpExchange& exchange) {
    using status = httpExchange::status;
    // A missing name and an empty one ("?name=") both give the list.
    const auto name = firstQueryValue(exchange.rawQuery(), "name").value_or("");
    jsonWriter w;
    w.beginObject();
    auto code = status::ok;
    if (name.empty()) {
        w.key("files").beginArray();
        for (const auto& file : listLicenses(dir)) w.string(file);
        w.endArray();
    } else if (auto text = readLicense(dir, name)) {
        w.member("name", name);
        w.member("text", *text);
    } else {
        // Every failure of the reader, a bad name or a read error included, becomes a 404; only
        // the message differs.
        code = status::not_found;
        w.member("error", text.error().message());
    }
    w.endObject();
    std::string body = std::move(w).text();
    body += '\n';
    co_await exchange.replyJSON(code, std::move(body));
}

}  // namespace pelmora
