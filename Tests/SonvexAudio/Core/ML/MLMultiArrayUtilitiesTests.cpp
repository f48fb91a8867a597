/*
 * Checks helpers that walk arrays through their strides: filling, copying across layouts and
 * types, and reading logits row by row for argmax and float rows. It also covers zero-copy feature
 * providers, the default model configuration and models folder, and chaining one model's output
 * into another model.
 */
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryUtils.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Core/ML/MLModelPrediction.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayUtilities.hpp"
#include "SonvexAudio/Core/ML/ZeroCopyDiarizerFeatureProvider.hpp"
#include "SonvexAudio/Core/ML/ZeroCopyFeatureProvider.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex {
namespace {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::elements;
using platform::ml::testing::makeArray;
using platform::ml::testing::makePaddedArray;
using platform::ml::testing::storage;
constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr auto f32 = MLMultiArrayDataType::float32;

TEST(MLMultiArrayUtilities, FillReachesEveryElementAndNoPadding) {
    auto halves = makeArray({4}, {1, 2, 3, 4}, f16);
    fill(*halves, 0);
    EXPECT_EQ(elements(*halves), (std::vector<float>{0, 0, 0, 0}));
    fill(*halves, 1);
    EXPECT_EQ(elements(*halves), (std::vector<float>{1, 1, 1, 1}));

    // There are two values per row in storage rows of three. The slot holding -777 is padding, and
    // fill must leave it alone.
    auto padded = makePaddedArray({2, 2}, {1, 2, 3, 4}, 3);
    fill(*padded, 0);
    EXPECT_EQ(storage(*padded), (std::vector<float>{0, 0, -777, 0, 0, -777}));
    auto integers = makeArray({3}, {0, 0, 0}, MLMultiArrayDataType::int32);
    // In an int32 array, 2.9 is stored as 2.
    fill(*integers, 2.9);
    EXPECT_EQ(elements(*integers), (std::vector<float>{2, 2, 2}));
    auto aligned = ANEMemoryUtils::createAlignedArray({2, 3}, f32, true);
    fill(*aligned, -1.5);
    EXPECT_EQ(elements(*aligned), (std::vector<float>(6, -1.5f)));
    // The last logical element reads back -1.5 even though it lies behind a padded row.
    EXPECT_EQ(aligned->value(5), -1.5);
}

TEST(MLMultiArrayUtilities, CopyMovesElementsBetweenLayoutsAndTypes) {
    const auto source = makePaddedArray({2, 3}, {1, 2, 3, 4, 5, 6}, 4);
    auto contiguous = makeArray({2, 3}, std::vector<float>(6, 0));
    // The destination is the first argument.
    copy(*contiguous, *source);
    EXPECT_EQ(elements(*contiguous), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    auto same = makeArray({2, 3}, std::vector<float>(6, 0));
    copy(*same, *contiguous);
    EXPECT_EQ(elements(*same), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    auto flat = makeArray({4}, {0, 0, 0, 0}, f16);
    // The copy goes by element count in row order, so a four-element float16 array takes 1 to 4
    // from a 2 x 3 source. A seven-element destination is bigger than the source and throws.
    copy(*flat, *source);
    EXPECT_EQ(elements(*flat), (std::vector<float>{1, 2, 3, 4}));
    auto tooBig = makeArray({7}, std::vector<float>(7, 0));
    EXPECT_THROW(copy(*tooBig, *source), ANEMemoryUtils::ANEMemoryError);
}

TEST(MLMultiArrayUtilities, LogitsRowsFollowTheRowStride) {
    // [1, 3 rows, 4 values] with rows padded to 16.
    const std::vector<float> values{0, 5, 1, 5, 9, 2, 3, 1, NAN, -1, -3, -2};
    for (const auto type : {f32, f16}) {
        auto logits = ANEMemoryUtils::createAlignedArray({1, 3, 4}, type, true);
        // Values are written by logical index, so each row of four should land at the start of a
        // 16-slot storage row.
        for (std::int64_t index = 0; index < 12; ++index)
            logits->setValue(index, values[static_cast<std::size_t>(index)]);
        EXPECT_EQ(argmaxPerRow(*logits, 3), (std::vector<int>{1, 0, 1}));
        EXPECT_EQ(argmaxPerRow(*logits, 0), std::vector<int>{});
        // Asking for four rows from an array with three is an error for argmax.
        EXPECT_THROW(argmaxPerRow(*logits, 4), ANEMemoryUtils::ANEMemoryError);
        const auto rows = floatRows(*logits, 2);
        ASSERT_EQ(rows.rows(), 2u);
        EXPECT_EQ(rows, (Matrix<float>{{0, 5, 1, 5}, {9, 2, 3, 1}}));
        // floatRows clamps a row count that is too large to the three rows available, and a count
        // of zero gives an empty matrix.
        EXPECT_EQ(floatRows(*logits, 10).rows(), 3u);
        EXPECT_TRUE(floatRows(*logits, 0).empty());
    }
    const auto integers = makeArray({1, 2, 3}, {1, 7, 2, 9, 8, 7}, MLMultiArrayDataType::int32);
    // For int32 rows {1, 7, 2} and {9, 8, 7}, the picks are 1 and 0.
    EXPECT_EQ(argmaxPerRow(*integers, 2), (std::vector<int>{1, 0}));
    // A rank-2 array is refused even when only one row is asked for.
    EXPECT_THROW(argmaxPerRow(*makeArray({3, 4}, std::vector<float>(12, 0)), 1), ANEMemoryUtils::ANEMemoryError);
}

TEST(ZeroCopyProviders, ChainAndBatchPassTheArraysThemselves) {
    const auto waveform = makeArray({1, 4}, {1, 2, 3, 4});
    const auto mask = makeArray({1, 2}, {1, 1});
    // There are three waveforms and two masks, so only two providers are built and the extra
    // waveform is dropped.
    const auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider({waveform, waveform, waveform}, {mask, mask});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
    // The provider returns the same array object rather than a copy.
    EXPECT_EQ(batch[1]->featureValue("waveform")->multiArrayValue(), waveform);

    platform::ml::MLDictionaryFeatureProvider output({{"segments", MLFeatureValue(waveform)}});
    // The renamed "segments" output replaces the extra value given under "input", while "weights"
    // passes through unchanged.
    const auto chained = ZeroCopyDiarizerFeatureProvider::chain(
        output, "segments", "input", {{"input", MLFeatureValue(mask)}, {"weights", MLFeatureValue(mask)}});
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureValue("input")->multiArrayValue(), waveform);
    EXPECT_EQ(chained->featureValue("weights")->multiArrayValue(), mask);
    // A missing output name yields nullptr rather than an empty provider.
    EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(output, "missing", "input"), nullptr);

    const auto single = ZeroCopyFeatureProvider::chain(output, "segments", "audio");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->featureNames(), (std::set<std::string>{"audio"}));
    EXPECT_EQ(single->featureValue("audio")->multiArrayValue(), waveform);
    // The single-feature chain exposes only the new name, so the old one is not found.
    EXPECT_FALSE(single->featureValue("segments"));
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(output, "missing", "audio"), nullptr);
}

TEST(MLModelConfigurationUtils, DefaultsAndTheModelsFolder) {
    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(platform::ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(configuration->allowLowPrecisionAccumulationOnGPU());
    EXPECT_EQ(configuration->computeUnits(), platform::ml::MLComputeUnits::cpuOnly);
    EXPECT_FALSE(configuration->functionName());

    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(),
              std::filesystem::path("/data/home/SonvexAudio/Models"));
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer),
              std::filesystem::path("/data/home/SonvexAudio/Models") / folderName(Repo::diarizer));
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(),
              std::filesystem::path("/home/someone/.local/share/SonvexAudio/Models"));
    EXPECT_FALSE(std::filesystem::exists("/home/someone/.local/share/SonvexAudio"));
}

TEST(MLModelPrediction, ChainsOneModelsOutputIntoTheNext) {
    // The first model doubles {1, 2, 3} to {2, 4, 6}, and the second sums those to 12.
    platform::ml::GraphBuilder doubling;
    const auto x = doubling.addInput("audio", f32, {1, 3});
    doubling.addOutput("features", doubling.mul(x, doubling.scalar(2)));
    const auto first = doubling.makeModel();
    platform::ml::GraphBuilder summing;
    summing.addOutput("total", summing.reduceSum(summing.addInput("features", f32, {1, 3})));
    const auto second = summing.makeModel();

    const auto features = compatPrediction(
        *first, *ZeroCopyFeatureProvider::chain(
                    platform::ml::MLDictionaryFeatureProvider({{"x", MLFeatureValue(makeArray({1, 3}, {1, 2, 3}))}}),
                    "x", "audio"));
    const auto next = ZeroCopyFeatureProvider::chain(*features, "features", "features");
    EXPECT_EQ(elements(*compatPrediction(*second, *next)->featureValue("total")->multiArrayValue()),
              (std::vector<float>{12}));
}

}  // namespace
}  // namespace sonvex
