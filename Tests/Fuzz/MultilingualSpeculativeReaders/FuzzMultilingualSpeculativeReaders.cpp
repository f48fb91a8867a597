// The multilingual recogniser reads the joints' "logits", the encoder's
// "encoded" and "encoder_proj" and the prediction network's "decoder_out"
// straight from model outputs, which come from downloaded models: fed arrays
// of any shape, strides and element type, the readers either refuse them with
// the recogniser's own error or read exactly the elements the strides name,
// never out of range.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "Tests/Fuzz/FuzzInput.hpp"

namespace {

using korvane::fuzz::FuzzInput;

using Manager = sonvex::StreamingNemotronMultilingualAsrManager;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

MLMultiArrayDataType typeOf(std::uint8_t byte) {
    switch (byte % 4) {
        case 0:
            return MLMultiArrayDataType::float32;
        case 1:
            return MLMultiArrayDataType::float16;
        case 2:
            return MLMultiArrayDataType::int32;
        default:
            return MLMultiArrayDataType::float64;
    }
}

// An array over storage of its own, laid out with padded or permuted
// strides, its elements filled from the input's remaining bytes.
std::shared_ptr<MLMultiArray> arrayFrom(FuzzInput& reader, std::vector<std::int64_t> shape) {
    const auto type = typeOf(reader.byte());
    const std::size_t rank = shape.size();
    std::vector<std::int64_t> strides(rank, 0);
    std::int64_t step = 1 + reader.byte() % 3;
    for (std::size_t axis = rank; axis-- > 0;) {
        strides[axis] = step;
        step *= shape[axis] + reader.byte() % 3;
    }
    if (rank > 1 && reader.byte() % 4 == 0) std::swap(strides[rank - 1], strides[rank - 2]);
    std::int64_t reach = 0;
    bool empty = false;
    for (std::size_t axis = 0; axis < rank; ++axis) {
        if (shape[axis] == 0) empty = true;
        if (shape[axis] > 0) reach += (shape[axis] - 1) * strides[axis];
    }
    const std::size_t slots = empty ? 0 : static_cast<std::size_t>(reach + 1);
    const std::size_t bytes = slots * platform::ml::elementSize(type);
    auto* storage = static_cast<std::uint8_t*>(std::malloc(bytes ? bytes : 1));
    for (std::size_t index = 0; index < bytes; ++index) storage[index] = reader.byte();
    return std::make_shared<MLMultiArray>(
        storage, std::move(shape), type, std::move(strides), [](void* pointer) { std::free(pointer); }, bytes);
}

std::vector<std::int64_t> shapeFrom(FuzzInput& reader, std::size_t rank, std::int64_t wide) {
    std::vector<std::int64_t> shape;
    for (std::size_t axis = 0; axis < rank; ++axis) shape.push_back(reader.byte() % 6);
    // Now and then a real projection width.
    if (rank == 3 && reader.byte() % 2 == 0) shape[2] = wide;
    return shape;
}

void readProjection(FuzzInput& reader) {
    const std::size_t rank = 1 + reader.byte() % 4;
    const auto projection = arrayFrom(reader, shapeFrom(reader, rank, Manager::speculativeProjectionWidth));
    const std::int64_t windowFrames = 1 + reader.byte() % 8;
    auto window =
        MLMultiArray::make({1, windowFrames, Manager::speculativeProjectionWidth}, MLMultiArrayDataType::float32);
    const std::int64_t start = static_cast<std::int64_t>(reader.byte() % 8) - 1;
    const std::int64_t count = static_cast<std::int64_t>(reader.byte() % 10) - 1;
    try {
        Manager::fillSpeculativeWindow(*window, *projection, start, count);
    } catch (const sonvex::ASRError&) {
        return;
    }
    // Read through the strides, float16 converted; zeros after the count.
    const float* rows = window->data<float>();
    for (std::int64_t k = 0; k < windowFrames; ++k) {
        for (std::int64_t i = 0; i < Manager::speculativeProjectionWidth; ++i) {
            const float value = rows[k * Manager::speculativeProjectionWidth + i];
            const std::int64_t index[] = {0, start + k, i};
            const float expected = k < count ? static_cast<float>(projection->value(index)) : 0.0f;
            if (!(value == expected || (std::isnan(value) && std::isnan(expected)))) std::abort();
        }
    }
}

void readLogits(FuzzInput& reader) {
    const std::size_t rank = 3 + reader.byte() % 3;
    const auto logits = arrayFrom(reader, shapeFrom(reader, rank, 0));
    const std::int32_t blank = static_cast<std::int32_t>(reader.byte() % 8);
    const std::int64_t row = static_cast<std::int64_t>(reader.byte() % 8) - 1;
    std::vector<float> scratch;
    Manager::SpeculativeRow read;
    try {
        read = Manager::readSpeculativeRow(*logits, row, blank, scratch);
    } catch (const sonvex::ASRError&) {
        return;
    }
    const std::int64_t vocabulary = logits->shape()[3];
    if (static_cast<std::int64_t>(read.values.size()) != vocabulary) std::abort();
    if (read.winner != blank && (read.winner < 0 || read.winner >= vocabulary)) std::abort();
    // The score no number may beat: the winner's, and for the blank at
    // least the most negative finite one it starts from.
    float bar = read.winner < vocabulary ? read.values[static_cast<std::size_t>(read.winner)]
                                         : std::numeric_limits<float>::lowest();
    if (read.winner == blank && !(bar >= std::numeric_limits<float>::lowest()))
        bar = std::numeric_limits<float>::lowest();
    std::vector<std::int64_t> index(logits->shape().size(), 0);
    index[1] = row;
    for (std::int64_t v = 0; v < vocabulary; ++v) {
        index[3] = v;
        const float expected = static_cast<float>(logits->value(index));
        const float value = read.values[static_cast<std::size_t>(v)];
        if (!(value == expected || (std::isnan(value) && std::isnan(expected)))) std::abort();
        if (value > bar) std::abort();  // false for NaN on either side
    }
}

bool same(float value, double expected) {
    const auto wanted = static_cast<float>(expected);
    return value == wanted || (std::isnan(value) && std::isnan(wanted));
}

// The greedy steps' frame builders: frame t of "encoded" or "decoder_out"
// [1, D, T], or row t of "encoder_proj" [1, T, H], into a buffer or a fresh
// array.
void readStep(FuzzInput& reader) {
    const std::size_t rank = 1 + reader.byte() % 4;
    const auto source = arrayFrom(reader, shapeFrom(reader, rank, 0));
    const std::int64_t frame = static_cast<std::int64_t>(reader.byte() % 7) - 1;
    const auto buffer = MLMultiArray::make({1, reader.byte() % 7, 1}, typeOf(reader.byte()));
    const std::uint8_t builder = reader.byte() % 5;
    std::shared_ptr<MLMultiArray> made;
    try {
        switch (builder) {
            case 0:
                Manager::fillEncoderStep(*buffer, *source, frame, "Decoder failed");
                break;
            case 1:
                made = Manager::makeEncoderStep(*source, frame, "Decoder failed");
                break;
            case 2:
                Manager::fillEncoderProjStep(*buffer, *source, frame, "Decoder failed");
                break;
            case 3:
                made = Manager::makeEncoderProjStep(*source, frame, "Decoder failed");
                break;
            default:
                made = Manager::copyDecoderOutput(*source, "Decoder failed");
                break;
        }
    } catch (const sonvex::ASRError&) {
        return;
    }
    const MLMultiArray& out = made ? *made : *buffer;
    const bool byRow = builder == 2 || builder == 3;
    const std::int64_t at = builder == 4 ? 0 : frame;
    const std::int64_t width = source->shape()[byRow ? 2 : 1];
    if (out.dataType() != MLMultiArrayDataType::float32 || out.storageCount() < width) std::abort();
    const float* values = out.data<float>();
    for (std::int64_t k = 0; k < width; ++k) {
        const std::int64_t index[] = {0, byRow ? at : k, byRow ? k : at};
        if (!same(values[k], source->value(index))) std::abort();
    }
}

// The greedy steps' choice over a "logits" array of any shape, read as one
// row: the first of equal maxima, NaN below every number.
void readGreedyLogits(FuzzInput& reader) {
    static Manager manager(nullptr);
    const std::size_t rank = 1 + reader.byte() % 4;
    const auto logits = arrayFrom(reader, shapeFrom(reader, rank, 0));
    std::int64_t chosen = 0;
    try {
        chosen = manager.biasedArgmax(*logits, "Joint failed");
    } catch (const sonvex::ASRError&) {
        return;
    }
    if (chosen < 0 || chosen >= logits->count()) std::abort();
    const auto best = static_cast<float>(logits->value(chosen));
    for (std::int64_t index = 0; index < logits->count(); ++index) {
        const auto value = static_cast<float>(logits->value(index));
        if (value > best) std::abort();
        // An earlier equal value should have won, and any number beats NaN.
        if (index < chosen && value == best) std::abort();
        if (std::isnan(best) && !std::isnan(value)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
    FuzzInput reader(data, length);
    switch (reader.byte() % 4) {
        case 0:
            readProjection(reader);
            break;
        case 1:
            readLogits(reader);
            break;
        case 2:
            readStep(reader);
            break;
        default:
            readGreedyLogits(reader);
            break;
    }
    return 0;
}
