/*
 * Checks how JSON is written and how records are read back from request bodies. The writer side
 * covers string escaping, chained building of nested values and sorted string maps. The reader
 * side takes the first value of a body and fills a plain struct by member name through
 * decodeRequest. Absent and null members leave the struct's defaults in place, while a value of
 * the wrong type fails the whole decode.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/base/json.h"
#include "core/base/json_decode.h"

namespace pelmora {
namespace {

TEST(jsonEncoder, escapesStringsByTheWireRules) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"back\\slash", R"("back\\slash")"},
        {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
        {std::string("nul\0ctl\x1f", 8), R"("nul\u0000ctl\u001f")"},
        {"\xe2\x80\xa8 and \xe2\x80\xa9", R"("\u2028 and \u2029")"},
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
        {"bad \xff byte", R"("bad \ufffd byte")"},
        {"cut \xe4\xb8", R"("cut \ufffd\ufffd")"},
        {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
        {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
        {"too big \xf4\x90\x80\x80", R"("too big \ufffd\ufffd\ufffd\ufffd")"},
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(jsonEncoder, writesRecordsInFieldOrderAndMapsSorted) {
    jsonWriter w;
    w.beginObject()
        .member("type", "shell")
        .member("url", "http://127.0.0.1:1/?s=a#k=b")
        .key("list").beginArray().number(1).number(std::uint64_t{18446744073709551615u}).boolean(false).null().endArray()
        .key("empty").beginObject().endObject()
        .key("raw").raw(R"({"x":1})")
        .key("bytes").bytes(std::vector<std::uint8_t>{0xff, 0x00, 0x10})
        .member("neg", std::int64_t{-5})
        .endObject();
    // The writer puts in the commas itself, and raw text goes in as it stands. The bytes ff 00 10
    // split into the 6-bit values 63, 48, 0 and 16, which are "/wAQ" in base64.
    // 18446744073709551615 is the largest 64-bit unsigned value and must not turn negative or lose
    // digits.
    EXPECT_EQ(w.text(),
              R"({"type":"shell","url":"http://127.0.0.1:1/?s=a#k=b","list":[1,18446744073709551615,false,null],)"
              R"("empty":{},"raw":{"x":1},"bytes":"/wAQ","neg":-5})");

    // Keys sort by unsigned byte value: "B" (0x42) comes before the lower-case keys, and the key
    // starting with 0xc3 comes last.
    std::map<std::string, std::string> m{{"url", "u"}, {"state", "s"}, {"B", "upper"}, {"\xc3\xa9", "e"}};
    EXPECT_EQ(encodeStringMap(m), "{\"B\":\"upper\",\"state\":\"s\",\"url\":\"u\",\"\xc3\xa9\":\"e\"}");
    EXPECT_EQ(encodeStringMap({}), "{}");
}

TEST(jsonDecoder, takesTheFirstValueAndIgnoresTheRest) {
    struct {
        std::string body;
        bool ok;
    } cases[] = {
        {R"({"ip":"1.2.3.4"})", true},
        {R"({"ip":"1.2.3.4"} trailing garbage)", true},
        {R"({"ip":"1.2.3.4"}{"ip":"second"})", true},
        {R"(  {"ip":"1.2.3.4"})", true},
        {R"({"ip":"1.2.3)", false},
        {"", false},
        {"   ", false},
        {"{,}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto v = parseFirstValue(c.body);
        ASSERT_EQ(v.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(v->at("ip").as_string(), "1.2.3.4");
        }
    }
    // A number has no closing mark of its own, so the space has to end it; 12 is taken and 13
    // ignored.
    auto number = parseFirstValue("12 13");
    ASSERT_TRUE(number);
    EXPECT_EQ(number->as_int64(), 12);
}

struct request {
    std::string ip;
    std::string name;
    bool force = false;
    // Not zero, so the tests can tell an untouched default from a member that was read as 0.
    std::int64_t count = 7;
    std::vector<std::string> tags;
    std::vector<std::uint8_t> blob;
};

// decodeRecord parses the body and hands the object to the lambda, where readMembers takes pairs
// of a name and the variable to fill. The lambda writes into r directly, so a failure may come
// after some fields are set; returning the error instead of r keeps a half-filled record from the
// caller.
result<request> decodeRequest(std::string_view body) {
    request r;
    auto decoded = decodeRecord(body, [&](const boost::json::object& o) {
        return readMembers(o, "ip", r.ip, "name", r.name, "force", r.force, "count", r.count,
                           "tags", r.tags, "blob", r.blob);
    });
    if (!decoded) return std::unexpected(decoded.error());
    return r;
}

TEST(jsonDecoder, matchesNamesWithoutCaseAndReadsAbsentAsEmpty) {
    auto r = decodeRequest(R"({"IP":"10.0.0.1","Name":"phone","FORCE":true,"unknown":{"deep":[1]},"tags":["a","b"],"blob":"AAE="})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ip, "10.0.0.1");
    EXPECT_EQ(r->name, "phone");
    EXPECT_TRUE(r->force);
    EXPECT_EQ(r->count, 7);
    EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->blob, (std::vector<std::uint8_t>{0, 1}));

    // An exact match wins over a case-folded one wherever it stands.
    auto exact = decodeRequest(R"({"IP":"wrong","ip":"right"})");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->ip, "right");

    auto empty = decodeRequest("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ip, "");
    // A top-level null counts as a record with no members, so it succeeds with the defaults,
    // unlike the array, string and number bodies refused in the next test.
    auto null = decodeRequest("null");
    ASSERT_TRUE(null);
    EXPECT_EQ(null->count, 7);
    auto nullMember = decodeRequest(R"({"ip":null,"count":null})");
    ASSERT_TRUE(nullMember);
    EXPECT_EQ(nullMember->count, 7);
}

TEST(jsonDecoder, treatsATypeMismatchAsAnError) {
    // An integer field goes by how the number is written, not by its value: 1.0 and 1e2 are whole
    // numbers and still refused. One wrong element, such as the 1 in "tags", fails the whole
    // record.
    const char* bodies[] = {
        R"({"ip":5})",
        R"({"force":"yes"})",
        R"({"count":1.5})",
        R"({"count":1.0})",
        R"({"count":1e2})",
        R"({"count":"3"})",
        R"({"tags":["a",1]})",
        R"({"tags":"a"})",
        R"({"blob":"not base64!"})",
        R"(["ip"])",
        R"("text")",
        R"(42)",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(decodeRequest(body));
    }
}

}  // namespace
}  // namespace pelmora
