#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/OtherRecognition/TamselContract.hpp"
#include "SonvexAudio/OtherRecognition/TamselError.hpp"
#include "SonvexAudio/OtherRecognition/TamselResult.hpp"

namespace platform::ml {
class MLModel;
struct MLModelDescription;
}  // namespace platform::ml

namespace sonvex {

// The Tamsel option classifier: for a context text, picks the best of 2 to 32
// option texts with one compiled model that scores every option in a single
// prediction from raw UTF-8 bytes. The model is checked against the contract
// when a manager is made and its outputs after every prediction; the host's
// own softmax makes the choice. Calls run one at a time; a manager holds
// nothing but its model.
//
//     auto tamsel = TamselManager::load(std::nullopt);
//     auto result = tamsel->score("the weather today is sunny", {"rain", "sunny", "snow"});
class TamselManager {
public:
    static constexpr std::int64_t contextByteLimit = TamselLimits::contextByteLimit;
    static constexpr std::int64_t optionByteLimit = TamselLimits::optionByteLimit;
    static constexpr std::int64_t maximumOptions = TamselLimits::maximumOptions;

    // Keeps `model` once its description passes validateModelDescription();
    // throws that TamselError otherwise (or for a null model).
    explicit TamselManager(std::shared_ptr<platform::ml::MLModel> model);
    TamselManager(const TamselManager&) = delete;
    TamselManager& operator=(const TamselManager&) = delete;

    // The base models folder when a caller names none: the user's
    // Application Support folder followed by "SonvexAudio/Models".
    static std::filesystem::path defaultCacheDirectory();

    // Loads "tamsel_fp16_options32.mlmodelc" of the repository "tamsel-coreml"
    // through the model hub under `cacheDirectory` (or the default), which
    // downloads it when needed and retries once after deleting a damaged
    // cache. A model that fails the contract is thrown without touching the
    // cache.
    static std::unique_ptr<TamselManager> load(
        const std::optional<std::filesystem::path>& cacheDirectory,
        platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all,
        const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

    // Loads a local compiled model (a "file:" URL or a path ending in
    // ".mlmodelc") or compiles a model package (".mlpackage") first; a
    // package holding symbolic links is compiled from a temporary copy with
    // the links resolved (TamselPackage). Nothing is left behind in the
    // temporary folder.
    static std::unique_ptr<TamselManager> loadFrom(
        std::string_view url, platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all,
        std::stop_token stopToken = {});

    // The option that best fits the context. A stop request seen at the start
    // throws platform::CancellationError before anything is encoded; bad
    // input and bad model outputs throw TamselError; prediction errors pass
    // through. A failed call leaves the manager as it was.
    TamselResult score(std::string_view context, const std::vector<std::string>& options,
                       std::stop_token stopToken = {});

    const std::shared_ptr<platform::ml::MLModel>& model() const noexcept { return model_; }

    // --- The contract ---------------------------------------------------------
    // The byte encoding of one call's inputs. Checks, in order: an empty
    // context, then an option count outside 2 to 32, then each option in
    // order for being empty.
    static TamselEncodedInput encodeInputs(std::string_view context, const std::vector<std::string>& options);
    // Inputs exactly "context_ids" i32 [1, 224], "option_ids" i32 [1, 32, 96]
    // and "option_mask" i32 [1, 32]; outputs "logits" and "probabilities"
    // among the outputs, each f32 [1, 32]. Throws TamselError::invalidModel.
    static void validateModelDescription(const platform::ml::MLModelDescription& description);
    // The host's choice from one prediction's 32 logits and probabilities for
    // `optionCount` options: the outputs are checked (size, finite values,
    // probabilities within [0, 1], none on a padded slot), then the live
    // logits' softmax picks the first most probable option. Throws
    // TamselError::invalidOutput.
    static TamselDecision decide(std::span<const float> logits, std::span<const float> probabilities,
                                 std::int64_t optionCount);

private:
    TamselResult scoreLocked(std::string_view context, const std::vector<std::string>& options);

    const std::shared_ptr<platform::ml::MLModel> model_;
    std::mutex lock_;
};

}  // namespace sonvex
