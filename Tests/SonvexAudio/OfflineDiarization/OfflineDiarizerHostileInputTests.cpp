// The offline diarizer driven as a hostile caller would drive it: audio that
// is no sound at every entry, refused before any model runs, after which the
// same manager diarizes a clean recording exactly as a fresh one does.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/DiarizerModels/LoadedDiarizerModelsTest.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

namespace sonvex {
namespace {

using korvane::test::voiceLikeTone;

// 18 s: a low voice, a pause, a higher and softer voice.
std::vector<float> recording() {
    std::vector<float> samples = voiceLikeTone(110.0, 8.0, 0.3f, 1);
    samples.resize(samples.size() + 16000 * 2, 0.0f);
    const std::vector<float> high = voiceLikeTone(165.0, 8.0, 0.2f, 2);
    samples.insert(samples.end(), high.begin(), high.end());
    return samples;
}

// Everything of the segments but their random ids.
std::string segmentsOf(const DiarizationResult& result) {
    std::string text;
    for (const auto& segment : result.segments) {
        text += segment.speakerId + " " + std::to_string(segment.startTimeSeconds) + ".." +
                std::to_string(segment.endTimeSeconds) + " q" + std::to_string(segment.qualityScore) + " e";
        for (const float value : segment.embedding) text += " " + std::to_string(value);
        text += "\n";
    }
    return text;
}

class OfflineDiarizerHostileInput : public korvane::test::LoadedDiarizerModelsTest {
protected:
    korvane::test::TemporaryDirectory folder_;
};

TEST_F(OfflineDiarizerHostileInput, AudioThatIsNoSoundIsRefusedAtEveryEntryBeforeAnyModelRuns) {
    const std::vector<float> clean = recording();
    const std::vector<Span> spans{{1.0, 5.0}, {11.0, 17.0}};
    OfflineDiarizerManager fresh;
    fresh.initialize(*models_);
    const DiarizationResult reference = fresh.process(clean);
    const Matrix<float> referenceEmbeddings = fresh.embedSpans(ArrayAudioSampleSource(clean), spans);
    ASSERT_EQ(reference.segments.size(), 2u) << segmentsOf(reference);

    // The bad sample lies a third of the way in (6 s): clear of `spans`,
    // inside the second span of `overBad`.
    const std::size_t at = clean.size() / 3;
    const std::vector<Span> overBad{{1.0, 5.0}, {5.5, 7.0}};
    ASSERT_LT(5.5 * 16000, static_cast<double>(at));
    ASSERT_GT(7.0 * 16000, static_cast<double>(at));
    const float onePast = std::nextafter(kMaximumSampleMagnitude, std::numeric_limits<float>::infinity());
    const std::string expected = "Processing failed: sample " + std::to_string(at) +
                                 " of the audio is NaN, infinite or beyond the largest magnitude taken in (1e+15)";

    OfflineDiarizerManager manager;
    manager.initialize(*models_);
    int progressCalls = 0;
    const auto progress = [&](int, int) { ++progressCalls; };
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, onePast}) {
        std::vector<float> poisoned = clean;
        poisoned[at] = bad;
        const auto source = std::make_shared<ArrayAudioSampleSource>(poisoned);
        korvane::test::writeWav(folder_ / "poisoned.wav", korvane::test::WavEncoding::float32, 16000, {poisoned});
        struct Entry {
            const char* name;
            std::function<void()> call;
        };
        const std::vector<Entry> entries{
            {"process(samples)", [&] { (void)manager.process(poisoned, progress); }},
            {"process(source)", [&] { (void)manager.process(*source, 0.0, progress); }},
            {"process(file)", [&] { (void)manager.process(folder_ / "poisoned.wav", progress); }},
            {"prepare(samples)", [&] { (void)manager.prepare(poisoned, progress); }},
            {"prepare(source)", [&] { (void)manager.prepare(source, 0.0, progress); }},
            {"embedSpans", [&] { (void)manager.embedSpans(*source, overBad); }},
        };
        for (const Entry& entry : entries) {
            SCOPED_TRACE(std::string(entry.name) + " with " + std::to_string(bad));
            try {
                entry.call();
                ADD_FAILURE() << "accepted";
            } catch (const OfflineDiarizationError& error) {
                EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
                EXPECT_EQ(std::string(error.what()), expected);
            }
        }
    }
    // Spans that keep clear of a bad sample are embedded as ever.
    std::vector<float> poisoned = clean;
    poisoned[at] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(manager.embedSpans(ArrayAudioSampleSource(poisoned), spans).toRows(), referenceEmbeddings.toRows());
    // Refused before the segmentation model ran a single window.
    EXPECT_EQ(progressCalls, 0);
    // A progress callback that throws ends the run with its own error.
    try {
        (void)manager.process(clean, [](int, int) { throw std::runtime_error("callback failed"); });
        ADD_FAILURE() << "no progress reported";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "callback failed");
    }

    const DiarizationResult again = manager.process(clean);
    EXPECT_EQ(segmentsOf(again), segmentsOf(reference));
}

}  // namespace
}  // namespace sonvex
