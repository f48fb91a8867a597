#pragma once

#include <filesystem>
#include <memory>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"

namespace platform::ml {
class MLModel;
class MLState;
}  // namespace platform::ml

namespace sonvex {

struct NemotronMultilingualEncoder;
class NemotronSplitEncoder;
struct NemotronMultilingualStreamingConfig;

// The recogniser's view of its encoder in either form: one model, or the
// three split pieces.
namespace MultilingualEncoderParts {

std::shared_ptr<const NemotronMultilingualEncoder> makeSingle(std::shared_ptr<platform::ml::MLModel> model);
std::shared_ptr<const NemotronMultilingualEncoder> makeSplit(std::shared_ptr<const NemotronSplitEncoder> split);
// The split pieces from their folder, checked against the metadata.
std::shared_ptr<const NemotronSplitEncoder> loadSplit(const std::filesystem::path& directory,
                                                      const platform::ml::MLModelConfiguration& configuration,
                                                      const NemotronMultilingualStreamingConfig& config);
// The single model, or null for the split form.
std::shared_ptr<platform::ml::MLModel> singleModel(const NemotronMultilingualEncoder& encoder);
// A single model that keeps its caches in declared states, on a system that
// runs states (version 15 on).
bool keepsStateInside(const NemotronMultilingualEncoder& encoder);
// One prediction with fresh options and no state.
std::shared_ptr<platform::ml::MLFeatureProvider> prediction(const NemotronMultilingualEncoder& encoder,
                                                            const platform::ml::MLFeatureProvider& input);

}  // namespace MultilingualEncoderParts

}  // namespace sonvex
