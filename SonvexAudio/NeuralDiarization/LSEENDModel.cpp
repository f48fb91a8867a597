/*
 * Loads one LS-EEND compiled model and checks it against its own "config" metadata before any
 * chunk runs. The constructor loads the bundle, decodes the config, validates it and then checks
 * the declared features, so a bundle whose features disagree with its config fails at construction
 * instead of at the first prediction. loadFromHuggingFace works out the cached bundle path for a
 * variant and step, downloads the repository subdirectory when that bundle is missing or
 * incomplete, and then constructs the model. predict runs one chunk under the model's mutex and
 * copies out the probability rows that follow the warm-up.
 */
#include "SonvexAudio/NeuralDiarization/LSEENDModel.hpp"

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/NetworkDownloader.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDError.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDState.hpp"

#include <sstream>

namespace sonvex {
namespace {

// Formats a shape or stride list as "[a, b, c]" for error messages; an empty list gives "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::ostringstream text;
    text << "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text << (i ? ", " : "") << shape[i];
    text << "]";
    return text.str();
}

}  // namespace

LSEENDModel::LSEENDModel(const std::filesystem::path& modelURL, platform::ml::MLComputeUnits computeUnits) {
    platform::ml::MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits);
    model_ = platform::ml::MLModel::load(modelURL, configuration);
    const auto& creatorDefined = model_->modelDescription().metadata.creatorDefined;
    const auto config = creatorDefined.find("config");
    if (config == creatorDefined.end()) {
        throw LSEENDError::initializationFailed("No `config` found in model metadata");
    }
    metadata_ = LSEENDMetadata::decode(config->second);
    // Validation must come before the shape check, because the shapes are computed from the
    // metadata: headDim divides by nHeads, and counts below 1 would give meaningless or negative
    // dimensions.
    metadata_.validate();
    checkDeclaredShapes();
}

void LSEENDModel::checkDeclaredShapes() const {
    const auto& description = model_->modelDescription();
    // A feature passes only if it exists, has a multi-array constraint, is float32, and its
    // constraint accepts this exact shape; any other case throws naming the feature.
    const auto expect = [](const platform::ml::MLModelDescription::ByName& features, const std::string& name,
                           const std::vector<std::int64_t>& shape) {
        const auto found = features.find(name);
        if (found == features.end()) {
            throw LSEENDError::initializationFailed("The model has no feature \"" + name + "\"");
        }
        const auto& constraint = found->second.multiArrayConstraint;
        if (!constraint || constraint->dataType != platform::ml::MLMultiArrayDataType::float32 ||
            !constraint->allowsShape(shape)) {
            throw LSEENDError::initializationFailed("The model's \"" + name + "\" does not take float32 " +
                                                    shapeText(shape) + " as its config implies");
        }
    };
    const auto& m = metadata_;
    // Example: chunkSize 100, subsampling 10 and contextSize 7 give melFrames 99 * 10 + 14 + 1 =
    // 1005, so "features" must accept [1, 1005, nMels].
    expect(description.inputDescriptionsByName, "features", {1, m.melFrames(), m.nMels});
    expect(description.inputDescriptionsByName, "valid_mask", {m.chunkSize});
    expect(description.outputDescriptionsByName, "probs", {1, m.chunkSize, m.maxSpeakers});
    const auto shapes = LSEENDState::shapes(m);
    const auto& names = LSEENDState::featureNames();
    // shapes and featureNames are paired by index, so both lists must keep the same order. Each
    // state array must be declared both as an input under its name and as an output with "_new"
    // appended, with the same shape.
    for (std::size_t i = 0; i < names.size(); ++i) {
        expect(description.inputDescriptionsByName, std::string(names[i]), shapes[i]);
        expect(description.outputDescriptionsByName, std::string(names[i]) + "_new", shapes[i]);
    }
}

std::unique_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(
    ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
    const std::optional<std::filesystem::path>& cacheDirectory, platform::ml::MLComputeUnits computeUnits,
    std::stop_token stopToken) {
    static const AppLogger logger("LS-EEND Model");
    // create_directories does nothing when the folder already exists, and throws
    // std::filesystem::filesystem_error when it cannot be made.
    const auto base = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    std::filesystem::create_directories(base);
    const auto repo = ModelNames::LSEEND::repo(variant);
    const auto repoFolder = base / folderName(repo);
    std::string relativePath = ModelNames::LSEEND::fileName(variant, stepSize);
    if (const auto sub = subPath(repo)) relativePath = *sub + "/" + relativePath;
    const auto modelURL = repoFolder / relativePath;
    // A folder left empty or half-written by an earlier download counts as
    // missing, not as a model to load.
    const auto missing = [&modelURL] {
        return ModelHub::isModelMissingOrIncomplete(modelURL.filename().string(), modelURL.parent_path());
    };
    if (missing()) {
        logger.info("Models not found in cache at " + modelURL.string() + "; downloading " + relativePath + "…");
        // The subdirectory download mirrors repository paths below its
        // destination, so the destination is the repository's own folder.
        ModelHub::downloadSubdirectory(repo, relativePath, repoFolder, DownloadConfig{}, {}, {}, std::nullopt,
                                       stopToken);
    }
    // The check runs again after the download. A download that returns without leaving a complete
    // bundle then fails here with initializationFailed, not later with a runtime load error.
    if (missing()) {
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + modelURL.string() +
                                                ". Expected HF path: " + relativePath);
    }
    return std::make_unique<LSEENDModel>(modelURL, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    std::lock_guard<std::mutex> hold(lock_);
    // Prediction runs even when no rows will be returned, so the recurrent state advances on every
    // call.
    model_->prediction(input, input.predictionOptions());
    const auto chunk = metadata_.chunkSize;
    const auto speakers = metadata_.maxSpeakers;
    // A negative warm-up counts as zero. Example: chunk 100 with warm-up 30 gives 70 rows; a
    // warm-up of 100 or more gives none.
    const auto warmup = std::max<std::int64_t>(0, input.warmupFrames());
    const auto rows = chunk - warmup;
    if (rows < 1 || speakers < 1) return {};
    const auto& probs = *input.outputProbs();
    const auto& strides = probs.strides();
    // Each row is copied as maxSpeakers contiguous floats, which is only correct when neighbouring
    // speakers sit next to each other in memory.
    if (strides.back() != 1) {
        throw LSEENDError::inferenceFailed(
            "Probs innermost stride must be 1. CoreML model produced strides: " + shapeText(strides) + ".");
    }
    const auto* data = probs.data<float>();
    std::vector<float> out(static_cast<std::size_t>(rows * speakers));
    for (std::int64_t row = 0; row < rows; ++row) {
        // Rows are located with strides[1], the frame stride of the [1, chunk, speakers] output,
        // so padding between rows is skipped; the batch stride is not needed because the batch has
        // size 1.
        const float* from = data + (warmup + row) * strides[1];
        std::copy(from, from + speakers, out.begin() + row * speakers);
    }
    return out;
}

}  // namespace sonvex
