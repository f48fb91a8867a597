/*
 * Tests JSON encoding and decoding of ASRResult and of the timing and metrics types nested in it.
 * expectRoundTrip writes a value and compares the text with an exact expected line. It then
 * decodes the written text and compares the result with the original, so both directions use the
 * same string. The expected lines show the writer's rules: keys sorted, numbers in their shortest
 * form and absent optionals left out. The decoding tests show that null optionals and unknown keys
 * are accepted, and that a failure reports its kind plus a path made of dots and indexes, such as
 * tokenTimings[1].tokenId.
 */
#include "SonvexAudio/Core/Results/ASRResult.hpp"
#include "SonvexAudio/Core/Results/WordTiming.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

namespace sonvex {
namespace {

using platform::json::DecodingError;
using platform::json::Reader;

// Works for any type with a static fromJson that takes a Reader.
template <class T>
T decode(const std::string& text) {
    const auto json = platform::json::parse(text);
    return T::fromJson(Reader(json));
}

template <class T>
void expectRoundTrip(const T& value, const std::string& line) {
    // Decodes the text actually written rather than the expected line, so the decoding check still
    // runs when the written line differs.
    const auto written = platform::json::writeLine(value.toJson());
    EXPECT_EQ(written, line);
    EXPECT_EQ(decode<T>(written), value) << line;
}

// 0.9166667f and 0.1f print with the fewest digits that read back to the same float, 0.0 prints as
// 0 and 1e-05 keeps its exponent form. The escaped quote in the token survives both ways, while
// the slash is written unescaped.
TEST(ResultsJson, TimingsRoundTripWithShortestNumbers) {
    expectRoundTrip(TokenTiming{"\u2581The", 42, 0.0, 0.24, 0.9166667f},
                    R"({"confidence":0.9166667,"endTime":0.24,"startTime":0,"token":"▁The","tokenId":42})");
    expectRoundTrip(TokenTiming{"a/b\"c", 8192, 1.5, 1e-05, 0.1f},
                    R"({"confidence":0.1,"endTime":1e-05,"startTime":1.5,"token":"a/b\"c","tokenId":8192})");
    expectRoundTrip(WordTiming{"quick", 0.2, 0.5}, R"({"endTime":0.5,"startTime":0.2,"word":"quick"})");
}

// With every optional absent, only the four required keys are written.
TEST(ResultsJson, ResultWithoutOptionalsHasExactlyFourKeys) {
    const ASRResult result{.text = "hello", .confidence = 0.75f, .duration = 2.5, .processingTime = 0.125};
    expectRoundTrip(result, R"({"confidence":0.75,"duration":2.5,"processingTime":0.125,"text":"hello"})");
    // Every optional key given as null decodes to an empty optional, and the extra unknown key is
    // ignored rather than rejected.
    const auto decoded = decode<ASRResult>(R"({"text":"x","confidence":1,"duration":0,"processingTime":0,)"
                                           R"("tokenTimings":null,"performanceMetrics":null,"ctcDetectedTerms":null,)"
                                           R"("ctcAppliedTerms":null,"ctcReplacements":null,"unknown":[1,2]})");
    EXPECT_FALSE(decoded.tokenTimings || decoded.performanceMetrics || decoded.ctcDetectedTerms ||
                 decoded.ctcAppliedTerms || decoded.ctcReplacements);
    // The integer 1 in the text decodes into the float confidence field.
    EXPECT_EQ(decoded.confidence, 1.0f);
}

// Every optional is present, and the empty applied-terms list is written as [] rather than left
// out. The nested RescoringResult values follow their own rules, so the second replacement has no
// replacement keys at all.
TEST(ResultsJson, FullResultRoundTrips) {
    const ASRResult result{
        .text = "Hello Sonvex",
        .confidence = 0.9166667f,
        .duration = 3.2,
        .processingTime = 0.4,
        .tokenTimings = std::vector<TokenTiming>{{"\u2581Hello", 7, 0, 0.32, 0.99f}, {"\u2581Son", 9, 0.4, 0.5, 0.3f}},
        .performanceMetrics = ASRPerformanceMetrics{0.01, 0.2, 0.1, 0.4, 8.0f, 512.5f, 37.5f},
        .ctcDetectedTerms = std::vector<std::string>{"Sonvex"},
        .ctcAppliedTerms = std::vector<std::string>{},
        .ctcReplacements =
            std::vector<RescoringResult>{{"Sunvex", -4.25f, "Sonvex", -1.5f, true, "term score beats original"},
                                         {"hello", -0.5f, std::nullopt, std::nullopt, false, "no candidate"}},
    };
    expectRoundTrip(
        result,
        R"({"confidence":0.9166667,"ctcAppliedTerms":[],"ctcDetectedTerms":["Sonvex"],)"
        R"("ctcReplacements":[{"originalScore":-4.25,"originalWord":"Sunvex","reason":"term score beats original",)"
        R"("replacementScore":-1.5,"replacementWord":"Sonvex","shouldReplace":true},)"
        R"({"originalScore":-0.5,"originalWord":"hello","reason":"no candidate","shouldReplace":false}],)"
        R"("duration":3.2,"performanceMetrics":{"decoderTime":0.1,"encoderTime":0.2,"gpuUtilization":37.5,)"
        R"("peakMemoryMB":512.5,"preprocessorTime":0.01,"rtfx":8,"totalProcessingTime":0.4},)"
        R"("processingTime":0.4,"text":"Hello Sonvex","tokenTimings":[)"
        R"({"confidence":0.99,"endTime":0.32,"startTime":0,"token":"▁Hello","tokenId":7},)"
        R"({"confidence":0.3,"endTime":0.5,"startTime":0.4,"token":"▁Son","tokenId":9}]})");
}

TEST(ResultsJson, MetricsLeaveOutAbsentGpuUtilization) {
    // Positional order is preprocessorTime, encoderTime, decoderTime, totalProcessingTime, rtfx,
    // peakMemoryMB, gpuUtilization, as the keys of the full result above confirm. Integral doubles
    // such as 1 and 100 print without a fraction.
    const ASRPerformanceMetrics metrics{0.5, 1, 2, 3.5, 12.25f, 100, std::nullopt};
    expectRoundTrip(metrics, R"({"decoderTime":2,"encoderTime":1,"peakMemoryMB":100,"preprocessorTime":0.5,)"
                             R"("rtfx":12.25,"totalProcessingTime":3.5})");
    // A null gpuUtilization decodes to an empty optional as well.
    EXPECT_FALSE(decode<ASRPerformanceMetrics>(R"({"decoderTime":2,"encoderTime":1,"peakMemoryMB":100,)"
                                               R"("preprocessorTime":0.5,"rtfx":1,"totalProcessingTime":3.5,)"
                                               R"("gpuUtilization":null})")
                     .gpuUtilization);
}

// Each case breaks one thing and names the expected kind and path. A missing key gives
// keyNotFound, a wrong JSON type gives typeMismatch, and a required key given as null gives
// valueNotFound rather than keyNotFound.
TEST(ResultsJson, DecodingFailuresNameTheKindAndPath) {
    struct Case {
        std::string json;
        DecodingError::Kind kind;
        const char* path;
    };
    // Paths join nested keys with dots and array positions with brackets. The value 2.5 is refused
    // for the integer tokenId in the second element even though the first element is valid. The
    // nested metrics object reports preprocessorTime as missing although encoderTime is present.
    const Case cases[] = {
        {R"({"confidence":1,"duration":1,"processingTime":1})", DecodingError::Kind::keyNotFound, "text"},
        {R"({"text":"a","confidence":"high","duration":1,"processingTime":1})", DecodingError::Kind::typeMismatch,
         "confidence"},
        {R"({"text":null,"confidence":1,"duration":1,"processingTime":1})", DecodingError::Kind::valueNotFound, "text"},
        {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":{}})",
         DecodingError::Kind::typeMismatch, "tokenTimings"},
        {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":[)"
         R"({"token":"a","tokenId":1,"startTime":0,"endTime":1,"confidence":0.5},{"token":"b","tokenId":2.5,"startTime":0,"endTime":1,"confidence":0.5}]})",
         DecodingError::Kind::typeMismatch, "tokenTimings[1].tokenId"},
        {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"ctcReplacements":[{"originalWord":"a","originalScore":1,"reason":"r"}]})",
         DecodingError::Kind::keyNotFound, "ctcReplacements[0].shouldReplace"},
        {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"performanceMetrics":{"encoderTime":1}})",
         DecodingError::Kind::keyNotFound, "performanceMetrics.preprocessorTime"},
    };
    // ADD_FAILURE marks a case that decoded without throwing.
    for (const auto& c : cases) {
        try {
            decode<ASRResult>(c.json);
            ADD_FAILURE() << "decoded: " << c.json;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json;
            EXPECT_EQ(error.path(), c.path) << c.json;
        }
    }
}

// Only confidence is set, and it is NaN. JSON has no literal for NaN, so producing the line must
// end in EncodingError rather than in text.
TEST(ResultsJson, NonFiniteNumbersCannotBeWritten) {
    const ASRResult result{.text = "x", .confidence = std::numeric_limits<float>::quiet_NaN()};
    EXPECT_THROW(platform::json::writeLine(result.toJson()), platform::json::EncodingError);
}

}  // namespace
}  // namespace sonvex
