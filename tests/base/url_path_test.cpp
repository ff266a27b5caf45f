/*
 * Checks the URL path and query helpers on fixed strings: cleaning a path, decoding and encoding
 * percent escapes, and picking one value out of a query. The helpers are called directly and share
 * no state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "core/base/url_path.h"

namespace pelmora {
namespace {

// A slash that ends the input survives cleaning, even after a dot segment: "/a/b/../" gives "/a/",
// while "/a/b/.." style endings such as "/a/." leave none. Going up from the root stays at the
// root.
TEST(cleanURLPath, collapsesSlashesResolvesDotsAndKeepsATrailingSlash) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"/", "/"},
        {"/api/state", "/api/state"},
        {"//api//state", "/api/state"},
        {"/api/./state", "/api/state"},
        {"/api/x/../state", "/api/state"},
        {"/..", "/"},
        {"/../../shell.js", "/shell.js"},
        {"/api/state/", "/api/state/"},
        {"/api//", "/api/"},
        {"/a/.", "/a"},
        {"/a/..", "/"},
        {"/a/b/../", "/a/"},
        {"/.hidden", "/.hidden"},
        {"/...", "/..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanURLPath(c.in), c.out);
    }
}

TEST(unescapePath, decodesEscapesAndRefusesBrokenOnes) {
    EXPECT_EQ(unescapePath("/api/st%61te"), "/api/state");
    // A plus sign stays a plus in a path; in the query test below it decodes to a space.
    EXPECT_EQ(unescapePath("/a%2Fb+c"), "/a/b+c");
    EXPECT_EQ(unescapePath("/%2e%2E/x"), "/../x");
    EXPECT_FALSE(unescapePath("/bad%zz"));
    EXPECT_FALSE(unescapePath("/cut%2"));
    EXPECT_FALSE(unescapePath("/cut%"));
}

TEST(escapePath, escapesWhatALocationCannotCarry) {
    EXPECT_EQ(escapePath("/api/state"), "/api/state");
    EXPECT_EQ(escapePath("/a b/%/?#\xc3\xa9"), "/a%20b/%25/%3F%23%C3%A9");
    EXPECT_EQ(unescapePath(escapePath("/x y/..%")), "/x y/..%");
}

TEST(firstQueryValue, takesTheFirstDecodedValue) {
    struct {
        std::string query;
        std::string name;
        // nullopt means that the name was not found, while an empty string means it was there
        // without a value. Names match by case, and a pair with a broken escape or a semicolon is
        // passed over, so a later pair can still answer.
        std::optional<std::string> value;
    } cases[] = {
        {"name=a&name=b", "name", "a"},
        {"k=abc", "k", "abc"},
        {"x=1&k=a+b%21", "k", "a b!"},
        {"k", "k", ""},
        {"k=", "k", ""},
        {"K=abc", "k", std::nullopt},
        {"k=%zz&k=second", "k", "second"},
        {"k=a;b&k=c", "k", "c"},
        {"", "k", std::nullopt},
        {"&&k=v&", "k", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(firstQueryValue(c.query, c.name), c.value);
    }
}

}  // namespace
}  // namespace pelmora
