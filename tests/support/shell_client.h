#pragma once
// The shell of a running core process as a test reaches it: its address and key read
// from the shell line, and plain HTTP/1.1 requests to it that a hang cannot hold up.

#include <chrono>
#include <optional>
#include <regex>
#include <string>

namespace pelmora::testing {

// {"type":"shell","url":"http://127.0.0.1:<port>/?s=<16 hex>#k=<64 hex>"}
extern const std::regex shellLine;

struct shellAddress {
    int port = 0;
    std::string key;
};

// The port of a shell line, or 0 when the line is not one.
int shellPort(const std::optional<std::string>& line);
// The port and key of a shell line; port 0 when the line is not one.
shellAddress shellOf(const std::optional<std::string>& line);

// A connection to 127.0.0.1:port; -1 when none could be made.
int connectLoopback(int port);
// Everything the peer sends until it closes, or what came until `bound` passed.
std::string readUntilClosed(int fd, std::chrono::milliseconds bound);

// One HTTP/1.1 request to the shell with its key; the status line and body of the
// answer joined by "|". A core that does not answer within `bound` gives what arrived
// until then, so a hang fails the test instead of holding it up.
std::string shellRequest(const shellAddress& shell, const std::string& method, const std::string& path,
                         const std::string& body = "", std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace pelmora::testing
