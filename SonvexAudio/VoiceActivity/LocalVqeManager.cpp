/*
 * Parses the LocalVQE variant and chunk names and builds the echo-canceller manager. Its
 * constructors get the model from the hub, from a folder or from the caller. A whole signal goes
 * through a fresh LocalVqeStream: enhance, then flush, with the two outputs joined. Streaming
 * callers get their own stream from makeStream.
 */
#include "SonvexAudio/VoiceActivity/LocalVqeManager.hpp"

#include "Platform/ML/MLModel.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/VoiceActivity/LocalVqeError.hpp"

#include <cstdio>

namespace sonvex {

namespace ml = platform::ml;

// Linear search that matches the raw text against each case's toString; unknown text gives
// nullopt.
std::optional<LocalVqeVariant> localVqeVariantFromRaw(std::string_view raw) noexcept {
    for (const LocalVqeVariant variant : EnumCases<LocalVqeVariant>::values) {
        if (toString(variant) == raw) return variant;
    }
    return std::nullopt;
}

std::optional<LocalVqeChunk> localVqeChunkFromRaw(std::string_view raw) noexcept {
    for (const LocalVqeChunk chunk : EnumCases<LocalVqeChunk>::values) {
        if (toString(chunk) == raw) return chunk;
    }
    return std::nullopt;
}

LocalVqeManager::LocalVqeManager(LocalVqeConfig config, const ProgressHandler& progressHandler,
                                 std::stop_token stopToken)
    : config_(config) {
    const std::uint64_t start = platform::monotonicNanoseconds();
    const std::string file = ModelNames::LocalVQE::modelFile(config_.variant, config_.chunk);
    const auto models =
        ModelHub::loadModels(Repo::localVqe, {file}, MLModelConfigurationUtils::defaultModelsDirectory(),
                             config_.computeUnits, ModelNames::LocalVQE::variantKey(config_.variant, config_.chunk),
                             DownloadConfig{}, progressHandler, std::move(stopToken));
    // A file absent from the hub's result, or mapped to a null model, is reported as a loading
    // failure.
    const auto found = models.find(file);
    if (found == models.end() || !found->second) {
        throw LocalVqeError::modelLoadingFailed(file + " missing after download");
    }
    model_ = found->second;
    char seconds[32];
    // Elapsed time in seconds, to two decimals, for the log line.
    std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(platform::monotonicNanoseconds() - start) / 1e9);
    logger_.info("LocalVQE " + std::string(toString(config_.variant)) + "/" + std::string(toString(config_.chunk)) +
                 " loaded in " + seconds + "s");
}

LocalVqeManager::LocalVqeManager(LocalVqeConfig config, const std::filesystem::path& modelDirectory) : config_(config) {
    const std::filesystem::path url = modelDirectory / ModelNames::LocalVQE::modelFile(config_.variant, config_.chunk);
    ml::MLModelConfiguration configuration;
    configuration.setComputeUnits(config_.computeUnits);
    try {
        model_ = ml::MLModel::load(url, configuration);
    } catch (...) {
        throw LocalVqeError::modelLoadingFailed(url.string() + ": " +
                                                platform::localizedDescription(std::current_exception()));
    }
}

LocalVqeManager::LocalVqeManager(LocalVqeConfig config, std::shared_ptr<const ml::MLModel> model)
    : config_(config), model_(std::move(model)) {}

std::unique_ptr<LocalVqeStream> LocalVqeManager::makeStream() const {
    if (!model_) throw LocalVqeError::notInitialized();
    // Each stream has its own recurrent state and buffers, so streams made from one manager do not
    // affect each other.
    return std::make_unique<LocalVqeStream>(model_, samplesPerCall(config_.chunk));
}

std::vector<float> LocalVqeManager::process(std::span<const float> mic, std::span<const float> reference,
                                            std::stop_token stopToken) const {
    if (!model_) throw LocalVqeError::notInitialized();
    // Flushing after enhancing makes the output add up to mic.size() samples, because flush
    // returns exactly the samples still owed.
    const auto stream = makeStream();
    std::vector<float> output = stream->enhance(mic, reference, stopToken);
    const std::vector<float> tail = stream->flush(stopToken);
    output.insert(output.end(), tail.begin(), tail.end());
    return output;
}

std::vector<float> LocalVqeManager::process(std::span<const float> mic, std::stop_token stopToken) const {
    // A reference of zeros that matches the microphone's length, so the length check in enhance
    // passes.
    const std::vector<float> silence(mic.size(), 0.0f);
    return process(mic, silence, std::move(stopToken));
}

std::vector<float> LocalVqeManager::process(const std::filesystem::path& micURL,
                                            const std::optional<std::filesystem::path>& referenceURL,
                                            std::stop_token stopToken) const {
    const std::vector<float> mic = audioConverter_.resampleAudioFile(micURL);
    std::vector<float> reference;
    if (referenceURL) reference = audioConverter_.resampleAudioFile(*referenceURL);
    // Pads the reference with zeros, or cuts it, to the microphone's length; with no reference
    // file it is all zeros.
    reference.resize(mic.size(), 0.0f);
    return process(mic, reference, std::move(stopToken));
}

}  // namespace sonvex
