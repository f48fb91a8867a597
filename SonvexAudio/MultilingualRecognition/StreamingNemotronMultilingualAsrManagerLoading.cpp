// Model loading of the multilingual recogniser: the metadata, the compute
// units per model, the encoder in its three forms, the ladder of optional
// decode models, the tokenizer, and the prediction options and step buffers.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <system_error>
#include <unistd.h>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Platform/ML/MLState.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesRecognition.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/ModelFolderItems.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualEncoder.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronSplitEncoder.hpp"

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLPredictionOptions;
namespace Names = ModelNames::NemotronMultilingualStreaming;

namespace {

// Works on its own copy of the text. Each byte goes through unsigned char because toupper is
// defined only for values an unsigned char can hold (or EOF), so bytes above 127 never reach it as
// negative values.
std::string upperCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Same per-byte conversion as upperCased, but to lower case. isExplicitlyDisabled uses it so that
// "False" or "NO" match as well.
std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Copies the value out of the environment, so the result does not depend on later changes to it.
// An unset variable gives nullopt.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Outputs that the next prediction takes back as inputs: each prediction
// must return them in new arrays, so they never get a backing.
bool isStateOutput(std::string_view name) {
    // Exact, case-sensitive names. makePredictionOptions checks every model output against this
    // list.
    static constexpr std::array<std::string_view, 6> names{"h_out",          "c_out",         "cache_channel_out",
                                                           "cache_time_out", "cache_len_out", "mel_cache_out"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A name no other loader picks: the process and a random number.
std::string uniqueSuffix() {
    // Each thread has its own generator, seeded once, so threads never share generator state. The
    // process id keeps two processes' suffixes apart even if their random draws collide.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return std::to_string(::getpid()) + "-" + std::to_string(random());
}

// Where locateCompiled found or placed the compiled bundle. loadCompiledModel loads a temporary
// one through loadRemovingCompiled rather than straight from url.
struct CompiledLocation {
    fs::path url;
    // The compiler's own folder, to go once the model is loaded.
    bool temporary = false;
};

}  // namespace

// What one load reads and builds before anything lands on the recogniser.
struct StreamingNemotronMultilingualAsrManager::StagedLoad {
    // The source folder. It becomes modelDirectory_ at commit and is also handed to
    // makeVocabularyBias.
    fs::path directory;
    NemotronMultilingualStreamingConfig config;
    std::optional<NemotronMelExtractor> melExtractor;
    std::optional<NemotronMelExtractor> prefetchMelExtractor;
    std::shared_ptr<const NemotronMultilingualEncoder> encoder;
    // True when the encoder is built from the split pieces. It blocks decoder_joint_noencproj and
    // joint_noencproj_batched, and smart-spec is then reported as missing encoder_proj.
    bool splitEncoder = false;
    // Each decode model stays null when its files are absent or the ladder in stageLoad skips it.
    std::shared_ptr<MLModel> decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj,
        jointNoEncProjBatched;
    // Always overwritten in stageLoad: first with the recogniser's current K, then with the
    // batched model's window when that model gives one.
    std::int64_t jointNoEncProjBatchedK = 8;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    // A snapshot of the terms at staging time. commit compares it with the live terms to see
    // whether any changed meanwhile.
    std::vector<CustomVocabularyTerm> vocabularyTerms;
    std::shared_ptr<NemotronVocabularyBias> vocabularyBias;
    StreamStates states;
    // Each one is null when its model is absent or none of its outputs could be backed.
    std::shared_ptr<MLPredictionOptions> encoderPredictionOptions, decoderPredictionOptions, jointPredictionOptions,
        decoderJointPredictionOptions, decoderJointArgmaxPredictionOptions, decoderJointNoEncProjPredictionOptions,
        jointNoEncProjBatchedPredictionOptions;
    StepBuffers stepBuffers;
};

// Reads the named variable, upper-cases it and maps it to compute units. An unset or unknown value
// returns the fallback itself. A known value builds a new configuration carrying only those
// compute units, not the fallback's other settings. For example,
// SONVEXAUDIO_ENCODER_CU=cpu_and_gpu becomes CPU_AND_GPU and yields a fresh configuration set to
// cpuAndGPU.
std::shared_ptr<MLModelConfiguration> StreamingNemotronMultilingualAsrManager::computeUnits(
    std::string_view environmentVariable, const std::shared_ptr<MLModelConfiguration>& fallback,
    const AppLogger& logger) {
    const std::string name(environmentVariable);
    const std::optional<std::string> raw = environmentValue(name.c_str());
    if (!raw) return fallback;
    const std::string value = upperCased(*raw);
    std::optional<MLComputeUnits> units;
    // CPU and CPU_ONLY both map to cpuOnly.
    if (value == "CPU" || value == "CPU_ONLY")
        units = MLComputeUnits::cpuOnly;
    else if (value == "CPU_AND_GPU")
        units = MLComputeUnits::cpuAndGPU;
    else if (value == "ALL")
        units = MLComputeUnits::all;
    else if (value == "CPU_AND_NE")
        units = MLComputeUnits::cpuAndNeuralEngine;
    // An unknown value such as GPU is logged and ignored, so the load goes on with the fallback
    // instead of failing.
    if (!units) {
        logger.warning("Unknown value for " + name + ": " + value + "; ignoring");
        return fallback;
    }
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(*units);
    // The log shows the enum's numeric value, not its name.
    logger.info(name + "=" + value + " → MLComputeUnits." + std::to_string(static_cast<int>(*units)));
    return configuration;
}

// Splits the path on '/' and compares each component whole with the encoder bundle name, so a
// component that only contains that name does not match. The loop runs while start is at most the
// size, so the empty component after a trailing slash, or an empty path, is still compared once.
bool StreamingNemotronMultilingualAsrManager::pathHasEncoderModelcComponent(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == Names::encoderFile) return true;
        // When end is the size, start moves one past it and the loop ends.
        start = end + 1;
    }
    return false;
}

// Prefers the v2 compiled bundle when it is in the folder, otherwise the plain name. The package
// name used as a fallback is the same either way.
std::string StreamingNemotronMultilingualAsrManager::encoderCompiledName(const fs::path& directory) {
    return std::string(itemExists(directory / Names::encoderV2File) ? Names::encoderV2File : Names::encoderFile);
}

// Only 0, false or no, in any case, count as disabled. An unset variable, or any other value such
// as "off", leaves the feature on.
bool StreamingNemotronMultilingualAsrManager::isExplicitlyDisabled(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string lowered = lowerCased(*value);
    return lowered == "0" || lowered == "false" || lowered == "no";
}

// Allocates an array ahead of time for each fixed-shape multi-array output, so predictions write
// into reused arrays. State outputs are excluded because they are fed back as inputs. A null
// model, or a model with no output that can be backed, yields null.
std::shared_ptr<MLPredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const std::shared_ptr<MLModel>& model) {
    if (!model) return nullptr;
    MLPredictionOptions::OutputBackings backings;
    for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
        if (isStateOutput(name) || !description.multiArrayConstraint) continue;
        const auto& shape = description.multiArrayConstraint->shape;
        // Only shapes whose every dimension is at least 1 are allocated. A shape such as {1, 0,
        // 640} is skipped.
        if (std::any_of(shape.begin(), shape.end(), [](std::int64_t dimension) { return dimension < 1; })) continue;
        try {
            backings.emplace(name, MLMultiArray::make(shape, description.multiArrayConstraint->dataType));
        } catch (...) {
            // An output the runtime cannot allocate ahead is simply not backed.
        }
    }
    // Returning null rather than empty options lets callers tell "no backings" apart with a null
    // check.
    if (backings.empty()) return nullptr;
    auto options = std::make_shared<MLPredictionOptions>();
    options->setOutputBackings(std::move(backings));
    return options;
}

namespace {

// The compiled bundle to load: as found, cached beside its package, or the
// compiler's temporary bundle when it cannot be cached.
CompiledLocation locateCompiled(const fs::path& directory, std::string_view compiledName, std::string_view packageName,
                                const AppLogger& logger) {
    // Search order: the compiled bundle under its given name, then the package (which must exist),
    // then a cached bundle named from the package stem, and only then a compile.
    const fs::path compiled = directory / compiledName;
    if (itemExists(compiled)) return {compiled, false};
    const fs::path package = directory / packageName;
    if (!itemExists(package))
        throw ASRError::processingFailed("Could not find " + std::string(compiledName) + " or " +
                                         std::string(packageName) + " in " + directory.string());
    // For loadOptional's names, compiled and cached coincide: decoder.mlpackage gives
    // decoder.mlmodelc, the name already tried above.
    const fs::path cached = directory / (fs::path(packageName).stem().string() + ".mlmodelc");
    if (itemExists(cached)) return {cached, false};

    logger.info("Compiling " + std::string(packageName) + " to .mlmodelc (first run only)...");
    const fs::path temporary = MLModel::compileModel(package);
    // The bundle goes in under a name of its own and is renamed into place in
    // one step, so a second loader of the folder never sees half a bundle and
    // never loses the one it reads; a bundle already in place wins.
    const fs::path sibling = directory / ("." + cached.filename().string() + "." + uniqueSuffix());
    std::error_code error;
    bool moved = true;
    // Tries rename first. moved records that the bundle has left the temporary path.
    fs::rename(temporary, sibling, error);
    if (error) {  // another file system: copy across
        error.clear();
        moved = false;
        fs::copy(temporary, sibling, fs::copy_options::recursive, error);
    }
    // Only a complete sibling is renamed onto cached. This fails when another loader's bundle is
    // already there, and that bundle is left in place.
    if (!error) fs::rename(sibling, cached, error);
    std::error_code ignored;
    if (error) {
        // After a failed step following a move, the bundle goes back to the temporary path so it
        // can still be loaded from there. After a copy, the temporary path was never touched.
        if (moved && !itemExists(temporary)) fs::rename(sibling, temporary, ignored);
        fs::remove_all(sibling, ignored);
        // Falls back to the temporary bundle only when no cached bundle exists. If another loader
        // placed one, that bundle is used and the temporary folder is removed below.
        if (!itemExists(cached) && itemExists(temporary)) {
            logger.warning("Could not cache compiled model next to .mlpackage (" + error.message() +
                           "); using temp path.");
            return {temporary, true};
        }
    }
    // Removes the compiler's whole output folder, not just the bundle, once a cached bundle is to
    // be used.
    fs::remove_all(temporary.parent_path(), ignored);
    // Also reached when this loader's rename failed but another loader's bundle is at cached. It
    // throws only if nothing ended up there.
    if (!itemExists(cached))
        throw ASRError::processingFailed("Could not cache " + std::string(packageName) + " in " + directory.string());
    return {cached, false};
}

}  // namespace

// The same lookup and caching as a load, returning just the path. A temporary bundle's flag is
// dropped here.
fs::path StreamingNemotronMultilingualAsrManager::compiledModelURL(const fs::path& directory,
                                                                   std::string_view compiledName,
                                                                   std::string_view packageName) const {
    return locateCompiled(directory, compiledName, packageName, logger_).url;
}

// A bundle still at the compiler's temporary path loads through loadRemovingCompiled. A found or
// cached bundle loads directly.
std::shared_ptr<MLModel> StreamingNemotronMultilingualAsrManager::loadCompiledModel(
    const fs::path& directory, std::string_view compiledName, std::string_view packageName,
    const MLModelConfiguration& configuration) const {
    const CompiledLocation location = locateCompiled(directory, compiledName, packageName, logger_);
    if (location.temporary) return loadRemovingCompiled(location.url, configuration);
    return MLModel::load(location.url, configuration);
}

// The lock is held only to copy the base configuration and the current K. Everything else is built
// into the returned StagedLoad, and nothing on the recogniser is assigned, so a throw anywhere
// leaves the loaded models as they were.
StreamingNemotronMultilingualAsrManager::StagedLoad StreamingNemotronMultilingualAsrManager::stageLoad(
    const fs::path& from, const std::optional<fs::path>& splitEncoderDirectory) const {
    std::shared_ptr<MLModelConfiguration> base;
    std::int64_t previousK = 0;
    {
        const std::lock_guard guard(mutex_);
        base = mlConfiguration_;
        previousK = jointNoEncProjBatchedK_;
    }
    logger_.info("Loading Nemotron multilingual CoreML models from " + from.string() + "...");
    StagedLoad staged;
    staged.directory = from;
    const fs::path metadata = from / Names::metadata;
    if (!itemExists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    staged.config = NemotronMultilingualStreamingConfig::from(metadata);
    const NemotronMultilingualStreamingConfig& config = staged.config;
    // The encoder's compute units may come from SONVEXAUDIO_ENCODER_CU. Otherwise the base
    // configuration applies.
    const auto encoderConfiguration = computeUnits("SONVEXAUDIO_ENCODER_CU", base, logger_);

    std::shared_ptr<const NemotronSplitEncoder> split;
    if (splitEncoderDirectory) {
        // The split encoder fits a single chunk size. The check runs before its pieces load, so a
        // mismatch fails without loading anything.
        if (config.chunkMs != splitEncoderChunkMs)
            throw ASRError::processingFailed("The split encoder is built for the " +
                                             std::to_string(splitEncoderChunkMs) + " ms tier, not " +
                                             std::to_string(config.chunkMs) + " ms");
        split = NemotronSplitEncoder::load(*splitEncoderDirectory, *encoderConfiguration);
        split->validate(config);
    }

    logger_.info("Loaded multilingual config: " + std::to_string(config.chunkMs) +
                 "ms chunks, vocab=" + std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) +
                 " prompts, default=" + std::to_string(config.defaultPromptId));
    staged.melExtractor = NemotronMelExtractor::make(config.melFeatures);
    // A twin for the prefetch task, which extracts the next chunk's mel off the lock while the
    // main extractor serves the current chunk.
    staged.prefetchMelExtractor = staged.melExtractor->twin();

    if (split) {
        staged.encoder = std::make_shared<const NemotronMultilingualEncoder>(NemotronMultilingualEncoder::split(split));
        staged.splitEncoder = true;
        logger_.info("Loaded split encoder (front end + layers 0-11 + 12-23) from " + splitEncoderDirectory->string());
    } else {
        auto model = loadCompiledModel(from, encoderCompiledName(from), Names::encoderPackage, *encoderConfiguration);
        staged.encoder =
            std::make_shared<const NemotronMultilingualEncoder>(NemotronMultilingualEncoder::single(std::move(model)));
        if (encoderKeepsState(*staged.encoder))
            logger_.info("Loaded stateful encoder (MLState cache) — using ANE-resident cache path");
    }

    // The decode-model ladder: a load starts from none, so a reload never
    // keeps a model of an earlier folder.
    const auto loadOptional = [&](std::shared_ptr<MLModel>& field, const std::string& name,
                                  const std::optional<std::string_view>& variable, std::string_view loadedLine) {
        const std::string compiled = name + ".mlmodelc";
        const std::string package = name + ".mlpackage";
        if (!itemExists(from / compiled) && !itemExists(from / package)) return;
        const auto configuration = variable ? computeUnits(*variable, base, logger_) : base;
        field = loadCompiledModel(from, compiled, package, *configuration);
        if (!loadedLine.empty()) logger_.info(loadedLine);
    };
    loadOptional(staged.decoder, "decoder", "SONVEXAUDIO_DECODER_CU", "");
    loadOptional(staged.joint, "joint", "SONVEXAUDIO_JOINT_CU", "");
    loadOptional(staged.decoderJointArgmax, "decoder_joint_argmax", "SONVEXAUDIO_DECODERJOINT_CU",
                 "Loaded decoder_joint_argmax — using triple-fusion inner-loop path");
    // decoder_joint_noencproj is tried only with the single encoder and no argmax model.
    // decoder_joint is tried only when neither of those loaded. So the ladder loads at most one of
    // the three fused models.
    if (!staged.splitEncoder && !staged.decoderJointArgmax)
        loadOptional(staged.decoderJointNoEncProj, "decoder_joint_noencproj", std::nullopt,
                     "Loaded decoder_joint_noencproj — using B3+B1 inner-loop path");
    if (!staged.decoderJointArgmax && !staged.decoderJointNoEncProj)
        loadOptional(staged.decoderJoint, "decoder_joint", std::nullopt,
                     "Loaded decoder_joint — using merged inner-loop path");
    // The batched joint takes encoder_proj, which the split encoder does not produce.
    if (!staged.splitEncoder)
        loadOptional(staged.jointNoEncProjBatched, "joint_noencproj_batched", "SONVEXAUDIO_JOINT_BATCHED_CU",
                     "Loaded joint_noencproj_batched — smart speculative-blank path available");

    // The smart speculative path: its window K and whether it can run.
    staged.jointNoEncProjBatchedK = previousK;
    // With no window from the model, the earlier K stays.
    if (const auto window = batchedJointWindow(staged.jointNoEncProjBatched)) {
        staged.jointNoEncProjBatchedK = *window;
        logger_.info("Smart-spec K = " + std::to_string(*window) +
                     " (from joint_noencproj_batched encoder_proj input shape)");
    }
    const std::optional<std::string> smartSpeculative = environmentValue("SONVEXAUDIO_ENABLE_SMART_SPECULATIVE");
    std::optional<std::string> missing;
    if (staged.splitEncoder)
        missing = "encoder_proj (the split encoder does not emit it)";
    else if (!staged.jointNoEncProjBatched)
        missing = "joint_noencproj_batched.mlpackage";
    // An explicit disable is reported before missing assets. Missing assets are a warning when the
    // variable was set to something that does not disable, and an info line when it was unset.
    if (isExplicitlyDisabled(smartSpeculative)) {
        logger_.info("Smart-spec: explicitly disabled via SONVEXAUDIO_ENABLE_SMART_SPECULATIVE=" + *smartSpeculative);
    } else if (missing) {
        const std::string line = "Smart-spec: assets missing (" + *missing + "); falling back to legacy inner loop";
        if (smartSpeculative)
            logger_.warning(line);
        else
            logger_.info(line);
    } else {
        logger_.info("Smart-spec: enabled (default-on; assets present; K=" +
                     std::to_string(staged.jointNoEncProjBatchedK) + ")");
    }

    staged.tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(from / Names::tokenizer, config.langTagTokenIds);
    staged.tokenizer->requireBlank(config.blankIdx);
    // Comes after the tokenizer and the decode models, because the bias is built from both and may
    // replace decoderJoint.
    stageVocabularyBias(staged);
    staged.states = makeStreamStates(config, staged.encoder);

    // The split form has no single model, so its encoder options come out null.
    staged.encoderPredictionOptions = makePredictionOptions(staged.encoder->singleModel());
    staged.decoderPredictionOptions = makePredictionOptions(staged.decoder);
    staged.jointPredictionOptions = makePredictionOptions(staged.joint);
    staged.decoderJointPredictionOptions = makePredictionOptions(staged.decoderJoint);
    staged.decoderJointArgmaxPredictionOptions = makePredictionOptions(staged.decoderJointArgmax);
    staged.decoderJointNoEncProjPredictionOptions = makePredictionOptions(staged.decoderJointNoEncProj);
    staged.jointNoEncProjBatchedPredictionOptions = makePredictionOptions(staged.jointNoEncProjBatched);

    staged.stepBuffers = makeStepBuffers(config);
    return staged;
}

// K is the second dimension of the encoder_proj input: shape {1, 8, 640} gives 8. There is no
// window if the input is absent, is not a multi-array, has fewer than two dimensions, or has a
// second dimension under 1.
std::optional<std::int64_t> StreamingNemotronMultilingualAsrManager::batchedJointWindow(
    const std::shared_ptr<MLModel>& model) {
    if (!model) return std::nullopt;
    const auto& inputs = model->modelDescription().inputDescriptionsByName;
    const auto input = inputs.find("encoder_proj");
    if (input == inputs.end() || !input->second.multiArrayConstraint) return std::nullopt;
    const auto& shape = input->second.multiArrayConstraint->shape;
    if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
    return shape[1];
}

StreamingNemotronMultilingualAsrManager::StepBuffers StreamingNemotronMultilingualAsrManager::makeStepBuffers(
    const NemotronMultilingualStreamingConfig& config) {
    // A buffer the runtime cannot make is left out; the decode then makes
    // its inputs per step.
    const auto tryArray = [](std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
        try {
            return MLMultiArray::make(std::move(shape), type);
        } catch (...) {
            return std::shared_ptr<MLMultiArray>();
        }
    };
    StepBuffers buffers;
    buffers.encoderStepBuf = tryArray({1, config.encoderDim, 1}, MLMultiArrayDataType::float32);
    buffers.encoderProjStepBuf = tryArray({1, 1, 640}, MLMultiArrayDataType::float32);
    buffers.tokenInputBuf = tryArray({1, 1}, MLMultiArrayDataType::int32);
    buffers.tokenLenBuf = tryArray({1}, MLMultiArrayDataType::int32);
    // The token length input holds 1, set once here because each step feeds a single token.
    if (buffers.tokenLenBuf) buffers.tokenLenBuf->setValue(0, 1);
    return buffers;
}

// Encoder buffers are replaced even when null, since their shape follows the new config's
// encoderDim. Token buffers have fixed shapes, so the previous ones are kept when new ones could
// not be made.
void StreamingNemotronMultilingualAsrManager::applyStepBuffers(StepBuffers&& buffers) {
    encoderStepBuf_ = std::move(buffers.encoderStepBuf);
    encoderProjStepBuf_ = std::move(buffers.encoderProjStepBuf);
    if (buffers.tokenInputBuf) tokenInputBuf_ = std::move(buffers.tokenInputBuf);
    if (buffers.tokenLenBuf) tokenLenBuf_ = std::move(buffers.tokenLenBuf);
}

// Copies the terms and the base configuration under the lock, then builds the bias without it
// against the staged models. The decoderJoint handed in may come back changed and is stored back.
void StreamingNemotronMultilingualAsrManager::stageVocabularyBias(StagedLoad& staged) const {
    std::shared_ptr<MLModelConfiguration> configuration;
    {
        const std::lock_guard guard(mutex_);
        staged.vocabularyTerms = vocabularyTerms_;
        configuration = mlConfiguration_;
    }
    VocabularyModels models{staged.decoder && staged.joint, staged.decoderJointArgmax != nullptr,
                            staged.decoderJointNoEncProj != nullptr, staged.decoderJoint};
    staged.vocabularyBias = makeVocabularyBias(staged.vocabularyTerms, staged.tokenizer.get(), staged.config.vocabSize,
                                               models, staged.directory, *configuration);
    staged.decoderJoint = std::move(models.decoderJoint);
}

// Runs with mutex_ held, as loadModels does. It moves every staged piece onto the recogniser.
void StreamingNemotronMultilingualAsrManager::commit(StagedLoad&& staged) {
    modelDirectory_ = std::move(staged.directory);
    config_ = std::move(staged.config);
    // Decoding restarts from the blank token and the new metadata's default prompt.
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
    currentPromptId_ = static_cast<std::int32_t>(config_.defaultPromptId);
    melExtractor_ = std::move(staged.melExtractor);
    prefetchMelExtractor_ = std::move(staged.prefetchMelExtractor);
    encoder_ = std::move(staged.encoder);
    decoder_ = std::move(staged.decoder);
    joint_ = std::move(staged.joint);
    decoderJoint_ = std::move(staged.decoderJoint);
    decoderJointArgmax_ = std::move(staged.decoderJointArgmax);
    decoderJointNoEncProj_ = std::move(staged.decoderJointNoEncProj);
    jointNoEncProjBatched_ = std::move(staged.jointNoEncProjBatched);
    jointNoEncProjBatchedK_ = staged.jointNoEncProjBatchedK;
    tokenizer_ = std::move(staged.tokenizer);
    vocabularyBias_ = std::move(staged.vocabularyBias);
    // Terms set while the load ran were built against the models before.
    if (staged.vocabularyTerms != vocabularyTerms_) rebuildVocabularyBiasLocked();
    applyStreamStates(std::move(staged.states));
    encoderPredictionOptions_ = std::move(staged.encoderPredictionOptions);
    decoderPredictionOptions_ = std::move(staged.decoderPredictionOptions);
    jointPredictionOptions_ = std::move(staged.jointPredictionOptions);
    decoderJointPredictionOptions_ = std::move(staged.decoderJointPredictionOptions);
    decoderJointArgmaxPredictionOptions_ = std::move(staged.decoderJointArgmaxPredictionOptions);
    decoderJointNoEncProjPredictionOptions_ = std::move(staged.decoderJointNoEncProjPredictionOptions);
    jointNoEncProjBatchedPredictionOptions_ = std::move(staged.jointNoEncProjBatchedPredictionOptions);
    applyStepBuffers(std::move(staged.stepBuffers));
    // Its window size belonged to the models it replaces.
    encProjBatchReusable_.reset();
}

// Staging runs without the lock. Commit and warm-up then happen under a single hold of it. A throw
// while staging leaves the recogniser's models unchanged.
void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& from,
                                                         const std::optional<fs::path>& splitEncoderDirectory) {
    StagedLoad staged = stageLoad(from, splitEncoderDirectory);
    const std::lock_guard guard(mutex_);
    commit(std::move(staged));
    warmupLocked();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

}  // namespace sonvex
