// One window through the loaded models: the model version decides which
// encoder runs, which blank id and encoder width the decoder assumes, and
// whether the caller's language hint can be honoured.
#include <limits>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Transducer/TimeMajorEncoderOutput.hpp"

namespace sonvex {

using platform::ml::MLFeatureProvider;
using platform::ml::MLMultiArray;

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

}  // namespace

WindowDecodeResult AsrManager::decodeWindow(std::span<const float> samples, std::optional<std::int64_t> validLength,
                                            std::optional<std::int64_t> encoderFrameCount, LengthPolicy lengthPolicy,
                                            TdtDecoderState& decoderState, const TdtDecodeOptions& options) {
    // Everything this decode uses, held for its whole run.
    const Snapshot held = snapshot();
    const WindowLengths lengths = windowLengths(samples, validLength, encoderFrameCount, lengthPolicy);
    const std::span<const float> window =
        lengths.trimmedSamples ? std::span<const float>(*lengths.trimmedSamples) : samples;
    const PreprocessorInputs inputs = makePreprocessorInputs(window, lengths.audioLength);

    const AsrModels::Model preprocessor = held.models ? held.models->preprocessor : nullptr;
    if (!preprocessor) throw ASRError::notInitialized();
    // Whichever model gives the "encoder" output writes it time-major, the
    // layout the decoder reads frames from.
    const std::int64_t encoderWidth = AsrModelVersions::encoderHiddenSize(held.models->version);
    checkCancellation(options.stopToken);
    auto preprocessed = preprocessor->prediction(
        *inputs.provider, held.models->encoder
                              ? predictionOptions_
                              : withTimeMajorEncoderOutput(predictionOptions_, *preprocessor, encoderWidth));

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
        encoded =
            encoder.prediction(*encoderInputs, withTimeMajorEncoderOutput(predictionOptions_, encoder, encoderWidth));
    }
    // The mel goes back to the array pool now rather than after the decoder
    // loop, so that another worker's front end can take it meanwhile.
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
