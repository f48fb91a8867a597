/*
 * Runs Canary speech recognition on float samples. Each window of at most maxSamples goes through
 * the preprocessor and the encoder, then a greedy loop that alternates decoder and projection
 * predictions until the end token or the decoder length. decodeWindow decodes one window; when
 * told how much audio it shares with the window before, it decodes again with only the overlap's
 * encoder frames unmasked. decodeOverlapping hands both results to CanaryDecoding::mergeAtSeam.
 * The transcribe overloads check the audio and the models and take lock_. They then either decode
 * the whole audio by overlapping windows, or decode packed speech ranges one window at a time and
 * join their texts with single spaces.
 */
#include "SonvexAudio/OtherRecognition/CanaryManager.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/CanaryDecoding.hpp"
#include "SonvexAudio/OtherRecognition/SpecialTokens.hpp"
#include "SonvexAudio/OtherRecognition/StackedFeatureArrays.hpp"
#include "SonvexAudio/VoiceActivity/VadManager.hpp"

namespace sonvex {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
namespace Arrays = StackedFeatureArrays;
namespace Config = CanaryConfig;

namespace {

// The named output as an array, or nothing.
std::shared_ptr<MLMultiArray> optionalOutput(const MLFeatureProvider& outputs, std::string_view name) {
    // An absent feature gives nullptr here rather than an error, so each caller decides whether
    // the output is required.
    const auto value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// The named output as an array, else processingFailed("Canary <bundle>
// produced no `<name>`").
std::shared_ptr<MLMultiArray> requiredOutput(const MLFeatureProvider& outputs, std::string_view bundle,
                                             std::string_view name) {
    // Arrays::outputArray does the lookup and the failure; this only builds the message naming the
    // bundle and the output.
    return Arrays::outputArray(outputs, name,
                               "Canary " + std::string(bundle) + " produced no `" + std::string(name) + "`");
}

// An output of rank 3 at least [1, rows, columns] for what is read of it.
void requireRankThree(const MLMultiArray& array, std::string_view bundle, std::string_view name, std::int64_t rows,
                      std::int64_t columns, std::string_view expected) {
    const auto& shape = array.shape();
    // Only the leading three dimensions are checked, and each only from below: readers go by
    // strides and read just the first rows and columns, so a wider output passes. Example: rows
    // 1024 and columns 188 accept [1, 1024, 200] but refuse [1, 1024, 187] and [1024, 188].
    if (shape.size() < 3 || shape[0] < 1 || shape[1] < rows || shape[2] < columns) {
        throw ASRError::processingFailed("Canary " + std::string(bundle) + " `" + std::string(name) + "` has shape " +
                                         Arrays::shapeText(array) + "; expected " + std::string(expected));
    }
}

// Element 0 of a count output, else processingFailed naming it.
double firstElement(const MLMultiArray& array, std::string_view bundle, std::string_view name) {
    // Reading element 0 of an empty array would be out of range, so it is refused with the output
    // named.
    if (array.count() < 1) {
        throw ASRError::processingFailed("Canary " + std::string(bundle) + " `" + std::string(name) + "` is empty");
    }
    return array.value(std::int64_t{0});
}

// The decoder length: the last dimension the bundle declares for
// "input_ids", else maxDecoderSteps. A length past maxDecoderLength is
// refused before any array of it is made.
std::int64_t decoderLength(const MLModel& decoder) {
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find("input_ids");
    // A missing input, one without an array constraint, an empty shape or a last dimension below 1
    // all fall back to maxDecoderSteps.
    if (found == inputs.end() || !found->second.multiArrayConstraint) return Config::maxDecoderSteps;
    const auto& shape = found->second.multiArrayConstraint->shape;
    if (shape.empty() || shape.back() < 1) return Config::maxDecoderSteps;
    // Checked here, before decodeWindow allocates the [1, length] id and mask arrays.
    if (shape.back() > Config::maxDecoderLength) {
        throw ASRError::processingFailed("Canary decoder `input_ids` declares " + std::to_string(shape.back()) +
                                         " positions; at most " + std::to_string(Config::maxDecoderLength));
    }
    return shape.back();
}

// A NaN, an infinity or a sample past the SDK's range is no sound: such
// audio is refused before any model (or the detector) hears it.
void requireUsableSamples(std::span<const float> audio) {
    if (!allSamplesUsable(audio)) throw ASRError::unusableAudioData();
}

// A record built by default or only in part is refused before any model
// runs, naming the first missing part.
void requireLoaded(const CanaryModels& models) {
    // Checked in pipeline order, so the message names the earliest missing stage.
    Arrays::requireModel(models.preprocessor, "Canary preprocessor");
    Arrays::requireModel(models.encoder, "Canary encoder");
    Arrays::requireModel(models.decoder, "Canary decoder");
    Arrays::requireModel(models.projection, "Canary projection");
    if (!models.tokenizer) throw ASRError::processingFailed("No model: Canary tokenizer");
}

}  // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)) {
    // The greedy loop starts writing after the prompt and reads the decoder state at position - 1;
    // with an empty prompt that index would be -1.
    if (prompt_.empty()) throw ASRError::processingFailed("Canary prompt is empty; it needs at least one token");
}

CanaryManager::CanaryManager(CanaryModels models, CanaryLanguage source, CanaryLanguage target, bool pnc)
    : CanaryManager(std::move(models), Config::makePrompt(source, target, pnc)) {}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision, const ProgressHandler& progressHandler,
                                                   std::stop_token stopToken) {
    // The English transcription prompt is copied from the CanaryConfig constant into the vector
    // the constructor takes.
    return std::make_unique<CanaryManager>(
        CanaryModels::downloadAndLoad(precision, progressHandler, std::move(stopToken)),
        std::vector<std::int32_t>(Config::promptEnTranscribePnc.begin(), Config::promptEnTranscribePnc.end()));
}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision, CanaryLanguage source,
                                                   CanaryLanguage target, bool pnc,
                                                   const ProgressHandler& progressHandler, std::stop_token stopToken) {
    // The models are loaded before the prompt is built, so an unsupported language pair throws
    // from makePrompt after the download, and the loaded models are dropped as the exception
    // unwinds.
    auto models = CanaryModels::downloadAndLoad(precision, progressHandler, std::move(stopToken));
    return std::make_unique<CanaryManager>(std::move(models), source, target, pnc);
}

std::vector<std::int32_t> CanaryManager::decodeWindow(std::span<const float> samples) const {
    // No overlap is passed, so the second masked pass never runs and only the full-window tokens
    // come back.
    return decodeWindow(samples, 0).tokens;
}

CanaryManager::WindowTokens CanaryManager::decodeWindow(std::span<const float> samples,
                                                        std::int64_t overlapSamples) const {
    using namespace Config;
    requireLoaded(models_);
    // Read first: a decoder no window can use is refused before any model runs.
    const std::int64_t length = decoderLength(*models_.decoder);
    // Samples past maxSamples are dropped rather than decoded, because the preprocessor input is a
    // fixed [1, maxSamples] array.
    if (static_cast<std::int64_t>(samples.size()) > maxSamples) {
        logger_.warning("Audio " + std::to_string(samples.size()) + " samples > 15 s window; truncating to " +
                        std::to_string(maxSamples));
        samples = samples.first(static_cast<std::size_t>(maxSamples));
    }

    // Preprocess.
    auto signal = MLMultiArray::make({1, maxSamples}, MLMultiArrayDataType::float32);
    // An empty span may carry a null data pointer, which memcpy must not receive even for zero
    // bytes; audio_length still tells the preprocessor how many samples are real.
    if (!samples.empty()) std::memcpy(signal->data<float>(), samples.data(), samples.size() * sizeof(float));
    const auto processed = models_.preprocessor->prediction(MLDictionaryFeatureProvider({
        {"audio_signal", signal},
        {"audio_length", Arrays::scalarInt32(static_cast<std::int32_t>(samples.size()))},
    }));
    const auto features = optionalOutput(*processed, "processed");
    const auto featuresLength = optionalOutput(*processed, "processed_length");
    // Both outputs are required, though the message names only `processed`.
    if (!features || !featuresLength) throw ASRError::processingFailed("Canary preprocessor produced no `processed`");

    // Encode.
    auto lengthInput = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // The preprocessor's length is read as a double and stored at index 0 of the int32 encoder
    // input.
    lengthInput->setValue(std::int64_t{0}, firstElement(*featuresLength, "preprocessor", "processed_length"));
    const auto encoded = models_.encoder->prediction(
        MLDictionaryFeatureProvider({{"features", features}, {"features_length", lengthInput}}));
    const auto encoder = requiredOutput(*encoded, "encoder", "encoder");
    requireRankThree(*encoder, "encoder", "encoder", encoderHidden, encoderFrames, "[1, 1024, 188 or more]");
    // validFrames starts at encoderFrames, so a bundle without `encoder_length` unmasks every
    // frame. The test below is written as !(validFrames >= 1.0) so that a NaN length also gives 1;
    // a length of 47.6 gives 47, and one past encoderFrames is capped at encoderFrames.
    double validFrames = static_cast<double>(encoderFrames);
    if (const auto encoderLength = optionalOutput(*encoded, "encoder_length"))
        validFrames = firstElement(*encoderLength, "encoder", "encoder_length");
    // Frame 0 always counts, so a window of silence still decodes.
    const std::int64_t maskedFrames =
        !(validFrames >= 1.0) ? 1 : static_cast<std::int64_t>(std::min(validFrames, double(encoderFrames)));

    // Decoder inputs: the encoder output frame-major, and its mask.
    auto embeddings = MLMultiArray::make({1, encoderFrames, encoderHidden}, MLMultiArrayDataType::float32);
    // The encoder output is channel-major, [1, hidden, frames]. Each frame's hidden values are
    // gathered with the channel stride into one contiguous row of embeddings, giving [1, frames,
    // hidden]. Going by strides rather than shape reads padded or wider outputs correctly, and
    // frames past encoderFrames are ignored.
    const auto channelStride = encoder->strides()[1];
    const auto frameStride = encoder->strides()[2];
    for (std::int64_t frame = 0; frame < encoderFrames; ++frame)
        Arrays::readRun(*encoder, frame * frameStride, encoderHidden, channelStride,
                        embeddings->data<float>() + frame * encoderHidden);
    auto encoderMask = MLMultiArray::make({1, encoderFrames}, MLMultiArrayDataType::float32);
    std::fill_n(encoderMask->data<float>(), maskedFrames, 1.0f);

    // Greedy decoding.
    auto inputIds = MLMultiArray::make({1, length}, MLMultiArrayDataType::int32);
    auto decoderMask = MLMultiArray::make({1, length}, MLMultiArrayDataType::float32);
    auto hidden = MLMultiArray::make({1, encoderHidden}, MLMultiArrayDataType::float32);
    // The providers are built once over these arrays; greedy writes its ids, masks and hidden
    // vector into the same arrays before each prediction instead of building new providers.
    const MLDictionaryFeatureProvider decoderInputs({
        {"input_ids", inputIds},
        {"decoder_mask", decoderMask},
        {"encoder_embeddings", embeddings},
        {"encoder_mask", encoderMask},
    });
    const MLDictionaryFeatureProvider projectionInputs({{"hidden", hidden}});
    // Greedy decoding of what the first `heardFrames` encoder frames hold.
    const auto greedy = [&](std::int64_t heardFrames) {
        float* const mask = encoderMask->data<float>();
        // The whole mask is cleared first because the arrays are reused by both greedy runs; a
        // second run with fewer heard frames must not keep the first run's ones.
        std::fill_n(mask, encoderFrames, 0.0f);
        std::fill_n(mask, heardFrames, 1.0f);
        // Ids and the decoder mask are reset for the same reason; every position after the current
        // one stays 0 and masked.
        std::fill_n(inputIds->data<std::int32_t>(), length, 0);
        std::fill_n(decoderMask->data<float>(), length, 0.0f);
        // A prompt longer than the decoder is cut to `length`; the loop then never runs and no
        // tokens come back. Example: a 10-id prompt with length 128 leaves room for at most 118
        // new tokens.
        std::int64_t position = std::min(length, static_cast<std::int64_t>(prompt_.size()));
        std::copy_n(prompt_.begin(), position, inputIds->data<std::int32_t>());
        std::fill_n(decoderMask->data<float>(), position, 1.0f);
        std::vector<std::int32_t> tokens;
        while (position < length) {
            const auto decoded = models_.decoder->prediction(decoderInputs);
            const auto states = requiredOutput(*decoded, "decoder", "decoder");
            // The decoder output is checked on every step, before its row at position - 1 is read.
            requireRankThree(*states, "decoder", "decoder", length, encoderHidden,
                             "[1, " + std::to_string(length) + ", 1024]");
            // The state at position - 1, the last filled position, is the one projected to predict
            // the next token.
            Arrays::readRun(*states, (position - 1) * states->strides()[1], encoderHidden, states->strides()[2],
                            hidden->data<float>());
            const auto projected = models_.projection->prediction(projectionInputs);
            const std::int32_t token = CanaryDecoding::argmax(*requiredOutput(*projected, "projection", "logits"));
            // The end token stops decoding and is not kept, so tokens hold only what follows the
            // prompt.
            if (token == eosId) break;
            tokens.push_back(token);
            // The new token is written at its position and unmasked, so the next prediction
            // conditions on it.
            inputIds->data<std::int32_t>()[position] = token;
            decoderMask->data<float>()[position] = 1.0f;
            ++position;
        }
        return tokens;
    };
    WindowTokens decoded{greedy(maskedFrames), std::nullopt};
    if (overlapSamples > 0) {
        // The same encoder frames, those past the overlap masked: what this
        // window heard in the audio it shares with the one before (mel frames
        // of 160 samples, 8 to an encoder frame, as the models count them).
        const std::int64_t heardFrames = std::min(maskedFrames, ((overlapSamples + 159) / 160 + 7) / 8);
        // The second run reuses the same encoder output; only the encoder mask differs.
        decoded.heardInOverlap = greedy(heardFrames);
    }
    return decoded;
}

std::vector<std::int32_t> CanaryManager::decodeOverlapping(std::span<const float> samples) const {
    std::vector<std::int32_t> tokens;
    // The first window starts at 0 and shares no audio with an earlier one, so it is decoded once;
    // each later window also reports what it heard in its first chunkOverlapSamples.
    for (const auto& window : CanaryDecoding::overlappingWindows(static_cast<std::int64_t>(samples.size()),
                                                                 Config::maxSamples, Config::chunkOverlapSamples)) {
        const auto decoded = decodeWindow(
            samples.subspan(static_cast<std::size_t>(window.start), static_cast<std::size_t>(window.length())),
            window.start > 0 ? Config::chunkOverlapSamples : 0);
        // The running list is replaced by mergeAtSeam's join of it with this window's tokens,
        // given what the window heard in the shared audio.
        tokens = CanaryDecoding::mergeAtSeam(tokens, decoded.tokens, decoded.heardInOverlap);
    }
    return tokens;
}

std::string CanaryManager::text(const std::vector<std::int32_t>& tokens) const {
    // The tokenizer decodes int64 ids, so the int32 tokens are widened first.
    const std::vector<std::int64_t> ids(tokens.begin(), tokens.end());
    return platform::unicode::trimmingBlanks(removingSpecialTokens(models_.tokenizer->decode(ids)));
}

std::string CanaryManager::transcribe(std::span<const float> audio) {
    // The lock is held for the whole decode so transcriptions run one at a time; decodeWindow and
    // decodeOverlapping take no lock themselves.
    std::lock_guard guard(lock_);
    requireUsableSamples(audio);
    requireLoaded(models_);
    // The warning is only a log line; the audio is still decoded by overlapping windows.
    if (static_cast<std::int64_t>(audio.size()) > Config::maxSamples && Config::isTranslationPrompt(prompt_)) {
        logger_.warning("Translating " + std::to_string(audio.size()) +
                        " samples (> 15 s) via overlap chunking; seam merges are unreliable for translation "
                        "output. Use transcribe(audio:vad:) to split at pauses.");
    }
    return text(decodeOverlapping(audio));
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) {
    // The conversion runs before the overload that takes lock_, so reading the file does not hold
    // the manager.
    return transcribe(AudioConverter().resampleAudioFile(audioURL));
}

std::string CanaryManager::transcribe(std::span<const float> audio, const std::vector<VadSegment>& speechSegments) {
    std::lock_guard guard(lock_);
    requireUsableSamples(audio);
    requireLoaded(models_);
    // transcribeSegmentsLocked expects its caller to hold lock_.
    return transcribeSegmentsLocked(audio, speechSegments);
}

std::string CanaryManager::transcribeSegmentsLocked(std::span<const float> audio,
                                                    const std::vector<VadSegment>& segments) {
    // Segments become sample ranges bounded by the audio's length, and the ranges are packed into
    // windows given maxSamples.
    const auto ranges = CanaryDecoding::speechRanges(segments, static_cast<std::int64_t>(audio.size()));
    std::string joined;
    for (const auto& window : CanaryDecoding::packRanges(ranges, Config::maxSamples)) {
        const auto windowText = platform::unicode::trimmingWhitespaceAndNewlines(text(decodeOverlapping(
            audio.subspan(static_cast<std::size_t>(window.start), static_cast<std::size_t>(window.length())))));
        // A window whose text trims to nothing adds neither text nor a separator, so the result
        // has no doubled or edge spaces.
        if (windowText.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += windowText;
    }
    return joined;
}

std::string CanaryManager::transcribe(std::span<const float> audio, VadManager& vad,
                                      const VadSegmentationConfig& segmentation) {
    // The audio and the models are checked before the detector runs, and the lock is taken only
    // after segmentation, so other calls can use the manager while the detector works.
    requireUsableSamples(audio);
    requireLoaded(models_);
    const auto segments = vad.segmentSpeech(vad.process(audio), static_cast<std::int64_t>(audio.size()), segmentation);
    std::lock_guard guard(lock_);
    return transcribeSegmentsLocked(audio, segments);
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL, VadManager& vad,
                                      const VadSegmentationConfig& segmentation) {
    return transcribe(AudioConverter().resampleAudioFile(audioURL), vad, segmentation);
}

}  // namespace sonvex
