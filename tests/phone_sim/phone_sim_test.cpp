// The simulated phone in-process: its key and pin, the page over keep-alive HTTPS, the
// request log, and the websocket's echo, stream and sink modes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/json.hpp>

#include "tests/phone_sim/sim_client.h"
#include "tests/support/child_process.h"
#include "tools/phone-sim/phone_sim.h"

namespace pelmora {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::http::verb;
using testing::makeRequest;
using testing::simClient;
using testing::tempDir;

const std::regex pinPattern("^[0-9a-f]{64}$");

// Returns null after recording the failure, so callers assert the pointer before using it. Port 0
// keeps phones of different tests from colliding.
std::unique_ptr<phoneSim> startSim(const std::string& keyDir, bool rotate = false) {
    phoneSimOptions options;
    options.keyDir = keyDir;
    options.rotateKey = rotate;
    options.port = 0;
    auto sim = phoneSim::start(std::move(options));
    if (!sim) {
        ADD_FAILURE() << "start: " << sim.error().message();
        return nullptr;
    }
    return std::move(*sim);
}

// A file that cannot be opened reads as an empty string, which the key folder test relies on for
// the file it has removed.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    // The temporary stream is destroyed at the end of the statement, so the content is flushed and
    // closed before the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(phoneSim, keepsItsPinAcrossRestartsAndChangesItOnRotation) {
    tempDir dir;
    const std::string keyDir = dir.file("keys");
    std::string first;
    {
        // The block ends this phone's life before its files are examined and the folder is opened
        // again.
        auto sim = startSim(keyDir);
        ASSERT_TRUE(sim);
        first = sim->pin();
        EXPECT_TRUE(std::regex_match(first, pinPattern)) << first;
        std::string code;
        for (int i = 0; i < 12; ++i) {
            if (i == 4 || i == 8) code += '-';
            code += static_cast<char>(std::toupper(static_cast<unsigned char>(first[i])));
        }
        EXPECT_EQ(sim->verificationCode(), code);
    }
    struct stat st {};
    ASSERT_EQ(::stat((keyDir + "/key.pem").c_str(), &st), 0);
    // st_mode also holds the file type, so the mask leaves just the permission bits. The key is
    // readable and writable by its owner alone; the folder also needs the owner's execute bit to
    // be entered.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(keyDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto again = startSim(keyDir);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pin(), first);
    again.reset();

    auto rotated = startSim(keyDir, true);
    ASSERT_TRUE(rotated);
    const std::string second = rotated->pin();
    EXPECT_NE(second, first);
    rotated.reset();

    // Started without rotation, so the second pin can only come from the folder: rotation must
    // have replaced the stored key, not just the one in memory.
    auto afterRotation = startSim(keyDir);
    ASSERT_TRUE(afterRotation);
    EXPECT_EQ(afterRotation->pin(), second);
}

// Each case makes a valid folder, spoils one file and expects the start to fail. The phone must
// not repair the folder by writing a new key, since that would silently change its pin.
TEST(phoneSim, refusesAKeyFolderItCannotTrustAndLeavesItAlone) {
    tempDir other;
    // The phone is a temporary, gone at the end of this statement; its key files stay behind for
    // the case that needs a valid key from elsewhere.
    ASSERT_TRUE(startSim(other.file("keys")));
    const std::string foreignKey = readFile(other.file("keys/key.pem"));

    struct caseSpec {
        const char* name;
        std::function<void(const std::string& keyDir)> spoil;
    };
    // The foreign key parses without error, so only a comparison with the certificate can reject
    // it. The last two cases leave half a pair, which must not be taken for an empty folder where
    // a new key may be made.
    const caseSpec cases[] = {
        {"key that does not parse", [](const std::string& d) { writeFile(d + "/key.pem", "not a key\n"); }},
        {"certificate that does not parse", [](const std::string& d) { writeFile(d + "/cert.pem", "junk"); }},
        {"key of another certificate", [&](const std::string& d) { writeFile(d + "/key.pem", foreignKey); }},
        {"certificate alone", [](const std::string& d) { std::remove((d + "/key.pem").c_str()); }},
        {"key alone", [](const std::string& d) { std::remove((d + "/cert.pem").c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tempDir dir;
        const std::string keyDir = dir.file("keys");
        ASSERT_TRUE(startSim(keyDir));
        c.spoil(keyDir);
        // Read after the spoiling, so the checks below compare against the spoiled state. A
        // removed file reads as empty here, and recreating it would make the later comparison
        // fail.
        const std::string key = readFile(keyDir + "/key.pem");
        const std::string cert = readFile(keyDir + "/cert.pem");

        phoneSimOptions options;
        options.keyDir = keyDir;
        options.port = 0;
        // Calls start directly because startSim would report the expected refusal as a test
        // failure.
        auto sim = phoneSim::start(options);
        EXPECT_FALSE(sim.has_value());
        EXPECT_EQ(readFile(keyDir + "/key.pem"), key);
        EXPECT_EQ(readFile(keyDir + "/cert.pem"), cert);
    }
}

TEST(phoneSim, presentsTheKeyOfItsPinOnEveryListener) {
    tempDir dir;
    auto sim = startSim(dir.file("a"));
    ASSERT_TRUE(sim);
    auto second = sim->addListener("127.0.0.1", 0);
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(sim->ports().size(), 2u);
    // ports() keeps the order of opening: the port from the start comes first, the added one
    // second.
    EXPECT_EQ(sim->ports()[1], *second);
    EXPECT_NE(*second, sim->port());
    for (unsigned short port : sim->ports()) {
        SCOPED_TRACE(port);
        simClient client(port);
        EXPECT_EQ(client.presentedPin(), sim->pin());
    }

    // The first listener still holds this port, so a second bind to it has to fail.
    auto busy = sim->addListener("127.0.0.1", sim->port());
    EXPECT_FALSE(busy.has_value());
    EXPECT_FALSE(sim->addListener("not-an-address", 0).has_value());

    // Another phone in the same process has a key of its own.
    auto other = startSim(dir.file("b"));
    ASSERT_TRUE(other);
    simClient client(other->port());
    EXPECT_EQ(client.presentedPin(), other->pin());
    EXPECT_NE(other->pin(), sim->pin());
}

// Gives "name=value" strings in logged order with duplicates kept, so one vector comparison checks
// names, values, order and repeats. The prefix match minds case.
std::vector<std::string> headerNames(const loggedRequest& r, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) {
        if (name.starts_with(prefix)) names.push_back(name + "=" + value);
    }
    return names;
}

TEST(phoneSim, servesItsPageOverOneKeptConnectionAndLogsEveryRequest) {
    tempDir dir;
    auto sim = startSim(dir.file("keys"));
    ASSERT_TRUE(sim);
    const unsigned short port = sim->port();
    simClient client(port);

    auto pageReq = makeRequest(verb::get, "/", port);
    // insert() adds a field even when the name is present, where set() would replace it, so both
    // X-Dup values are sent. X-Zeta goes before X-Alpha so that a log that sorted its headers
    // would be noticed.
    pageReq.insert("X-Zeta", "1");
    pageReq.insert("X-Alpha", "2");
    pageReq.insert("X-Dup", "a");
    pageReq.insert("X-Dup", "b");
    auto page = client.send(pageReq);
    ASSERT_EQ(page.result_int(), 200);
    EXPECT_TRUE(page.keep_alive());
    EXPECT_EQ(page[testing::http::field::content_type], "text/html; charset=utf-8");
    const std::string policy(page["Content-Security-Policy"]);
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    // A reference into the page response, which must therefore stay alive until the HEAD check
    // compares its length.
    const std::string& html = page.body();
    EXPECT_NE(html.find(R"(<script src="/phone.js")"), std::string::npos);
    EXPECT_NE(html.find(R"(<link rel="stylesheet" href="/phone.css">)"), std::string::npos);
    EXPECT_NE(html.find(sim->verificationCode()), std::string::npos);
    // The page must run under script-src 'self': no inline script, style or handler.
    EXPECT_FALSE(std::regex_search(html, std::regex("<script(?![^>]*\\ssrc=)")));
    // Looks for a style element, a style attribute, or an attribute such as " onclick=" after
    // white space. The check above uses a lookahead: "<script>" matches and fails the test, while
    // a script tag with " src=" before its closing bracket does not.
    EXPECT_FALSE(std::regex_search(html, std::regex("<style|\\sstyle=|\\son[a-z]+=")));

    auto script = client.send(makeRequest(verb::get, "/phone.js", port));
    ASSERT_EQ(script.result_int(), 200);
    EXPECT_EQ(script[testing::http::field::content_type], "text/javascript; charset=utf-8");
    EXPECT_NE(script.body().find("tell({ type: 'hello' })"), std::string::npos);
    EXPECT_NE(script.body().find("window.parent.postMessage({ pm: message }"), std::string::npos);

    auto styles = client.send(makeRequest(verb::get, "/phone.css", port));
    EXPECT_EQ(styles.result_int(), 200);
    EXPECT_EQ(styles[testing::http::field::content_type], "text/css; charset=utf-8");

    auto head = client.send(makeRequest(verb::head, "/", port));
    EXPECT_EQ(head.result_int(), 200);
    // A HEAD answer has no body but announces the length that the GET answer had.
    EXPECT_EQ(head[testing::http::field::content_length], std::to_string(html.size()));

    auto missing = client.send(makeRequest(verb::post, "/api/nothing", port, "the body"));
    EXPECT_EQ(missing.result_int(), 404);

    // A copy of the log, so clearing the phone's own log further down does not touch it.
    const auto log = sim->requests();
    // Asserted, not just expected, because the loop and the fixed indexes below rely on five
    // entries. The request answered with 404 counts as well.
    ASSERT_EQ(log.size(), 5u);
    const std::pair<std::string, std::string> expected[] = {
        {"GET", "/"}, {"GET", "/phone.js"}, {"GET", "/phone.css"}, {"HEAD", "/"}, {"POST", "/api/nothing"}};
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].method, expected[i].first);
        EXPECT_EQ(log[i].target, expected[i].second);
    }
    EXPECT_EQ(headerNames(log[0], "X-"), (std::vector<std::string>{"X-Zeta=1", "X-Alpha=2", "X-Dup=a", "X-Dup=b"}));
    EXPECT_EQ(log[0].headers.front(), (std::pair<std::string, std::string>{"Host", "127.0.0.1:" + std::to_string(port)}));
    EXPECT_EQ(log[4].body, "the body");

    sim->clearRequests();
    EXPECT_TRUE(sim->requests().empty());
}

TEST(phoneSim, answersRequestsItCannotServeWithTheirStatus) {
    tempDir dir;
    auto sim = startSim(dir.file("keys"));
    ASSERT_TRUE(sim);
    const unsigned short port = sim->port();

    struct caseSpec {
        verb method;
        std::string target;
        bool upgrade;
        int status;
    };
    // Unknown paths give 404, "/ws/" with its slash included; a known path with the wrong method
    // gives 405; "/ws" without an upgrade gives 426. The 400 cases do ask for an upgrade but carry
    // bad options: zero, huge, negative or non-numeric values, or two modes at once. A screen
    // frame starts with two 8-byte numbers, so a size of 8 cannot hold them.
    const caseSpec cases[] = {
        {verb::get, "/nothing", false, 404},
        {verb::get, "/ws/", false, 404},
        {verb::post, "/", false, 405},
        {verb::get, "/ws", false, 426},
        {verb::get, "/ws?stream=1&size=0", true, 400},
        {verb::get, "/ws?stream=1&size=99999999999", true, 400},
        {verb::get, "/ws?stream=1&rate=fast", true, 400},
        {verb::get, "/ws?stream=1&count=-1", true, 400},
        {verb::get, "/ws?stream=1&sink=1", true, 400},
        {verb::get, "/ws?screen=1&sink=1", true, 400},
        {verb::get, "/ws?screen=1&fps=0", true, 400},
        {verb::get, "/ws?screen=1&size=8", true, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        simClient client(port);
        auto req = makeRequest(c.method, c.target, port);
        // The handshake headers are set by hand so that the refusal can be read as an ordinary
        // HTTP response.
        if (c.upgrade) {
            req.set(testing::http::field::connection, "Upgrade");
            req.set(testing::http::field::upgrade, "websocket");
            req.set(testing::http::field::sec_websocket_version, "13");
            req.set(testing::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        }
        EXPECT_EQ(client.send(req).result_int(), c.status);
    }

    // A body announced past the limit is refused before it is read.
    simClient client(port);
    const std::string header = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                               std::to_string(phoneSim::requestBodyLimit + 1) + "\r\n\r\n";
    // Only the header is sent and no body follows, so the 413 has to be decided from
    // Content-Length alone. A phone that waited for the body would leave the read below hanging.
    boost::asio::write(client.stream(), boost::asio::buffer(header));
    beast::flat_buffer buffer;
    testing::http::response<testing::http::string_body> refused;
    testing::http::read(client.stream(), buffer, refused);
    EXPECT_EQ(refused.result_int(), 413);
    // The refused request is logged too, and as the latest one it is at the back.
    EXPECT_EQ(sim->requests().back().target, "/upload");
}

TEST(phoneSim, websocketEchoesTextAndBinaryMessages) {
    tempDir dir;
    auto sim = startSim(dir.file("keys"));
    ASSERT_TRUE(sim);
    simClient client(sim->port());
    auto ws = client.upgrade("/ws");

    std::string large(1 << 20, '\0');
    // Each byte is i * 7 cut to 8 bits: 0, 7, 14, and at i = 37 it wraps from 259 to 3. As 7 is
    // odd, all 256 values occur before the pattern repeats, so lost or shifted bytes show up.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    struct caseSpec {
        const char* name;
        bool text;
        std::string payload;
    };
    // The explicit length 4 keeps the zero bytes; built from the plain literal, that string would
    // stop at the first one and be empty.
    const caseSpec cases[] = {
        {"text", true, "hello phone"},
        {"empty text", true, ""},
        {"binary with zero bytes", false, std::string("\0\1\2\0", 4)},
        {"one mebibyte binary", false, large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the type of the messages written from here on, while got_text() tells the type of
        // the message last read. Each case therefore checks that the echo keeps the type as well
        // as the bytes.
        ws->text(c.text);
        ws->write(boost::asio::buffer(c.payload));
        beast::flat_buffer got;
        ws->read(got);
        EXPECT_EQ(ws->got_text(), c.text);
        // Compared inside EXPECT_TRUE so that a mismatch does not print a mebibyte of binary data.
        EXPECT_TRUE(beast::buffers_to_string(got.data()) == c.payload);
    }
    ws->close(websocket::close_code::normal);

    const auto log = sim->requests();
    // Only the upgrade request is logged; the messages sent over the websocket add no entries.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/ws");
    EXPECT_NE(std::find(log[0].headers.begin(), log[0].headers.end(),
                        std::pair<std::string, std::string>{"Upgrade", "websocket"}),
              log[0].headers.end());
}

TEST(phoneSim, websocketStreamsNumberedFramesOfTheAskedSize) {
    tempDir dir;
    auto sim = startSim(dir.file("keys"));
    ASSERT_TRUE(sim);
    struct caseSpec {
        std::size_t size;
        unsigned rate;
        unsigned count;
    };
    // The size of 3 leaves no room for a full 8-byte number. The 300 frames of 8 bytes carry the
    // count past 255, so the second byte is checked too.
    const caseSpec cases[] = {{65536, 0, 4}, {1 << 20, 0, 2}, {3, 200, 3}, {8, 0, 300}};
    for (const auto& c : cases) {
        const std::string target = "/ws?stream=1&rate=" + std::to_string(c.rate) + "&size=" + std::to_string(c.size) +
                                   "&count=" + std::to_string(c.count);
        SCOPED_TRACE(target);
        simClient client(sim->port());
        auto ws = client.upgrade(target);
        for (unsigned seq = 0; seq < c.count; ++seq) {
            beast::flat_buffer got;
            ws->read(got);
            ASSERT_FALSE(ws->got_text());
            ASSERT_EQ(got.size(), c.size);
            const auto* bytes = static_cast<const unsigned char*>(got.data().data());
            std::uint64_t number = 0;
            // The frame number is stored with its lowest byte first: bytes 2, 1, 0... give 2 + 1 *
            // 256 = 258. A frame shorter than 8 bytes holds only the low bytes that fit.
            for (std::size_t i = 0; i < std::min<std::size_t>(8, c.size); ++i) {
                number |= std::uint64_t{bytes[i]} << (8 * i);
            }
            // Cuts the expected number to what the frame can hold: a size of 3 gives 2^24 - 1.
            // Sizes from 8 up take the other branch because shifting a 64-bit value by 64 is
            // undefined.
            const std::uint64_t mask = c.size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * c.size)) - 1;
            ASSERT_EQ(number, seq & mask);
        }
        // After `count` frames the sim closes the websocket.
        beast::flat_buffer rest;
        beast::error_code ec;
        ws->read(rest, ec);
        // This error means that a proper close handshake took place; a connection that was merely
        // dropped would give another one.
        EXPECT_EQ(ec, websocket::error::closed);
    }
}

TEST(phoneSim, websocketScreenStreamsFramesWithKeyFramesAndAnswersInputBeforeTheNextFrame) {
    tempDir dir;
    auto sim = startSim(dir.file("keys"));
    ASSERT_TRUE(sim);
    simClient client(sim->port());
    // A key frame every 50 ms at 100 frames a second: every fifth frame or so is a key.
    auto ws = client.upgrade("/ws?screen=1&fps=100&size=64&key=256&keyevery=50");
    // Returns the frame number from bytes 0 to 7 and hands the size out through its argument.
    // Bytes 8 to 15 hold the sending time in nanoseconds, also lowest byte first.
    auto readFrame = [&](std::size_t& size) {
        beast::flat_buffer got;
        ws->read(got);
        EXPECT_FALSE(ws->got_text());
        size = got.size();
        const auto* bytes = static_cast<const unsigned char*>(got.data().data());
        std::uint64_t number = 0, sent = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            number |= std::uint64_t{bytes[i]} << (8 * i);
            sent |= std::uint64_t{bytes[8 + i]} << (8 * i);
        }
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        // The phone runs in this process and the stamp is compared with the same steady clock, so
        // a sending time later than now would be wrong.
        EXPECT_LE(sent, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        return number;
    };
    std::size_t keys = 0;
    // Twenty frames at 100 a second take about 200 ms, which at one key frame every 50 ms makes
    // about four. The bounds of 3 and 6 below leave room for timing. A key frame is recognised by
    // its size, 256 instead of 64.
    for (std::uint64_t seq = 0; seq < 20; ++seq) {
        std::size_t size = 0;
        ASSERT_EQ(readFrame(size), seq);
        ASSERT_TRUE(size == 64 || size == 256) << size;
        if (size == 256) ++keys;
    }
    EXPECT_GE(keys, 3u);
    EXPECT_LE(keys, 6u);

    // An input goes out as text ahead of the frames still to come.
    ws->binary(true);
    // The input goes out as binary and its answer comes back as text, which is what sets it apart
    // from the binary frames.
    ws->write(boost::asio::buffer(std::string("tap 1")));
    for (int frames = 0;; ++frames) {
        // The answer must be among the first three messages read, so at most two frames may
        // precede it, such as those already under way when the input was written.
        ASSERT_LT(frames, 3) << "the answer did not come before the next frames";
        beast::flat_buffer got;
        ws->read(got);
        if (!ws->got_text()) continue;
        EXPECT_EQ(beast::buffers_to_string(got.data()), "tap 1");
        break;
    }
}

TEST(phoneSim, websocketSinkCountsWhatItReceives) {
    tempDir dir;
    auto sim = startSim(dir.file("keys"));
    ASSERT_TRUE(sim);
    simClient client(sim->port());
    auto ws = client.upgrade("/ws?sink=1");

    // Messages on one websocket stay in order, so the answer covers everything written before the
    // question. The lambda leaves the stream in text mode, so binary mode has to be set again
    // before further binary writes.
    auto stats = [&] {
        ws->text(true);
        ws->write(boost::asio::buffer(std::string("stats")));
        beast::flat_buffer got;
        ws->read(got);
        EXPECT_TRUE(ws->got_text());
        return boost::json::parse(beast::buffers_to_string(got.data()));
    };
    ws->binary(true);
    ws->write(boost::asio::buffer(std::string(1000, 'a')));
    ws->write(boost::asio::buffer(std::string(65536, 'b')));
    ws->text(true);
    ws->write(boost::asio::buffer(std::string("abc")));
    // 1000 + 65536 + 3 = 66539 bytes in three messages. The text "abc" is counted, but the "stats"
    // question is not: after ten more bytes the next answer is 66549 in four messages.
    EXPECT_EQ(stats(), boost::json::parse(R"({"bytes":66539,"messages":3})"));
    ws->binary(true);
    ws->write(boost::asio::buffer(std::string(10, 'c')));
    EXPECT_EQ(stats(), boost::json::parse(R"({"bytes":66549,"messages":4})"));
}

TEST(phoneSim, stopClosesListenersAndOpenConnections) {
    tempDir dir;
    auto sim = startSim(dir.file("keys"));
    ASSERT_TRUE(sim);
    const unsigned short port = sim->port();
    simClient client(port);
    auto ws = client.upgrade("/ws?stream=1&rate=10&size=16");
    beast::flat_buffer frame;
    ws->read(frame);

    sim->stop();
    beast::error_code ec;
    // The limit makes a phone that kept streaming fail the check below instead of looping for
    // ever; at 10 frames a second, 100 reads take about ten seconds.
    for (int i = 0; i < 100 && !ec; ++i) {
        // read() appends to the buffer, so it is emptied before each frame.
        frame.clear();
        ws->read(frame, ec);  // frames already under way may still arrive
    }
    EXPECT_TRUE(ec);
    // The braces matter: with parentheses the statement would declare a variable named port
    // instead of connecting to it.
    EXPECT_THROW(simClient{port}, boost::system::system_error);
    // stop() is final: a stopped phone answers a request for a new listener with an error.
    EXPECT_FALSE(sim->addListener("127.0.0.1", 0).has_value());
}

}  // namespace
}  // namespace pelmora
