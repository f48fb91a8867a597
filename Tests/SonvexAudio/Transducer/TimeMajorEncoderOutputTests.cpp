/*
 * Checks the helpers that give the encoder output a preallocated "encoder" backing laid out
 * time-major. In that layout, stride 1 runs along the hidden axis (dimension 1), and frames
 * (dimension 2) lie further apart. A tiny graph that doubles its [1, 4, 3] input stands in for an
 * encoder, so every written value can be checked by hand. The tests cover the backing the model
 * fills, placing that backing in caller storage only when the storage is large enough, and the
 * cases where no backing is made or a backing the caller already set is kept.
 */
#include "SonvexAudio/Transducer/TimeMajorEncoderOutput.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <span>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex {
namespace {

using platform::ml::GraphBuilder;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLPredictionOptions;
using platform::ml::MLSizeRange;
using platform::ml::testing::arrayOf;
using platform::ml::testing::elements;
using platform::ml::testing::features;
using platform::ml::testing::makeArray;
constexpr auto f32 = MLMultiArrayDataType::float32;

// "encoder" = x + x over a [1, 4, 3] input, fixed or of flexible length.
std::shared_ptr<platform::ml::MLModel> doublingEncoder(bool flexible) {
    GraphBuilder graph;
    // The flexible variant lets the last dimension range from 1 to 8, so the output shape is not
    // fixed; the helpers then make no backing.
    const auto x = flexible ? graph.addRangeInput(
                                  "x", f32, {1, 4, 3},
                                  {MLSizeRange::between(1, 1), MLSizeRange::between(4, 4), MLSizeRange::between(1, 8)})
                            : graph.addInput("x", f32, {1, 4, 3});
    graph.addOutput("encoder", graph.add(x, x));
    return graph.makeModel();
}

TEST(TimeMajorEncoderOutput, TheModelWritesItsOwnValuesFrameAfterFrame) {
    const auto model = doublingEncoder(false);
    // The width 4 matches dimension 1 of the [1, 4, 3] output, which is what lets a backing be
    // made here.
    const MLPredictionOptions options = withTimeMajorEncoderOutput({}, *model, 4);
    ASSERT_EQ(options.outputBackings().size(), 1u);
    const auto& backing = options.outputBackings().at("encoder");
    EXPECT_EQ(backing->shape(), (std::vector<std::int64_t>{1, 4, 3}));
    EXPECT_EQ(backing->strides()[1], 1);
    // More than 4 values between frames means frames are padded past the width rather than packed.
    EXPECT_GT(backing->strides()[2], 4);

    const std::vector<float> input{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto result = model->prediction(*features({{"x", makeArray({1, 4, 3}, input)}}), options);
    const auto output = arrayOf(*result, "encoder");
    // The prediction returns the backing itself, not a copy, so the model wrote straight into it.
    EXPECT_EQ(output, backing);
    EXPECT_EQ(elements(*output), (std::vector<float>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24}));
    // Frame 1's hidden values side by side.
    const float* frame = output->data<float>() + output->strides()[2];
    EXPECT_EQ((std::vector<float>(frame, frame + 4)), (std::vector<float>{4, 10, 16, 22}));
}

// The caller's storage takes the backing when it fits, even while it holds
// the very input the model reads (outputs are written after the run).
TEST(TimeMajorEncoderOutput, TheBackingLiesInTheCallersStorageWhenItFits) {
    const auto model = doublingEncoder(false);
    // Three frames 20 values apart, rounded up to whole cache lines.
    std::vector<float> storage(64, 0.0f);
    std::iota(storage.begin(), storage.begin() + 12, 1.0f);
    // The input views storage with row-major strides {12, 3, 1}, so its 12 values sit at the start
    // of the same buffer the backing will use.
    const auto input = std::make_shared<platform::ml::MLMultiArray>(storage.data(), std::vector<std::int64_t>{1, 4, 3},
                                                                    f32, std::vector<std::int64_t>{12, 3, 1},
                                                                    platform::ml::MLMultiArray::Deallocator{});
    const MLPredictionOptions options = withTimeMajorEncoderOutput({}, *model, 4, storage);
    const auto& backing = options.outputBackings().at("encoder");
    EXPECT_EQ(backing->dataPointer(), storage.data());
    const auto output = arrayOf(*model->prediction(*features({{"x", input}}), options), "encoder");
    EXPECT_EQ(output, backing);
    // Doubled values prove the model read its input before the output overwrote the shared
    // storage.
    EXPECT_EQ(elements(*output), (std::vector<float>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24}));

    // One value short: the backing is storage of its own.
    const auto apart = makeTimeMajorEncoderBacking(*model, 4, std::span<float>(storage).first(63));
    ASSERT_NE(apart, nullptr);
    EXPECT_NE(apart->dataPointer(), storage.data());
}

TEST(TimeMajorEncoderOutput, OutputsItCannotFixAreLeftAsTheModelMakesThem) {
    // Another width, a flexible input, no "encoder" output.
    EXPECT_EQ(makeTimeMajorEncoderBacking(*doublingEncoder(false), 3), nullptr);
    EXPECT_EQ(makeTimeMajorEncoderBacking(*doublingEncoder(true), 4), nullptr);
    GraphBuilder other;
    // The model's only output is named "features", with no "encoder", so there is nothing to back.
    other.addOutput("features", other.add(other.addInput("x", f32, {1, 4, 3}), other.addInput("y", f32, {1, 4, 3})));
    EXPECT_EQ(makeTimeMajorEncoderBacking(*other.makeModel(), 4), nullptr);
    // When no backing can be made, the options come back with no output backings at all.
    EXPECT_TRUE(withTimeMajorEncoderOutput({}, *doublingEncoder(true), 4).outputBackings().empty());

    // A backing the caller already gave stays.
    MLPredictionOptions given;
    const auto own = makeArray({1, 4, 3}, std::vector<float>(12, 0));
    given.setOutputBackings({{"encoder", own}});
    // A backing already set under "encoder" is returned untouched, not replaced by a time-major
    // one.
    EXPECT_EQ(withTimeMajorEncoderOutput(given, *doublingEncoder(false), 4).outputBackings().at("encoder"), own);
}

}  // namespace
}  // namespace sonvex
