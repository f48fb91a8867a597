// One window through the loaded models: the model version decides which
// encoder runs, which blank id and encoder width the decoder assumes, and
// whether the caller's language hint can be honoured.
#include <algorithm>
#include <limits>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Transducer/TimeMajorEncoderOutput.hpp"

namespace sonvex {

using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureType;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLMultiArrayShapeConstraintType;

namespace {

void checkCancellation(const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) throw platform::CancellationError();
}

std::shared_ptr<MLMultiArray> arrayFeature(const MLFeatureProvider& provider, std::string_view name) {
    const auto value = provider.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// The configuration with the version's blank id and encoder width; the
// manager's own when it already has them.
ASRConfig decoderConfiguration(const ASRConfig& config, AsrModelVersion version) {
    const int blankId = AsrModelVersions::blankId(version);
    const int width = AsrModelVersions::encoderHiddenSize(version);
    if (config.tdtConfig().blankId == blankId && config.encoderHiddenSize() == width) return config;
    auto settings = config.settings();
    settings.tdtConfig.blankId = blankId;
    settings.encoderHiddenSize = width;
    return ASRConfig(std::move(settings));
}

// Whether the full encoder or a ladder function takes the audio itself
// among its inputs.
bool anEncoderReadsAudio(const AsrModels& models) {
    const auto readsAudio = [](const platform::ml::MLModel* model) {
        if (model == nullptr) return false;
        const auto& names = model->modelDescription().inputNames;
        return std::find(names.begin(), names.end(), "audio_signal") != names.end();
    };
    if (readsAudio(models.encoder.get())) return true;
    return std::any_of(models.encoderLadder.begin(), models.encoderLadder.end(),
                       [&](const EncoderLadderFunction& function) { return readsAudio(function.model.get()); });
}

// `options` with the front end's "mel" written into `storage` when the model
// declares it float32 of one fixed shape (every array input fixed too) that
// fits there; `options` unchanged otherwise.
platform::ml::MLPredictionOptions withMelOutput(const platform::ml::MLPredictionOptions& options,
                                                const platform::ml::MLModel& model, std::span<float> storage) {
    if (storage.empty() || options.outputBackings().contains("mel")) return options;
    const auto& description = model.modelDescription();
    for (const auto& [name, input] : description.inputDescriptionsByName) {
        if (input.type != MLFeatureType::multiArray) continue;
        if (!input.multiArrayConstraint ||
            input.multiArrayConstraint->shapeConstraint.type != MLMultiArrayShapeConstraintType::unspecified)
            return options;
    }
    const auto output = description.outputDescriptionsByName.find("mel");
    if (output == description.outputDescriptionsByName.end() || !output->second.multiArrayConstraint) return options;
    const auto& constraint = *output->second.multiArrayConstraint;
    if (constraint.dataType != MLMultiArrayDataType::float32 || constraint.shape.empty()) return options;
    std::int64_t count = 1;
    for (const std::int64_t dimension : constraint.shape) {
        if (dimension < 1 || count > static_cast<std::int64_t>(storage.size()) / dimension) return options;
        count *= dimension;
    }
    std::vector<std::int64_t> strides(constraint.shape.size(), 1);
    for (std::size_t axis = constraint.shape.size() - 1; axis > 0; --axis)
        strides[axis - 1] = strides[axis] * constraint.shape[axis];
    auto backings = options.outputBackings();
    backings.emplace(
        "mel", std::make_shared<MLMultiArray>(storage.data(), constraint.shape, MLMultiArrayDataType::float32,
                                              std::move(strides), MLMultiArray::Deallocator{}, storage.size_bytes()));
    platform::ml::MLPredictionOptions changed = options;
    changed.setOutputBackings(std::move(backings));
    return changed;
}

}  // namespace

WindowDecodeResult AsrManager::decodeWindow(std::span<const float> samples, std::optional<std::int64_t> validLength,
                                            std::optional<std::int64_t> encoderFrameCount, LengthPolicy lengthPolicy,
                                            TdtDecoderState& decoderState, const TdtDecodeOptions& options,
                                            ReusableWindowSamples* reusable) {
    // Everything this decode uses, held for its whole run.
    const Snapshot held = snapshot();
    const WindowLengths lengths = windowLengths(samples, validLength, encoderFrameCount, lengthPolicy);
    const std::span<const float> window =
        lengths.trimmedSamples ? std::span<const float>(*lengths.trimmedSamples) : samples;
    const PreprocessorInputs inputs = makePreprocessorInputs(window, lengths.audioLength);

    const AsrModels::Model preprocessor = held.models ? held.models->preprocessor : nullptr;
    if (!preprocessor) throw ASRError::notInitialized();
    // The front end's output, then the encoder's, go where the samples were
    // (each model writes its outputs after it has read its inputs), unless
    // an encoder reads the audio too.
    const std::span<float> storage =
        reusable && !anEncoderReadsAudio(*held.models) ? reusable->takeStorage() : std::span<float>();
    // Whichever model gives the "encoder" output writes it time-major, the
    // layout the decoder reads frames from.
    const std::int64_t encoderWidth = AsrModelVersions::encoderHiddenSize(held.models->version);
    checkCancellation(options.stopToken);
    auto preprocessed = preprocessor->prediction(
        *inputs.provider, held.models->encoder
                              ? withMelOutput(predictionOptions_, *preprocessor, storage)
                              : withTimeMajorEncoderOutput(predictionOptions_, *preprocessor, encoderWidth, storage));

    std::shared_ptr<MLFeatureProvider> encoded = preprocessed;
    if (held.models->encoder) {
        std::int64_t melFrames = std::numeric_limits<std::int64_t>::max();
        if (const auto melLength = arrayFeature(*preprocessed, "mel_length"); melLength && melLength->count() > 0)
            melFrames = static_cast<std::int64_t>(melLength->value(0));
        const EncoderLadderFunction* rung = nullptr;
        for (const auto& function : held.models->encoderLadder) {
            if (function.model && function.melFrames >= melFrames) {
                rung = &function;
                break;
            }
        }
        const platform::ml::MLModel& encoder = rung ? *rung->model : *held.models->encoder;
        auto encoderInputs = resolveEncoderInputs(encoder, preprocessed, *inputs.provider);
        if (rung) encoderInputs = sliceMel(encoderInputs, rung->melFrames);
        if (lengthPolicy.contains(LengthPolicy::encoderFull)) encoderInputs = withFullMelLength(encoderInputs);
        checkCancellation(options.stopToken);
        encoded = encoder.prediction(*encoderInputs,
                                     withTimeMajorEncoderOutput(predictionOptions_, encoder, encoderWidth, storage));
    }
    // A mel of its own goes back to the array pool now rather than after
    // the decoder loop, so that another worker's front end can take it.
    preprocessed.reset();
    const auto encoderOutput = arrayFeature(*encoded, "encoder");
    if (!encoderOutput) throw ASRError::processingFailed("Invalid encoder output");
    const auto encoderLength = arrayFeature(*encoded, "encoder_length");
    if (!encoderLength || encoderLength->count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
    const auto encoderSequenceLength = static_cast<std::int64_t>(encoderLength->value(0));

    if (!held.models->decoder || !held.models->joint) throw ASRError::notInitialized();
    const AsrModelVersion version = held.models->version;
    ASRConfig configuration = decoderConfiguration(config_, version);
    TdtDecodeOptions decodeOptions = options;
    decodeOptions.punctuationTokenIds = held.punctuationTokenIds.get();
    if (AsrModelVersions::isV3Family(version)) {
        decodeOptions.vocabulary = held.vocabulary.get();
    } else if (version == AsrModelVersion::tdtJa) {
        if (options.language) {
            logger_.debug(
                "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; "
                "Japanese output is always kept.");
        }
        decodeOptions.language.reset();
        decodeOptions.vocabulary = nullptr;
    } else {
        if (options.language) {
            logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                          std::string(AsrModelVersions::caseName(version)) + ".");
        }
        configuration = TdtDecoderV2(configuration).config;
        decodeOptions.language.reset();
        decodeOptions.vocabulary = nullptr;
        decodeOptions.flushTail.reset();
    }
    const TdtDecoderV3 decoder(std::move(configuration));
    TdtHypothesis hypothesis =
        decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, lengths.decoderFrames, *held.models->decoder,
                                  *held.models->joint, decoderState, decodeOptions);
    return {std::move(hypothesis), encoderSequenceLength};
}

}  // namespace sonvex
