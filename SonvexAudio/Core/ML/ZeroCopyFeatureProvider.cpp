/*
 * Answers feature lookups from one stored dictionary and builds single-feature providers that
 * rename one model's output as the next model's input.
 */
#include "SonvexAudio/Core/ML/ZeroCopyFeatureProvider.hpp"

namespace sonvex {

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::set<std::string> names;
    // std::set returns the names sorted and without repeats.
    for (const auto& entry : features_) names.insert(entry.first);
    return names;
}

std::optional<platform::ml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(std::string_view featureName) const {
    const auto found = features_.find(featureName);
    if (found == features_.end()) return std::nullopt;
    return found->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const platform::ml::MLFeatureProvider& provider,
                                                                        std::string_view outputName,
                                                                        const std::string& inputName) {
    auto value = provider.featureValue(outputName);
    if (!value) return nullptr;
    // The result holds just this one feature; any other outputs of provider are not carried over.
    return std::make_shared<ZeroCopyFeatureProvider>(Features{{inputName, std::move(*value)}});
}

}  // namespace sonvex
