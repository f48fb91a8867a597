/*
 * Checks the built speaker-diarization models on synthetic voice-like tones. Segmentation must
 * pick the right powerset class per frame and switch where a voice covers half a frame. The filter
 * bank must move its peak band up with pitch, the embedding must follow the frame weights, and
 * PLDA rows must come out at a fixed length. A last test writes the set afresh and compares it
 * byte for byte with the built folder that every other test here loads from.
 */
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tools/DiarizerModels/DiarizerModelSet.hpp"

namespace korvane::tools {
namespace {

namespace fs = std::filesystem;
using korvane::test::cosine;
using platform::ml::MLModel;
using platform::ml::testing::arrayOf;
using platform::ml::testing::elements;
using platform::ml::testing::features;
using platform::ml::testing::makeArray;

// Every model is loaded by bundle name from the built speaker-diarization folder.
std::shared_ptr<MLModel> builtModel(const std::string& name) {
    return MLModel::load(test::builtDiarizerModelsRoot() / "speaker-diarization" / name);
}

// Keeps the first windowSamples samples, so the input must be at least that long.
std::vector<float> window(const std::vector<float>& samples) {
    std::vector<float> result(samples.begin(), samples.begin() + DiarizerModelSet::windowSamples);
    return result;
}

// Winning powerset class of every frame of every window of a batch.
std::vector<int> segmentationClasses(const std::vector<float>& batch) {
    // The batch must hold whole windows: its size divided by windowSamples gives the batch
    // dimension, and the input is shaped windows x 1 x 160000.
    const auto windows = static_cast<std::int64_t>(batch.size()) / DiarizerModelSet::windowSamples;
    const auto output =
        builtModel("Segmentation.mlmodelc")->prediction(*features({{"audio", makeArray({windows, 1, 160000}, batch)}}));
    const auto segments = arrayOf(*output, "segments");
    EXPECT_EQ(segments->shape(), (std::vector<std::int64_t>{windows, 589, 7}));
    const auto values = elements(*segments);
    std::vector<int> classes;
    // Scores are log-probabilities over 7 powerset classes, so their exponentials must sum to 1 in
    // each frame, and the winner is the argmax. Frame f's scores start at element 7f, counted
    // across all windows.
    for (std::int64_t frame = 0; frame < windows * 589; ++frame) {
        const float* scores = values.data() + frame * 7;
        double total = 0;
        for (int c = 0; c < 7; ++c) total += std::exp(scores[c]);
        EXPECT_NEAR(total, 1.0, 1e-3);
        classes.push_back(static_cast<int>(std::max_element(scores, scores + 7) - scores));
    }
    return classes;
}

std::vector<float> mixed(std::vector<float> a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

TEST(DiarizerModelSetTests, SegmentationTellsSilenceTheTwoVoicesAndBothAtOnceApart) {
    // The first window is silence. The low voice, the high voice and their sum follow, giving four
    // windows.
    std::vector<float> batch(DiarizerModelSet::windowSamples, 0.0f);
    const auto low = window(test::voiceLikeTone(110.0, 10.0, 0.45f, 1));
    const auto high = window(test::voiceLikeTone(165.0, 10.0, 0.15f, 7));
    for (const auto& part : {low, high, mixed(low, high)}) batch.insert(batch.end(), part.begin(), part.end());
    const auto classes = segmentationClasses(batch);
    // Silence, speaker {0} (the low voice), speaker {1} (the higher one) and
    // {0, 1}, though the low voice is 9.5 dB louder.
    const int expected[] = {0, 1, 2, 4};
    // Every one of a window's 589 frames must carry its class; for example, the window at index 2
    // must be class 2 throughout.
    for (int windowIndex = 0; windowIndex < 4; ++windowIndex) {
        const auto first = classes.begin() + windowIndex * 589;
        EXPECT_EQ(std::count(first, first + 589, expected[windowIndex]), 589) << "window " << windowIndex;
    }
}

// A voice that starts or stops inside a frame counts for that frame when it
// covers more than half of it, however loud it is.
TEST(DiarizerModelSetTests, SegmentationSwitchesAVoiceWhereItCoversHalfAFrame) {
    struct Case {
        double hz;
        float amplitude;
        bool starts;
        double edgeFrames;  // in frames of 10/589 s from the window's start
    };
    const std::vector<Case> cases{
        {110.0, 0.05f, true, 100.3}, {110.0, 0.3f, true, 250.7},   {110.0, 0.9f, false, 400.3},
        {110.0, 0.3f, false, 500.7}, {165.0, 0.05f, false, 120.7}, {165.0, 0.3f, false, 300.3},
        {165.0, 0.9f, true, 450.7},  {165.0, 0.2f, true, 560.3},
    };
    // 160000 samples over 589 frames gives about 271.65 samples per frame, so an edge of 100.3
    // frames lands at sample round(27246.2) = 27246.
    const double frameSamples = 160000.0 / 589.0;
    std::vector<float> batch;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto tone = window(test::voiceLikeTone(cases[i].hz, 10.0, cases[i].amplitude, std::uint32_t(i + 1)));
        const auto edge = static_cast<std::size_t>(std::lround(cases[i].edgeFrames * frameSamples));
        // A starting voice keeps the samples from edge onward and a stopping voice keeps those
        // before it; every other sample is silence.
        for (std::size_t n = 0; n < tone.size(); ++n) batch.push_back((n >= edge) == cases[i].starts ? tone[n] : 0.0f);
    }
    const auto classes = segmentationClasses(batch);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Below 130 Hz the voice is the low one, class 1; otherwise it is class 2.
        const int speaking = cases[i].hz < 130.0 ? 1 : 2;
        std::string wrong;
        for (int frame = 0; frame < 589; ++frame) {
            // A frame counts as covered when its centre (frame + 0.5) lies on the voiced side.
            // With a start at 100.3, frame 100 (centre 100.5) is voiced and frame 99 (centre 99.5)
            // is not.
            const bool covered = ((frame + 0.5) >= cases[i].edgeFrames) == cases[i].starts;
            const int got = classes[i * 589 + static_cast<std::size_t>(frame)];
            // Mismatches are gathered as frame:class, so a failure shows every wrong frame at
            // once.
            if (got != (covered ? speaking : 0)) wrong += " " + std::to_string(frame) + ":" + std::to_string(got);
        }
        EXPECT_EQ(wrong, "") << "case " << i;
    }
}

TEST(DiarizerModelSetTests, FilterBankPeaksInTheBandOfATone) {
    const auto fbank = builtModel("FBank.mlmodelc");
    int previousPeak = -1;
    // Each tone is a 10 s sine at 16 kHz with amplitude 0.5. The band with the largest total over
    // 998 frames must rise strictly from 300 Hz to 1000 Hz to 3000 Hz.
    for (const double hz : {300.0, 1000.0, 3000.0}) {
        std::vector<float> samples(160000);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * double(i) / 16000.0));
        const auto output = fbank->prediction(*features({{"audio", makeArray({1, 1, 160000}, samples)}}));
        const auto values = arrayOf(*output, "fbank_features");
        ASSERT_EQ(values->shape(), (std::vector<std::int64_t>{1, 1, 80, 998}));
        const auto all = elements(*values);
        std::vector<double> bandMeans(80, 0.0);
        // Sums stand in for means, since dividing every band by the same 998 would not move the
        // argmax.
        for (int band = 0; band < 80; ++band)
            for (int frame = 0; frame < 998; ++frame)
                bandMeans[static_cast<std::size_t>(band)] += all[static_cast<std::size_t>(band * 998 + frame)];
        const int peak = static_cast<int>(std::max_element(bandMeans.begin(), bandMeans.end()) - bandMeans.begin());
        EXPECT_GT(peak, previousPeak) << hz << " Hz";
        previousPeak = peak;
    }
}

TEST(DiarizerModelSetTests, EmbeddingFollowsTheWeightedFrames) {
    const auto fbank = builtModel("FBank.mlmodelc");
    const auto embedding = builtModel("Embedding.mlmodelc");
    const auto fbankOf = [&](const std::vector<float>& samples) {
        return arrayOf(*fbank->prediction(*features({{"audio", makeArray({1, 1, 160000}, samples)}})),
                       "fbank_features");
    };
    const auto embed = [&](const std::shared_ptr<platform::ml::MLMultiArray>& input,
                           const std::vector<float>& weights) {
        return elements(*arrayOf(
            *embedding->prediction(*features({{"fbank_features", input}, {"weights", makeArray({1, 589}, weights)}})),
            "embedding"));
    };
    // mixed is 5 s of the low voice followed by 5 s of the high one; lowOnly repeats the low voice
    // across the whole 10 s.
    const auto low = test::voiceLikeTone(110.0, 5.0);
    const auto high = test::voiceLikeTone(165.0, 5.0, 0.2f, 3);
    std::vector<float> mixed(low);
    mixed.insert(mixed.end(), high.begin(), high.end());
    std::vector<float> lowOnly(low);
    lowOnly.insert(lowOnly.end(), low.begin(), low.end());

    std::vector<float> firstHalf(589, 0.0f);
    // Only the first 280 of 589 frames are weighted, about 4.75 s, which lies wholly inside the
    // low half of mixed.
    std::fill(firstHalf.begin(), firstHalf.begin() + 280, 1.0f);
    const auto weighted = embed(fbankOf(mixed), firstHalf);
    const auto all = embed(fbankOf(mixed), std::vector<float>(589, 1.0f));
    ASSERT_EQ(weighted.size(), 256u);
    // Weighting those frames must give nearly the low voice's own embedding, yet must differ from
    // the embedding that weights every frame of the mix.
    EXPECT_GT(cosine(weighted, embed(fbankOf(lowOnly), std::vector<float>(589, 1.0f))), 0.98);
    EXPECT_LT(cosine(weighted, all), 0.98);
}

TEST(DiarizerModelSetTests, PldaRowsAreLengthNormalised) {
    std::vector<float> embeddings(3 * 256);
    // Row r is a sine pattern scaled by r + 1, so the rows differ in length before PLDA; the
    // output lengths must not.
    for (std::size_t i = 0; i < embeddings.size(); ++i) embeddings[i] = std::sin(0.37f * float(i)) * float(1 + i / 256);
    const auto output =
        builtModel("PldaRho.mlmodelc")->prediction(*features({{"embedding", makeArray({3, 256}, embeddings)}}));
    const auto rho = elements(*arrayOf(*output, "rho"));
    ASSERT_EQ(rho.size(), 3u * 128u);
    for (int row = 0; row < 3; ++row) {
        double norm = 0;
        for (int d = 0; d < 128; ++d) norm += double(rho[row * 128 + d]) * rho[row * 128 + d];
        // Each 128-wide row must have Euclidean length rhoLength x sqrt(128), whatever the scale
        // of its input.
        EXPECT_NEAR(std::sqrt(norm), DiarizerModelSet::rhoLength * std::sqrt(128.0), 4e-3);
    }
}

std::string contents(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

TEST(DiarizerModelSetTests, EveryWriteGivesTheSameFilesWithTheCataloguesRevision) {
    platform::ml::testing::ScratchFolder scratch;
    // write builds the set under the given root and returns the finished folder. Its revision file
    // must hold the catalogue's revision plus a newline, and no .building folder may remain.
    const fs::path folder = DiarizerModelSet::write(scratch / "a");
    EXPECT_EQ(contents(folder / ".sonvexaudio-revision"), sonvex::revision(sonvex::Repo::diarizer) + "\n");
    EXPECT_FALSE(fs::exists(scratch / "a" / "speaker-diarization.building"));
    std::size_t compared = 0;
    // Every regular file must match its built counterpart byte for byte. At least 10 must be
    // compared, so an empty or short write can't pass.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), folder);
        EXPECT_EQ(contents(entry.path()), contents(test::builtDiarizerModelsRoot() / "speaker-diarization" / relative))
            << relative;
        ++compared;
    }
    EXPECT_GE(compared, 10u);
}

}  // namespace
}  // namespace korvane::tools
