// Paraformer on tone speech: the built set's encoder reads the spoken slots
// back on 60 ms frames, and random scripts over the whole vocabulary come
// back as their text and as timed segments.
#include <gtest/gtest.h>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerCif.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerManager.hpp"
#include "StackedFeatureTestSupport.hpp"
#include "Tools/StackedFeatureModels/ParaformerModelSet.hpp"
#include "Tools/StackedFeatureModels/StackedFeatures.hpp"

namespace sonvex {
namespace {

using korvane::tools::ParaformerModelSet;
using korvane::tools::StackedFeatures;

TEST(ParaformerToneSpeechTest, TheEncoderHearsEachBurstFromItsFirstMostlyCoveredFrame) {
    ParaformerManager manager(stacked_test::builtParaformer());
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        const auto script = stacked_test::randomScript(ParaformerModelSet::toneVocabulary(), seed, 40);
        const auto& samples = script.utterance.samples;
        const auto features = manager.runPreprocessor(samples);
        const std::int64_t frames = features->shape()[1];
        // The preprocessor's frame count must equal StackedFeatures::framesOf for the sample
        // count.
        ASSERT_EQ(frames, StackedFeatures::framesOf(static_cast<std::int64_t>(samples.size())));
        const auto encoded = manager.runEncoder(*features, frames, ParaformerConfig::pickEncoderBucket(frames));
        const auto rows = encoderFrameRows(*encoded, frames, ParaformerConfig::encoderDim);
        // A weight above 0.5 marks a burst's onset frame, so there must be exactly one onset per
        // spoken token.
        const auto alphas = manager.runCifAlphas(encoded, frames);
        std::vector<std::int64_t> onsets;
        for (std::int64_t t = 0; t < frames; ++t) {
            if (alphas[static_cast<std::size_t>(t)] > 0.5f) onsets.push_back(t);
        }
        ASSERT_EQ(onsets.size(), script.utterance.truth.size()) << "seed " << seed;
        for (std::size_t k = 0; k < onsets.size(); ++k) {
            const auto& token = script.utterance.truth[k];
            // The first frame whose span the burst covers by more than half.
            std::int64_t expected = 0;
            // Frame t spans samples from t * frameSamples − spanLead for spanSamples. The overlap
            // is that span intersected with the burst's samples. The first frame where twice the
            // overlap exceeds the span length is the expected onset.
            while (true) {
                const std::int64_t spanStart = expected * StackedFeatures::frameSamples - StackedFeatures::spanLead;
                const std::int64_t overlap =
                    std::min(spanStart + StackedFeatures::spanSamples,
                             token.startSample + korvane::tone::ToneSynthesiser::burstSamples) -
                    std::max(spanStart, token.startSample);
                if (2 * overlap > StackedFeatures::spanSamples) break;
                ++expected;
            }
            EXPECT_EQ(onsets[k], expected) << "seed " << seed << " token " << k << " start " << token.startSample;
            // The encoder row at the onset holds 1.0 in the token's slot column.
            EXPECT_EQ(rows[static_cast<std::size_t>(onsets[k])][static_cast<std::size_t>(token.slot)], 1.0f);
        }
    }
}

TEST(ParaformerToneSpeechTest, RandomScriptsComeBackAsTheirText) {
    // Both precisions must read back every script exactly.
    for (const auto precision : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) {
        ParaformerManager manager(stacked_test::builtParaformer(precision));
        for (std::uint32_t seed = 11; seed <= 16; ++seed) {
            const auto script = stacked_test::randomScript(ParaformerModelSet::toneVocabulary(), seed, 60);
            EXPECT_EQ(manager.transcribe(script.utterance.samples), stacked_test::spokenText(script.pieces))
                << "seed " << seed;
        }
    }
}

// A NaN, an infinity or a sample past the SDK's range is no sound: every
// entry refuses such audio (a file's converted samples too) before any model
// runs, and the manager stays usable.
TEST(ParaformerToneSpeechTest, AudioNoRecogniserMayHearIsRefusedBeforeAnyModelRuns) {
    ParaformerManager manager(stacked_test::builtParaformer());
    const auto script = stacked_test::randomScript(ParaformerModelSet::toneVocabulary(), 17, 12);
    stacked_test::expectSpoiledAudioRefused(
        script.utterance.samples,
        [&](const std::vector<float>& samples, const std::filesystem::path& file) {
            // Every entry is checked on each spoiled sample list, and the file entries on the
            // matching file.
            stacked_test::expectInvalidAudio([&] { manager.transcribe(samples); });
            stacked_test::expectInvalidAudio([&] { manager.transcribeWithTimestamps(samples); });
            stacked_test::expectInvalidAudio([&] { manager.runPreprocessor(samples); });
            stacked_test::expectInvalidAudio([&] { manager.transcribe(file); });
            stacked_test::expectInvalidAudio([&] { manager.transcribeWithTimestamps(file); });
        },
        [&] { EXPECT_EQ(manager.transcribe(script.utterance.samples), stacked_test::spokenText(script.pieces)); });
}

// The segments a script should give: one per piece, a piece ending in "@@"
// joined with the next (without its "▁"), from the first burst's start to
// the last one's end.
struct ExpectedSegment {
    std::string text;
    double start = 0.0;
    double end = 0.0;
};

// Pieces "▁hel@@", "lo", "▁world" give "hello", timed from burst 0's start to burst 1's end, and
// then "world" on burst 2.
std::vector<ExpectedSegment> expectedSegments(const stacked_test::SpokenScript& script) {
    const auto strip = [](std::string text) {
        // "▁" takes three bytes in UTF-8, hence the erase of 3.
        if (text.rfind("\u2581", 0) == 0) text.erase(0, 3);
        return text;
    };
    std::vector<ExpectedSegment> segments;
    const auto& truth = script.utterance.truth;
    for (std::size_t index = 0; index < truth.size(); ++index) {
        ExpectedSegment segment{script.pieces[index], stacked_test::burstStart(truth[index]),
                                stacked_test::burstEnd(truth[index])};
        // The loop lets a chain of "@@" pieces join. A final piece ending in "@@" with no next
        // piece just loses the mark.
        while (segment.text.size() >= 2 && segment.text.compare(segment.text.size() - 2, 2, "@@") == 0) {
            segment.text.erase(segment.text.size() - 2);
            if (index + 1 < truth.size()) {
                ++index;
                segment.text += strip(script.pieces[index]);
                segment.end = stacked_test::burstEnd(truth[index]);
            }
        }
        // Only the first piece's marker is left to strip; joined pieces were stripped as they were
        // appended.
        segment.text = strip(segment.text);
        segments.push_back(segment);
    }
    return segments;
}

TEST(ParaformerToneSpeechTest, RandomScriptsComeBackAsSegmentsOnTheirBursts) {
    constexpr double tolerance = 0.02;
    for (const auto precision : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) {
        ParaformerManager manager(stacked_test::builtParaformer(precision));
        for (std::uint32_t seed = 21; seed <= 26; ++seed) {
            const auto script = stacked_test::randomScript(ParaformerModelSet::toneVocabulary(), seed, 50);
            const auto segments = manager.transcribeWithTimestamps(script.utterance.samples);
            const auto expected = expectedSegments(script);
            ASSERT_EQ(segments.size(), expected.size()) << "seed " << seed;
            for (std::size_t index = 0; index < segments.size(); ++index) {
                SCOPED_TRACE("seed " + std::to_string(seed) + " segment " + std::to_string(index));
                EXPECT_EQ(segments[index].text, expected[index].text);
                // Start times are never negative, even for a burst at the very start.
                EXPECT_GE(segments[index].startTime, 0.0);
                EXPECT_NEAR(segments[index].startTime, expected[index].start, tolerance);
                EXPECT_NEAR(segments[index].endTime, expected[index].end, tolerance);
            }
        }
    }
}

TEST(ParaformerToneSpeechTest, HelloWorldPiecesMergeInTimedSegmentsOnly) {
    ParaformerManager manager(stacked_test::builtParaformer());
    korvane::tone::ToneSpeechOptions options;
    options.gapFrames = 2;
    options.leadingSilence = 0.0;
    const std::vector<std::string> pieces = {"\u2581hel@@", "lo", "\u2581world"};
    const auto speech =
        korvane::tone::ToneSynthesiser::speakPieces(ParaformerModelSet::toneVocabulary(), pieces, options);
    // Plain transcription keeps "@@" and the word gap; only the timed segments join pieces.
    EXPECT_EQ(manager.transcribe(speech.samples), "hel@@lo world");
    const auto segments = manager.transcribeWithTimestamps(speech.samples);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].text, "hello");
    EXPECT_EQ(segments[1].text, "world");
    EXPECT_GE(segments[0].startTime, 0.0);
    EXPECT_NEAR(segments[0].startTime, stacked_test::burstStart(speech.truth[0]), 0.02);
    // The merged segment ends at the end of its second piece's burst.
    EXPECT_NEAR(segments[0].endTime, stacked_test::burstEnd(speech.truth[1]), 0.02);
    EXPECT_NEAR(segments[1].startTime, stacked_test::burstStart(speech.truth[2]), 0.02);
    EXPECT_NEAR(segments[1].endTime, stacked_test::burstEnd(speech.truth[2]), 0.02);
}

}  // namespace
}  // namespace sonvex
