// Model inputs of one window, the length policies and the empty-decode
// recovery of the batch recogniser.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
constexpr std::int64_t windowSamples = ASRConstants::maxModelSamples;
// Two seconds: the shortest window the energy test and the trimmed tail look at.
constexpr std::int64_t minimumSpeechSamples = 32000;
// What the trimmed tail takes off the valid audio.
constexpr std::int64_t trimmedTailSamples = 3200;
// RMS level at or above which a window counts as speech, which is what allows the empty-decode
// retries.
constexpr float speechRmsThreshold = 0.003f;
// Mean token confidence a retry must reach to replace an empty first decode.
constexpr float confidentMean = 0.7f;

// Feature names joined by commas, for the missing-input error message.
std::string joinedSortedNames(const MLFeatureProvider& provider) {
    // featureNames() is an ordered set: already ascending.
    std::string text;
    for (const auto& name : provider.featureNames()) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// Copies every present feature, so one of them can be replaced while the rest pass through
// unchanged.
MLDictionaryFeatureProvider::Dictionary everyFeature(const MLFeatureProvider& provider) {
    MLDictionaryFeatureProvider::Dictionary features;
    for (const auto& name : provider.featureNames()) {
        if (auto value = provider.featureValue(name)) features.emplace(name, std::move(*value));
    }
    return features;
}

std::shared_ptr<MLMultiArray> arrayFeature(const MLFeatureProvider& provider, std::string_view name) {
    const auto value = provider.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// The caller's samples, read only: no storage to take over.
class HeldWindowSamples final : public ReusableWindowSamples {
public:
    // takeStorage gives nothing, so decodeWindow writes no model output over the caller's samples.
    explicit HeldWindowSamples(std::span<const float> samples) : samples_(samples) {}
    std::span<const float> samples() override { return samples_; }
    std::span<float> takeStorage() override { return {}; }

private:
    std::span<const float> samples_;
};

}  // namespace

// Works out how much of the window each stage sees; validLength defaults to the whole span. The
// trimmed-tail policy drops the last 3200 valid samples but keeps at least 32000, then rounds down
// to whole frames. Example: a valid length of 33000 keeps 32000 before rounding, not 29800.
WindowLengths AsrManager::windowLengths(std::span<const float> samples, std::optional<std::int64_t> validLength,
                                        std::optional<std::int64_t> encoderFrameCount, LengthPolicy lengthPolicy) {
    const auto count = static_cast<std::int64_t>(samples.size());
    WindowLengths lengths;
    lengths.validLength = validLength.value_or(count);
    lengths.usedLength = lengths.validLength;
    const bool trimmed = lengthPolicy.contains(LengthPolicy::trimmedTail);
    if (trimmed) {
        const std::int64_t kept = std::max(lengths.validLength - trimmedTailSamples, minimumSpeechSamples);
        lengths.usedLength = frameSamples * (kept / frameSamples);
        const std::int64_t end = std::min(lengths.validLength, count);
        // The trimmed part is zeroed in a copy, never in the caller's span. The copy is made only
        // when some sample after the used length lies before both the span's end and the valid
        // end.
        if (lengths.usedLength < count && lengths.usedLength < end) {
            lengths.trimmedSamples.emplace(samples.begin(), samples.end());
            std::fill(lengths.trimmedSamples->begin() + lengths.usedLength, lengths.trimmedSamples->begin() + end,
                      0.0f);
        }
    }
    // With the full-preprocessor policy the front end is told the whole window length, padding
    // included; otherwise it gets only the used length.
    lengths.audioLength = lengthPolicy.contains(LengthPolicy::preprocessorFull) ? count : lengths.usedLength;
    // Decoder frames come from the trimmed length when trimming, otherwise from the caller's
    // encoder frame count, otherwise from the valid length.
    if (trimmed) {
        lengths.decoderFrames = ASRConstants::calculateEncoderFrames(lengths.usedLength);
    } else if (encoderFrameCount) {
        lengths.decoderFrames = *encoderFrameCount;
    } else {
        lengths.decoderFrames = ASRConstants::calculateEncoderFrames(lengths.validLength);
    }
    return lengths;
}

// Pads with zeros up to a whole number of encoder frames and returns the new length. When padding
// is disabled, the length is already whole, or rounding up would pass one model window, the
// samples stay as they are and their count is returned.
std::int64_t AsrManager::padToEncoderFrames(std::vector<float>& samples, bool enabled) {
    const auto count = static_cast<std::int64_t>(samples.size());
    if (!enabled) return count;
    const std::int64_t rounded = frameSamples * ASRConstants::calculateEncoderFrames(count);
    if (count < rounded && rounded <= windowSamples) {
        samples.resize(static_cast<std::size_t>(rounded), 0.0f);
        return rounded;
    }
    return count;
}

// Wraps the samples without copying as a [1, count] float32 array with row-major strides. The
// empty deallocator leaves the memory to the caller, so the span must outlive the prediction. The
// length input is clamped into int32 range.
AsrManager::PreprocessorInputs AsrManager::makePreprocessorInputs(std::span<const float> samples,
                                                                  std::int64_t audioLength) {
    const auto count = static_cast<std::int64_t>(samples.size());
    // The front end reads the caller's samples where they are (no node writes
    // over a model input): a copy would be a second window of audio per
    // decode in flight, and the caller holds the samples past the decode.
    auto audio = std::make_shared<MLMultiArray>(const_cast<float*>(samples.data()), std::vector<std::int64_t>{1, count},
                                                MLMultiArrayDataType::float32, std::vector<std::int64_t>{count, 1},
                                                MLMultiArray::Deallocator{});
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->data<std::int32_t>()[0] =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(audioLength, 0, std::numeric_limits<std::int32_t>::max()));
    auto provider = std::make_shared<MLDictionaryFeatureProvider>(
        MLDictionaryFeatureProvider::Dictionary{{"audio_signal", audio}, {"audio_length", length}});
    return {std::move(provider), std::move(audio)};
}

// When the front end's output already has every input the encoder declares, it is passed through.
// Otherwise each declared input is taken from that output first and then from the audio inputs. A
// name found in neither throws, listing both sets of available names.
std::shared_ptr<MLFeatureProvider> AsrManager::resolveEncoderInputs(
    const platform::ml::MLModel& model, const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
    const MLFeatureProvider& audioInputs) {
    const auto& declared = model.modelDescription().inputNames;
    const auto available = preprocessorOutput->featureNames();
    const bool complete = std::all_of(declared.begin(), declared.end(),
                                      [&available](const std::string& name) { return available.contains(name); });
    if (complete) return preprocessorOutput;
    MLDictionaryFeatureProvider::Dictionary inputs;
    for (const auto& name : declared) {
        auto value = preprocessorOutput->featureValue(name);
        if (!value) value = audioInputs.featureValue(name);
        if (!value) {
            throw ASRError::processingFailed("Missing required encoder input: " + name +
                                             ". Available inputs: " + joinedSortedNames(*preprocessorOutput) +
                                             ", fallback inputs: " + joinedSortedNames(audioInputs));
        }
        inputs.emplace(name, std::move(*value));
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(inputs));
}

// Cuts a [1, bins, n] mel to its first frames along the last axis for a ladder encoder of fixed
// width. Example: [1, 80, 300] cut to 200 frames keeps frames 0 to 199 of each bin. A missing mel,
// a mel that is not rank 3, or one already that wide passes through. A batch other than 1, too few
// frames, a negative count or a type other than float32 throws.
std::shared_ptr<MLFeatureProvider> AsrManager::sliceMel(const std::shared_ptr<MLFeatureProvider>& provider,
                                                        std::int64_t frames) {
    const auto mel = arrayFeature(*provider, "mel");
    if (!mel || mel->shape().size() != 3 || mel->shape()[2] == frames) return provider;
    const auto& shape = mel->shape();
    if (shape[0] != 1 || shape[2] < frames || frames < 0 || mel->dataType() != MLMultiArrayDataType::float32) {
        std::string text = "[";
        for (std::size_t axis = 0; axis < shape.size(); ++axis) {
            if (axis > 0) text += ", ";
            text += std::to_string(shape[axis]);
        }
        throw ASRError::processingFailed("Cannot slice mel " + text + "] of type " +
                                         std::to_string(platform::ml::rawValue(mel->dataType())) + " to " +
                                         std::to_string(frames) + " frames");
    }
    const std::int64_t bins = shape[1];
    auto cut = MLMultiArray::make({1, bins, frames}, MLMultiArrayDataType::float32);
    const float* source = mel->data<float>();
    float* destination = cut->data<float>();
    // The source strides are followed, so a non-contiguous mel is read correctly; the cut itself
    // is packed with frames contiguous.
    const std::int64_t binStride = mel->strides()[1];
    const std::int64_t frameStride = mel->strides()[2];
    for (std::int64_t bin = 0; bin < bins; ++bin) {
        const float* row = source + bin * binStride;
        float* out = destination + bin * frames;
        if (frameStride == 1) {
            std::copy_n(row, frames, out);
        } else {
            for (std::int64_t frame = 0; frame < frames; ++frame) out[frame] = row[frame * frameStride];
        }
    }
    auto features = everyFeature(*provider);
    features.insert_or_assign("mel", MLFeatureValue(cut));
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

// Sets mel_length to the mel's frame count, keeping the original length array's shape and type, so
// the encoder treats the whole mel, padding included, as valid. Inputs without a rank-3 mel or a
// length pass through.
std::shared_ptr<MLFeatureProvider> AsrManager::withFullMelLength(const std::shared_ptr<MLFeatureProvider>& provider) {
    const auto mel = arrayFeature(*provider, "mel");
    const auto melLength = arrayFeature(*provider, "mel_length");
    if (!mel || mel->shape().size() != 3 || !melLength || melLength->count() < 1) return provider;
    auto full = MLMultiArray::make(melLength->shape(), melLength->dataType());
    full->setValue(0, static_cast<double>(mel->shape()[2]));
    auto features = everyFeature(*provider);
    features.insert_or_assign("mel_length", MLFeatureValue(full));
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

// Tests the first min(span size, validLength) samples. Fewer than 32000 of them never count as
// speech; otherwise speech means an RMS at or above the threshold, with the sum kept in double.
bool AsrManager::hasSpeechEnergy(std::span<const float> samples, std::int64_t validLength) {
    const std::int64_t count = std::min(static_cast<std::int64_t>(samples.size()), validLength);
    if (count < minimumSpeechSamples) return false;
    double sum = 0;
    for (std::int64_t index = 0; index < count; ++index) {
        const float sample = samples[static_cast<std::size_t>(index)];
        sum += static_cast<double>(sample * sample);
    }
    return std::sqrt(sum / static_cast<double>(count)) >= static_cast<double>(speechRmsThreshold);
}

// A decode with one token or none, or without confidences, is never confident. Otherwise the mean
// confidence must reach confidentMean.
bool AsrManager::isConfidentDecode(const WindowDecodeResult& result) {
    const auto& hypothesis = result.hypothesis;
    if (hypothesis.ySequence.size() <= 1 || hypothesis.tokenConfidences.empty()) return false;
    float sum = 0;
    for (const float confidence : hypothesis.tokenConfidences) sum += confidence;
    return sum / static_cast<float>(hypothesis.tokenConfidences.size()) >= confidentMean;
}

// Span overload: the samples are wrapped read-only, so no model output is written over them.
WindowDecodeResult AsrManager::decodeWindowWithRecovery(std::span<const float> samples,
                                                        std::optional<std::int64_t> validLength,
                                                        std::optional<std::int64_t> encoderFrameCount,
                                                        TdtDecoderState& decoderState,
                                                        const TdtDecodeOptions& options) {
    HeldWindowSamples held(samples);
    return decodeWindowWithRecovery(held, validLength, encoderFrameCount, decoderState, options);
}

// Decodes once. If that yields no tokens and suppresses none while a v3-family model sees
// speech-level energy, it retries with each recovery length policy in turn, starting from the
// state saved before the first decode. The first confident retry is kept.
WindowDecodeResult AsrManager::decodeWindowWithRecovery(ReusableWindowSamples& window,
                                                        std::optional<std::int64_t> validLength,
                                                        std::optional<std::int64_t> encoderFrameCount,
                                                        TdtDecoderState& decoderState,
                                                        const TdtDecodeOptions& options) {
    // Written over by the first decode's models once they have read them.
    const std::span<const float> samples = window.samples();
    const std::int64_t length = validLength.value_or(static_cast<std::int64_t>(samples.size()));
    std::optional<TdtDecoderState> saved;
    // The state copy is taken before the first decode changes decoderState; without a copy, no
    // retry happens.
    if (const auto held = models();
        held && AsrModelVersions::isV3Family(held->version) && hasSpeechEnergy(samples, length)) {
        saved = TdtDecoderState::deepCopy(decoderState);
    }
    WindowDecodeResult first =
        decodeWindow(samples, validLength, encoderFrameCount, LengthPolicy{}, decoderState, options, &window);
    // A decode that suppressed tokens is not treated as empty.
    if (!first.hypothesis.ySequence.empty() || !first.hypothesis.suppressedTokens.empty() || !saved) return first;

    for (const LengthPolicy policy : LengthPolicy::recoveryOrder()) {
        // Each retry starts from its own copy of the saved state and gets no reusable window, so a
        // rejected retry leaves neither the state nor the samples changed.
        TdtDecoderState retryState = TdtDecoderState::deepCopy(*saved);
        WindowDecodeResult retry =
            decodeWindow(window.samples(), validLength, encoderFrameCount, policy, retryState, options);
        if (!isConfidentDecode(retry)) continue;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(length) / 16000.0);
        logger_.info("Empty decode of " + std::string(seconds) + " s of speech recovered with the " +
                     policy.description() +
                     " length policy (#909): " + std::to_string(retry.hypothesis.ySequence.size()) + " tokens");
        // Only an accepted retry's state replaces the caller's.
        decoderState = std::move(retryState);
        return retry;
    }
    // With no confident retry, the first, empty result stands, along with the state that decode
    // left.
    return first;
}

}  // namespace sonvex
