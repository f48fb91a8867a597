// The Canary recogniser over speech segments: windows packed with whole
// segments (given, or found by the voice-activity detector), each decoded
// apart and the texts joined.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "CanaryTestSupport.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/CanaryConfig.hpp"
#include "SonvexAudio/OtherRecognition/CanaryManager.hpp"
#include "SonvexAudio/VoiceActivity/VadManager.hpp"
#include "StackedFeatureTestSupport.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/VadModels/VadModelFixtures.hpp"
#include "Tools/CanaryModels/CanaryModelSet.hpp"

namespace sonvex {
namespace {

using korvane::test::ToneScriptOptions;
using korvane::tools::CanaryModelSet;

constexpr std::int64_t rate = 16000;

// A random script that fits in `samples`, with few and short pauses.
canary_test::CanaryScript scriptWithin(std::uint64_t seed, std::int64_t samples,
                                       const std::vector<int>& slots = canary_test::allSlots()) {
    ToneScriptOptions options;
    options.maxSamples = samples;
    options.minSamples = std::min<std::int64_t>(samples, 4800);
    options.maxTokens = 1000;
    options.pauseChance = 0.1;
    options.maxPause = 0.5;
    return canary_test::randomScript(seed, options, slots);
}

// Adds `part` into `audio` from `at` on.
void mixIn(std::vector<float>& audio, const std::vector<float>& part, std::int64_t at) {
    for (std::size_t index = 0; index < part.size() && at + static_cast<std::int64_t>(index) < std::ssize(audio);
         ++index)
        audio[static_cast<std::size_t>(at) + index] += part[index];
}

TEST(CanarySegmentTest, SegmentsPackIntoWindowsDecodedApart) {
    CanaryManager manager(canary_test::builtModels(), canary_test::englishPrompt());
    std::vector<float> audio(400000, 0.0f);
    // [0.5 s, 3.0 s] and [4.0 s, 20.0 s]: two windows, the second (16 s)
    // by overlapping windows.
    const auto first = scriptWithin(61, 40000);
    const auto second = scriptWithin(62, 256000);
    mixIn(audio, first.samples(), 8000);
    mixIn(audio, second.samples(), 64000);
    EXPECT_EQ(manager.transcribe(audio, {{0.5, 3.0}, {4.0, 20.0}}),
              stacked_test::spokenText(first.pieces) + " " + stacked_test::spokenText(second.pieces));

    // [0.5 s, 3.0 s] and [4.0 s, 12.0 s]: one window, the silence between
    // included, decoded as one token list.
    std::vector<float> packed(400000, 0.0f);
    const auto third = scriptWithin(63, 128000);
    mixIn(packed, first.samples(), 8000);
    mixIn(packed, third.samples(), 64000);
    auto pieces = first.pieces;
    pieces.insert(pieces.end(), third.pieces.begin(), third.pieces.end());
    EXPECT_EQ(manager.transcribe(packed, {{0.5, 3.0}, {4.0, 12.0}}), stacked_test::spokenText(pieces));
    // A segment past the end is clamped (here past one window, so the two
    // are decoded apart); reversed and empty ones add nothing.
    EXPECT_EQ(manager.transcribe(packed, {{0.5, 3.0}, {9.0, 8.0}, {4.0, 99.0}}),
              stacked_test::spokenText(first.pieces) + " " + stacked_test::spokenText(third.pieces));
    EXPECT_EQ(manager.transcribe(packed, {{0.5, 3.0}, {9.0, 8.0}, {4.0, 14.0}}), stacked_test::spokenText(pieces));
    EXPECT_EQ(manager.transcribe(packed, {{30.0, 40.0}, {2.0, 2.0}}), "");
    EXPECT_EQ(manager.transcribe(packed, std::vector<VadSegment>{}), "");
    // Segments out of order are refused and the manager stays usable.
    stacked_test::expectProcessingFailed(
        [&] {
            manager.transcribe(packed, {{4.0, 12.0}, {0.5, 3.0}});
        },
        "Canary speech segment 1 (0.5 s to 3 s) comes before segment 0; segments must be in ascending order");
    EXPECT_EQ(manager.transcribe(packed, {{0.5, 3.0}}), stacked_test::spokenText(first.pieces));
}

TEST(CanarySegmentTest, TheDetectorFindsTheSpokenStretches) {
    platform::ml::testing::ScratchFolder scratch;
    korvane::test::installVadVariant(scratch / "Models", korvane::test::VadModelSet::Silero::voice);
    std::unique_ptr<VadManager> vad;
    {
        testing::ScopedOfflineMode offline(true);
        vad = std::make_unique<VadManager>(VadConfig{}, scratch.path());
    }
    // The detector hears 95-355 Hz; the voice reaches about 900 Hz, so the
    // script speaks slots from 1.06 kHz up, quietly enough that the voice
    // still scores as speech. The voice itself stays below the tones' floor
    // (its harmonics would speak the lowest slots).
    std::vector<int> high;
    for (const int slot : canary_test::allSlots())
        if (slot >= 9) high.push_back(slot);
    std::vector<float> audio(22 * rate, 0.0f);
    std::vector<std::string> texts;
    for (const auto& [seed, from, to] : std::vector<std::tuple<std::uint64_t, std::int64_t, std::int64_t>>{
             {71, 1 * rate, 5 * rate}, {72, 12 * rate, 19 * rate}}) {
        mixIn(audio, korvane::test::voiceLikeTone(110.0, static_cast<double>(to - from) / rate, 0.04f), from);
        ToneScriptOptions options;
        options.maxSamples = to - from - rate;
        options.pauseChance = 0.5;
        options.minPause = 0.1;
        options.maxPause = 0.3;
        options.maxTokens = 1000;
        const auto script = canary_test::randomScript(seed, options, high);
        auto samples = script.samples();
        const float gain = 0.02f / static_cast<float>(script.script.amplitude);
        for (float& sample : samples) sample *= gain;
        mixIn(audio, samples, from + rate / 2);
        texts.push_back(stacked_test::spokenText(script.pieces));
    }
    CanaryManager manager(canary_test::builtModels(), canary_test::englishPrompt());
    const auto segmentation = CanaryConfig::vadSegmentation(0.5);
    const auto segments = vad->segmentSpeech(vad->process(audio), std::ssize(audio), segmentation);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(manager.transcribe(audio, *vad, segmentation), texts[0] + " " + texts[1]);
    // From a file, converted first.
    korvane::test::TemporaryDirectory folder;
    korvane::test::writeWav(folder / "speech.wav", korvane::test::WavEncoding::float32, 16000, {audio});
    EXPECT_EQ(manager.transcribe(folder / "speech.wav", *vad, segmentation), texts[0] + " " + texts[1]);
    // A NaN is refused before the detector hears it.
    auto broken = audio;
    broken[100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(manager.transcribe(broken, *vad, segmentation), ASRError);
}

}  // namespace
}  // namespace sonvex
