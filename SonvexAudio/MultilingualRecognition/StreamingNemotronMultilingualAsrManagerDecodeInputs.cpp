// The chunk decoder's building blocks: the process-wide switches and the
// builders that turn mel arrays and model outputs into model inputs.
#include <algorithm>
#include <string>

#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/Environment.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayReading.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Used by blankRescueRmsThreshold when SONVEXAUDIO_RESCUE_RMS_THRESHOLD is unset or does not parse
// as a float.
constexpr float defaultBlankRescueRmsThreshold = 0.0025f;
// Used by vadHangoverChunks when SONVEXAUDIO_VAD_HANGOVER_CHUNKS is unset, does not parse, or is
// zero or negative.
constexpr std::int64_t defaultVadHangoverChunks = 2;

// A source must be a rank-3 float array holding at least [1, rows, columns];
// model outputs are downloaded data, so nothing past that is trusted.
void requireSource(const MLMultiArray& source, std::int64_t rows, std::int64_t columns, std::string_view failure) {
    const auto& shape = source.shape();
    const bool floats =
        source.dataType() == MLMultiArrayDataType::float32 || source.dataType() == MLMultiArrayDataType::float16;
    // A rows or columns of 0 puts no minimum on that axis, so callers can pin down just the axis
    // they index into; float16 sources are accepted as well as float32.
    if (!floats || shape.size() != 3 || shape[0] < 1 || shape[1] < rows || shape[2] < columns)
        throw ASRError::processingFailed(std::string(failure));
}

// Reads `count` elements of row `row` (axis 1) from column `column` on, or of
// column `column` (axis 2) from row `row` on, of source[0].
void readAlongRow(const MLMultiArray& source, std::int64_t row, std::int64_t column, std::int64_t count, float* out) {
    const auto& strides = source.strides();
    // Index 0 is the only one ever read on axis 0, so the start offset needs no strides[0] term;
    // stepping by strides[2] walks along the columns of a single row.
    readFloatRun(source, row * strides[1] + column * strides[2], count, strides[2], out);
}

void readAlongColumn(const MLMultiArray& source, std::int64_t row, std::int64_t column, std::int64_t count,
                     float* out) {
    const auto& strides = source.strides();
    // Same start offset as readAlongRow, but stepping by strides[1] walks down the rows of one
    // column.
    readFloatRun(source, row * strides[1] + column * strides[2], count, strides[1], out);
}

// A buffer the step builders write contiguously: float32 with room for
// `count` elements at offsets 0 to count − 1.
float* contiguousDestination(MLMultiArray& destination, std::int64_t count, std::string_view failure) {
    // Both the logical count and the storage count must reach `count`, because the writes that
    // follow go to raw offsets 0 to count − 1 and ignore strides.
    if (destination.dataType() != MLMultiArrayDataType::float32 || destination.count() < count ||
        destination.storageCount() < count)
        throw ASRError::processingFailed(std::string(failure));
    return destination.data<float>();
}

// Copies channels [0, channels) × frames [from, from + count) of a
// channel-major source into the channel-major target from frame `at` on,
// writing through the target's strides.
void copyFrames(const MLMultiArray& source, std::int64_t channels, std::int64_t from, std::int64_t count,
                MLMultiArray& target, std::int64_t at) {
    if (count <= 0) return;
    float* data = target.data<float>();
    const auto& strides = target.strides();
    // Fast path: with unit frame stride, each channel's frames sit next to each other in the
    // target, so readAlongRow can write them straight into place.
    if (strides[2] == 1) {
        for (std::int64_t c = 0; c < channels; ++c)
            readAlongRow(source, c, from, count, data + c * strides[1] + at * strides[2]);
        return;
    }
    // Otherwise each channel is gathered into a scratch run and then scattered through the
    // target's frame stride; the run is reused across channels because every channel has the same
    // count.
    std::vector<float> run(static_cast<std::size_t>(count));
    for (std::int64_t c = 0; c < channels; ++c) {
        readAlongRow(source, c, from, count, run.data());
        for (std::int64_t k = 0; k < count; ++k) data[c * strides[1] + (at + k) * strides[2]] = run[k];
    }
}

constexpr std::string_view melInputFailure = "Mel input does not match the encoder";

}  // namespace

float StreamingNemotronMultilingualAsrManager::blankRescueRmsThreshold() {
    // The function-local static reads the environment only on the first call, so later changes to
    // the variable have no effect; the same holds for the other three switches.
    static const float value = ContextBiasingConstants::environmentFloat("SONVEXAUDIO_RESCUE_RMS_THRESHOLD")
                                   .value_or(defaultBlankRescueRmsThreshold);
    return value;
}

bool StreamingNemotronMultilingualAsrManager::blankRescueEnabled() {
    static const bool value = [] {
        const auto text = platform::environmentValue("SONVEXAUDIO_DISABLE_BLANK_RESCUE");
        // True when the variable is absent; when it is set, the result is whatever
        // isExplicitlyDisabled reports for its text.
        return !text || isExplicitlyDisabled(text);
    }();
    return value;
}

float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() {
    static const float value = [] {
        const float parsed = ContextBiasingConstants::environmentFloat("SONVEXAUDIO_VAD_RMS_THRESHOLD").value_or(0.0f);
        // Written so that NaN fails the test.
        return parsed > 0.0f && parsed < 1.0f ? parsed : 0.0f;
    }();
    return value;
}

std::int64_t StreamingNemotronMultilingualAsrManager::vadHangoverChunks() {
    static const std::int64_t value = [] {
        const auto parsed = ContextBiasingConstants::environmentInt("SONVEXAUDIO_VAD_HANGOVER_CHUNKS");
        // A missing, zero or negative value falls back to 2, so the result is always at least 1.
        return parsed && *parsed > 0 ? *parsed : defaultVadHangoverChunks;
    }();
    return value;
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeMelInput(const MLMultiArray* cache,
                                                                                    const MLMultiArray& mel,
                                                                                    std::int64_t totalFrames,
                                                                                    std::int64_t melFeatures,
                                                                                    std::int64_t cacheFrames) {
    // Only the feature axis is checked; the frame counts may be anything, because both copies
    // below are clamped to what fits.
    requireSource(mel, melFeatures, 0, melInputFailure);
    if (cache) requireSource(*cache, melFeatures, 0, melInputFailure);
    // A fresh array is zero-filled: frames neither the cache nor the chunk
    // reach stay 0.
    auto input = MLMultiArray::make({1, melFeatures, totalFrames}, MLMultiArrayDataType::float32);
    // The cache is written first, so wherever cache and chunk overlap the chunk wins. Example:
    // totalFrames 10 and cacheFrames 3 with a 5-frame cache: the cache fills frames 0–4, then the
    // chunk overwrites from frame 3.
    if (cache) copyFrames(*cache, melFeatures, 0, std::min(cache->shape()[2], totalFrames), *input, 0);
    // If cacheFrames exceeds totalFrames, start becomes totalFrames, the count below is 0 and
    // copyFrames returns without writing.
    const std::int64_t start = std::clamp<std::int64_t>(cacheFrames, 0, totalFrames);
    // Example: totalFrames 10, start 3, 8 chunk frames: min(7, 8) = 7 frames go to 3–9 and the
    // chunk's last frame is dropped; with only 4 chunk frames, frames 7–9 stay zero.
    copyFrames(mel, melFeatures, 0, std::min(totalFrames - start, mel.shape()[2]), *input, start);
    return input;
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeMelCacheTail(const MLMultiArray& mel,
                                                                                        std::int64_t melFeatures,
                                                                                        std::int64_t cacheFrames) {
    requireSource(mel, melFeatures, 0, melInputFailure);
    const std::int64_t frames = mel.shape()[2];
    // Keeps the last min(cacheFrames, frames) frames, for example 8 frames with cacheFrames 3
    // copies frames 5–7; a negative cacheFrames gives an empty tail.
    const std::int64_t kept = std::clamp<std::int64_t>(cacheFrames, 0, frames);
    auto tail = MLMultiArray::make({1, melFeatures, kept}, MLMultiArrayDataType::float32);
    copyFrames(mel, melFeatures, frames - kept, kept, *tail, 0);
    return tail;
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeEncoderMelInput(
    const MLMultiArray& mel) const {
    // The public wrappers hold mutex_ while the Locked variants read melCache_ and config_; the
    // Locked variants take no lock of their own and need the caller to hold it.
    Lock lock(mutex_);
    return makeEncoderMelInputLocked(mel);
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeMelCache(const MLMultiArray& mel) const {
    Lock lock(mutex_);
    return makeMelCacheLocked(mel);
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeEncoderMelInputLocked(
    const MLMultiArray& mel) const {
    // preEncodeCache serves as cacheFrames both here and in makeMelCacheLocked, so a tail cut
    // there lines up with the frames this input reserves for it.
    return makeMelInput(melCache_.get(), mel, config_.totalMelFrames, config_.melFeatures, config_.preEncodeCache);
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeMelCacheLocked(
    const MLMultiArray& mel) const {
    return makeMelCacheTail(mel, config_.melFeatures, config_.preEncodeCache);
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::copyDecoderOutput(const MLMultiArray& decoderOut,
                                                                                         std::string_view failure) {
    // Requires at least one column; the vector is read down axis 1 of column 0 into a [1, width,
    // 1] array.
    requireSource(decoderOut, 0, 1, failure);
    const std::int64_t width = decoderOut.shape()[1];
    auto copy = MLMultiArray::make({1, width, 1}, MLMultiArrayDataType::float32);
    readAlongColumn(decoderOut, 0, 0, width, copy->data<float>());
    return copy;
}

void StreamingNemotronMultilingualAsrManager::fillEncoderStep(MLMultiArray& destination, const MLMultiArray& encoded,
                                                              std::int64_t frame, std::string_view failure) {
    // Checked before frame + 1 is formed, so a negative frame cannot slip past requireSource's
    // column test.
    if (frame < 0) throw ASRError::processingFailed(std::string(failure));
    requireSource(encoded, 0, frame + 1, failure);
    const std::int64_t width = encoded.shape()[1];
    // Copies column `frame` across all shape[1] rows into the destination, which must be float32
    // with room for width floats.
    readAlongColumn(encoded, 0, frame, width, contiguousDestination(destination, width, failure));
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeEncoderStep(const MLMultiArray& encoded,
                                                                                       std::int64_t frame,
                                                                                       std::string_view failure) {
    // These checks repeat fillEncoderStep's so that shape[1] is read from a validated source
    // before the destination is sized.
    if (frame < 0) throw ASRError::processingFailed(std::string(failure));
    requireSource(encoded, 0, frame + 1, failure);
    auto step = MLMultiArray::make({1, encoded.shape()[1], 1}, MLMultiArrayDataType::float32);
    fillEncoderStep(*step, encoded, frame, failure);
    return step;
}

void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(MLMultiArray& destination,
                                                                  const MLMultiArray& projection, std::int64_t frame,
                                                                  std::string_view failure) {
    if (frame < 0) throw ASRError::processingFailed(std::string(failure));
    // Here frames run along axis 1 and features along axis 2, the transpose of the encoder layout,
    // so the step is row `frame`.
    requireSource(projection, frame + 1, 0, failure);
    const std::int64_t width = projection.shape()[2];
    readAlongRow(projection, frame, 0, width, contiguousDestination(destination, width, failure));
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::makeEncoderProjStep(
    const MLMultiArray& projection, std::int64_t frame, std::string_view failure) {
    if (frame < 0) throw ASRError::processingFailed(std::string(failure));
    requireSource(projection, frame + 1, 0, failure);
    // The [1, 1, width] shape makes the row the step's last axis, which fillEncoderProjStep then
    // fills contiguously.
    auto step = MLMultiArray::make({1, 1, projection.shape()[2]}, MLMultiArrayDataType::float32);
    fillEncoderProjStep(*step, projection, frame, failure);
    return step;
}

}  // namespace sonvex
