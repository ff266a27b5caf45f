/*
 * Finds a core's port and key in its shell line and talks to it over plain blocking sockets.
 * shellOf gives the address; shellRequest connects to it, writes one request and reads until the
 * peer closes, which the Connection header asks for. Failures show as port 0, descriptor -1 or
 * whatever text had arrived.
 */
#include "tests/support/shell_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmora::testing {

const std::regex shellLine(
    R"(^\{"type":"shell","url":"http://127\.0\.0\.1:([0-9]+)/\?s=[0-9a-f]{16}#k=[0-9a-f]{64}"\}$)");

int shellPort(const std::optional<std::string>& line) {
    std::smatch m;
    // The whole line has to match, so a trailing carriage return or a key of 63 digits also gives
    // 0.
    if (!line || !std::regex_match(*line, m, shellLine)) return 0;
    return std::stoi(m[1]);
}

shellAddress shellOf(const std::optional<std::string>& line) {
    shellAddress a{shellPort(line), ""};
    // Skips the three characters of "#k=" and takes the 64 digits; a nonzero port means the line
    // matched, so both are there.
    if (a.port) a.key = line->substr(line->find("#k=") + 3, 64);
    return a;
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string readUntilClosed(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string answer;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // poll gets only the time left, so a trickle of bytes cannot extend the bound: with 500 ms
        // and data at 400 ms, the next wait lasts at most 100 ms.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return answer;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return answer;
        answer.append(buf, static_cast<std::size_t>(n));
    }
}

std::string shellRequest(const shellAddress& shell, const std::string& method, const std::string& path,
                         const std::string& body, std::chrono::milliseconds bound) {
    const int fd = connectLoopback(shell.port);
    if (fd < 0) return "";
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell.port) +
                                "\r\nX-Key: " + shell.key + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(fd, request.data(), request.size());
    const std::string answer = readUntilClosed(fd, bound);
    ::close(fd);
    const auto statusEnd = answer.find("\r\n");
    const auto bodyStart = answer.find("\r\n\r\n");
    // Without a full header block the raw text is returned, so a cut-off answer stays visible; a
    // complete one reads like "HTTP/1.1 200 OK|{}".
    if (statusEnd == std::string::npos || bodyStart == std::string::npos) return answer;
    return answer.substr(0, statusEnd) + "|" + answer.substr(bodyStart + 4);
}

}  // namespace pelmora::testing
