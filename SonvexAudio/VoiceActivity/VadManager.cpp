/*
 * Runs the Silero voice-activity model over audio in chunks of chunkSize samples. Each chunk is
 * fed with the last contextLength samples of the chunk before it and with the model's hidden and
 * cell state. process splits a whole signal and chains that state from a fresh initial state,
 * while processStreamingChunk takes the state from the caller and passes the result to
 * VadStreamMachine. segmentSpeech turns per-chunk probabilities into ranges in seconds through
 * SpeechSegmenter. Model calls and reads of the configuration happen under lock_, while audio
 * checks and resampling happen before it is taken.
 */
#include "SonvexAudio/VoiceActivity/VadManager.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "Platform/System/AsciiText.hpp"
#include "Platform/System/Folders.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/VoiceActivity/SpeechSegmenter.hpp"

namespace sonvex {
namespace {

using platform::ml::MLFeatureType;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// The model input holds the previous chunk's context first, followed by the chunk itself.
constexpr std::int64_t audioInputLength = VadManager::chunkSize + VadState::contextLength;

// The output under `wanted`, or else the first output (in the runtime's
// order) whose lower-cased name contains the lower-cased wanted name; null
// when that is not an array either.
std::shared_ptr<MLMultiArray> findOutput(const platform::ml::MLFeatureProvider& outputs, std::string_view wanted) {
    // An exact name counts only when it carries a non-null array; otherwise the search falls back
    // to substring matching, which can meet the same name again.
    if (const auto value = outputs.featureValue(wanted);
        value && value->type() == MLFeatureType::multiArray && value->multiArrayValue())
        return value->multiArrayValue();
    const std::string needle = platform::lowercased(wanted);
    for (const std::string& name : outputs.featureNames()) {
        // Only the first matching name is examined: if it is not an array the result is null, even
        // when a later name would also match.
        if (platform::lowercased(name).find(needle) == std::string::npos) continue;
        const auto value = outputs.featureValue(name);
        if (value && value->type() == MLFeatureType::multiArray) return value->multiArrayValue();
        return nullptr;
    }
    return nullptr;
}

// The first `count` values of an output, whatever its element type. A
// downloaded bundle may declare anything, so the size is checked first.
std::vector<float> leadingValues(const MLMultiArray& array, std::string_view name, std::int64_t count) {
    // For example, a vad_output holding no values raises "Output vad_output holds 0 values; 1
    // needed".
    if (array.count() < count) {
        throw VadError::modelProcessingFailed("Output " + std::string(name) + " holds " +
                                              std::to_string(array.count()) + " values; " + std::to_string(count) +
                                              " needed");
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    // Contiguous float32 data is copied in one block; any other type or layout is read element by
    // element through value() and converted to float.
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(values.data(), array.data<float>(), values.size() * sizeof(float));
    } else {
        for (std::int64_t index = 0; index < count; ++index)
            values[static_cast<std::size_t>(index)] = static_cast<float>(array.value(index));
    }
    return values;
}

// Formats with two fixed decimals for the load-time log, for example 1.2345 becomes "1.23".
std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

VadManager::VadManager(VadConfig config, const ProgressHandler& progressHandler, std::stop_token stopToken)
    : config_(config) {
    // By default models live in a Models folder under SonvexAudio in the platform's application
    // support directory.
    loadModel(platform::applicationSupportDirectory() / "SonvexAudio", progressHandler, std::move(stopToken));
}

VadManager::VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
                       const ProgressHandler& progressHandler, std::stop_token stopToken)
    : config_(config) {
    loadModel(modelDirectory, progressHandler, std::move(stopToken));
}

// Takes the model as given without loading or checking it; with a null model, isAvailable is false
// and every chunk raises notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<platform::ml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

void VadManager::loadModel(const std::filesystem::path& baseDirectory, const ProgressHandler& progressHandler,
                           std::stop_token stopToken) {
    // The logged time covers the whole hub call, including any download.
    const auto start = Clock::now();
    const std::string file(ModelNames::VAD::sileroVadFile);
    std::vector<std::string> names(ModelNames::VAD::requiredModels().begin(), ModelNames::VAD::requiredModels().end());
    // Every model the VAD catalogue requires is requested, but only the Silero file is kept; the
    // progress handler and stop token go to the hub.
    auto models = ModelHub::loadModels(Repo::vad, names, baseDirectory / "Models", config_.computeUnits, std::nullopt,
                                       DownloadConfig{}, progressHandler, std::move(stopToken));
    const auto found = models.find(file);
    // A missing or null entry aborts construction with modelLoadingFailed.
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = found->second;
    logger_.info("VAD model loaded successfully");
    logger_.info("VAD system initialized in " +
                 twoDecimals(std::chrono::duration<double>(Clock::now() - start).count()) + "s");
}

bool VadManager::isAvailable() const {
    std::lock_guard guard(lock_);
    return vadModel_ != nullptr;
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
    // Invalid audio fails before the lock, without waiting for another caller.
    requireUsableAudio(samples);
    std::lock_guard guard(lock_);
    return processLocked(samples);
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& url) {
    // The file and buffer overloads resample before the span overload takes the lock.
    const std::vector<float> samples = audioConverter_.resampleAudioFile(url);
    return process(std::span<const float>(samples));
}

std::vector<VadResult> VadManager::process(const platform::PCMBuffer& buffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return process(std::span<const float>(samples));
}

void VadManager::requireUsableAudio(std::span<const float> samples) {
    // A NaN would enter the model's recurrent state and every later
    // probability of the signal (or the caller's stream) with it.
    if (!allSamplesUsable(samples)) throw VadError::invalidAudioData();
}

std::vector<VadResult> VadManager::processLocked(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    // Rounds up: 10000 samples give 3 chunks of 4096, 4096 and 1808, and processChunk pads the
    // last one.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    // Every call starts from the initial state, so its results never depend on an earlier call.
    VadState state = VadState::initial();
    for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
        const std::size_t length = std::min<std::size_t>(chunkSize, samples.size() - offset);
        VadResult result = processChunk(samples.subspan(offset, length), state);
        // The state returned for one chunk is the input state of the next.
        state = result.outputState;
        results.push_back(std::move(result));
    }
    return results;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = Clock::now();
    // No state given means the initial state, as at the start of a signal.
    const VadState& state = inputState ? *inputState : VadState::initial();

    // Exactly 4096 samples: longer chunks are cut, shorter ones go on with
    // their last sample (an empty one is silence).
    std::vector<float> prepared;
    std::span<const float> used = chunk.first(std::min<std::size_t>(chunk.size(), chunkSize));
    if (used.size() < static_cast<std::size_t>(chunkSize)) {
        prepared.assign(used.begin(), used.end());
        prepared.resize(chunkSize, used.empty() ? 0.0f : used.back());
        used = prepared;
    }
    // The next context is taken after padding, so for a short chunk it consists partly of its
    // repeated last sample.
    std::vector<float> nextContext(used.end() - VadState::contextLength, used.end());

    ModelOutput output = runModel(used, state);
    VadResult result;
    result.probability = output.probability;
    // A probability exactly at the threshold counts as voiced.
    result.isVoiceActive = output.probability >= config_.defaultThreshold;
    // Measured in seconds, covering chunk preparation and the model call.
    result.processingTime = std::chrono::duration<double>(Clock::now() - start).count();
    result.outputState = {std::move(output.hiddenState), std::move(output.cellState), std::move(nextContext)};
    return result;
}

VadManager::ModelOutput VadManager::runModel(std::span<const float> chunk, const VadState& state) {
    try {
        return predict(chunk, state);
    } catch (...) {
        const std::string description = platform::localizedDescription(std::current_exception());
        logger_.error("Model processing failed: " + description);
        throw VadError::modelProcessingFailed(description);
    }
}

VadManager::ModelOutput VadManager::predict(std::span<const float> chunk, const VadState& state) {
    constexpr auto f32 = MLMultiArrayDataType::float32;
    // The buffers come from a pool by name and are reused between calls, so they are zeroed first.
    // A state or context shorter than its slot leaves zeros in the rest, and a longer one is cut
    // to fit.
    const auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, audioInputLength}, f32);
    const auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateLength}, f32);
    const auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateLength}, f32);

    const auto fill = [this](MLMultiArray& array, std::int64_t offset, std::span<const float> values,
                             std::size_t limit) {
        memoryOptimizer_.optimizedCopy(values.first(std::min(values.size(), limit)), array, offset, false);
    };
    std::fill_n(audio->data<float>(), audio->count(), 0.0f);
    std::fill_n(hidden->data<float>(), hidden->count(), 0.0f);
    std::fill_n(cell->data<float>(), cell->count(), 0.0f);
    // The layout is the context in the first contextLength slots, then the chunk.
    fill(*audio, 0, state.context, VadState::contextLength);
    fill(*audio, VadState::contextLength, chunk, chunkSize);
    fill(*hidden, 0, state.hiddenState, VadState::stateLength);
    fill(*cell, 0, state.cellState, VadState::stateLength);

    const platform::ml::MLDictionaryFeatureProvider inputs(
        {{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
    const auto outputs = vadModel_->prediction(inputs);

    // Each output is found through findOutput's name fallback; a missing one is logged and raised
    // here, and runModel wraps it again.
    const auto probability = findOutput(*outputs, "vad_output");
    if (!probability) {
        logger_.error("No vad output found");
        throw VadError::modelProcessingFailed("No VAD output");
    }
    const auto newHidden = findOutput(*outputs, "new_hidden_state");
    if (!newHidden) {
        logger_.error("No new hidden state output found");
        throw VadError::modelProcessingFailed("No new hidden state output");
    }
    const auto newCell = findOutput(*outputs, "new_cell_state");
    if (!newCell) {
        logger_.error("No new cell state output found");
        throw VadError::modelProcessingFailed("No new cell state output");
    }
    ModelOutput output;
    // Only the first probability value and the first stateLength values of each state are kept,
    // however large the outputs are.
    output.probability = leadingValues(*probability, "vad_output", 1).front();
    output.hiddenState = leadingValues(*newHidden, "new_hidden_state", VadState::stateLength);
    output.cellState = leadingValues(*newCell, "new_cell_state", VadState::stateLength);
    return output;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& vadResults, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) {
    std::lock_guard guard(lock_);
    // An invalid configuration is logged with the offending field and yields no segments instead
    // of throwing.
    if (const auto field = config.invalidField()) {
        logger_.error("Invalid segmentation configuration: " + *field + " is out of range; no segments");
        return {};
    }
    std::vector<float> probabilities;
    probabilities.reserve(vadResults.size());
    // Probabilities keep the order of the results; the segmenter places result i at sample i times
    // chunkSize.
    for (const VadResult& result : vadResults) probabilities.push_back(result.probability);
    std::vector<VadSegment> segments;
    // Sample positions become seconds by dividing by sampleRate; with a rate of 16000, sample
    // 16384 becomes 1.024 s.
    for (const auto& range : SpeechSegmenter::segment(probabilities, totalSamples, config, config_.defaultThreshold)) {
        segments.push_back(
            {static_cast<double>(range.start) / sampleRate, static_cast<double>(range.end) / sampleRate});
    }
    return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    // Detection and segmentation take the lock separately. The input length serves as
    // totalSamples, so the last range can end exactly at the end of the signal.
    const auto results = process(samples);
    return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    std::vector<std::vector<float>> pieces;
    const auto count = static_cast<std::int64_t>(samples.size());
    for (const VadSegment& segment : segmentSpeech(samples, config)) {
        // Seconds are converted back to samples through the segment. The clamps keep each slice
        // inside the input with its end not before its start, whatever rounding the conversion
        // does.
        const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
        const std::int64_t end = std::clamp<std::int64_t>(segment.endSample(sampleRate), start, count);
        pieces.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return pieces;
}

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    // Audio and configuration are checked before the lock; the configuration goes through
    // validate() here, unlike segmentSpeech, which only logs.
    requireUsableAudio(chunk);
    config.validate();
    std::lock_guard guard(lock_);
    // The model state comes from the caller's stream state, so continuing a stream means passing
    // back the state returned for the previous chunk.
    VadResult step = processChunk(chunk, state.modelState);
    // The real chunk length, not the padded chunkSize, is what advance receives.
    return VadStreamMachine::advance(state, std::move(step.outputState), step.probability,
                                     static_cast<std::int64_t>(chunk.size()), config, config_.defaultThreshold,
                                     returnSeconds, timeResolution);
}

}  // namespace sonvex
