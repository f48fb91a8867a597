#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/MLFeatureValue.hpp"

namespace platform::ml {

// A named set of feature values: what a prediction reads and what it returns.
// Implementations must answer from any thread once built.
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The value under the name, or nothing.
    virtual std::optional<MLFeatureValue> featureValue(std::string_view featureName) const = 0;
};

// A feature provider over a fixed dictionary of values.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    using Dictionary = std::map<std::string, MLFeatureValue, std::less<>>;

    explicit MLDictionaryFeatureProvider(Dictionary dictionary) : dictionary_(std::move(dictionary)) {}

    const Dictionary& dictionary() const noexcept { return dictionary_; }
    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(std::string_view featureName) const override;

private:
    Dictionary dictionary_;
};

// An ordered collection of feature providers, one per batch entry.
class MLBatchProvider {
public:
    virtual ~MLBatchProvider() = default;
    virtual std::int64_t count() const = 0;
    // Throws MLModelError for an index outside 0 ..< count().
    virtual std::shared_ptr<MLFeatureProvider> features(std::int64_t index) const = 0;
};

class MLArrayBatchProvider : public MLBatchProvider {
public:
    explicit MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> array) : array_(std::move(array)) {}

    const std::vector<std::shared_ptr<MLFeatureProvider>>& array() const noexcept { return array_; }
    std::int64_t count() const override { return static_cast<std::int64_t>(array_.size()); }
    std::shared_ptr<MLFeatureProvider> features(std::int64_t index) const override;

private:
    std::vector<std::shared_ptr<MLFeatureProvider>> array_;
};

}  // namespace platform::ml
