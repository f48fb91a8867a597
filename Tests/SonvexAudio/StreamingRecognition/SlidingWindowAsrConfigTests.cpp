// The sliding-window settings: presets, the derived window, the checks that
// refuse a window the model cannot take or the schedule cannot advance by,
// and the error descriptions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrConfig.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrError.hpp"

namespace sonvex {
namespace {

// Returns the message of the invalidConfiguration error that validate() throws, after checking
// that what() is that message behind "Invalid configuration: ". It returns an empty string when
// validate() passes, so an expected "" means the config is accepted; any other exception type is
// not caught here.
std::string validationMessage(const SlidingWindowAsrConfig& config) {
    try {
        config.validate();
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
        EXPECT_EQ(std::string(error.what()), "Invalid configuration: " + error.message());
        return error.message();
    }
    return "";
}

TEST(SlidingWindowAsrConfig, PresetsAndCustomChunks) {
    for (const auto& config : {SlidingWindowAsrConfig::defaultConfig(), SlidingWindowAsrConfig::streaming()}) {
        // Both presets give a 15 s window at 16 kHz, made of an 11 s chunk (176000), a 2 s left
        // context (32000) and the remaining 32000 samples of right context.
        EXPECT_EQ(config.windowSamples(), 240000);
        EXPECT_NO_THROW(config.validate());
        EXPECT_EQ(config.chunkSamples(), 176000);
        EXPECT_EQ(config.leftContextSamples(), 32000);
    }
    EXPECT_EQ(SlidingWindowAsrConfig::defaultConfig().confirmationThreshold, 0.85);
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().confirmationThreshold, 0.8);
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().hypothesisChunkSeconds, 1.0);

    // custom() takes the chunk seconds, then the confirmation threshold. 11.5 s plus the preset's
    // 2 s on each side makes 15.5 s, or 248000 samples; it is built without complaint and refused
    // only by validate().
    const auto wide = SlidingWindowAsrConfig::custom(11.5, 0.9);
    EXPECT_EQ(wide.windowSamples(), 248000);
    EXPECT_EQ(validationMessage(wide),
              "leftContextSeconds + chunkSeconds + rightContextSeconds = 15.5s (248000 samples) exceeds the model's "
              "maximum input of 15.0s (240000 samples at 16 kHz)");
    EXPECT_EQ(SlidingWindowAsrConfig::custom(4.0, 0.9).hypothesisChunkSeconds, 1.0);
    // The hypothesis chunk shrinks below 1.0 s for a short 1.5 s chunk, while a NaN chunk still
    // gets 1.0 s rather than a NaN.
    EXPECT_EQ(SlidingWindowAsrConfig::custom(1.5, 0.9).hypothesisChunkSeconds, 0.75);
    EXPECT_EQ(SlidingWindowAsrConfig::custom(std::nan(""), 0.9).hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(SlidingWindowAsrConfig::custom(4.0, 0.9).confirmationThreshold, 0.9);

    auto tiny = SlidingWindowAsrConfig::defaultConfig();
    // 0.00001 s × 16000 is 0.16 of a sample, which becomes 0 samples.
    tiny.leftContextSeconds = 0.00001;
    EXPECT_EQ(tiny.leftContextSamples(), 0);

    // applying(Language) changes only the language, so the result equals the default with German
    // set.
    const auto german = SlidingWindowAsrConfig::defaultConfig().applying(Language::german);
    EXPECT_EQ(german.language, Language::german);
    auto expected = SlidingWindowAsrConfig::defaultConfig();
    expected.language = Language::german;
    EXPECT_EQ(german, expected);
    TdtConfig decoding;
    decoding.maxSymbolsPerStep = 3;
    expected.tdtConfig = decoding;
    // applying(TdtConfig) replaces only tdtConfig and keeps the German already applied, while
    // applying(std::nullopt) clears the language.
    EXPECT_EQ(german.applying(decoding), expected);
    EXPECT_EQ(german.applying(std::nullopt).language, std::nullopt);

    // asrConfig() passes the applied tdtConfig through. The other settings checked here are fixed:
    // concurrency 4, a streaming threshold of 480000 samples (30 s at 16 kHz), seam gap repair on
    // and dual-decode arbitration off.
    const ASRConfig asr = SlidingWindowAsrConfig::defaultConfig().applying(decoding).asrConfig();
    EXPECT_EQ(asr.tdtConfig(), decoding);
    EXPECT_EQ(asr.parallelChunkConcurrency(), 4);
    EXPECT_EQ(asr.streamingThreshold(), 480000);
    EXPECT_TRUE(asr.seamGapRepair());
    EXPECT_FALSE(asr.dualDecodeArbitration());
    EXPECT_EQ(SlidingWindowAsrConfig::defaultConfig().asrConfig().tdtConfig(), TdtConfig::defaultConfig());
}

TEST(SlidingWindowAsrConfig, RefusesWhatTheWindowsCannotUse) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double chunk, left, right, minContext;
        const char* message;
    };
    // The 12 s chunk makes 16 s, or 256000 samples, which is refused, while exactly 15 s passes,
    // so the limit is inclusive. A left context of -1e15 s is 1.6e19 samples in size, past the
    // 64-bit range; it gets the range message rather than the negative one, so that check comes
    // first. A chunk of 0.00005 s is 0.8 of a sample and gives 0 samples.
    const Case cases[] = {
        {"chunk of 12 s", 12, 2, 2, 10,
         "leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 samples) exceeds the model's maximum "
         "input of 15.0s (240000 samples at 16 kHz)"},
        {"window of exactly 15 s", 11, 2, 2, 10, ""},
        {"chunk not a number", std::nan(""), 2, 2, 10,
         "chunkSeconds = nans is not a finite number of samples within the integer range at 16 kHz"},
        {"infinite right context", 11, 2, inf, 10,
         "rightContextSeconds = infs is not a finite number of samples within the integer range at 16 kHz"},
        {"samples past the integer range", 11, -1e15, 2, 10,
         "leftContextSeconds = -1000000000000000.0s is not a finite number of samples within the integer range at 16 "
         "kHz"},
        {"infinite confirmation context", 11, 2, 2, inf, "minContextForConfirmation = infs is not finite"},
        {"chunk below one sample", 0.00005, 2, 2, 10,
         "chunkSeconds = 5e-05s gives a chunk of 0 samples; the windows need at least 1 sample to advance"},
        {"negative chunk", -3, 2, 2, 10,
         "chunkSeconds = -3.0s gives a chunk of -48000 samples; the windows need at least 1 sample to advance"},
        {"negative left context", 11, -1, 2, 10,
         "leftContextSeconds = -1.0s is negative; a context holds 0 samples or more"},
        {"negative right context", 11, 2, -0.5, 10,
         "rightContextSeconds = -0.5s is negative; a context holds 0 samples or more"},
        {"no context at all", 15, 0, 0, 10, ""},
    };
    // Each case starts from a default config and overrides only these four fields.
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        SlidingWindowAsrConfig config;
        config.chunkSeconds = each.chunk;
        config.leftContextSeconds = each.left;
        config.rightContextSeconds = each.right;
        config.minContextForConfirmation = each.minContext;
        EXPECT_EQ(validationMessage(config), each.message);
    }
}

TEST(SlidingWindowAsrError, Descriptions) {
    const auto cause = std::make_exception_ptr(std::runtime_error("disk full"));
    // Errors built from a cause append the cause's message after ": ", and underlying() hands back
    // the same exception_ptr.
    EXPECT_STREQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).what(),
                 "A stream already exists for source: system");
    EXPECT_STREQ(SlidingWindowAsrError::audioBufferProcessingFailed(cause).what(),
                 "Audio buffer processing failed: disk full");
    EXPECT_STREQ(SlidingWindowAsrError::audioConversionFailed(cause).what(), "Audio conversion failed: disk full");
    EXPECT_STREQ(SlidingWindowAsrError::modelProcessingFailed(cause).what(), "Model processing failed: disk full");
    EXPECT_STREQ(SlidingWindowAsrError::invalidConfiguration("why").what(), "Invalid configuration: why");
    EXPECT_STREQ(SlidingWindowAsrError::modelsNotLoaded().what(), "ASR models have not been loaded");
    EXPECT_STREQ(SlidingWindowAsrError::bufferOverflow().what(), "Audio buffer overflow occurred");
    EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(cause).underlying(), cause);
}

}  // namespace
}  // namespace sonvex
