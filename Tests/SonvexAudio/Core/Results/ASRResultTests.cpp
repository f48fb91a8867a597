/*
 * Tests recognition results: the speed ratio, replacing text after rescoring, the formatted
 * performance summary, and the message and kind of each recognition error.
 */
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Core/Results/ASRResult.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace sonvex {
namespace {

TEST(ASRResult, RtfxIsDurationOverProcessingTimeInSinglePrecision) {
    // 10 / 0.5 = 20. The 1 / 3 case is compared with float division, so the ratio is computed in
    // single precision.
    EXPECT_EQ((ASRResult{.duration = 10, .processingTime = 0.5}.rtfx()), 20.0f);
    EXPECT_EQ((ASRResult{.duration = 1, .processingTime = 3}.rtfx()), 1.0f / 3.0f);
    // The division is not guarded: zero processing time gives positive infinity, and 0 / 0 gives
    // NaN.
    EXPECT_TRUE(std::isinf(ASRResult{.duration = 2, .processingTime = 0}.rtfx()));
    EXPECT_GT((ASRResult{.duration = 2, .processingTime = 0}.rtfx()), 0);
    EXPECT_TRUE(std::isnan(ASRResult{.duration = 0, .processingTime = 0}.rtfx()));
}

TEST(ASRResult, WithRescoringReplacesTextAndVocabularyFieldsOnly) {
    ASRResult original{
        .text = "old",
        .confidence = 0.75f,
        .duration = 3,
        .processingTime = 1,
        .tokenTimings = std::vector<TokenTiming>{{"\u2581old", 5, 0, 1, 0.9f}},
        .performanceMetrics = ASRPerformanceMetrics{.encoderTime = 0.25},
        .ctcDetectedTerms = std::vector<std::string>{"stale"},
        .ctcAppliedTerms = std::vector<std::string>{"stale"},
        .ctcReplacements = std::vector<RescoringResult>{{.originalWord = "x"}},
    };
    // The fields are positional: the original word and score, the replacement and score, whether
    // it applied, and a reason.
    const std::vector<RescoringResult> replacements = {{"old", -3.5f, "new", -1.0f, true, "closer to term"}};
    // Rescoring returns a new result. Passing nullopt clears the applied terms, and every field
    // apart from the text and the three term fields is copied over.
    const auto rescored = original.withRescoring("new", std::vector<std::string>{"new"}, std::nullopt, replacements);
    EXPECT_EQ(rescored.text, "new");
    EXPECT_EQ(rescored.ctcDetectedTerms, (std::vector<std::string>{"new"}));
    EXPECT_FALSE(rescored.ctcAppliedTerms.has_value());
    EXPECT_EQ(rescored.ctcReplacements, replacements);
    EXPECT_EQ(rescored.confidence, original.confidence);
    EXPECT_EQ(rescored.duration, original.duration);
    EXPECT_EQ(rescored.processingTime, original.processingTime);
    EXPECT_EQ(rescored.tokenTimings, original.tokenTimings);
    EXPECT_EQ(rescored.performanceMetrics, original.performanceMetrics);
    EXPECT_EQ(original.text, "old");
}

TEST(ASRPerformanceMetrics, SummaryLines) {
    ASRPerformanceMetrics metrics{
        .preprocessorTime = 0.0125,
        .encoderTime = 1.23456,
        .decoderTime = 0,
        .totalProcessingTime = 2.5,
        .rtfx = 123.45f,
        .peakMemoryMB = 512.25f,
    };
    // Times print with three decimals (0.0125 shows as 0.013), while RTFx and memory print with
    // one. GPU use shows N/A when unset.
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n"
              "- Preprocessor: 0.013s\n"
              "- Encoder: 1.235s\n"
              "- Decoder: 0.000s\n"
              "- Total: 2.500s\n"
              "- RTFx: 123.4x real-time\n"  // 123.45f is just below 123.45
              "- Peak Memory: 512.2 MB\n"
              "- GPU Utilization: N/A");
    metrics.gpuUtilization = 37.5f;
    const auto summary = metrics.summary();
    EXPECT_TRUE(summary.ends_with("\n- GPU Utilization: 37.5%")) << summary;
}

TEST(ASRError, Descriptions) {
    const auto missing = std::make_exception_ptr(std::runtime_error("No such file"));
    const auto bad = std::make_exception_ptr(std::runtime_error("bad sample rate"));
    // An unsupported platform message is passed through verbatim. A null cause prints as "Unknown
    // error".
    const std::pair<ASRError, const char*> cases[] = {
        {ASRError::processingFailed("decoder stalled"), "ASR processing failed: decoder stalled"},
        {ASRError::unsupportedPlatform("Needs a newer system"), "Needs a newer system"},
        {ASRError::streamingConversionFailed(bad), "Streaming audio conversion failed: bad sample rate"},
        {ASRError::streamingConversionFailed(nullptr), "Streaming audio conversion failed: Unknown error"},
        {ASRError::fileAccessFailed("/tmp/a.wav", missing), "Failed to access audio file at /tmp/a.wav: No such file"},
        {ASRError::encoderInstantiationFailed("E5"), "Encoder ANE program failed to instantiate: E5"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::unusableAudioData(),
         "Invalid audio data provided. Audio contains non-finite or out-of-range samples."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
    };
    for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
    // unusableAudioData has its own text but shares the invalidAudioData kind.
    EXPECT_EQ(ASRError::unusableAudioData().kind(), ASRError::Kind::invalidAudioData);

    // The error_code overload appends the code's own message text.
    const auto access = ASRError::fileAccessFailed("/tmp/b.wav", std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(access.kind(), ASRError::Kind::fileAccessFailed);
    EXPECT_EQ(std::string(access.what()), "Failed to access audio file at /tmp/b.wav: " +
                                              std::make_error_code(std::errc::permission_denied).message());
    // The cause is kept as the same exception_ptr.
    EXPECT_EQ(ASRError::streamingConversionFailed(bad).cause(), bad);
}

}  // namespace
}  // namespace sonvex
