// The evidence reader for the SDK's own log-mel front end: every slot, at
// every offset off the frame grid, loud and faint, clean and in noise, is
// heard in exactly the frames its burst fills, with 4 and with 8 mel frames
// to an evidence frame; silence and broadband sound say nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/ToneSpeech/ToneSpeechFixtures.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"

namespace korvane::test {
namespace {

using namespace korvane::tone;
using namespace platform::ml::testing;
using platform::ml::GraphBuilder;
using platform::ml::MLModel;
using platform::ml::MLMultiArrayDataType;

constexpr int silence = ToneAlphabet::silence;
constexpr std::int64_t bands = ToneGraph::slaneyBands;
// Every utterance is padded to this length: 125 encoder frames.
constexpr std::int64_t utteranceSamples = 125 * frameSamples;
constexpr std::int64_t melFrames = utteranceSamples / melHop + 1;

// A reader over `melFrames` mel frames, one per pooling, built once.
const MLModel& reader(std::int64_t pooling) {
    static std::map<std::int64_t, std::shared_ptr<MLModel>> models;
    auto& model = models[pooling];
    if (!model) {
        GraphBuilder graph;
        ToneGraph tone(graph);
        const auto mel = graph.addInput("mel", MLMultiArrayDataType::float32, {1, bands, melFrames});
        graph.addOutput("evidence", tone.evidenceOfSlaneyMel(mel, melFrames, pooling));
        model = graph.makeModel();
    }
    return *model;
}

// The front end's raw log-mel of the samples, as the reader's input.
std::shared_ptr<platform::ml::MLMultiArray> logMelOf(const std::vector<float>& samples) {
    sonvex::AudioMelSpectrogram frontEnd;
    const auto mel = frontEnd.computeFlat(samples);
    EXPECT_EQ(mel.numFrames, melFrames);
    return makeArray({1, bands, melFrames}, mel.mel);
}

ToneEvidence read(const std::vector<float>& samples, std::int64_t pooling) {
    return readEvidence(*arrayOf(*reader(pooling).prediction(*features({{"mel", logMelOf(samples)}})), "evidence"));
}

// Silence except the frames of `pooling` mel frames each burst fills: from
// the frame holding more than half of its first frame's worth of samples.
std::vector<int> truthFrames(const ToneUtterance& utterance, std::int64_t pooling) {
    const std::int64_t frame = melHop * pooling;
    std::vector<int> expected(static_cast<std::size_t>((melFrames + pooling - 1) / pooling), silence);
    for (const SpokenToken& token : utterance.truth) {
        const std::int64_t first = token.startSample / frame + (token.startSample % frame > frame / 2 ? 1 : 0);
        for (std::int64_t j = first; j < first + ToneSynthesiser::burstSamples / frame; ++j)
            expected.at(static_cast<std::size_t>(j)) = token.slot;
    }
    return expected;
}

struct Loudness {
    double amplitude;
    std::optional<double> snrDb;
};

class SlaneyMelEvidenceTest : public ::testing::TestWithParam<Loudness> {};

TEST_P(SlaneyMelEvidenceTest, EverySlotIsHeardInItsTruthFramesAtEveryOffset) {
    for (std::int64_t offset = 0; offset < frameSamples; offset += 20) {
        ToneSpeechOptions options;
        options.startOffset = offset;
        options.amplitude = GetParam().amplitude;
        options.snrDb = GetParam().snrDb;
        options.noiseSeed = static_cast<std::uint64_t>(offset) + 3;
        options.totalSamples = utteranceSamples;
        const auto utterance = ToneSynthesiser::speakSlots(everySlot(), options);
        const auto mel = logMelOf(utterance.samples);
        for (const std::int64_t pooling : {4, 8}) {
            // A burst that starts half a pooled frame off the grid covers two
            // frames by half: either may hear it.
            if (offset % (melHop * pooling) == melHop * pooling / 2) continue;
            const auto evidence =
                readEvidence(*arrayOf(*reader(pooling).prediction(*features({{"mel", mel}})), "evidence"));
            const auto expected = truthFrames(utterance, pooling);
            ASSERT_EQ(evidence.decisions(), expected)
                << "offset " << offset << ", pooling " << pooling << "\nheard:    " << describe(evidence.decisions())
                << "\nexpected: " << describe(expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AmplitudesCleanAndInNoise, SlaneyMelEvidenceTest,
                         ::testing::Values(Loudness{0.02, std::nullopt}, Loudness{0.02, 20.0},
                                           Loudness{0.1, std::nullopt}, Loudness{0.1, 20.0},
                                           Loudness{0.2, std::nullopt}, Loudness{0.2, 20.0},
                                           Loudness{0.5, std::nullopt}, Loudness{0.5, 20.0}));

TEST(SlaneyMelEvidenceReaderTest, TheTruthAtEightMelFramesIsTheSynthesisersOwn) {
    ToneSpeechOptions options;
    options.startOffset = 1000;
    options.totalSamples = utteranceSamples;
    const auto utterance = ToneSynthesiser::speakSlots({3, 3, 9}, options);
    std::vector<int> expected(static_cast<std::size_t>(framesOf(utteranceSamples) + 1), silence);
    for (const SpokenToken& token : utterance.truth) {
        expected[static_cast<std::size_t>(token.frame)] = token.slot;
        expected[static_cast<std::size_t>(token.frame + 1)] = token.slot;
    }
    EXPECT_EQ(truthFrames(utterance, 8), expected);
}

TEST(SlaneyMelEvidenceReaderTest, SilenceFaintTonesAndBroadbandSoundSayNothing) {
    for (const std::int64_t pooling : {4, 8}) {
        const std::vector<int> allSilent(static_cast<std::size_t>((melFrames + pooling - 1) / pooling), silence);
        EXPECT_EQ(read(std::vector<float>(utteranceSamples, 0.0f), pooling).decisions(), allSilent);
        for (const double amplitude : {0.05, 0.3}) {
            auto sound = ToneSynthesiser::voiceLikeNoise(static_cast<double>(utteranceSamples) / sampleRate, amplitude);
            sound.resize(static_cast<std::size_t>(utteranceSamples), 0.0f);
            EXPECT_EQ(read(sound, pooling).decisions(), allSilent) << "voice-like sound at " << amplitude;
        }
        ToneSpeechOptions faint;
        faint.amplitude = ToneGraph::floorAmplitude / 3.0;
        faint.totalSamples = utteranceSamples;
        EXPECT_EQ(read(ToneSynthesiser::speakSlots({0, 9, 20, 30}, faint).samples, pooling).decisions(), allSilent);
    }
}

TEST(SlaneyMelEvidenceReaderTest, EachSlotHasItsOwnBandWhereItsToneIsLoud) {
    const auto& table = ToneGraph::slaneyBandOfSlot();
    ASSERT_EQ(table.size(), static_cast<std::size_t>(ToneAlphabet::slotCount));
    for (int slot = 0; slot < ToneAlphabet::slotCount; ++slot) {
        const int band = table[static_cast<std::size_t>(slot)];
        ASSERT_GE(band, 0);
        ASSERT_LT(band, bands);
        if (slot > 0) {
            EXPECT_GE(band - table[static_cast<std::size_t>(slot - 1)], 2) << slot;
        }
        // In the middle of a burst of the slot its band is the loudest, and
        // stands well above the slot's floor.
        const auto utterance = ToneSynthesiser::speakSlots({slot});
        sonvex::AudioMelSpectrogram frontEnd;
        const auto mel = frontEnd.computeFlat(utterance.samples);
        const auto middle = static_cast<std::size_t>((utterance.truth[0].frame + 1) * melFramesPerFrame);
        const auto frames = static_cast<std::size_t>(mel.numFrames);
        int loudest = 0;
        for (int other = 1; other < bands; ++other) {
            if (mel.mel[static_cast<std::size_t>(other) * frames + middle] >
                mel.mel[static_cast<std::size_t>(loudest) * frames + middle])
                loudest = other;
        }
        // Pre-emphasis and the bank's area normalisation may make the band
        // next to it a little louder, never more.
        EXPECT_LE(std::abs(band - loudest), 1) << slot;
        EXPECT_GT(mel.mel[static_cast<std::size_t>(band) * frames + middle],
                  mel.mel[static_cast<std::size_t>(loudest) * frames + middle] - 1.0f)
            << slot;
        const auto power = ToneGraph::referenceSlaneyPower(utterance.samples, slot, 8);
        EXPECT_GT(power[static_cast<std::size_t>(utterance.truth[0].frame)],
                  ToneGraph::slaneySlotFloors()[static_cast<std::size_t>(slot)] + 4.0)
            << slot;
    }
}

TEST(SlaneyMelEvidenceReaderTest, RefusesWhatItCannotRead) {
    GraphBuilder graph;
    ToneGraph tone(graph);
    const auto mel = graph.addInput("mel", MLMultiArrayDataType::float32, {1, bands, 16});
    EXPECT_THROW(tone.evidenceOfSlaneyMel(mel, 0, 8), ToneSpeechError);
    EXPECT_THROW(tone.evidenceOfSlaneyMel(mel, 16, 0), ToneSpeechError);
    EXPECT_THROW(ToneGraph::referenceSlaneyPower({0.0f}, ToneAlphabet::slotCount, 8), ToneSpeechError);
}

}  // namespace
}  // namespace korvane::test
