/*
 * Checks parse and the Reader accessors. parse turns any text that is not JSON into a
 * DecodingError of kind dataCorrupted with an empty coding path; this includes a number beyond
 * double range, a string with invalid UTF-8 and arrays nested 600 deep. The Reader accessors throw
 * DecodingError whose kind says whether a member was missing, null or of the wrong type. Its path
 * spells the failing location, with dots for members and brackets for indices. The description is
 * always part of what(), which for corrupted() reads "description (at path)".
 */
#include "Platform/Json/JsonDecoding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

using platform::json::DecodingError;
using platform::json::parse;
using platform::json::Reader;
using Kind = DecodingError::Kind;

namespace {

// Returns the DecodingError that body throws. When nothing is thrown, it records a test failure
// and returns a placeholder dataCorrupted error, so the caller's checks still run and report
// against it. Exceptions of other types propagate out of the test.
DecodingError captureFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (const DecodingError& error) {
        return error;
    }
    ADD_FAILURE() << "no DecodingError";
    return DecodingError(Kind::dataCorrupted, {}, "none");
}

}  // namespace

TEST(JsonDecoding, ParseRefusesTextThatIsNotJson) {
    const std::string cases[] = {
        "", "not json", "{", R"({"a":1,})", "[1,2", R"({"a":1e400})", "\"\xFF\"", std::string(600, '['),
    };
    for (const auto& text : cases) {
        auto error = captureFailure([&] { parse(text); });
        EXPECT_EQ(error.kind(), Kind::dataCorrupted) << text;
        EXPECT_TRUE(error.codingPath().empty());
        EXPECT_TRUE(error.description().starts_with("The given data was not valid JSON")) << error.description();
    }
    // A depth of 100 is within the limit; the outer array holds exactly one element.
    EXPECT_EQ(parse(std::string(100, '[') + std::string(100, ']')).size(), 1u);
    // Brackets inside a string do not count toward the nesting depth.
    EXPECT_EQ(parse(R"({"a":"[[[[[["})").at("a"), "[[[[[[");
}

TEST(JsonDecoding, FailuresCarryTheirKindAndPath) {
    const auto document = parse(R"({
        "_tag": "StartCapture", "id": 3, "sessionId": 5, "directory": null, "systemAudio": 1,
        "spans": [[0, 2.5], [10, "x"]], "negative": -1, "big": 18446744073709551615, "half": 3.5,
        "huge": 1e39, "body": {"inputs": {"devices": [{"name": "Mic"}]}}, "list": [1, 2]
    })");
    Reader top(document);

    struct Case {
        const char* name;
        std::function<void()> read;
        Kind kind;
        const char* path;
    };
    // Paths name the innermost failing value: in "spans" the element [10, "x"] fails at its second
    // entry, giving "spans[1][1]". A value of the wrong container kind fails with typeMismatch at
    // the container itself, as "list" and "body" show. getNullable accepts a null member but still
    // throws keyNotFound when the member is absent.
    const Case cases[] = {
        {"missing member", [&] { top.get<std::string>("input"); }, Kind::keyNotFound, "input"},
        {"number for a string", [&] { top.get<std::string>("sessionId"); }, Kind::typeMismatch, "sessionId"},
        {"null for a string", [&] { top.get<std::string>("directory"); }, Kind::valueNotFound, "directory"},
        {"number for a flag", [&] { top.get<bool>("systemAudio"); }, Kind::typeMismatch, "systemAudio"},
        {"string inside nested arrays", [&] { top.get<std::vector<std::vector<double>>>("spans"); }, Kind::typeMismatch,
         "spans[1][1]"},
        {"negative for unsigned", [&] { top.get<std::uint64_t>("negative"); }, Kind::typeMismatch, "negative"},
        {"too large for Int", [&] { top.get<std::int64_t>("big"); }, Kind::typeMismatch, "big"},
        {"too large for Int32", [&] { top.get<std::int32_t>("big"); }, Kind::typeMismatch, "big"},
        {"fraction for an integer", [&] { top.get<int>("half"); }, Kind::typeMismatch, "half"},
        {"too large for Float", [&] { top.get<float>("huge"); }, Kind::typeMismatch, "huge"},
        {"missing member deep down",
         [&] { top.member("body").member("inputs").member("devices").elements()[0].get<std::string>("uid"); },
         Kind::keyNotFound, "body.inputs.devices[0].uid"},
        {"array where an object is needed", [&] { top.member("list").get<int>("a"); }, Kind::typeMismatch, "list"},
        {"object where an array is needed", [&] { top.member("body").elements(); }, Kind::typeMismatch, "body"},
        {"null member read as present-or-null is fine, but missing is not",
         [&] { top.getNullable<std::string>("inUse"); }, Kind::keyNotFound, "inUse"},
    };
    for (const auto& c : cases) {
        auto error = captureFailure(c.read);
        EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
        EXPECT_EQ(error.path(), c.path) << c.name;
        EXPECT_NE(std::string(error.what()).find(error.description()), std::string::npos);
    }

    // codingPath holds one entry per step, and its last entry is the key that was not found.
    auto missing = captureFailure([&] { top.get<std::string>("input"); });
    EXPECT_EQ(missing.codingPath().back().text(), "input");
    // Asking a top-level array for a member fails at the root, so the path is the empty string.
    auto top_level = captureFailure([&] { Reader(parse("[1]")).get<int>("id"); });
    EXPECT_EQ(top_level.kind(), Kind::typeMismatch);
    EXPECT_EQ(top_level.path(), "");
}

// getNullable and getOptional differ only for an absent member. Both map null to nullopt, but only
// getOptional also maps absence to nullopt.
TEST(JsonDecoding, ReadsValuesOptionalsAndNullables) {
    const auto document = parse(R"({
        "id": 3, "input": null, "file": "/tmp/r.m4a", "samples": 18446744073709551615,
        "whole": 3.0, "count": -2, "confidence": 0.9166667, "spans": [[0, 2.5], [3, 7]],
        "flag": false, "maybe": [1, null]
    })");
    Reader top(document);
    EXPECT_EQ(top.get<int>("id"), 3);
    EXPECT_EQ(top.getNullable<std::string>("input"), std::nullopt);
    EXPECT_EQ(top.getNullable<std::string>("file"), "/tmp/r.m4a");
    EXPECT_EQ(top.getOptional<std::string>("input"), std::nullopt);
    EXPECT_EQ(top.getOptional<std::string>("absent"), std::nullopt);
    // The full unsigned 64-bit maximum reads back exactly, which a conversion through double could
    // not represent.
    EXPECT_EQ(top.get<std::uint64_t>("samples"), std::numeric_limits<std::uint64_t>::max());
    // 3.0 is accepted as an integer because it has no fraction, while 3.5 is refused in the
    // previous test.
    EXPECT_EQ(top.get<std::int64_t>("whole"), 3);
    EXPECT_EQ(top.get<std::int64_t>("count"), -2);
    // 0.9166667 rounds to the same float as 11/12, and it is the text formatFloat writes for that
    // float.
    EXPECT_EQ(top.get<float>("confidence"), 11.0f / 12.0f);
    EXPECT_EQ(top.get<double>("id"), 3.0);
    EXPECT_EQ(top.get<bool>("flag"), false);
    EXPECT_EQ(top.get<std::vector<std::vector<double>>>("spans"), (std::vector<std::vector<double>>{{0, 2.5}, {3, 7}}));
    // A null array element becomes nullopt when the element type is optional.
    EXPECT_EQ(top.get<std::vector<std::optional<int>>>("maybe"), (std::vector<std::optional<int>>{1, std::nullopt}));
    // contains is true for a member whose value is null.
    EXPECT_TRUE(top.contains("input"));
    EXPECT_FALSE(top.contains("absent"));
    EXPECT_EQ(top.member("spans").count(), 2u);
}

// corrupted() throws dataCorrupted and keeps the caller's words unchanged as the description. It
// attaches the reader's own path, and what() joins both as "description (at path)".
TEST(JsonDecoding, CorruptedDataKeepsItsOwnDescription) {
    const auto document = parse(R"({"lane": "Mic"})");
    Reader lane = Reader(document).member("lane");
    auto error = captureFailure([&] { lane.corrupted("unknown lane " + lane.string()); });
    EXPECT_EQ(error.kind(), Kind::dataCorrupted);
    EXPECT_EQ(error.description(), "unknown lane Mic");
    EXPECT_EQ(error.path(), "lane");
    EXPECT_STREQ(error.what(), "unknown lane Mic (at lane)");
}
