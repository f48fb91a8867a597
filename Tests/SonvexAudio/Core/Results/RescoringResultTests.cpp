/*
 * Checks that RescoringResult converts to and from JSON. Each value, written through toJson and
 * writeLine, must give the exact expected line, with keys sorted and absent optionals left out.
 * Decoding that line must give the value back. The decode helper parses the text and hands a
 * Reader over it to fromJson, so decoding failures arrive as a DecodingError that carries a kind
 * and the path of the failing key.
 */
#include "SonvexAudio/Core/Results/RescoringResult.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

namespace sonvex {
namespace {

using platform::json::DecodingError;
using platform::json::Reader;
using Result = RescoringResult;

// Shared by both tests; fromJson walks the parsed value through the Reader wrapped around it.
Result decode(const std::string& text) {
    const auto json = platform::json::parse(text);
    return Result::fromJson(Reader(json));
}

TEST(RescoringResult, JsonRoundTrip) {
    // Each pair holds a value and its exact written line. The braces follow the field order
    // original word, original score, replacement word, replacement score, shouldReplace, reason.
    // The third case has a replacement word without a score, so the two optionals are written
    // independently of each other, and 1.0f is written as 1.
    const std::pair<Result, const char*> cases[] = {
        {{"colonel", -3.25f, "kernel", -0.9166667f, true, "term beats original by 2.33"},
         R"({"originalScore":-3.25,"originalWord":"colonel","reason":"term beats original by 2.33",)"
         R"("replacementScore":-0.9166667,"replacementWord":"kernel","shouldReplace":true})"},
        {{"plain", 0.1f, std::nullopt, std::nullopt, false, "no candidate"},
         R"({"originalScore":0.1,"originalWord":"plain","reason":"no candidate","shouldReplace":false})"},
        {{"w", 1.0f, "x/y", std::nullopt, false, ""},
         R"({"originalScore":1,"originalWord":"w","reason":"","replacementWord":"x/y","shouldReplace":false})"},
    };
    for (const auto& [value, line] : cases) {
        EXPECT_EQ(platform::json::writeLine(value.toJson()), line);
        EXPECT_EQ(decode(line), value) << line;
    }
}

// A null optional decodes the same as a missing one. Removing any required key must throw
// keyNotFound with a path that is just the key, because every key sits at the top level.
TEST(RescoringResult, OptionalsMayBeMissingOrNullOthersAreRequired) {
    const auto decoded =
        decode(R"({"originalWord":"a","originalScore":-1,"replacementWord":null,"shouldReplace":false,"reason":"r"})");
    EXPECT_EQ(decoded, (Result{"a", -1.0f, std::nullopt, std::nullopt, false, "r"}));

    // A fresh object is parsed on each pass because erase changes it; the rest stays valid, so
    // only the erased key can cause the failure.
    for (const char* key : {"originalWord", "originalScore", "shouldReplace", "reason"}) {
        auto json = nlohmann::json::parse(
            R"({"originalWord":"a","originalScore":-1,"replacementWord":"b","replacementScore":2,"shouldReplace":true,"reason":"r"})");
        json.erase(key);
        try {
            Result::fromJson(Reader(json));
            // Reached only if fromJson returns instead of throwing, which counts as a failure for
            // that key.
            ADD_FAILURE() << key;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound) << key;
            EXPECT_EQ(error.path(), key);
        }
    }
    // A string where a bool belongs must fail with typeMismatch; it is not read as a truthy value.
    const auto wrong =
        nlohmann::json::parse(R"({"originalWord":"a","originalScore":-1,"shouldReplace":"yes","reason":"r"})");
    try {
        Result::fromJson(Reader(wrong));
        ADD_FAILURE();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
    }
}

}  // namespace
}  // namespace sonvex
