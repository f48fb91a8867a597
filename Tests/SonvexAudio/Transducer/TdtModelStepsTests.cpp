// The encoder frame view and the joint's frame arrays over it, the decoder
// state and the checks of the two model steps, on arrays and results made by
// hand.
#include "SonvexAudio/Transducer/EncoderFrameView.hpp"
#include "SonvexAudio/Transducer/EncoderStepArrays.hpp"
#include "SonvexAudio/Transducer/TdtDecoderState.hpp"
#include "SonvexAudio/Transducer/TdtModelInference.hpp"

#include <functional>
#include <numeric>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryUtils.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Runs the callable and returns the text of the first ASRError it throws, or "no failure" when it
// returns normally. Any other exception type passes straight through to the test. The expected
// strings all carry the "ASR processing failed: " prefix, so that prefix is part of what() and not
// added here.
std::string failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const ASRError& error) {
        return error.what();
    }
    return "no failure";
}

// Writes each element's flat index as its value, so a value read back tells where it came from.
// For example, in a contiguous [1, 1024, 188] array the element at hidden row h and time t holds h
// × 188 + t.
std::shared_ptr<MLMultiArray> numbered(std::vector<std::int64_t> shape,
                                       MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto array = MLMultiArray::make(std::move(shape), type);
    for (std::int64_t index = 0; index < array->count(); ++index) array->setValue(index, static_cast<double>(index));
    return array;
}

// The hidden axis is the one whose length equals the given width, and the other axis is time. The
// frame count is the smaller of the valid count and that axis length.
TEST(EncoderFrameView, LayoutsAndCounts) {
    {
        // Axis 1 matches the width of 1024, so the layout is channels-first. There are 188 frames,
        // and the valid count of 150 is below that, so count() is 150.
        const EncoderFrameView view(numbered({1, 1024, 188}), 150, 1024);
        EXPECT_EQ(view.hiddenAxis(), 1);
        EXPECT_EQ(view.timeAxis(), 2);
        EXPECT_EQ(view.count(), 150);
        EXPECT_EQ(view.timeStride(), 1);
        EXPECT_EQ(view.hiddenStride(), 188);
        // Frame 7 of a channels-first output is a strided column.
        std::vector<float> frame(1024);
        view.copyFrame(7, frame.data(), 1);
        EXPECT_EQ(frame[0], 7.0f);
        // Hidden row 3 of frame 7 sits at 3 × 188 + 7 = 571, one time stride past each earlier
        // row.
        EXPECT_EQ(frame[3], 3.0f * 188 + 7);
    }
    {
        // Axis 2 matches the width, so the layout is time-major. The valid count of 500 is more
        // than the 188 frames, so the count is clamped to 188.
        const EncoderFrameView view(numbered({1, 188, 1024}), 500, 1024);
        EXPECT_EQ(view.timeAxis(), 1);
        EXPECT_EQ(view.hiddenAxis(), 2);
        EXPECT_EQ(view.count(), 188);
        // Frame 5 is the contiguous run from 5 x 1024, copied into a strided destination.
        std::vector<float> destination(2 * 1024, -1.0f);
        view.copyFrame(5, destination.data(), 2);
        EXPECT_EQ(destination[0], 5.0f * 1024);
        EXPECT_EQ(destination[2 * 1023], 5.0f * 1024 + 1023);
        // With a destination stride of 2, only even slots are written, and the odd slots keep
        // their -1 fill.
        EXPECT_EQ(destination[1], -1.0f);
    }
    // When both axes equal the width, axis 1 is taken as hidden, so a square output reads as
    // channels-first.
    EXPECT_EQ(EncoderFrameView(numbered({1, 1024, 1024}), 10, 1024).hiddenAxis(), 1);
    // A padded (aligned) array is read through its strides.
    const auto aligned = ANEMemoryUtils::createAlignedArray({1, 3, 5}, MLMultiArrayDataType::float32, true);
    // With a width of 5, axis 2 is hidden and axis 1 is time, so index {0, 2, 4} is element 4 of
    // frame 2.
    aligned->setValue(std::vector<std::int64_t>{0, 2, 4}, 42.0);
    std::vector<float> frame(5);
    EncoderFrameView(aligned, 3, 5).copyFrame(2, frame.data(), 1);
    EXPECT_EQ(frame[4], 42.0f);
}

// frameInPlace must give the same values as copyFrame for channels-first, time-major and padded
// outputs, always shaped [1, width, 1].
TEST(EncoderFrameView, FramesReadInPlaceMatchTheirCopies) {
    const auto aligned = ANEMemoryUtils::createAlignedArray({1, 5, 3}, MLMultiArrayDataType::float32, true);
    for (std::int64_t index = 0; index < aligned->count(); ++index) aligned->setValue(index, 0.5 * index);
    for (const auto& output : {numbered({1, 16, 7}), numbered({1, 7, 16}), aligned}) {
        // The aligned array is [1, 5, 3], so its hidden width is 5 and it has only 3 frames. The
        // valid count of 6 is clamped to 3 there and to 6 for the other two outputs.
        const std::int64_t width = output == aligned ? 5 : 16;
        const EncoderFrameView view(output, 6, width);
        for (std::int64_t index = 0; index < view.count(); ++index) {
            std::vector<float> copied(static_cast<std::size_t>(width));
            view.copyFrame(index, copied.data(), 1);
            const auto inPlace = view.frameInPlace(index);
            ASSERT_NE(inPlace, nullptr);
            EXPECT_EQ(inPlace->shape(), (std::vector<std::int64_t>{1, width, 1}));
            std::vector<float> read(static_cast<std::size_t>(width));
            inPlace->copyToFloat32(read.data());
            EXPECT_EQ(read, copied) << "frame " << index;
        }
    }
    // The frame keeps the output alive, and frames outside the view fail as copies do.
    std::shared_ptr<MLMultiArray> kept;
    {
        const EncoderFrameView view(numbered({1, 16, 4}), 3, 16);
        kept = view.frameInPlace(2);
        // The limit is the valid count of 3, not the 4 frames the array holds, so frame 3 is
        // rejected.
        EXPECT_EQ(failureOf([&] { (void)view.frameInPlace(3); }),
                  "ASR processing failed: Encoder frame index out of range: 3");
    }
    // Element 15 of frame 2 in a [1, 16, 4] array is 15 × 4 + 2 = 62. It can still be read after
    // the view is gone, because the returned frame holds the output.
    EXPECT_EQ(kept->value(std::vector<std::int64_t>{0, 15, 0}), 15.0 * 4 + 2);
}

// Every frame of the view as copyFrame gives it.
std::vector<std::vector<float>> framesOf(const EncoderFrameView& view) {
    std::vector<std::vector<float>> frames;
    for (std::int64_t index = 0; index < view.count(); ++index) {
        frames.emplace_back(static_cast<std::size_t>(view.hiddenSize()));
        view.copyFrame(index, frames.back().data(), 1);
    }
    return frames;
}

// Layouts the frame copies take different paths through: channels-first
// with time contiguous (blocks of 8 x 8 plus ragged edges), time-major, and
// a padded aligned array.
std::vector<std::pair<std::shared_ptr<MLMultiArray>, std::int64_t>> frameLayouts() {
    const auto aligned = ANEMemoryUtils::createAlignedArray({1, 21, 37}, MLMultiArrayDataType::float32, true);
    for (std::int64_t index = 0; index < aligned->count(); ++index) aligned->setValue(index, 0.5 * index);
    // With a valid count of 35, every layout gives 35 frames: 37 for the first three and 40 for
    // the last, each clamped. The 1024-wide channels-first case is the frame shape at model size.
    return {{numbered({1, 20, 37}), 20}, {numbered({1, 37, 20}), 20}, {aligned, 21}, {numbered({1, 1024, 40}), 1024}};
}

// copyFrames must write each frame of a run at its own destination stride, exactly as single
// copies would, and leave the bytes between frames untouched.
TEST(EncoderFrameView, RunsOfFramesMatchSingleCopies) {
    for (const auto& [output, width] : frameLayouts()) {
        const EncoderFrameView view(output, 35, width);
        const auto expected = framesOf(view);
        // Frames 3 ..< 32 with a gap of 5 after each; the gaps stay as they were.
        const std::int64_t stride = width + 5;
        // The -1 fill shows whether any gap slot was written.
        std::vector<float> run(static_cast<std::size_t>(29 * stride), -1.0f);
        view.copyFrames(3, 29, run.data(), stride);
        for (std::int64_t frame = 0; frame < 29; ++frame) {
            const auto start = run.begin() + frame * stride;
            EXPECT_EQ(std::vector<float>(start, start + width), expected[static_cast<std::size_t>(frame + 3)])
                << "width " << width << ", frame " << frame + 3;
            EXPECT_EQ(std::vector<float>(start + width, start + stride), std::vector<float>(5, -1.0f));
        }
        // The run 30 + 6 reaches past the 35 frames. The message names 35, the first index outside
        // the view, rather than the start of the run.
        EXPECT_EQ(failureOf([&] { view.copyFrames(30, 6, run.data(), stride); }),
                  "ASR processing failed: Encoder frame index out of range: 35");
        EXPECT_EQ(failureOf([&] { view.copyFrames(-1, 2, run.data(), stride); }),
                  "ASR processing failed: Encoder frame index out of range: -1");
    }
}

// EncoderStepArrays.at must give each frame as a [1, width, 1] array with a unit hidden stride. It
// returns the same array on every later call for that index, in any order of access.
TEST(EncoderStepArrays, EveryFrameAsTheJointReadsIt) {
    for (const auto& [output, width] : frameLayouts()) {
        const EncoderFrameView view(output, 35, width);
        const auto expected = framesOf(view);
        EncoderStepArrays frames(view);
        // Out of order, as a tail flush revisits the last frames.
        for (const std::int64_t frame : {34, 0, 17, 16, 15, 33, 1, 34, 31, 32}) {
            const auto& array = frames.at(frame);
            EXPECT_EQ(array->shape(), (std::vector<std::int64_t>{1, width, 1}));
            std::vector<float> read(static_cast<std::size_t>(width));
            array->copyToFloat32(read.data());
            EXPECT_EQ(read, expected[static_cast<std::size_t>(frame)]) << "width " << width << ", frame " << frame;
            // Kept for the window, and one contiguous run for the joint to read.
            EXPECT_EQ(frames.at(frame), array);
            EXPECT_EQ(array->strides()[1], 1);
        }
        // The cached arrays keep the view's limit of 35 frames.
        EXPECT_EQ(failureOf([&] { (void)frames.at(35); }),
                  "ASR processing failed: Encoder frame index out of range: 35");
    }
    // A time-major output is read in place.
    const auto timeMajor = numbered({1, 6, 16});
    const EncoderFrameView view(timeMajor, 6, 16);
    EncoderStepArrays frames(view);
    // Time-major frame 2 of width 16 begins 2 × 16 = 32 floats into the output. This shows the
    // array points into the output instead of copying it.
    EXPECT_EQ(frames.at(2)->dataPointer(), timeMajor->data<float>() + 32);
}

TEST(EncoderFrameView, Messages) {
    // Wraps the constructor in a closure, so the checks made at construction are what throw.
    const auto view = [](std::shared_ptr<MLMultiArray> array, std::int64_t valid, std::int64_t width) {
        return [array, valid, width] { EncoderFrameView(array, valid, width); };
    };
    // The cases cover rank, batch, a hidden size that matches neither axis, a zero valid count, a
    // zero-length time axis and a float16 type. They also cover frame indices at or past the valid
    // count and a destination stride too large to accept, each with its exact message.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {view(numbered({1024, 188}), 188, 1024), "Invalid encoder output shape: [1024, 188]"},
        {view(numbered({2, 1024, 4}), 4, 1024), "Unsupported batch dimension: 2"},
        {view(numbered({1, 1024, 188}), 188, 512), "Encoder hidden size mismatch: [1, 1024, 188], expected 512"},
        {view(numbered({1, 1024, 188}), 0, 1024), "Encoder output has no frames"},
        {view(numbered({1, 1024, 0}), 10, 1024), "Encoder output has no frames"},
        {view(numbered({1, 16, 4}, MLMultiArrayDataType::float16), 4, 16), "Unsupported encoder output type: float16"},
        {[] {
             std::vector<float> frame(16);
             EncoderFrameView(numbered({1, 16, 4}), 3, 16).copyFrame(3, frame.data(), 1);
         },
         "Encoder frame index out of range: 3"},
        {[] {
             std::vector<float> frame(16);
             EncoderFrameView(numbered({1, 16, 4}), 3, 16).copyFrame(-1, frame.data(), 1);
         },
         "Encoder frame index out of range: -1"},
        {[] {
             std::vector<float> frame(16);
             EncoderFrameView(numbered({1, 16, 4}), 4, 16).copyFrame(0, frame.data(), std::int64_t{1} << 40);
         },
         "Destination stride exceeds supported range"},
    };
    for (const auto& [run, message] : cases) EXPECT_EQ(failureOf(run), "ASR processing failed: " + message);
}

// A new state holds zero hidden and cell arrays of shape [layers, 1, 640] and reports itself as
// fresh.
TEST(TdtDecoderState, ZeroStateCopiesAndUpdates) {
    for (const int layers : {1, 2}) {
        const TdtDecoderState state(layers);
        EXPECT_EQ(state.hiddenState->shape(), (std::vector<std::int64_t>{layers, 1, 640}));
        EXPECT_EQ(state.cellState->shape(), state.hiddenState->shape());
        for (std::int64_t index = 0; index < state.cellState->count(); ++index) {
            ASSERT_EQ(state.hiddenState->value(index), 0.0);
            ASSERT_EQ(state.cellState->value(index), 0.0);
        }
        EXPECT_TRUE(state.isFresh());
        EXPECT_FALSE(state.timeJump);
    }
    // A state that cannot be made is the caller's error, not a stopped
    // process: the layer count is taken as given, and the runtime refuses
    // the negative dimension.
    EXPECT_THROW(TdtDecoderState::make(-1), platform::ml::MLModelError);

    // make builds the state for the given layer count. The fields set below test that a deep copy
    // carries both scalars and arrays.
    TdtDecoderState state = TdtDecoderState::make(2);
    state.lastToken = 12;
    state.timeJump = -3;
    state.predictorOutput = numbered({1, 640, 1});
    state.cellState->setValue(5, 2.5);

    // A plain copy shares the arrays.
    TdtDecoderState shared = state;
    // A write through the plain copy shows up in the original, so the two share one array object.
    shared.cellState->setValue(6, 1.0);
    EXPECT_EQ(state.cellState->value(6), 1.0);

    // A deep copy has its own arrays, the projection included.
    TdtDecoderState copy = TdtDecoderState::deepCopy(state);
    EXPECT_EQ(copy.lastToken, 12);
    EXPECT_EQ(copy.timeJump, -3);
    EXPECT_EQ(copy.cellState->value(5), 2.5);
    ASSERT_TRUE(copy.predictorOutput);
    EXPECT_NE(copy.predictorOutput, state.predictorOutput);
    EXPECT_EQ(copy.predictorOutput->value(639), 639.0);
    // Writes to the deep copy must leave the original's cell and projection values as they were.
    copy.cellState->setValue(5, 9.0);
    copy.predictorOutput->setValue(0, 9.0);
    EXPECT_EQ(state.cellState->value(5), 2.5);
    EXPECT_EQ(state.predictorOutput->value(0), 0.0);

    // Only the outputs that are there replace the arrays.
    const auto hidden = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
    const auto cell = state.cellState;
    // The result carries only "h_out", so only the hidden array is swapped. The cell array keeps
    // the very same object.
    state.update(MLDictionaryFeatureProvider({{"h_out", hidden}}));
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(state.cellState, cell);
}

TEST(TdtModelSteps, DecoderStepPreparation) {
    // Both accepted layouts give the same 640 values in [1, 640, 1].
    for (const std::vector<std::int64_t>& shape : {std::vector<std::int64_t>{1, 640, 1}, {1, 1, 640}}) {
        // numbered fills in flat order, so the last of the 640 values is 639 in both the column
        // and row layouts.
        const auto prepared = TdtModelInference::prepareDecoderStep(*numbered(shape));
        EXPECT_EQ(prepared->shape(), (std::vector<std::int64_t>{1, 640, 1}));
        EXPECT_EQ(prepared->value(639), 639.0);
    }
    // In place: a [1, 640, 1] projection is handed over as it is; a
    // [1, 1, 640] one as a view of its storage with the same 640 values.
    {
        const auto column = numbered({1, 640, 1});
        // A projection already in [1, 640, 1] is returned as the same pointer, with no copy.
        EXPECT_EQ(TdtModelInference::decoderStepInPlace(column), column);
        const auto row = numbered({1, 1, 640});
        const auto view = TdtModelInference::decoderStepInPlace(row);
        EXPECT_EQ(view->shape(), (std::vector<std::int64_t>{1, 640, 1}));
        // The row layout gets a reshaped view that shares storage, so its data pointer equals the
        // source's.
        EXPECT_EQ(view->dataPointer(), row->dataPointer());
        std::vector<float> viewed(640);
        std::vector<float> copied(640);
        view->copyToFloat32(viewed.data());
        TdtModelInference::prepareDecoderStep(*row)->copyToFloat32(copied.data());
        EXPECT_EQ(viewed, copied);
    }
    const auto destination = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    // Given a destination, prepareDecoderStep fills that array and returns it instead of making a
    // new one.
    EXPECT_EQ(TdtModelInference::prepareDecoderStep(*numbered({1, 640, 1}), destination), destination);
    EXPECT_EQ(destination->value(17), 17.0);

    const auto prepare = [](std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                            std::shared_ptr<MLMultiArray> into) {
        return [shape, type, into] { TdtModelInference::prepareDecoderStep(*numbered(shape, type), into); };
    };
    const auto f32 = MLMultiArrayDataType::float32;
    // Each case is a single fault on an otherwise valid [1, 640, 1] float32 source. The last one
    // faults only the destination shape, which the message prints as 1x640x2.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {prepare({640, 1}, f32, nullptr), "Invalid decoder projection rank: [640, 1]"},
        {prepare({2, 640, 1}, f32, nullptr), "Unsupported decoder batch dimension: 2"},
        {prepare({1, 640, 1}, MLMultiArrayDataType::float16, nullptr), "Unsupported decoder projection type: float16"},
        {prepare({1, 512, 1}, f32, nullptr), "Decoder projection hidden size mismatch: [1, 512, 1]"},
        {prepare({1, 640, 2}, f32, nullptr), "Decoder projection time axis must be 1: [1, 640, 2]"},
        {prepare({1, 640, 1}, f32, MLMultiArray::make({1, 640, 2}, f32)),
         "Prepared decoder step shape mismatch: 1x640x2"},
    };
    for (const auto& [run, message] : cases) EXPECT_EQ(failureOf(run), "ASR processing failed: " + message);
    // The in-place form checks the source alike.
    for (std::size_t index = 0; index + 1 < std::size(cases); ++index) {
        const std::vector<std::vector<std::int64_t>> shapes = {
            {640, 1}, {2, 640, 1}, {1, 640, 1}, {1, 512, 1}, {1, 640, 2}};
        // Case 2 is the float16 case, so only that shape is made as float16 here.
        const auto type = index == 2 ? MLMultiArrayDataType::float16 : f32;
        EXPECT_EQ(failureOf([&] { TdtModelInference::decoderStepInPlace(numbered(shapes[index], type)); }),
                  "ASR processing failed: " + cases[index].second);
    }
}

// Builds a [1, 1, count] array with every element set to the same value, in the shape the joint
// outputs are read from.
std::shared_ptr<MLMultiArray> single(MLMultiArrayDataType type, double value, std::int64_t count = 1) {
    auto array = MLMultiArray::make({1, 1, count}, type);
    for (std::int64_t index = 0; index < count; ++index) array->setValue(index, value);
    return array;
}

TEST(TdtModelSteps, JointResultChecks) {
    const auto i32 = MLMultiArrayDataType::int32;
    const auto f32 = MLMultiArrayDataType::float32;
    MLDictionaryFeatureProvider::Dictionary base = {
        {"token_id", single(i32, 7)}, {"token_prob", single(f32, 0.25)}, {"duration", single(i32, 3)}};
    // Top-K is requested but absent, and the read still succeeds with no top-K arrays. Asking for
    // them does not require them.
    const TdtJointOutput output = TdtModelInference::readJointOutput(MLDictionaryFeatureProvider(base), true);
    EXPECT_EQ(output.tokenId, 7);
    EXPECT_EQ(output.probability, 0.25f);
    EXPECT_EQ(output.durationBin, 3);
    EXPECT_FALSE(output.topKIds);
    EXPECT_FALSE(output.topKLogits);

    // Each case drops one required output and reads without top-K, so the message comes from the
    // missing name alone.
    const auto without = [&base](const char* name) {
        auto dictionary = base;
        dictionary.erase(dictionary.find(name));
        return [dictionary] { TdtModelInference::readJointOutput(MLDictionaryFeatureProvider(dictionary), false); };
    };
    // insert_or_assign lets a case replace a base output, as with the two-element token_id, or add
    // top-K outputs.
    const auto with = [&base](MLDictionaryFeatureProvider::Dictionary extra, bool topK) {
        auto dictionary = base;
        for (auto& [name, value] : extra) dictionary.insert_or_assign(name, value);
        return
            [dictionary, topK] { TdtModelInference::readJointOutput(MLDictionaryFeatureProvider(dictionary), topK); };
    };
    // Top-K faults are checked in order: only one of the pair present, then lengths that differ,
    // then the wrong element type for ids or logits. The type errors print the type's raw code.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {without("token_id"), "Joint decision output missing token_id"},
        {without("token_prob"), "Joint decision output missing token_prob"},
        {without("duration"), "Joint decision output missing duration"},
        {with({{"token_id", single(i32, 7, 2)}}, false), "Joint decision returned unexpected tensor shapes"},
        {with({{"top_k_ids", single(i32, 1, 5)}}, true),
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {with({{"top_k_ids", single(i32, 1, 5)}, {"top_k_logits", single(f32, 1, 4)}}, true),
         "Joint decision top-K length mismatch: 5 vs 4"},
        {with({{"top_k_ids", single(f32, 1, 5)}, {"top_k_logits", single(f32, 1, 5)}}, true),
         "Expected Int32 for top_k_ids, got 65568"},
        {with({{"top_k_ids", single(i32, 1, 5)}, {"top_k_logits", single(i32, 1, 5)}}, true),
         "Expected Float32 for top_k_logits, got 131104"},
    };
    for (const auto& [run, message] : cases) EXPECT_EQ(failureOf(run), "ASR processing failed: " + message);
    // Without the top-K request broken top-K outputs are not looked at.
    EXPECT_EQ(failureOf(with({{"top_k_ids", single(f32, 1, 5)}}, false)), "no failure");
}

TEST(TdtModelSteps, TopKArraysAreReadThroughTheirStrides) {
    // An aligned [1, 1, 5] array is padded to 16 elements per row; a second
    // row shows that the padding is skipped.
    const auto ids = ANEMemoryUtils::createAlignedArray({1, 2, 5}, MLMultiArrayDataType::int32, true);
    // Flat indices here count logical elements, so row 1 holds 105 through 109 no matter where its
    // padded row begins.
    for (std::int64_t index = 0; index < 10; ++index) ids->setValue(index, static_cast<double>(100 + index));
    const auto logits = ANEMemoryUtils::createAlignedArray({1, 2, 5}, MLMultiArrayDataType::float32, true);
    for (std::int64_t index = 0; index < 10; ++index) logits->setValue(index, 0.5 * static_cast<double>(index));
    const MLDictionaryFeatureProvider result({{"top_k_ids", ids}, {"top_k_logits", logits}});
    std::vector<std::int64_t> expectedIds(10);
    std::iota(expectedIds.begin(), expectedIds.end(), 100);
    // The ids come back as the 10 logical values in row order, with no padding between the two
    // rows.
    EXPECT_EQ(TdtModelInference::readInt32Array(result, "top_k_ids"), expectedIds);
    const auto floats = TdtModelInference::readFloat32Array(result, "top_k_logits");
    ASSERT_TRUE(floats);
    // Logical element 9 was set to 0.5 × 9 = 4.5.
    EXPECT_EQ(floats->at(9), 4.5f);
    // An output name not in the result gives an empty value, not an error.
    EXPECT_FALSE(TdtModelInference::readInt32Array(result, "missing"));
}

TEST(TdtModelSteps, DurationBinsAndTheJointInputProvider) {
    const std::vector<int> bins = {0, 1, 2, 3, 4};
    EXPECT_EQ(durationFrames(3, bins), 3);
    // durationFrames returns the table entry at the bin index, not the index itself. Bin 2 of {0,
    // 2, 5} is 5 frames.
    EXPECT_EQ(durationFrames(2, {0, 2, 5}), 5);
    // With five bins, valid indices run 0 through 4, so 5 and -1 are both rejected.
    EXPECT_EQ(failureOf([&] { durationFrames(5, bins); }), "ASR processing failed: Duration bin index out of range: 5");
    EXPECT_EQ(failureOf([&] { durationFrames(-1, bins); }),
              "ASR processing failed: Duration bin index out of range: -1");

    // The encoder step buffer takes the given hidden width, and the target length starts at 1.
    const TdtStepBuffers buffers(16);
    EXPECT_EQ(buffers.encoderStep->shape(), (std::vector<std::int64_t>{1, 16, 1}));
    EXPECT_EQ(buffers.targetLength->value(0), 1.0);
    const auto& provider = *buffers.jointInput;
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
    // The joint input provider holds the buffer objects themselves. Writing into encoderStep or
    // decoderStep changes what the joint reads without building a new provider.
    EXPECT_EQ(provider.featureValue("encoder_step")->multiArrayValue(), buffers.encoderStep);
    EXPECT_EQ(provider.featureValue("decoder_step")->multiArrayValue(), buffers.decoderStep);
    // Only the two step inputs are offered, and any other name gives an empty value.
    EXPECT_FALSE(provider.featureValue("token_id"));
}

}  // namespace
}  // namespace sonvex
