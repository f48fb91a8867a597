/*
 * Pins the JSON wire format of voice requests and replies. Decoding must accept an object with an
 * absolute file path and a list of two-number spans, whatever the extra keys, key order or
 * surrounding whitespace, and must turn every other input into VoiceFailure::invalidRequest.
 * Encoding must print keys in a fixed order, keep null embeddings and unescaped slashes, and write
 * floats that parse back to the same float. If any value is not finite, the whole reply becomes an
 * embedding-failed failure.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KorvaneVoiceKit/VoiceWire.hpp"

namespace korvane {
namespace {

// On failure the expectation records it and a default VoiceRequest is returned, so the caller's
// comparison fails instead of std::get throwing.
VoiceRequest decoded(const std::string& text) {
    auto result = VoiceWire::decode(text);
    EXPECT_TRUE(std::holds_alternative<VoiceRequest>(result)) << text;
    return std::holds_alternative<VoiceRequest>(result) ? std::get<VoiceRequest>(result) : VoiceRequest{};
}

TEST(VoiceWireDecode, AcceptsWellFormedRequests) {
    struct Case {
        std::string text;
        VoiceRequest expected;
    };
    // -0.0 compares equal to 0, and 1e1 and 1.5e-3 decode to 10 and 0.0015.
    const Case cases[] = {
        {R"({"file":"/a/b.m4a","spans":[]})", {"/a/b.m4a", {}}},
        {R"({"file":"/r.m4a","spans":[[0,2.5],[10,12]]})", {"/r.m4a", {{0, 2.5}, {10, 12}}}},
        {R"({"file":"/r.m4a","spans":[[3,7]]})", {"/r.m4a", {{3.0, 7.0}}}},
        // Reversed spans pass decoding; they get no embedding later.
        {R"({"file":"/r.m4a","spans":[[5,1]]})", {"/r.m4a", {{5, 1}}}},
        {R"({"file":"/r.m4a","spans":[[-0.0,1e1]]})", {"/r.m4a", {{0, 10}}}},
        {R"({"file":"/","spans":[]})", {"/", {}}},
        {R"({"extra":[1,{"x":null}],"spans":[[1.5e-3,2]],"file":"/x y/ü.m4a"})", {"/x y/ü.m4a", {{0.0015, 2}}}},
        {"  {\"file\":\"/~/r\",\"spans\":[]}\n", {"/~/r", {}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decoded(c.text), c.expected) << c.text;
    }
}

TEST(VoiceWireDecode, RejectsEveryDefectAsInvalidRequest) {
    // Covers non-objects, trailing text, relative, empty and tilde paths, missing or wrongly typed
    // keys, spans of the wrong length or shape, negative bounds, a bound too large for a double,
    // and an unclosed object.
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        "null",
        R"({"file":"/r.m4a","spans":[[0,1]]} trailing)",
        R"({"file":"relative/r.m4a","spans":[]})",
        R"({"file":"","spans":[]})",
        R"({"file":"~/r.m4a","spans":[]})",
        R"({"spans":[]})",
        R"({"file":"/r.m4a"})",
        R"({"file":"/r.m4a","spans":null})",
        R"({"file":3,"spans":[]})",
        R"({"file":"/r.m4a","spans":[[0,1,2]]})",
        R"({"file":"/r.m4a","spans":[[0,1],[2]]})",
        R"({"file":"/r.m4a","spans":[[]]})",
        R"({"file":"/r.m4a","spans":[[-1,2]]})",
        R"({"file":"/r.m4a","spans":[[1,-0.5]]})",
        R"({"file":"/r.m4a","spans":[[0,1e400]]})",
        R"({"file":"/r.m4a","spans":[[0,"1"]]})",
        R"({"file":"/r.m4a","spans":[[0,null]]})",
        R"({"file":"/r.m4a","spans":[0,1]})",
        R"({"file":"/r.m4a","spans":{"0":[0,1]}})",
        "{\"file\":\"/r.m4a\",\"spans\":[[0,1]]",
    };
    for (const std::string& text : cases) {
        auto result = VoiceWire::decode(text);
        // ASSERT stops at the first input that decodes to a request, so std::get below only ever
        // sees a failure.
        ASSERT_TRUE(std::holds_alternative<VoiceFailure>(result)) << text;
        EXPECT_EQ(std::get<VoiceFailure>(result), VoiceFailure::invalidRequest) << text;
    }
}

TEST(VoiceWireEncode, FailedRepliesAreTagAndReason) {
    EXPECT_EQ(VoiceWire::encode(VoiceReply::failed(VoiceFailure::invalidRequest)),
              R"({"_tag":"Failed","reason":"invalid-request"})");
    EXPECT_EQ(VoiceWire::encode(VoiceReply::failed(VoiceFailure::modelsUnavailable)),
              R"({"_tag":"Failed","reason":"models-unavailable"})");
}

TEST(VoiceWireEncode, EmbeddedReplyKeepsOrderNullsAndUnescapedSlashes) {
    // Keys come out as _tag, embeddings, model, the byte order of their names, since '_' sorts
    // before lowercase letters.
    EXPECT_EQ(VoiceWire::encode(VoiceReply::embedded("community-1@0123456789ab", {})),
              R"({"_tag":"Embedded","embeddings":[],"model":"community-1@0123456789ab"})");
    // A missing embedding prints as null and an empty one as []; -2.0f prints as -2 with no
    // fraction.
    EXPECT_EQ(VoiceWire::encode(
                  VoiceReply::embedded("m/1", {std::vector<float>{0.5f, -2.0f}, std::nullopt, std::vector<float>{}})),
              R"({"_tag":"Embedded","embeddings":[[0.5,-2],null,[]],"model":"m/1"})");
}

TEST(VoiceWireEncode, EveryFloatReadsBackExactly) {
    // Covers the largest finite float, the smallest normal and subnormal magnitudes, negative
    // zero, and 16777217.0f, which as a float already rounds to 16777216. Each must survive
    // printing, parsing as double and narrowing back.
    const std::vector<float> values{0.1f,     -0.9166667f, 1e-7f,      3.4028235e38f, -1.17549435e-38f,
                                    1.4e-45f, 0.33333334f, 123456.79f, -0.0f,         16777217.0f,
                                    2.5f};
    const std::string line = VoiceWire::encode(VoiceReply::embedded("m", {values}));
    const auto parsed = nlohmann::json::parse(line);
    const auto& numbers = parsed.at("embeddings").at(0);
    ASSERT_EQ(numbers.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(static_cast<float>(numbers.at(i).get<double>()), values[i]) << line;
    }
}

TEST(VoiceWireEncode, NonFiniteValueTurnsTheWholeReplyIntoEmbeddingFailed) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        // Only the second embedding holds the bad value, yet the valid first one is discarded too.
        const VoiceReply reply = VoiceReply::embedded("m", {std::vector<float>{1.0f}, std::vector<float>{0.0f, bad}});
        EXPECT_EQ(VoiceWire::encode(reply), R"({"_tag":"Failed","reason":"embedding-failed"})");
    }
}

TEST(VoiceFailure, RawValuesRoundTrip) {
    for (VoiceFailure failure :
         {VoiceFailure::invalidRequest, VoiceFailure::unreadableFile, VoiceFailure::notARecording,
          VoiceFailure::modelsUnavailable, VoiceFailure::embeddingFailed}) {
        EXPECT_EQ(voiceFailureFromRaw(toString(failure)), failure);
    }
    // Lookup is case-sensitive, and the empty string matches no failure.
    EXPECT_EQ(voiceFailureFromRaw("Invalid-Request"), std::nullopt);
    EXPECT_EQ(voiceFailureFromRaw(""), std::nullopt);
}

}  // namespace
}  // namespace korvane
