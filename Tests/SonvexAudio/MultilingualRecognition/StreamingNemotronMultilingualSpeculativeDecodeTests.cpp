#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::elements;
using platform::ml::testing::makeArray;
using platform::ml::testing::makePaddedArray;

constexpr std::int64_t projectionWidth = Manager::speculativeProjectionWidth;
constexpr const char* jointFailure = "ASR processing failed: Speculative joint_noencproj_batched failed";
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
const float notANumber = std::numeric_limits<float>::quiet_NaN();

// Element [0, t, i] of a frame-major projection: distinct and exact in
// float16 too.
float projectionValue(std::int64_t t, std::int64_t i) { return static_cast<float>(t * 8 + i % 8) - 20.0f; }

std::vector<float> projectionValues(std::int64_t frames) {
    std::vector<float> values;
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t i = 0; i < projectionWidth; ++i) values.push_back(projectionValue(t, i));
    return values;
}

// [1, frames, 640] stored feature-major ([0, t, i] at i × frames + t).
std::shared_ptr<MLMultiArray> featureMajorProjection(std::int64_t frames) {
    auto* memory = new float[static_cast<std::size_t>(frames * projectionWidth)];
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t i = 0; i < projectionWidth; ++i) memory[i * frames + t] = projectionValue(t, i);
    return std::make_shared<MLMultiArray>(
        memory, std::vector<std::int64_t>{1, frames, projectionWidth}, MLMultiArrayDataType::float32,
        std::vector<std::int64_t>{frames * projectionWidth, 1, frames},
        [](void* pointer) { delete[] static_cast<float*>(pointer); },
        static_cast<std::size_t>(frames * projectionWidth) * sizeof(float));
}

template <class Call>
void expectJointFailure(Call&& call) {
    try {
        call();
        ADD_FAILURE() << "nothing was refused";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), jointFailure);
    }
}

TEST(StreamingNemotronMultilingualSpeculativeWindow, FillsValidRowsFromEveryLayoutAndZerosTheRest) {
    constexpr std::int64_t frames = 6;
    const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> layouts{
        {"contiguous", makeArray({1, frames, projectionWidth}, projectionValues(frames))},
        {"padded", makePaddedArray({1, frames, projectionWidth}, projectionValues(frames), projectionWidth + 5)},
        {"feature-major", featureMajorProjection(frames)},
        {"float16", makeArray({1, frames, projectionWidth}, projectionValues(frames), MLMultiArrayDataType::float16)},
    };
    for (const auto& [name, projection] : layouts) {
        SCOPED_TRACE(name);
        // A window the previous chunk left full: the rows past the valid
        // frames must come back as zeros.
        auto window = makeArray({1, 4, projectionWidth}, std::vector<float>(4 * projectionWidth, 99.0f));
        Manager::requireSpeculativeProjection(*projection, frames);
        Manager::fillSpeculativeWindow(*window, *projection, 4, 2);
        const auto values = elements(*window);
        for (std::int64_t k = 0; k < 4; ++k)
            for (std::int64_t i = 0; i < projectionWidth; ++i)
                ASSERT_EQ(values[static_cast<std::size_t>(k * projectionWidth + i)],
                          k < 2 ? projectionValue(4 + k, i) : 0.0f)
                    << "row " << k << " feature " << i;
    }
}

TEST(StreamingNemotronMultilingualSpeculativeWindow, RefusesProjectionsAndWindowsItCannotRead) {
    const auto good = makeArray({1, 6, projectionWidth}, projectionValues(6));
    const auto window = MLMultiArray::make({1, 4, projectionWidth}, MLMultiArrayDataType::float32);
    struct Case {
        const char* name;
        std::shared_ptr<MLMultiArray> projection;
        std::int64_t frameCount;
    };
    const std::vector<Case> projections{
        {"639 wide", makeArray({1, 6, 639}, std::vector<float>(6 * 639)), 6},
        {"641 wide", makeArray({1, 6, 641}, std::vector<float>(6 * 641)), 6},
        {"fewer frames than the chunk", good, 7},
        {"two axes", makeArray({6, projectionWidth}, projectionValues(6)), 6},
        {"int32", makeArray({1, 6, projectionWidth}, projectionValues(6), MLMultiArrayDataType::int32), 6},
        {"float64", makeArray({1, 6, projectionWidth}, projectionValues(6), MLMultiArrayDataType::float64), 6},
    };
    for (const auto& item : projections) {
        SCOPED_TRACE(item.name);
        expectJointFailure([&] { Manager::requireSpeculativeProjection(*item.projection, item.frameCount); });
        if (item.projection != good)
            expectJointFailure([&] { Manager::fillSpeculativeWindow(*window, *item.projection, 0, 1); });
    }
    // Rows outside the projection or the window.
    expectJointFailure([&] { Manager::fillSpeculativeWindow(*window, *good, 3, 4); });
    expectJointFailure([&] { Manager::fillSpeculativeWindow(*window, *good, 0, 5); });
    expectJointFailure([&] { Manager::fillSpeculativeWindow(*window, *good, -1, 1); });
    const auto halfWindow = MLMultiArray::make({1, 4, projectionWidth}, MLMultiArrayDataType::float16);
    expectJointFailure([&] { Manager::fillSpeculativeWindow(*halfWindow, *good, 0, 1); });
}

// Batched logits [1, rows, 1, vocabulary] holding `values` row by row.
std::shared_ptr<MLMultiArray> logitsOf(std::int64_t rows, std::int64_t vocabulary, const std::vector<float>& values,
                                       MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    return makeArray({1, rows, 1, vocabulary}, values, type);
}

TEST(StreamingNemotronMultilingualSpeculativeRows, WinnerOfEachRowByElementTypeAndStride) {
    constexpr std::int32_t blank = 3;
    struct Case {
        const char* name;
        std::vector<float> row;
        std::int64_t contiguousFloat32, otherwise;
    };
    const std::vector<Case> cases{
        {"plain maximum", {1, 7, 2, 5}, 1, 1},
        {"equal maxima: the first", {4, 2, 4, 4}, 0, 0},
        {"blank highest", {1, 2, 0, 6}, 3, 3},
        {"NaN never wins", {notANumber, 1, notANumber, 0}, 1, 1},
        {"all minus infinity", {negativeInfinity, negativeInfinity, negativeInfinity, negativeInfinity}, 0, blank},
        {"all NaN", {notANumber, notANumber, notANumber, notANumber}, 0, blank},
        {"NaN beside minus infinity", {notANumber, negativeInfinity, negativeInfinity, notANumber}, 1, blank},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // The row under test is row 1; row 0 is a decoy.
        std::vector<float> values{9, 9, 9, 9};
        values.insert(values.end(), item.row.begin(), item.row.end());
        std::vector<float> scratch;
        const auto contiguous = logitsOf(2, 4, values);
        const auto read = Manager::readSpeculativeRow(*contiguous, 1, blank, scratch);
        EXPECT_EQ(read.winner, item.contiguousFloat32);
        EXPECT_EQ(read.values.data(), contiguous->data<float>() + 4) << "not read in place";

        const auto half = logitsOf(2, 4, values, MLMultiArrayDataType::float16);
        EXPECT_EQ(Manager::readSpeculativeRow(*half, 1, blank, scratch).winner, item.otherwise) << "float16";
        // The vocabulary on axis 3 with a stride of 3.
        std::vector<float> storage(24, -777.0f);
        for (std::size_t r = 0; r < 2; ++r)
            for (std::size_t v = 0; v < 4; ++v) storage[r * 12 + v * 3] = values[r * 4 + v];
        const auto strided = std::make_shared<MLMultiArray>(
            storage.data(), std::vector<std::int64_t>{1, 2, 1, 4}, MLMultiArrayDataType::float32,
            std::vector<std::int64_t>{24, 12, 12, 3}, nullptr, storage.size() * sizeof(float));
        const auto stridedRead = Manager::readSpeculativeRow(*strided, 1, blank, scratch);
        EXPECT_EQ(stridedRead.winner, item.otherwise) << "strided";
        for (std::size_t v = 0; v < 4; ++v) {
            const float expected = item.row[v];
            EXPECT_TRUE(stridedRead.values[v] == expected ||
                        (std::isnan(expected) && std::isnan(stridedRead.values[v])));
        }
    }
}

TEST(StreamingNemotronMultilingualSpeculativeRows, RefusesLogitsItCannotRead) {
    std::vector<float> scratch;
    const std::vector<float> eight{1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        std::shared_ptr<MLMultiArray> logits;
        std::int64_t rows;
    };
    const std::vector<Case> cases{
        {"rank three", makeArray({1, 2, 4}, eight), 1},
        {"fewer rows than the window", logitsOf(2, 4, eight), 3},
        {"no vocabulary", makeArray({1, 2, 1, 0}, {}), 1},
        {"an empty axis", makeArray({1, 2, 0, 4}, {}), 1},
        {"int32", logitsOf(2, 4, eight, MLMultiArrayDataType::int32), 1},
        {"float64", logitsOf(2, 4, eight, MLMultiArrayDataType::float64), 1},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        expectJointFailure([&] { Manager::requireSpeculativeLogits(*item.logits, item.rows); });
        expectJointFailure([&] { Manager::readSpeculativeRow(*item.logits, item.rows - 1, 0, scratch); });
    }
    // A fifth axis is read at index 0.
    const auto fiveAxes = makeArray({1, 2, 1, 4, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0});
    EXPECT_NO_THROW(Manager::requireSpeculativeLogits(*fiveAxes, 2));
    EXPECT_EQ(Manager::readSpeculativeRow(*fiveAxes, 1, 0, scratch).winner, 2);
}

}  // namespace
}  // namespace sonvex
