// Token lists to text, timings and confidence.
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"

#include <gtest/gtest.h>

#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

namespace sonvex {
namespace {

using testing::LogCapture;
using testing::ScopedEnvironment;

// A manager without models whose vocabulary is `pieces`.
std::unique_ptr<AsrManager> managerWith(TokenVocabulary pieces) {
    // Every model field except the vocabulary is left default, which is enough for the
    // result-assembly methods exercised here.
    AsrModels models;
    models.vocabulary = std::move(pieces);
    return std::make_unique<AsrManager>(ASRConfig(), models);
}

const TokenVocabulary words = {{0, "<unk>"}, {1, "\u2581Hello"}, {2, "\u2581wor"}, {3, "ld"},
                               {4, "."},     {5, "\u2581a"},     {6, ""},          {7, "\u2581b"}};

TEST(ResultAssembly, Confidence) {
    LogCapture log;
    const auto manager = managerWith(words);
    // With the flag set the result is 0.1 whatever the confidences are.
    EXPECT_EQ(manager->calculateConfidence(2, true, {0.9f, 0.9f}), 0.1f);
    // Three tokens but only two confidences gives the fallback of 0.5 and logs the message checked
    // next.
    EXPECT_EQ(manager->calculateConfidence(3, false, {0.9f, 0.9f}), 0.5f);
    EXPECT_EQ(log.messages("ASR"),
              (std::vector<std::string>{"Expected token confidences but got none - this should not happen"}));
    EXPECT_EQ(manager->calculateConfidence(2, false, {}), 0.5f);
    // The mean is 0.06, which is raised to the floor of 0.1.
    EXPECT_EQ(manager->calculateConfidence(2, false, {0.05f, 0.07f}), 0.1f);
    EXPECT_EQ(manager->calculateConfidence(2, false, {1.0f, 1.0f}), 1.0f);
    // The mean of 0.5 and 0.75.
    EXPECT_FLOAT_EQ(manager->calculateConfidence(2, false, {0.5f, 0.75f}), 0.625f);
}

struct Span {
    double start, end;
};

std::vector<Span> spansOf(const std::vector<TokenTiming>& timings) {
    std::vector<Span> spans;
    for (const auto& timing : timings) spans.push_back({timing.startTime, timing.endTime});
    return spans;
}

// Compares start and end times pairwise within 1e-9, reporting the index of the first mismatch.
void expectSpans(const std::vector<TokenTiming>& timings, const std::vector<Span>& expected) {
    const auto spans = spansOf(timings);
    ASSERT_EQ(spans.size(), expected.size());
    for (std::size_t index = 0; index < spans.size(); ++index) {
        EXPECT_NEAR(spans[index].start, expected[index].start, 1e-9) << index;
        EXPECT_NEAR(spans[index].end, expected[index].end, 1e-9) << index;
    }
}

TEST(ResultAssembly, TimingsWithTheDefaultDelay) {
    ScopedEnvironment unset("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
    const auto manager = managerWith(words);
    // The default delay is one frame of 0.08 s. Frame 0 minus 1 is clamped to a start of 0, and
    // the span is one frame long.
    expectSpans(manager->createTokenTimings({1}, {0}, {0.9f}, {}), {{0, 0.08}});
    // Frame 10 starts at (10-1)×0.08 = 0.72 and frame 12 at 0.88. With no durations, a token ends
    // where the next one starts, and the last token is one frame long.
    expectSpans(manager->createTokenTimings({1, 2}, {10, 12}, {0.9f, 0.8f}, {}), {{0.72, 0.88}, {0.88, 0.96}});
    // A duration of 3 frames ends the first token at 0.72 + 0.24 = 0.96. A duration of 0 still
    // gives one frame.
    expectSpans(manager->createTokenTimings({1, 2}, {10, 12}, {0.9f, 0.8f}, {3, 0}), {{0.72, 0.96}, {0.88, 0.96}});
    // The next token at the same frame: one frame long.
    expectSpans(manager->createTokenTimings({1, 2}, {10, 10}, {0.9f, 0.8f}, {}), {{0.72, 0.80}, {0.72, 0.80}});
    // Out of order in, sorted by start out, each with its own id and text.
    const auto sorted = manager->createTokenTimings({3, 1, 99}, {20, 5, 12}, {0.3f, 0.1f, 0.2f}, {1, 1, 1});
    expectSpans(sorted, {{0.32, 0.40}, {0.88, 0.96}, {1.52, 1.60}});
    EXPECT_EQ(sorted[0].token, " Hello");
    EXPECT_EQ(sorted[0].tokenId, 1);
    EXPECT_EQ(sorted[0].confidence, 0.1f);
    EXPECT_EQ(sorted[1].token, "token_99");
    EXPECT_EQ(sorted[2].token, "ld");
    // Mismatched lists give nothing; a short duration list drops the last tokens.
    EXPECT_TRUE(manager->createTokenTimings({1, 2}, {1}, {0.5f, 0.5f}, {}).empty());
    EXPECT_TRUE(manager->createTokenTimings({}, {}, {}, {}).empty());
    EXPECT_EQ(manager->createTokenTimings({1, 2}, {1, 3}, {0.5f, 0.5f}, {2}).size(), 1u);
}

TEST(ResultAssembly, EmissionDelayFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        double start;  // of a token at frame 10
    };
    // A delay of 0 puts frame 10 at 0.80, -2 puts it at 0.96, and 3 or +3 at 0.56. Text, blanks,
    // padding, decimals and overflowing values fall back to the default of 1 (0.72). A delay of 20
    // clamps the start to 0.
    const Case cases[] = {{std::nullopt, 0.72},
                          {"0", 0.80},
                          {"-2", 0.96},
                          {"3", 0.56},
                          {"+3", 0.56},
                          {"abc", 0.72},
                          {"", 0.72},
                          {" 2", 0.72},
                          {"2 ", 0.72},
                          {"1.5", 0.72},
                          {"20", 0.0},
                          {"99999999999999999999", 0.72},
                          {"-9223372036854775807", 0.72}};
    const auto manager = managerWith(words);
    for (const Case& each : cases) {
        SCOPED_TRACE(each.value.value_or("(unset)"));
        ScopedEnvironment delay("TDT_EMISSION_DELAY_FRAMES", each.value);
        const auto timings = manager->createTokenTimings({1}, {10}, {0.9f}, {});
        ASSERT_EQ(timings.size(), 1u);
        EXPECT_NEAR(timings[0].startTime, each.start, 1e-9);
        EXPECT_NEAR(timings[0].endTime, each.start + 0.08, 1e-9);
    }
}

TEST(ResultAssembly, UnknownTokensAndText) {
    const auto manager = managerWith(words);
    const TokenLists lists{{0, 5, 0, 7}, {1, 2, 3, 4}, {0.1f, 0.2f, 0.3f, 0.4f}, {}};
    // Unknown ids at positions 0 and 2 are dropped together with the frame and confidence at the
    // same positions.
    EXPECT_EQ(manager->removeUnknownTokens(lists), (TokenLists{{5, 7}, {2, 4}, {0.2f, 0.4f}, {}}));
    // Side lists of another length stay as they are.
    EXPECT_EQ(manager->removeUnknownTokens({{0, 5}, {1}, {0.1f, 0.2f}, {2, 2}}), (TokenLists{{5}, {1}, {0.2f}, {2}}));
    // Without "<unk>" in the vocabulary, or none in the list: unchanged.
    EXPECT_EQ(managerWith({{5, "\u2581a"}})->removeUnknownTokens(lists), lists);
    EXPECT_EQ(manager->removeUnknownTokens({{5, 7}, {1, 2}, {0.5f, 0.5f}, {1, 1}}),
              (TokenLists{{5, 7}, {1, 2}, {0.5f, 0.5f}, {1, 1}}));

    // Word marks become spaces, the leading space is trimmed, and the unknown piece adds nothing.
    EXPECT_EQ(manager->convertTokensToText({1, 2, 3, 0, 4}), "Hello world.");
    // Unlike in timings, an id missing from the vocabulary adds no text here.
    EXPECT_EQ(manager->convertTokensToText({1, 42, 6, 2}), "Hello wor");
    EXPECT_EQ(manager->convertTokensToText({}), "");
    EXPECT_EQ(manager->convertTokensToText({0, 6}), "");
    // A piece of malformed UTF-8 is kept as it is, never a failure.
    EXPECT_EQ(managerWith({{1, "\u2581\xC3"}, {2, "\t"}})->convertTokensToText({1, 2}), "\xC3");
}

TEST(ResultAssembly, AssembledResultDropsUnknownsAndScoresTheRest) {
    ScopedEnvironment unset("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
    const auto manager = managerWith(words);
    const ASRResult result =
        manager->assembleResult({{1, 0, 2, 3}, {4, 6, 8, 10}, {0.8f, 0.1f, 0.6f, 1.0f}, {2, 2, 2, 2}}, 0.3, 0.05);
    EXPECT_EQ(result.text, "Hello world");
    EXPECT_FLOAT_EQ(result.confidence, 0.8f);
    ASSERT_TRUE(result.tokenTimings);
    EXPECT_EQ(result.tokenTimings->size(), 3u);
    EXPECT_EQ(result.duration, 0.3);
    EXPECT_EQ(result.processingTime, 0.05);
    EXPECT_FALSE(result.performanceMetrics);

    // With only an unknown token left, the text is empty, confidence drops to 0.1, and the timings
    // list exists but is empty.
    const ASRResult empty = manager->assembleResult({{0}, {3}, {0.9f}, {}}, 1.0, 0.0);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.confidence, 0.1f);
    ASSERT_TRUE(empty.tokenTimings);
    EXPECT_TRUE(empty.tokenTimings->empty());
}

}  // namespace
}  // namespace sonvex
