// The spotter's log-probability passes: one model window, and overlapping
// windows merged in probability space for longer audio.
#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayUtilities.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Vocabulary/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonvex {

namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLPredictionOptions;

// Polled before each model run, so a stop request takes effect between the mel and encoder runs,
// never during one.
void checkStop(const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) throw platform::CancellationError();
}

// A one-element int32 array; the 64-bit value is narrowed by static_cast.
std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

// Null when the outputs hold no feature of that name; otherwise the feature's multi-array value.
std::shared_ptr<MLMultiArray> arrayOutput(const MLFeatureProvider& outputs, std::string_view name) {
    const auto value = outputs.featureValue(name);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

// The window's "audio": the element type and rank the mel model declares
// (Float16 or Float32; [1, window] for rank 2, else [window]), zero past the
// real samples.
std::shared_ptr<MLMultiArray> audioInput(const platform::ml::MLModel& mel, std::span<const float> samples,
                                         std::int64_t window) {
    // Float32 and rank one unless the model's "audio" input declares a multi-array constraint that
    // says otherwise.
    auto dataType = MLMultiArrayDataType::float32;
    bool rankTwo = false;
    const auto& inputs = mel.modelDescription().inputDescriptionsByName;
    if (const auto found = inputs.find("audio"); found != inputs.end() && found->second.multiArrayConstraint) {
        const auto& constraint = *found->second.multiArrayConstraint;
        if (constraint.dataType == MLMultiArrayDataType::float16) dataType = MLMultiArrayDataType::float16;
        rankTwo = constraint.shape.size() == 2;
    }
    auto audio = rankTwo ? MLMultiArray::make({1, window}, dataType) : MLMultiArray::make({window}, dataType);
    // Zero-filled first, so the part of the window past the real samples is silence; the caller
    // clamps the samples to the window size before this.
    fill(*audio, 0.0);
    if (dataType == MLMultiArrayDataType::float16) {
        platform::ml::convertFloat32ToFloat16(samples.data(), audio->data<std::uint16_t>(), samples.size());
    } else {
        std::copy(samples.begin(), samples.end(), audio->data<float>());
    }
    return audio;
}

// The mel length the encoder is told: the time axis of rank-4 features, the
// model's "mel_length", or the features' last axis.
std::optional<std::int64_t> melLengthOf(const MLMultiArray& features, const MLMultiArray* melLength) {
    const auto& shape = features.shape();
    // Rank-4 features carry time on axis 2, and that wins over any mel_length output.
    if (shape.size() == 4) return shape[2];
    if (melLength != nullptr && melLength->count() > 0) {
        const double value = melLength->value(0);
        // A mel_length that is not finite or lies outside the int32 range gives nullopt, and the
        // caller then falls back to the features' last axis.
        if (std::isfinite(value) && std::abs(value) < 2147483648.0) return static_cast<std::int64_t>(value);
        return std::nullopt;
    }
    if (shape.empty()) return std::nullopt;
    return shape.back();
}

// Row t, column v reads the element at t * timeStride + v * vocabularyStride from the start of the
// data, so every other axis stays at index 0; convert turns the stored element into a float.
template <class Element, class Convert>
void readFrames(const MLMultiArray& output, std::int64_t timeStride, std::int64_t vocabularyStride, Matrix<float>& rows,
                Convert&& convert) {
    const Element* data = output.data<Element>();
    for (std::size_t t = 0; t < rows.rows(); ++t) {
        auto row = rows[t];
        const Element* frame = data + static_cast<std::int64_t>(t) * timeStride;
        for (std::size_t v = 0; v < row.size(); ++v)
            row[v] = convert(frame[static_cast<std::int64_t>(v) * vocabularyStride]);
    }
}

// T rows of V values from a [batch, time, vocabulary] or [batch, vocabulary,
// 1, time] output, index 0 on the other axes, through the array's strides.
Matrix<float> framesOf(const MLMultiArray& output) {
    const auto& shape = output.shape();
    // Rank 3 is read as [batch, time, vocabulary]; any other rank (only 4 gets past the caller's
    // check) as [batch, vocabulary, 1, time].
    const bool timeFirst = shape.size() == 3;
    const std::size_t timeAxis = timeFirst ? 1 : 3;
    const std::size_t vocabularyAxis = timeFirst ? 2 : 1;
    const std::int64_t frames = shape[timeAxis];
    const std::int64_t vocabulary = shape[vocabularyAxis];
    if (frames < 1 || vocabulary < 1) return {};
    // An axis of size zero anywhere gives an empty matrix instead of reading past the data.
    for (const std::int64_t size : shape)
        if (size < 1) return {};
    Matrix<float> rows(static_cast<std::size_t>(frames), static_cast<std::size_t>(vocabulary));
    const std::int64_t timeStride = output.strides()[timeAxis];
    const std::int64_t vocabularyStride = output.strides()[vocabularyAxis];
    // readFrames applies the strides as element counts on a pointer of the stored type, so one set
    // of offsets serves each element type.
    switch (output.dataType()) {
        case MLMultiArrayDataType::float16:
            readFrames<std::uint16_t>(output, timeStride, vocabularyStride, rows,
                                      [](std::uint16_t bits) { return platform::ml::halfBitsToFloat(bits); });
            break;
        case MLMultiArrayDataType::float32:
            readFrames<float>(output, timeStride, vocabularyStride, rows, [](float value) { return value; });
            break;
        case MLMultiArrayDataType::float64:
            readFrames<double>(output, timeStride, vocabularyStride, rows,
                               [](double value) { return static_cast<float>(value); });
            break;
        case MLMultiArrayDataType::int32:
            readFrames<std::int32_t>(output, timeStride, vocabularyStride, rows,
                                     [](std::int32_t value) { return static_cast<float>(value); });
            break;
    }
    return rows;
}

}  // namespace

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsForChunk(std::span<const float> audioSamples,
                                                                               std::stop_token stopToken) const {
    // Only the first 240000 samples are used: 300000 samples give used = 240000 and the rest is
    // ignored here, which is why longer audio takes the chunked pass.
    const auto used = std::min(audioSamples.size(), static_cast<std::size_t>(maxModelSamples));
    const auto samples = audioSamples.first(used);
    // A set that was never loaded has no models to run.
    if (!models_.melSpectrogram || !models_.encoder) throw ASRError::processingFailed("CTC models are not loaded");
    const auto& mel = *models_.melSpectrogram;
    const auto& encoder = *models_.encoder;

    checkStop(stopToken);
    const MLPredictionOptions options;
    // The mel model always gets a full window, with audio_length giving how many of its samples
    // are real.
    const auto melOutputs =
        mel.prediction(MLDictionaryFeatureProvider({{"audio", audioInput(mel, samples, maxModelSamples)},
                                                    {"audio_length", int32Scalar(static_cast<std::int64_t>(used))}}),
                       options);
    const auto features = arrayOutput(*melOutputs, "melspectrogram_features");
    if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
    const auto melLengthOutput = arrayOutput(*melOutputs, "mel_length");
    // When melLengthOf gives nothing, the last axis of the features is used, or 0 for a shapeless
    // array, which the check below rejects.
    const auto melLength = melLengthOf(*features, melLengthOutput.get())
                               .value_or(features->shape().empty() ? 0 : features->shape().back());
    if (melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

    MLDictionaryFeatureProvider::Dictionary encoderInputs = {{"melspectrogram_features", features},
                                                             {"mel_length", int32Scalar(melLength)}};
    auto one = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
    one->setValue(0, 1.0);
    encoderInputs.emplace("input_1", std::move(one));
    checkStop(stopToken);
    const auto encoderOutputs = encoder.prediction(MLDictionaryFeatureProvider(std::move(encoderInputs)), options);
    // The raw head is preferred; either output goes through the same per-row normalisation below.
    auto output = arrayOutput(*encoderOutputs, "ctc_head_raw_output");
    if (!output) output = arrayOutput(*encoderOutputs, "ctc_head_output");
    if (!output)
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    const auto& shape = output->shape();
    if (shape.size() != 3 && shape.size() != 4)
        throw ASRError::processingFailed("Unexpected CTC output rank: " + platform::ml::shapeDescription(shape));

    Matrix<float> rows = framesOf(*output);
    // Rows are normalised with the spotter's temperature and blank bias before any trimming.
    for (auto row : rows) normalizeFrame(row, blankId_, temperature_, blankBias_);
    // Keep the rows that stand for real audio.
    const auto frames = static_cast<std::int64_t>(rows.rows());
    std::int64_t kept = frames;
    // The encoder's rows cover the padded window, so short input keeps its share: with 100 rows
    // for 240000 samples, a row stands for 2400 samples and 100000 real samples keep ceil(41.67) =
    // 42 rows. At least one row is always kept, and a full window keeps them all.
    if (frames > 0 && used < static_cast<std::size_t>(maxModelSamples)) {
        const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
        const auto valid = static_cast<std::int64_t>(std::ceil(static_cast<double>(used) / samplesPerFrame));
        kept = std::max<std::int64_t>(1, std::min(frames, valid));
    }
    CtcLogProbResult result;
    if (kept < frames) {
        // The matrix stores its rows one after another, so the kept rows are its first kept ×
        // columns floats.
        std::vector<float> storage(rows.data(), rows.data() + kept * static_cast<std::int64_t>(rows.columns()));
        result.logProbs = Matrix<float>(static_cast<std::size_t>(kept), rows.columns(), std::move(storage));
    } else {
        result.logProbs = std::move(rows);
    }
    result.totalFrames = static_cast<int>(result.logProbs.rows());
    // The duration is measured against the real samples: in the example above each of the 42 rows
    // lasts 100000 / 42 / 16000 ≈ 0.149 s.
    result.frameDuration = result.totalFrames > 0 ? static_cast<double>(used) / result.totalFrames / sampleRate : 0.0;
    result.audioSamplesUsed = static_cast<int>(used);
    return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(std::span<const float> audioSamples,
                                                                              std::stop_token stopToken) const {
    const std::size_t count = audioSamples.size();
    const auto window = static_cast<std::size_t>(maxModelSamples);
    // Windows start every 208000 samples, so two neighbours share 32000.
    const std::size_t stride = window - chunkOverlapSamples;
    std::vector<CtcLogProbResult> chunks;
    // 500000 samples give windows at 0, 208000 and 416000. The last holds 84000 real samples and
    // ends the loop, since 416000 + 240000 ≥ 500000; empty input runs no window.
    for (std::size_t start = 0; start < count; start += stride) {
        chunks.push_back(
            computeLogProbsForChunk(audioSamples.subspan(start, std::min(count, start + window) - start), stopToken));
        if (start + window >= count) break;
    }
    // A first window without rows has frameDuration 0, and the negated test also catches NaN; both
    // give the default empty result.
    if (chunks.empty() || !(chunks.front().frameDuration > 0.0)) return {};

    CtcLogProbResult result;
    result.frameDuration = chunks.front().frameDuration;
    // The overlap in rows is 2 s divided by the first window's frame duration, rounded down: 0.125
    // s frames give 16 rows.
    const auto overlapFrames =
        static_cast<std::size_t>(static_cast<double>(chunkOverlapSamples) / sampleRate / result.frameDuration);
    Matrix<float>& merged = result.logProbs;
    for (std::size_t index = 0; index < chunks.size(); ++index) {
        const Matrix<float>& rows = chunks[index].logProbs;
        if (rows.empty()) continue;
        if (index == 0) {
            merged = rows;
            continue;
        }
        // A chunk starts 162.5 frames after its predecessor, so no row of the
        // overlap stands for the same time in both: averaging two rows half
        // a frame apart would blur the one silent frame between two equal
        // tokens away. Each overlap row comes whole from the chunk it lies
        // farther inside, the first half from the earlier chunk.
        const std::size_t shared = std::min(merged.rows(), overlapFrames);
        // The shared span is taken from the end of merged and shrinks to the new chunk's length
        // when that chunk is shorter.
        const std::size_t overlap = std::min(rows.rows(), shared);
        for (std::size_t j = 0; j < overlap; ++j) {
            // With overlap 5, j = 0, 1 and 2 keep the earlier chunk's rows and j = 3 and 4 take
            // the new chunk's rows 3 and 4; with overlap 4 the split is two and two.
            if (2 * j + 1 <= overlap) continue;
            const auto target = merged[merged.rows() - overlap + j];
            const auto source = rows[j];
            // Only the columns both matrices have are copied.
            std::copy_n(source.begin(), std::min(target.size(), source.size()), target.begin());
        }
        // Appending starts after the shared span, so each chunk adds rows.rows() − shared rows,
        // and none when it is no longer than the span.
        for (std::size_t j = shared; j < rows.rows(); ++j) merged.appendRow(rows[j]);
    }
    // audioSamplesUsed counts the whole input, while each window's own count stops at 240000.
    result.totalFrames = static_cast<int>(merged.rows());
    result.audioSamplesUsed = static_cast<int>(count);
    return result;
}

}  // namespace sonvex
