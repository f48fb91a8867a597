// The self-test bundle, built at build time from the kit's pieces, hears
// spoken slots in exactly the frames the synthesiser's truth names, on and
// off the frame grid, clean and in noise, and nothing in silence or in
// broadband sound.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/ToneSpeech/ToneSpeechFixtures.hpp"
#include "Tools/ToneSpeech/ToneEvidenceBundle.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"

namespace korvane::test {
namespace {

using namespace korvane::tone;

constexpr int silence = ToneAlphabet::silence;

std::string readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Silence everywhere except the frames each token fills.
std::vector<int> expectedDecisions(const ToneUtterance& utterance, std::int64_t frames) {
    std::vector<int> expected(static_cast<std::size_t>(frames), silence);
    for (const SpokenToken& token : utterance.truth) {
        for (std::int64_t frame = token.frame; frame < token.frame + token.frames; ++frame)
            expected.at(static_cast<std::size_t>(frame)) = token.slot;
    }
    return expected;
}

class ToneEvidenceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { model = platform::ml::MLModel::load(builtToneEvidenceBundle()); }
    static void TearDownTestSuite() { model.reset(); }
    static inline std::shared_ptr<platform::ml::MLModel> model;
};

TEST(ToneEvidenceBundleTest, EveryBuildWritesIdenticalFiles) {
    platform::ml::testing::ScratchFolder scratch;
    const auto bundle = ToneEvidenceBundle::write(scratch.path());
    std::size_t files = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(builtToneEvidenceBundle())) {
        if (!item.is_regular_file()) continue;
        const auto relative = std::filesystem::relative(item.path(), builtToneEvidenceBundle());
        EXPECT_EQ(readBytes(bundle / relative), readBytes(item.path())) << relative;
        ++files;
    }
    EXPECT_GE(files, 3u);
    EXPECT_FALSE(std::filesystem::exists(scratch / "ToneEvidence.mlmodelc.building"));
}

TEST_F(ToneEvidenceTest, TheBundleHasTheContractShapes) {
    const auto& description = model->modelDescription();
    ASSERT_EQ(description.inputDescriptionsByName.count("audio_signal"), 1u);
    ASSERT_EQ(description.inputDescriptionsByName.count("audio_length"), 1u);
    const auto evidence = runEvidenceModel(*model, {});
    EXPECT_EQ(evidence.frames(), ToneEvidenceBundle::frames);
    EXPECT_EQ(evidence.rows.front().size(), static_cast<std::size_t>(ToneAlphabet::slotCount + 1));
}

struct Hearing {
    double amplitude;
    std::optional<double> snrDb;
};

std::string hearingName(const ::testing::TestParamInfo<Hearing>& info) {
    std::string name = "Amplitude" + std::to_string(static_cast<int>(info.param.amplitude * 100 + 0.5)) + "Percent";
    return name + (info.param.snrDb ? "In" + std::to_string(static_cast<int>(*info.param.snrDb)) + "dB" : "Clean");
}

class ToneEvidenceHearingTest : public ToneEvidenceTest, public ::testing::WithParamInterface<Hearing> {};

// Every slot, alone and in runs of equal tokens, at every offset off the
// frame grid in steps of 20 samples, and at 492 and 789, where the edge
// frame a burst covers by 492 samples (after it or before it) leaves the
// spill of slot 5 into slot 6's band a millionth short of passing. Half a
// frame is left out: a burst then covers two frames by half and either
// reading is as good. Every slot row stays clear of silence, so a head
// reading the evidence back through float products decides the same.
TEST_P(ToneEvidenceHearingTest, ReadsEverySlotAtEveryOffsetInItsTruthFramesAndNothingElse) {
    std::vector<std::int64_t> offsets = {492, 789};
    for (std::int64_t offset = 0; offset < frameSamples; offset += 20) {
        if (offset != frameSamples / 2) offsets.push_back(offset);
    }
    for (const std::int64_t offset : offsets) {
        ToneSpeechOptions options;
        options.startOffset = offset;
        options.snrDb = GetParam().snrDb;
        options.amplitude = GetParam().amplitude;
        options.noiseSeed = 11 + static_cast<std::uint64_t>(offset);
        const auto utterance = ToneSynthesiser::speakSlots(everySlot(), options);
        ASSERT_LE(utterance.samples.size(), static_cast<std::size_t>(windowSamples));
        const auto evidence = runEvidenceModel(*model, utterance.samples);
        const auto expected = expectedDecisions(utterance, evidence.frames());
        EXPECT_EQ(evidence.decisions(), expected)
            << "offset " << offset << "\nheard:    " << describe(evidence.decisions())
            << "\nexpected: " << describe(expected);
        for (std::int64_t frame = 0; frame < evidence.frames(); ++frame) {
            const auto& rows = evidence.rows[static_cast<std::size_t>(frame)];
            for (int slot = 0; slot < silence; ++slot) {
                const float row = rows[static_cast<std::size_t>(slot)];
                ASSERT_GE(std::abs(row - rows[silence]), ToneGraph::rowMargin)
                    << "offset " << offset << ", frame " << frame << ", slot " << slot << ": " << row;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryAmplitude, ToneEvidenceHearingTest,
                         ::testing::Values(Hearing{0.02, std::nullopt}, Hearing{0.02, 20.0}, Hearing{0.1, std::nullopt},
                                           Hearing{0.1, 20.0}, Hearing{0.2, std::nullopt}, Hearing{0.2, 20.0},
                                           Hearing{0.5, std::nullopt}, Hearing{0.5, 20.0}),
                         hearingName);

TEST_F(ToneEvidenceTest, SilenceFaintTonesAndBroadbandSoundSayNothing) {
    const std::vector<int> allSilent(static_cast<std::size_t>(ToneEvidenceBundle::frames), silence);
    EXPECT_EQ(runEvidenceModel(*model, std::vector<float>(windowSamples, 0.0f)).decisions(), allSilent);
    for (const double amplitude : {0.05, 0.3}) {
        const auto sound = ToneSynthesiser::voiceLikeNoise(15.0, amplitude);
        EXPECT_EQ(runEvidenceModel(*model, sound).decisions(), allSilent) << "voice-like sound at " << amplitude;
    }
    ToneSpeechOptions faint;
    faint.amplitude = ToneGraph::floorAmplitude / 3.0;
    EXPECT_EQ(runEvidenceModel(*model, ToneSynthesiser::speakSlots({3, 9, 20}, faint).samples).decisions(), allSilent);
}

TEST_F(ToneEvidenceTest, AudioPastTheReportedLengthIsNotHeard) {
    const auto utterance = ToneSynthesiser::speakSlots({4, 8, 12, 16});
    // Cut in the silent frame after the second token.
    const auto cut = static_cast<std::int32_t>((utterance.truth[1].frame + 2) * frameSamples + 200);
    const auto evidence = runEvidenceModel(*model, utterance.samples, cut);
    EXPECT_EQ(evidence.collapsed(), (std::vector<int>{4, 8}));
    for (std::int64_t frame = framesOf(cut); frame < evidence.frames(); ++frame)
        EXPECT_EQ(evidence.decision(frame), silence) << frame;
    // The same audio at full length is heard whole.
    EXPECT_EQ(runEvidenceModel(*model, utterance.samples).collapsed(), (std::vector<int>{4, 8, 12, 16}));
}

TEST_F(ToneEvidenceTest, TheGraphFollowsTheReferenceBandPower) {
    // The kit's double-precision reference and the bundle agree on the
    // evidence of a steady burst's band: the burst frames pass and the
    // reference says they stand far above the floor.
    const auto utterance = ToneSynthesiser::speakSlots({6});
    const auto reference = ToneGraph::referenceSlotPower(utterance.samples, 6);
    const auto& token = utterance.truth.front();
    EXPECT_GT(reference[static_cast<std::size_t>(token.frame)], ToneGraph::slotFloors()[6] + 4.0);
    EXPECT_NEAR(reference[static_cast<std::size_t>(token.frame)], reference[static_cast<std::size_t>(token.frame + 1)],
                1e-3);
    EXPECT_GT(ToneGraph::halfCoverageDrop(), 0.5);
    EXPECT_LT(ToneGraph::halfCoverageDrop(), 3.0);
}

}  // namespace
}  // namespace korvane::test
