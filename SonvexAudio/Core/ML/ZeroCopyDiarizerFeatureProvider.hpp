#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace sonvex {

// The diarizers' zero-copy feature provider: a fixed dictionary of feature
// values that refer to the arrays themselves.
class ZeroCopyDiarizerFeatureProvider : public platform::ml::MLFeatureProvider {
public:
    using Features = platform::ml::MLDictionaryFeatureProvider::Dictionary;

    explicit ZeroCopyDiarizerFeatureProvider(Features features) : features_(std::move(features)) {}

    const Features& features() const noexcept { return features_; }
    std::set<std::string> featureNames() const override;
    std::optional<platform::ml::MLFeatureValue> featureValue(std::string_view featureName) const override;

    // `additionalFeatures` plus the feature `outputName` of `provider` under
    // the name `inputName` (it replaces an additional feature of that name);
    // null when `provider` has no such feature.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(const platform::ml::MLFeatureProvider& provider,
                                                                  std::string_view outputName,
                                                                  const std::string& inputName,
                                                                  Features additionalFeatures = {});

    // One provider per (waveform, mask) pair, up to the shorter list, each
    // with exactly the features "waveform" and "mask".
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
        const std::vector<std::shared_ptr<platform::ml::MLMultiArray>>& waveforms,
        const std::vector<std::shared_ptr<platform::ml::MLMultiArray>>& masks);

private:
    const Features features_;
};

}  // namespace sonvex
