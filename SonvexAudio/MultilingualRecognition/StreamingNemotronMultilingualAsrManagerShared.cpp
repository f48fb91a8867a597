// One multilingual model set loaded once and adopted by several recognisers:
// the shared loading ladder, adoption, and the download that ends in one.
#include <system_error>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesRecognition.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Core/System/OperatingSystemVersion.hpp"
#include "SonvexAudio/MultilingualRecognition/ModelFolderItems.hpp"
#include "SonvexAudio/MultilingualRecognition/SharedNemotronMultilingualModels.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualEncoder.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;
namespace Names = ModelNames::NemotronMultilingualStreaming;

namespace {

// The compiled model when it is there (a broken one fails; its package is
// never tried instead), else the package compiled for this load alone, else
// none. Logs what it loaded when `announce` is set.
std::shared_ptr<MLModel> loadCompiledOrPackage(const fs::path& folder, const std::string& compiledName,
                                               const std::string& packageName,
                                               const MLModelConfiguration& configuration, const AppLogger& logger,
                                               bool announce) {
    if (itemExists(folder / compiledName)) {
        auto model = MLModel::load(folder / compiledName, configuration);
        if (announce) logger.info("Loaded shared " + compiledName);
        return model;
    }
    if (itemExists(folder / packageName)) {
        auto model = loadCompilingPackage(folder / packageName, configuration);
        if (announce) logger.info("Compiled + loaded shared " + packageName);
        return model;
    }
    return nullptr;
}

}  // namespace

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& from, std::shared_ptr<MLModelConfiguration> configuration) {
    const AppLogger logger("NemotronMultilingualStreaming");
    SharedNemotronMultilingualModels set;
    set.mlConfiguration = configuration ? std::move(configuration) : defaultMLConfiguration();
    const MLModelConfiguration& shared = *set.mlConfiguration;
    logger.info("Preloading shared Nemotron multilingual models from " + from.string() + "...");

    const fs::path metadata = from / Names::metadata;
    if (!itemExists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    set.config = NemotronMultilingualStreamingConfig::from(metadata);
    logger.info("Loaded multilingual config: " + std::to_string(set.config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(set.config.vocabSize) + ", " + std::to_string(set.config.numPrompts) + " prompts");

    const std::string encoderName = encoderCompiledName(from);
    const std::string encoderPackage(Names::encoderPackage);
    set.encoder = loadCompiledOrPackage(from, encoderName, encoderPackage, shared, logger, false);
    if (!set.encoder)
        throw ASRError::processingFailed("Neither " + encoderName + " nor " + encoderPackage + " found in " +
                                         from.string());
    if (OperatingSystemVersion::isAtLeast({15, 0, 0}) &&
        !set.encoder->modelDescription().stateDescriptionsByName.empty()) {
        logger.info("Encoder has MLState — per-stream state will be allocated on consumer init");
        set.encoderIsStateful = true;
    }

    // Read (and its line written) whether or not the folder has the model.
    const auto batchedConfiguration = computeUnits("SONVEXAUDIO_JOINT_BATCHED_CU", set.mlConfiguration, logger);
    const auto load = [&](const std::string& name, const MLModelConfiguration& modelConfiguration) {
        return loadCompiledOrPackage(from, name + ".mlmodelc", name + ".mlpackage", modelConfiguration, logger, true);
    };
    set.decoder = load("decoder", shared);
    set.joint = load("joint", shared);
    set.decoderJointArgmax = load("decoder_joint_argmax", shared);
    if (!set.decoderJointArgmax) set.decoderJointNoEncProj = load("decoder_joint_noencproj", shared);
    if (!set.decoderJointArgmax && !set.decoderJointNoEncProj) set.decoderJoint = load("decoder_joint", shared);
    set.jointNoEncProjBatched = load("joint_noencproj_batched", *batchedConfiguration);

    const bool fused = set.decoderJoint || set.decoderJointArgmax || set.decoderJointNoEncProj;
    const bool barePair = set.decoder && set.joint;
    if (!fused && !barePair)
        throw ASRError::processingFailed("No decode path in " + from.string() +
                                         ": provide a fused decoder_joint (B1/B3) "
                                         "or both bare decoder.mlmodelc + joint.mlmodelc.");
    if (set.jointNoEncProjBatched && !barePair)
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing — K=4 needs both. "
            "Either add them or remove the smart-spec asset.");
    if (!set.decoder && !set.joint)
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");

    set.tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(from / Names::tokenizer, set.config.langTagTokenIds);
    set.tokenizer->requireBlank(set.config.blankIdx);
    set.melFrontEnd = NemotronMelExtractor::make(set.config.melFeatures);
    logger.info("Shared models preload complete — ready for N consumers");
    return set;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    std::string_view languageCode, int chunkMs, const std::optional<fs::path>& to,
    std::shared_ptr<MLModelConfiguration> configuration, const ProgressHandler& progressHandler,
    std::stop_token stopToken) {
    const fs::path folder = downloadVariant(languageCode, chunkMs, to, true, progressHandler, stopToken);
    return preloadShared(folder, std::move(configuration));
}

namespace {

// A record the recogniser could adopt and then not run: refused by name
// before anything changes, since a missing encoder or tokenizer would only
// surface as a crash at the next chunk or warm-up. The record is a plain
// value a caller may have changed since it was loaded, so its configuration
// meets the rules of a model folder's own again, blank included.
void requireAdoptable(const SharedNemotronMultilingualModels& shared) {
    const auto refuse = [](const std::string& what) {
        throw ASRError::processingFailed("The shared model set has no " + what);
    };
    if (!shared.encoder) refuse("encoder");
    if (!shared.tokenizer) refuse("tokenizer");
    if (!shared.mlConfiguration) refuse("model configuration");
    const bool fused = shared.decoderJoint || shared.decoderJointArgmax || shared.decoderJointNoEncProj;
    if (!fused && !(shared.decoder && shared.joint))
        refuse("decode path: a fused decoder_joint or both bare decoder and joint");
    shared.config.validate();
    shared.tokenizer->requireBlank(shared.config.blankIdx);
}

}  // namespace

void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    requireAdoptable(shared);
    // Everything the recogniser builds for itself is made aside first, so an
    // adoption that fails (caches the runtime cannot allocate, say) leaves
    // the recogniser with its earlier models, configuration and stream.
    const NemotronMultilingualStreamingConfig& config = shared.config;
    // The set's front end tables serve every adopter; the scratch is each one's own.
    const NemotronMelExtractor frontEnd = shared.melFrontEnd && shared.melFrontEnd->nMels == config.melFeatures
                                              ? *shared.melFrontEnd
                                              : NemotronMelExtractor::make(config.melFeatures);
    NemotronMelExtractor melExtractor = frontEnd.twin();
    NemotronMelExtractor prefetchMelExtractor = frontEnd.twin();
    auto encoder =
        std::make_shared<const NemotronMultilingualEncoder>(NemotronMultilingualEncoder::single(shared.encoder));
    // The encoder model itself decides whether the stream keeps a state.
    StreamStates states = makeStreamStates(config, encoder);
    auto encoderOptions = makePredictionOptions(shared.encoder);
    auto decoderOptions = makePredictionOptions(shared.decoder);
    auto jointOptions = makePredictionOptions(shared.joint);
    auto decoderJointOptions = makePredictionOptions(shared.decoderJoint);
    auto decoderJointArgmaxOptions = makePredictionOptions(shared.decoderJointArgmax);
    auto decoderJointNoEncProjOptions = makePredictionOptions(shared.decoderJointNoEncProj);
    auto jointNoEncProjBatchedOptions = makePredictionOptions(shared.jointNoEncProjBatched);
    StepBuffers stepBuffers = makeStepBuffers(config);
    const std::optional<std::int64_t> window = batchedJointWindow(shared.jointNoEncProjBatched);

    const std::lock_guard guard(mutex_);
    mlConfiguration_ = shared.mlConfiguration;
    config_ = config;
    // A prompt chosen before adoption belonged to the models it replaces;
    // the language code and the forced-prefix switch stay.
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
    currentPromptId_ = static_cast<std::int32_t>(config_.defaultPromptId);
    melExtractor_ = std::move(melExtractor);
    prefetchMelExtractor_ = std::move(prefetchMelExtractor);
    encoder_ = std::move(encoder);
    decoder_ = shared.decoder;
    joint_ = shared.joint;
    decoderJoint_ = shared.decoderJoint;
    decoderJointArgmax_ = shared.decoderJointArgmax;
    decoderJointNoEncProj_ = shared.decoderJointNoEncProj;
    jointNoEncProjBatched_ = shared.jointNoEncProjBatched;
    tokenizer_ = shared.tokenizer;
    if (window) {
        // A reused batch input of another window size cannot serve.
        if (*window != jointNoEncProjBatchedK_) encProjBatchReusable_.reset();
        jointNoEncProjBatchedK_ = *window;
    }
    applyStreamStates(std::move(states));
    encoderPredictionOptions_ = std::move(encoderOptions);
    decoderPredictionOptions_ = std::move(decoderOptions);
    jointPredictionOptions_ = std::move(jointOptions);
    decoderJointPredictionOptions_ = std::move(decoderJointOptions);
    decoderJointArgmaxPredictionOptions_ = std::move(decoderJointArgmaxOptions);
    decoderJointNoEncProjPredictionOptions_ = std::move(decoderJointNoEncProjOptions);
    jointNoEncProjBatchedPredictionOptions_ = std::move(jointNoEncProjBatchedOptions);
    applyStepBuffers(std::move(stepBuffers));
    logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

}  // namespace sonvex
