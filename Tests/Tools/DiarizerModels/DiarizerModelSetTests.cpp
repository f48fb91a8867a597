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
using platform::ml::MLModel;
using platform::ml::testing::arrayOf;
using platform::ml::testing::elements;
using platform::ml::testing::features;
using platform::ml::testing::makeArray;

std::shared_ptr<MLModel> builtModel(const std::string& name) {
    return MLModel::load(test::builtDiarizerModelsRoot() / "speaker-diarization" / name);
}

std::vector<float> window(const std::vector<float>& samples) {
    std::vector<float> result(samples.begin(), samples.begin() + DiarizerModelSet::windowSamples);
    return result;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, normA = 0, normB = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        normA += double(a[i]) * a[i];
        normB += double(b[i]) * b[i];
    }
    return dot / std::sqrt(normA * normB);
}

TEST(DiarizerModelSetTests, SegmentationTellsSilenceALowVoiceAndAHigherVoiceApart) {
    std::vector<float> batch = window(test::voiceLikeTone(110.0, 10.0));
    const auto high = window(test::voiceLikeTone(210.0, 10.0, 0.2f, 7));
    batch.insert(batch.end(), high.begin(), high.end());
    batch.resize(batch.size() + DiarizerModelSet::windowSamples, 0.0f);
    const auto output = builtModel("Segmentation.mlmodelc")
                            ->prediction(*features({{"audio", makeArray({3, 1, 160000}, batch)}}));
    const auto segments = arrayOf(*output, "segments");
    ASSERT_EQ(segments->shape(), (std::vector<std::int64_t>{3, 589, 7}));
    const auto values = elements(*segments);
    for (int windowIndex = 0; windowIndex < 3; ++windowIndex) {
        std::vector<int> wins(7, 0);
        for (int frame = 0; frame < 589; ++frame) {
            const float* classes = values.data() + (windowIndex * 589 + frame) * 7;
            double total = 0;
            for (int c = 0; c < 7; ++c) total += std::exp(classes[c]);
            ASSERT_NEAR(total, 1.0, 1e-3);
            ++wins[static_cast<std::size_t>(std::max_element(classes, classes + 7) - classes)];
        }
        // Silence, speaker {0} (the low voice), speaker {1} (the higher one).
        const int expected[] = {1, 2, 0};
        EXPECT_GT(wins[static_cast<std::size_t>(expected[windowIndex])], 580) << "window " << windowIndex;
    }
}

TEST(DiarizerModelSetTests, FilterBankPeaksInTheBandOfATone) {
    const auto fbank = builtModel("FBank.mlmodelc");
    int previousPeak = -1;
    for (const double hz : {300.0, 1000.0, 3000.0}) {
        std::vector<float> samples(160000);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * double(i) / 16000.0));
        const auto output = fbank->prediction(*features({{"audio", makeArray({1, 1, 160000}, samples)}}));
        const auto values = arrayOf(*output, "fbank_features");
        ASSERT_EQ(values->shape(), (std::vector<std::int64_t>{1, 1, 80, 998}));
        const auto all = elements(*values);
        std::vector<double> bandMeans(80, 0.0);
        for (int band = 0; band < 80; ++band)
            for (int frame = 0; frame < 998; ++frame) bandMeans[static_cast<std::size_t>(band)] += all[static_cast<std::size_t>(band * 998 + frame)];
        const int peak = static_cast<int>(std::max_element(bandMeans.begin(), bandMeans.end()) - bandMeans.begin());
        EXPECT_GT(peak, previousPeak) << hz << " Hz";
        previousPeak = peak;
    }
}

TEST(DiarizerModelSetTests, EmbeddingFollowsTheWeightedFrames) {
    const auto fbank = builtModel("FBank.mlmodelc");
    const auto embedding = builtModel("Embedding.mlmodelc");
    const auto fbankOf = [&](const std::vector<float>& samples) {
        return arrayOf(*fbank->prediction(*features({{"audio", makeArray({1, 1, 160000}, samples)}})), "fbank_features");
    };
    const auto embed = [&](const std::shared_ptr<platform::ml::MLMultiArray>& input, const std::vector<float>& weights) {
        return elements(*arrayOf(
            *embedding->prediction(*features({{"fbank_features", input}, {"weights", makeArray({1, 589}, weights)}})),
            "embedding"));
    };
    const auto low = test::voiceLikeTone(110.0, 5.0);
    const auto high = test::voiceLikeTone(210.0, 5.0, 0.2f, 3);
    std::vector<float> mixed(low);
    mixed.insert(mixed.end(), high.begin(), high.end());
    std::vector<float> lowOnly(low);
    lowOnly.insert(lowOnly.end(), low.begin(), low.end());

    std::vector<float> firstHalf(589, 0.0f);
    std::fill(firstHalf.begin(), firstHalf.begin() + 280, 1.0f);
    const auto weighted = embed(fbankOf(mixed), firstHalf);
    const auto all = embed(fbankOf(mixed), std::vector<float>(589, 1.0f));
    ASSERT_EQ(weighted.size(), 256u);
    EXPECT_GT(cosine(weighted, embed(fbankOf(lowOnly), std::vector<float>(589, 1.0f))), 0.98);
    EXPECT_LT(cosine(weighted, all), 0.98);
}

TEST(DiarizerModelSetTests, PldaRowsAreLengthNormalised) {
    std::vector<float> embeddings(3 * 256);
    for (std::size_t i = 0; i < embeddings.size(); ++i) embeddings[i] = std::sin(0.37f * float(i)) * float(1 + i / 256);
    const auto output = builtModel("PldaRho.mlmodelc")
                            ->prediction(*features({{"embedding", makeArray({3, 256}, embeddings)}}));
    const auto rho = elements(*arrayOf(*output, "rho"));
    ASSERT_EQ(rho.size(), 3u * 128u);
    for (int row = 0; row < 3; ++row) {
        double norm = 0;
        for (int d = 0; d < 128; ++d) norm += double(rho[row * 128 + d]) * rho[row * 128 + d];
        EXPECT_NEAR(std::sqrt(norm), DiarizerModelSet::rhoLength * std::sqrt(128.0), 4e-3);
    }
}

std::string contents(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

TEST(DiarizerModelSetTests, EveryWriteGivesTheSameFilesWithTheCataloguesRevision) {
    platform::ml::testing::ScratchFolder scratch;
    const fs::path folder = DiarizerModelSet::write(scratch / "a");
    EXPECT_EQ(contents(folder / ".sonvexaudio-revision"), sonvex::revision(sonvex::Repo::diarizer) + "\n");
    EXPECT_FALSE(fs::exists(scratch / "a" / "speaker-diarization.building"));
    std::size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), folder);
        EXPECT_EQ(contents(entry.path()), contents(test::builtDiarizerModelsRoot() / "speaker-diarization" / relative))
            << relative;
        ++compared;
    }
    EXPECT_GE(compared, 10u);
}

} // namespace
} // namespace korvane::tools
