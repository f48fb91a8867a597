/*
 * Builds Tamsel managers and runs scoring calls. Both loaders end in the constructor, which
 * rejects a null model and any model whose description breaks the contract. load fetches the model
 * through the model hub, while loadFrom turns a caller's URL or path into a local file and then
 * either loads a compiled model or compiles a staged package. score takes the manager's mutex,
 * checks for a stop request and hands off to scoreLocked. scoreLocked encodes the inputs, runs one
 * prediction, reads both outputs, lets decide pick an option and gathers the result.
 */
#include "SonvexAudio/OtherRecognition/TamselManager.hpp"

#include <cctype>
#include <utility>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesOtherModels.hpp"
#include "SonvexAudio/Core/Catalogue/URLReference.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OtherRecognition/TamselPackage.hpp"

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

namespace {

void checkCancellation(const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) throw platform::CancellationError();
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

// A URL path with its percent escapes decoded; none for a bad escape or an
// escaped NUL, which no file path can hold.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '%') {
            decoded.push_back(text[index]);
            continue;
        }
        // An escape needs two characters after the "%", so a text ending in "%" or "%4" is
        // refused.
        if (index + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[index + 1]);
        const int low = hexValue(text[index + 2]);
        // Example: "%2F" gives 2 * 16 + 15 = 47, a "/"; "%00" is refused.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        // Skips the two hex digits just consumed.
        index += 2;
    }
    return decoded;
}

// Whether `text` starts with a URL scheme followed by ":".
bool hasScheme(std::string_view text) {
    const auto colon = text.find(':');
    // A text with no colon, or one that starts with a colon, is a plain path.
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t index = 1; index < colon; ++index) {
        const auto c = static_cast<unsigned char>(text[index]);
        // A scheme is a letter followed by letters, digits, "+", "-" or ".", so "./a:b" has no
        // scheme and stays a plain path.
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// The file path a caller's URL names: a "file:" URL on this machine, or a
// plain path. None for any other URL.
std::optional<fs::path> localFilePath(std::string_view url) {
    // A plain path is used as written, with no percent decoding.
    if (!hasScheme(url)) return fs::path(url);
    const auto reference = URLReference::parse(url);
    if (!reference || !reference->scheme()) return std::nullopt;
    std::string scheme = *reference->scheme();
    // Lowercased so that "FILE:" also counts as a file URL.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "file") return std::nullopt;
    // A file URL naming any host other than localhost is refused.
    if (reference->host() && *reference->host() != "localhost") return std::nullopt;
    const auto path = percentDecoded(reference->path());
    // A path that decodes to nothing is refused.
    if (!path || path->empty()) return std::nullopt;
    return fs::path(*path);
}

// The file name of a path, also when it ends in a separator.
fs::path lastComponent(const fs::path& path) {
    // Example: "/a/b.mlpackage/" has no file name, so its parent "/a/b.mlpackage" gives
    // "b.mlpackage".
    return path.has_filename() ? path.filename() : path.parent_path().filename();
}

}  // namespace

TamselManager::TamselManager(std::shared_ptr<MLModel> model) : model_(std::move(model)) {
    // Checked first, so a null model never reaches validateModelDescription.
    if (!model_) throw TamselError::invalidModel("No model");
    validateModelDescription(model_->modelDescription());
}

fs::path TamselManager::defaultCacheDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

std::unique_ptr<TamselManager> TamselManager::load(const std::optional<fs::path>& cacheDirectory,
                                                   MLComputeUnits computeUnits, const ProgressHandler& progressHandler,
                                                   std::stop_token stopToken) {
    const fs::path base = cacheDirectory ? *cacheDirectory : defaultCacheDirectory();
    const std::string name(ModelNames::Tamsel::modelFile);
    auto models = ModelHub::loadModels(Repo::tamsel, {name}, base, computeUnits, std::nullopt, DownloadConfig{},
                                       progressHandler, std::move(stopToken));
    const auto found = models.find(name);
    // A missing entry and a null model are both reported as missing.
    if (found == models.end() || !found->second) throw TamselError::invalidModel("Downloaded model is missing " + name);
    return std::make_unique<TamselManager>(found->second);
}

std::unique_ptr<TamselManager> TamselManager::loadFrom(std::string_view url, MLComputeUnits computeUnits,
                                                       std::stop_token stopToken) {
    const auto path = localFilePath(url);
    if (!path) throw TamselError::invalidModel("A local file URL is required");
    // Checked after the URL is parsed but before any file is touched.
    checkCancellation(stopToken);
    MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits);
    // Taken from the last component, so a package folder given with a trailing separator still
    // yields its extension.
    const fs::path extension = lastComponent(*path).extension();
    std::shared_ptr<MLModel> model;
    if (extension == ".mlmodelc") {
        model = MLModel::load(*path, configuration);
    } else if (extension == ".mlpackage") {
        const TamselPackage package = TamselPackage::staging(*path);
        // The guard's destructor deletes any staging folder when this branch ends, whether loading
        // succeeds, throws or is cancelled.
        struct Staging {
            const TamselPackage& package;
            ~Staging() { package.removeTemporaryDirectory(); }
        } staging{package};
        // A stop request seen here throws before compiling, and the guard still cleans up.
        checkCancellation(stopToken);
        // The compiled copy goes with the compiler's folder once loaded.
        model = loadCompilingPackage(package.url, configuration);
    } else {
        throw TamselError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
    }
    // A stop request after loading discards the loaded model instead of returning a manager.
    checkCancellation(stopToken);
    return std::make_unique<TamselManager>(std::move(model));
}

TamselResult TamselManager::score(std::string_view context, const std::vector<std::string>& options,
                                  std::stop_token stopToken) {
    // The lock is held through encoding, prediction and decoding, so calls on one manager run one
    // at a time.
    std::lock_guard guard(lock_);
    // Checked after the lock is taken, so a call that waited on the lock still sees a stop request
    // made while it waited.
    checkCancellation(stopToken);
    return scoreLocked(context, options);
}

TamselResult TamselManager::scoreLocked(std::string_view context, const std::vector<std::string>& options) {
    const TamselEncodedInput encoded = encodeInputs(context, options);
    using namespace TamselTensors;
    MLDictionaryFeatureProvider inputs({
        {std::string(contextIds), makeInt32Array(encoded.contextIds, {1, contextByteLimit})},
        {std::string(optionIds), makeInt32Array(encoded.optionIds, {1, maximumOptions, optionByteLimit})},
        {std::string(optionMask), makeInt32Array(encoded.optionMask, {1, maximumOptions})},
    });
    const auto outputs = model_->prediction(inputs);
    const TamselSlotValues logitValues = readOutputVector(logits, *outputs);
    const TamselSlotValues probabilityValues = readOutputVector(probabilities, *outputs);
    // encodeInputs has already thrown unless the count is between 2 and 32, so this count passes
    // decide's range check.
    TamselDecision decision = decide(logitValues, probabilityValues, static_cast<std::int64_t>(options.size()));

    TamselResult result;
    result.selectedIndex = decision.selectedIndex;
    // decide picks an index below the option count, so this lookup stays in range.
    result.selectedOption = options[static_cast<std::size_t>(decision.selectedIndex)];
    result.probabilities = std::move(decision.probabilities);
    result.rawProbabilities = std::move(decision.liveRawProbabilities);
    result.logits = std::move(decision.liveLogits);
    result.contextWasTruncated = encoded.contextWasTruncated;
    // Copied rather than moved because `encoded` is const.
    result.truncatedOptionIndices = encoded.truncatedOptionIndices;
    return result;
}

}  // namespace sonvex
