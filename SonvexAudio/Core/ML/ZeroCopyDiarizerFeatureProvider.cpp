/*
 * Serves a fixed feature dictionary to the model runtime. Such dictionaries are built in two ways:
 * by chaining one model's output into a named input, or by pairing waveform and mask arrays into
 * per-item providers. Lookups and name listings only read the stored dictionary.
 */
#include "SonvexAudio/Core/ML/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace sonvex {

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
    std::set<std::string> names;
    // Names come back sorted and unique through std::set, whatever order the dictionary iterates
    // in.
    for (const auto& entry : features_) names.insert(entry.first);
    return names;
}

std::optional<platform::ml::MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(
    std::string_view featureName) const {
    const auto found = features_.find(featureName);
    if (found == features_.end()) return std::nullopt;
    return found->second;
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const platform::ml::MLFeatureProvider& provider, std::string_view outputName, const std::string& inputName,
    Features additionalFeatures) {
    auto value = provider.featureValue(outputName);
    // A missing output returns before anything is built, leaving additionalFeatures unused.
    if (!value) return nullptr;
    additionalFeatures.insert_or_assign(inputName, std::move(*value));
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<platform::ml::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<platform::ml::MLMultiArray>>& masks) {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
    // Unpaired trailing entries of the longer list are dropped: 3 waveforms and 2 masks give 2
    // providers.
    const std::size_t pairs = std::min(waveforms.size(), masks.size());
    for (std::size_t index = 0; index < pairs; ++index) {
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            Features{{"waveform", platform::ml::MLFeatureValue(waveforms[index])},
                     {"mask", platform::ml::MLFeatureValue(masks[index])}}));
    }
    return providers;
}

}  // namespace sonvex
