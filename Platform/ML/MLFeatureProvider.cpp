/*
 * Answers feature lookups from a sorted dictionary and batch lookups from a vector of providers,
 * turning an out-of-range batch index into an MLModelError.
 */
#include "Platform/ML/MLFeatureProvider.hpp"

#include "Platform/ML/MLModelError.hpp"

namespace platform::ml {

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : dictionary_) names.insert(entry.first);
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(std::string_view featureName) const {
    // The transparent comparator lets a string_view be looked up without building a std::string.
    const auto found = dictionary_.find(featureName);
    if (found == dictionary_.end()) return std::nullopt;
    return found->second;
}

std::shared_ptr<MLFeatureProvider> MLArrayBatchProvider::features(std::int64_t index) const {
    if (index < 0 || index >= count())
        throw MLModelError::generic("Batch index " + std::to_string(index) + " is out of range for " +
                                    std::to_string(count()) + " entries");
    // The result is null if a null provider was stored at this index.
    return array_[static_cast<std::size_t>(index)];
}

}  // namespace platform::ml
