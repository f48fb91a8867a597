/*
 * Tests for span embeddings, run against models loaded by the shared fixture. Each test uses a 40
 * s recording with one tone in the first 20 s and another in the last 20 s, written to a WAV file
 * and read back from disk. The tests check several things: spans separate by tone; results keep
 * the caller's order, repeat bit for bit and match across threads and managers; long spans average
 * their pieces; one bad span fails the whole call; and spans reaching past the recording are
 * clamped.
 */
#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/Core/Audio/AudioSourceFactory.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerModels.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineEmbeddingExtractor.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/DiarizerModels/LoadedDiarizerModelsTest.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

namespace sonvex {
namespace {

using korvane::test::cosine;
using korvane::test::voiceLikeTone;

// A recording of 40 s: a low voice-like tone (110 Hz) for 20 s, then a
// higher one (210 Hz) for 20 s, written as a 16 kHz mono WAV file and read
// back through the SDK's file source.
class SpanEmbeddingTests : public korvane::test::LoadedDiarizerModelsTest {
protected:
    // Each tone lasts 20 s, which is 320000 samples at 16 kHz, so the second tone starts at sample
    // 320000.
    void SetUp() override {
        std::vector<float> samples = voiceLikeTone(110.0, 20.0, 0.3f, 1);
        const std::vector<float> second = voiceLikeTone(210.0, 20.0, 0.25f, 2);
        samples.insert(samples.end(), second.begin(), second.end());
        // Written as 16-bit samples at 16 kHz in a single channel.
        korvane::test::writeWav(folder_ / "two-tones.wav", korvane::test::WavEncoding::int16, 16000, {samples});
        auto result = AudioSourceFactory().makeDiskBackedSource(folder_ / "two-tones.wav");
        source_.emplace(std::move(result.source));
        // The manager must be initialized with the models before embedSpans is called.
        manager_.initialize(*models_);
    }
    void TearDown() override {
        // Cleanup runs only when SetUp got far enough to create the source.
        if (source_) source_->cleanup();
    }

    korvane::test::TemporaryDirectory folder_;
    std::optional<DiskBackedAudioSampleSource> source_;
    OfflineDiarizerManager manager_;
};

// Spans 0-2 lie in the low tone and 3-5 in the high tone. The least similar same-tone pair must
// still beat the most similar cross-tone pair by more than 0.3 in cosine.
TEST_F(SpanEmbeddingTests, SpansOfOneToneAreCloserThanSpansOfTheOther) {
    const std::vector<Span> spans{{1.0, 4.0}, {6.5, 10.0}, {12.0, 19.0}, {21.0, 24.0}, {26.0, 29.5}, {31.0, 39.0}};
    const auto vectors = manager_.embedSpans(*source_, spans).toRows();
    ASSERT_EQ(vectors.size(), spans.size());
    for (const auto& vector : vectors) {
        ASSERT_EQ(vector.size(), 256u);
        for (const float value : vector) ASSERT_TRUE(std::isfinite(value));
    }
    double worstSame = 1.0, bestDifferent = -1.0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        for (std::size_t j = i + 1; j < spans.size(); ++j) {
            const double similarity = cosine(vectors[i], vectors[j]);
            const bool sameTone = (i < 3) == (j < 3);
            if (sameTone)
                worstSame = std::min(worstSame, similarity);
            else
                bestDifferent = std::max(bestDifferent, similarity);
        }
    }
    EXPECT_GT(worstSame, bestDifferent + 0.3) << "same " << worstSame << ", different " << bestDifferent;
}

// Two calls with the same spans must match exactly. The repeated span must equal itself, while the
// overlapping span from 3 to 8 must differ from the one from 2 to 5.
TEST_F(SpanEmbeddingTests, ResultsFollowTheCallersOrderAndRepeatExactly) {
    const std::vector<Span> spans{{2.0, 5.0}, {22.0, 25.0}, {2.0, 5.0}, {3.0, 8.0}};
    const auto first = manager_.embedSpans(*source_, spans).toRows();
    const auto again = manager_.embedSpans(*source_, spans).toRows();
    EXPECT_EQ(first, again);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0], first[2]);
    EXPECT_NE(first[0], first[1]);
    EXPECT_NE(first[0], first[3]);

    // A fresh manager over the same models gives the same bits.
    OfflineDiarizerManager other;
    other.initialize(*models_);
    // A second manager built from the same models must give the same vector for a single span.
    EXPECT_EQ(other.embedSpans(*source_, {spans[1]}).toRows().front(), first[1]);
}

TEST_F(SpanEmbeddingTests, CallsFromSeveralThreadsAreServedOneAtATime) {
    // The extractor is built by whichever call comes first; every call sees
    // the same results as a lone call would.
    const std::vector<Span> spans{{1.0, 3.0}, {25.0, 27.0}};
    std::vector<std::vector<std::vector<float>>> results(4);
    std::vector<std::thread> threads;
    // Every thread writes only its own slot of results but shares manager_ and source_.
    for (auto& result : results) threads.emplace_back([&] { result = manager_.embedSpans(*source_, spans).toRows(); });
    for (auto& thread : threads) thread.join();
    const auto alone = manager_.embedSpans(*source_, spans).toRows();
    for (const auto& result : results) EXPECT_EQ(result, alone);
}

TEST_F(SpanEmbeddingTests, ALongSpanIsTheMeanOfItsNearEqualPieces) {
    // 25 s from 10 s on: 400000 samples in three pieces of 133333, 133333
    // and 133334 samples.
    const auto parts = OfflineEmbeddingExtractor::splitIntoWindows(160000, 560000, 160000);
    ASSERT_EQ(parts, (std::vector<SampleIndexRange>{{160000, 293333}, {293333, 426666}, {426666, 560000}}));

    const auto spanVector = manager_.embedSpans(*source_, {{10.0, 35.0}}).toRows().front();
    // The extractor is built directly from the fixture's filterbank and embedding models with the
    // default settings.
    const OfflineEmbeddingExtractor extractor(models_->fbankModel, models_->embeddingModel, std::nullopt,
                                              OfflineDiarizerConfig::defaultConfig());
    std::vector<WindowPiece> pieces;
    // All three pieces carry 0 in their first field, and with 1 passed along, the call returns one
    // row. That row must equal the span vector bit for bit.
    for (const auto& part : parts) pieces.push_back({0, part.first, part.end});
    const auto pieceVectors = extractor.embedWindowBatches(pieces, 1, *source_).toRows();
    ASSERT_EQ(pieceVectors.size(), 1u);
    EXPECT_EQ(spanVector, pieceVectors.front());

    // The single-span form only looks at the first window.
    const auto firstWindow = extractor.embedWindowBatches({{0, 160000, 320000}}, 1, *source_).toRows().front();
    EXPECT_EQ(extractor.embedSpan(*source_, 10.0, 35.0), firstWindow);
    EXPECT_NE(spanVector, firstWindow);
}

// The bad span sits between two good ones, and the whole call throws with the bad span's kind and
// text. A reversed span, one starting at the 40 s end, or a NaN start is an invalid span. A span
// of 0.00001 s holds no whole sample and fails during processing.
TEST_F(SpanEmbeddingTests, OneBadSpanFailsTheWholeRequest) {
    const struct {
        Span bad;
        OfflineDiarizationError::Kind kind;
        const char* message;
    } cases[] = {
        {{5.0, 3.0},
         OfflineDiarizationError::Kind::invalidSpan,
         "Invalid span: span [5.0s, 3.0s) ends before it starts"},
        {{40.0, 41.0},
         OfflineDiarizationError::Kind::invalidSpan,
         "Invalid span: span [40.0s, 41.0s) starts after the audio ends (40.0s)"},
        {{1.0, 1.00001},
         OfflineDiarizationError::Kind::processingFailed,
         "Processing failed: embedSpan: empty span [1.0s, 1.00001s)"},
        {{std::nan(""), 2.0},
         OfflineDiarizationError::Kind::invalidSpan,
         "Invalid span: span [nans, 2.0s) is not finite"},
    };
    for (const auto& testCase : cases) {
        try {
            (void)manager_.embedSpans(*source_, {{1.0, 2.0}, testCase.bad, {21.0, 22.0}}).toRows();
            ADD_FAILURE() << testCase.message;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.kind(), testCase.kind);
            EXPECT_EQ(std::string(error.what()), testCase.message);
        }
    }
}

// An end of 1e300 is clamped to 40 s and a start of -5 to 0, so both match the directly clamped
// spans. The third span covers one sample at 30 s.
TEST_F(SpanEmbeddingTests, EdgesOfTheRecordingAreClampedAndTinySpansTiled) {
    const auto vectors =
        manager_.embedSpans(*source_, {{38.0, 1e300}, {-5.0, 1.0}, {30.0, 30.0 + 1.0 / 16000}}).toRows();
    ASSERT_EQ(vectors.size(), 3u);
    const auto direct = manager_.embedSpans(*source_, {{38.0, 40.0}, {0.0, 1.0}}).toRows();
    EXPECT_EQ(vectors[0], direct[0]);
    EXPECT_EQ(vectors[1], direct[1]);
    // One sample repeated over a whole window is a constant signal.
    std::vector<float> one(1);
    // 30 s at 16 kHz is sample 480000.
    source_->copySamples(one.data(), 480000, 1);
    // 160000 copies of that sample make a 10 s constant signal, which must embed the same as the
    // one-sample span.
    const ArrayAudioSampleSource constant(std::vector<float>(160000, one[0]));
    EXPECT_EQ(vectors[2], manager_.embedSpans(constant, {{0.0, 10.0}}).toRows().front());
    // An empty span list gives an empty result without touching the models' output.
    EXPECT_TRUE(manager_.embedSpans(*source_, {}).empty());
}

}  // namespace
}  // namespace sonvex
