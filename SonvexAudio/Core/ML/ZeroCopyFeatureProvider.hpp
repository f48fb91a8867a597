#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/ML/MLFeatureProvider.hpp"

namespace sonvex {

// A feature provider over a ready dictionary of named feature values. The
// values, and through them the arrays, are held by reference: nothing is
// copied, so one model's output can feed the next model directly.
class ZeroCopyFeatureProvider : public platform::ml::MLFeatureProvider {
public:
    using Features = platform::ml::MLDictionaryFeatureProvider::Dictionary;

    explicit ZeroCopyFeatureProvider(Features features) : features_(std::move(features)) {}

    const Features& features() const noexcept { return features_; }
    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::MLFeatureValue> featureValue(std::string_view featureName) const override;

    // A provider holding only the feature `outputName` of `provider`, under
    // the name `inputName`; null when `provider` has no such feature.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const platform::ml::MLFeatureProvider& provider,
                                                          std::string_view outputName, const std::string& inputName);

private:
    const Features features_;
};

}  // namespace sonvex
