#include "SonvexAudio/Core/Catalogue/URLReference.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sonvex {
namespace {

TEST(URLReference, AcceptsAbsoluteAndRelativeReferences) {
    const struct {
        const char* text;
        std::optional<std::string> scheme;
        std::optional<std::string> userInfo;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        std::string path;
        std::optional<std::string> query;
    } cases[] = {
        {"https://hub.example/api/models/o/m/tree/main", "https", std::nullopt, "hub.example", std::nullopt,
         "/api/models/o/m/tree/main", std::nullopt},
        {"http://u:p%40ss@proxy:3128", "http", "u:p%40ss", "proxy", 3128, "", std::nullopt},
        {"http://[fe80::1]:8080/x?y=1", "http", std::nullopt, "fe80::1", 8080, "/x", "y=1"},
        {"https://hub.example//double", "https", std::nullopt, "hub.example", std::nullopt, "//double", std::nullopt},
        {"http://host:/", "http", std::nullopt, "host", std::nullopt, "/", std::nullopt},
        {"http://host:0", "http", std::nullopt, "host", 0, "", std::nullopt},
        {"http://host:65535", "http", std::nullopt, "host", 65535, "", std::nullopt},
        {"/owner/model/resolve/main/a.json", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "/owner/model/resolve/main/a.json", std::nullopt},
        {"relative/path:with-colon", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "relative/path:with-colon",
         std::nullopt},
        {"proxy.corp:3128", "proxy.corp", std::nullopt, std::nullopt, std::nullopt, "3128", std::nullopt},
        {"file:///tmp/x", "file", std::nullopt, std::nullopt, std::nullopt, "/tmp/x", std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        const auto url = URLReference::parse(testCase.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->text(), testCase.text);
        EXPECT_EQ(url->scheme(), testCase.scheme);
        EXPECT_EQ(url->userInfo(), testCase.userInfo);
        EXPECT_EQ(url->host(), testCase.host);
        EXPECT_EQ(url->port(), testCase.port);
        EXPECT_EQ(url->path(), testCase.path);
        EXPECT_EQ(url->query(), testCase.query);
    }
}

TEST(URLReference, RejectsTextOutsideTheSyntax) {
    for (const char* text : {
             "https://hub example/x",    // blank in the host
             "https://hub.example/a b",  // blank in the path
             "https://hub.example/%zz",  // bad escape
             "https://hub.example/%4",   // truncated escape
             "http://host:65536",        // port out of range
             "http://host:12a",          // port not a number
             "http://host:-1",
             "http://[::1",        // unclosed literal
             "http://[::1]x",      // junk after the literal
             "http://[hostname]",  // not an address literal
             "1http://host",       // scheme must start with a letter
             ":no-scheme",
             "http://a@b@c",                  // "@" inside the host
             "https://hub.example/\xc3\xa9",  // non-ASCII
             "https://hub.example/\n",
             "http://host/#frag#more",
             "http://host/{x}",
         }) {
        EXPECT_EQ(URLReference::parse(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace sonvex
