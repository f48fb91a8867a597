#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Platform/ML/MLState.hpp"

namespace platform::ml {

namespace runtime {
class Program;
struct BundleDescription;
struct ExecutionContext;
}  // namespace runtime

// One function of a compiled model bundle, loaded and ready to predict.
// A loaded model never changes; any number of threads may predict with it at
// once (each call gets its own working storage). Everything that changes
// from call to call lives in the caller's arrays or in an MLState.
class MLModel {
public:
    // Loads the compiled bundle (a ".mlmodelc" folder) at `url`, the function
    // the configuration names or else the bundle's default function. Every
    // part of the bundle is checked; a malformed one throws MLModelError
    // (code io) and nothing is run.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& url,
                                         const MLModelConfiguration& configuration = {});

    // Checks a source package (a ".mlpackage" folder) and writes the compiled
    // bundle into a fresh temporary folder; returns the path of the new
    // ".mlmodelc" folder, named after the package. The caller owns it.
    static std::filesystem::path compileModel(const std::filesystem::path& packageURL);

    // A model made from an in-memory bundle (used by the loader and tests).
    static std::shared_ptr<MLModel> fromBundle(const runtime::BundleDescription& desc,
                                               const MLModelConfiguration& configuration = {});

    ~MLModel();
    MLModel(const MLModel&) = delete;
    MLModel& operator=(const MLModel&) = delete;

    const MLModelDescription& modelDescription() const noexcept { return description_; }
    // The settings the model was loaded with (a copy of the caller's).
    const MLModelConfiguration& configuration() const noexcept { return configuration_; }

    // Runs the model on the inputs. Inputs are read in full before any output
    // is written, so an output backing may be one of the input arrays. Throws
    // MLModelError: featureType for a missing or misfitting input, generic for
    // a failure while running (a dynamic index out of range, a backing of the
    // wrong shape).
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                  const MLPredictionOptions& options = {}) const;
    // The same with the state the model reads and updates in place.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;
    // One prediction per batch entry, in order. Output backings cannot be
    // used here (every entry would overwrite the same arrays).
    std::shared_ptr<MLBatchProvider> predictions(const MLBatchProvider& batch,
                                                 const MLPredictionOptions& options = {}) const;

    // A fresh, zero-filled state with the bundle's declared buffers.
    std::shared_ptr<MLState> makeState() const;

    // Frees the storage that predictions of every model keep between calls
    // for later ones (working blocks and array blocks); calls running keep
    // theirs, and later calls take fresh storage.
    static void releaseIdleStorage() noexcept;
    // Bytes of that storage held now.
    static std::size_t idleStorageBytes() noexcept;

private:
    MLModel() = default;
    static std::shared_ptr<MLModel> make(const runtime::BundleDescription& desc, std::vector<std::byte> weights,
                                         const MLModelConfiguration& configuration);
    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState* state,
                                               const MLPredictionOptions& options) const;
    std::unique_ptr<runtime::ExecutionContext> acquireContext() const;
    void releaseContext(std::unique_ptr<runtime::ExecutionContext> context) const;

    std::shared_ptr<const runtime::Program> program_;
    MLModelDescription description_;
    MLModelConfiguration configuration_;
    // The folder name of the bundle it was loaded from; empty for a model
    // made in memory.
    std::string bundleName_;
    std::vector<MLFeatureDescription> stateDescriptions_;
    bool usesState_ = false;
    mutable std::mutex poolMutex_;
    mutable std::vector<std::unique_ptr<runtime::ExecutionContext>> pool_;
};

}  // namespace platform::ml
