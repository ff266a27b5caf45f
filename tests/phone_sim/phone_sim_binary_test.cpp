// The phone-sim executable as the demo and scripts run it: its flags, its start line,
// its request log lines, and how it ends.

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include <boost/json.hpp>

#include "core/accountless/duvurad_invitation.h"
#include "core/accountless/link_facility.h"
#include "tests/phone_sim/sim_client.h"
#include "tests/phone_sim_paths.h"
#include "tests/support/child_process.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::childProcess;
using testing::simClient;
using testing::tempDir;

// Fixes the exact text: member order, no spaces and no further members. A start line that also
// carries an invitation does not match, which is why the accountless test parses its line as JSON.
// The groups are pin, port and verification code.
const std::regex startLine(
    R"re(^\{"pin":"([0-9a-f]{64})","port":([0-9]+),"type":"phone","verification":"([0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4})"\}$)re");

childProcess startBinary(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PELMORA_PHONE_SIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return childProcess::start(argv);
}

struct started {
    std::string pin;
    unsigned short port = 0;
    std::string verification;
};

// A missing or malformed line records a failure but does not end the test. The caller gets port 0
// and empty strings, so it should check the port before connecting or indexing the pin.
started readStartLine(childProcess& child) {
    const auto line = child.readLine(20s);
    std::smatch m;
    if (!line || !std::regex_match(*line, m, startLine)) {
        ADD_FAILURE() << "start line: " << line.value_or("(none)");
        return {};
    }
    return {m[1], static_cast<unsigned short>(std::stoi(m[2])), m[3]};
}

// Rebuilds the code from the first 12 digits of the pin, with a dash before digits 4 and 8:
// "0a1b2c3d4e5f..." gives "0A1B-2C3D-4E5F". The pin must have at least 12 characters.
std::string upperCode(const std::string& pin) {
    std::string code;
    for (int i = 0; i < 12; ++i) {
        if (i == 4 || i == 8) code += '-';
        code += static_cast<char>(std::toupper(static_cast<unsigned char>(pin[i])));
    }
    return code;
}

TEST(phoneSimBinary, printsItsPinLogsRequestsAndEndsWithItsInput) {
    tempDir dir;
    auto child = startBinary({"-key-dir", dir.file("keys"), "-port", "0", "-log"});
    const started s = readStartLine(child);
    ASSERT_NE(s.port, 0);
    EXPECT_EQ(s.verification, upperCode(s.pin));

    simClient client(s.port);
    EXPECT_EQ(client.presentedPin(), s.pin);
    auto req = testing::makeRequest(testing::http::verb::post, "/x?y=1", s.port, "ping");
    req.set("X-Probe", "<&>");
    EXPECT_EQ(client.send(req).result_int(), 404);

    // Log lines share the output with the start line, so this read gets the request only because
    // the start line was consumed first.
    const auto line = child.readLine(20s);
    ASSERT_TRUE(line);
    const auto logged = boost::json::parse(*line);
    EXPECT_EQ(logged.at("type"), "request");
    EXPECT_EQ(logged.at("method"), "POST");
    EXPECT_EQ(logged.at("target"), "/x?y=1");
    EXPECT_EQ(logged.at("body"), "ping");
    const auto& headers = logged.at("headers").as_array();
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers.front(), boost::json::parse(R"(["Host","127.0.0.1:)" + std::to_string(s.port) + R"("])"));
    // Both sides are parsed JSON, so the check holds whether the line spells "<&>" plainly or with
    // escapes.
    EXPECT_NE(std::find(headers.begin(), headers.end(), boost::json::parse(R"(["X-Probe","<&>"])")), headers.end());

    // End of input alone must end the process, with exit code 0 and no signal.
    child.closeStdin();
    EXPECT_EQ(child.wait(20s), 0);
}

TEST(phoneSimBinary, keepsItsPinAcrossRunsAndEndsOnSignals) {
    tempDir dir;
    std::string pin;
    // Both runs use one key folder: the first sets the expected pin, the second must present it
    // again. Exit code 0 means the process handled the signal and ended in order.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto child = startBinary({"-key-dir", dir.file("keys"), "-port=0", "-name", "Test Phone"});
        const started s = readStartLine(child);
        ASSERT_NE(s.port, 0);
        if (pin.empty()) pin = s.pin;
        EXPECT_EQ(s.pin, pin);
        simClient client(s.port);
        auto page = client.send(testing::makeRequest(testing::http::verb::get, "/", s.port));
        EXPECT_NE(page.body().find("<title>Test Phone</title>"), std::string::npos);
        child.signal(sig);
        EXPECT_EQ(child.wait(20s), 0);
    }

    auto rotated = startBinary({"-key-dir", dir.file("keys"), "-port", "0", "-rotate-key"});
    const started r = readStartLine(rotated);
    // If the start line was unreadable, the empty pin would pass this check, but readStartLine has
    // then already failed the test.
    EXPECT_NE(r.pin, pin);
    rotated.closeStdin();
    EXPECT_EQ(rotated.wait(20s), 0);
}

TEST(phoneSimBinary, refusesBadCommandLines) {
    tempDir dir;
    struct caseSpec {
        std::vector<std::string> args;
        int code;
    };
    // Code 2 stands for a command line that is refused: no key folder, a port one past 65535, an
    // unknown flag, a flag without its value. Code 1 stands for well-formed flags with which the
    // phone cannot start, here an address that cannot be listened on.
    const caseSpec cases[] = {
        {{}, 2},
        {{"-port", "0"}, 2},
        {{"-key-dir", dir.file("k"), "-port", "65536"}, 2},
        {{"-key-dir", dir.file("k"), "-bogus"}, 2},
        {{"-key-dir", dir.file("k"), "-port"}, 2},
        {{"-key-dir", dir.file("k"), "-port", "0", "-listen", "nowhere"}, 1},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto child = startBinary(c.args);
        EXPECT_EQ(child.wait(20s), c.code);
    }
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

TEST(phoneSimBinary, printsAnAccountlessInvitationAndAnswersPollsAsItsFlagsSay) {
    tempDir dir;
    linkAddress invitationAddress;
    // Each key gets its own fill byte, so keys swapped on the way would change the formatted
    // address.
    invitationAddress.peerKey.fill(1);
    invitationAddress.discoKey.fill(2);
    invitationAddress.presharedKey.fill(3);
    invitationAddress.region = 1;
    // Same keys, but a relay list in place of the region, so the two formatted addresses differ
    // and the checks can tell which one came back.
    linkAddress connectionAddress = invitationAddress;
    connectionAddress.region = 0;
    connectionAddress.relays = {{1, "sim"}};
    const std::string connection = formatLinkAddress(connectionAddress);
    auto child = testing::childProcess::start({PELMORA_PHONE_SIM_BINARY, "-key-dir", dir.file("keys"), "-port", "0",
                                               "-link-address", formatLinkAddress(invitationAddress),
                                               "-link-connection", connection, "-approve-link",
                                               "-link-token-bytes", "40"});
    const auto line = child.readLine(20s);
    ASSERT_TRUE(line);
    auto first = boost::json::parse(*line).as_object();
    const std::string pin(first["pin"].as_string());
    auto invitation = parseDuvuradInvitation(std::string(first["invitation"].as_string()));
    ASSERT_TRUE(invitation) << *line;
    EXPECT_EQ(invitation->pin, pin);
    EXPECT_EQ(invitation->address, formatLinkAddress(invitationAddress));

    testing::simClient client(static_cast<unsigned short>(first["port"].as_int64()));
    auto req = testing::makeRequest(testing::http::verb::post, "/api/duvurad/pair",
                                    static_cast<unsigned short>(first["port"].as_int64()),
                                    R"({"device":{},"nonce":"n","via":"qr"})");
    auto res = client.send(req);
    ASSERT_EQ(res.result_int(), 200) << res.body();
    auto answer = boost::json::parse(res.body()).as_object();
    // With -approve-link the first request is already answered as paired. The expected token
    // length is the 40 given to -link-token-bytes.
    EXPECT_EQ(answer["State"].as_string(), "paired");
    EXPECT_EQ(answer["Connection"].as_string(), connection);
    EXPECT_EQ(answer["Token"].as_string().size(), 40u);
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(10s), 0);
}

}  // namespace
}  // namespace pelmora
