#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Audio/MappedData.hpp"

namespace sonvex {

using LFM3AudioArrays = std::map<std::string, std::shared_ptr<platform::ml::MLMultiArray>, std::less<>>;

/// The feature provider of every LFM3-Audio model call: named arrays owned by
/// whoever made them (a backbone function, a stage, the head, the encoder).
/// Writing into such an array changes what the next prediction sees without
/// touching the provider; `set` swaps the array behind a name.
class LFM3AudioInputs : public platform::ml::MLFeatureProvider {
public:
    explicit LFM3AudioInputs(const LFM3AudioArrays& values);

    std::set<std::string> featureNames() const override { return featureNames_; }
    std::optional<platform::ml::MLFeatureValue> featureValue(std::string_view featureName) const override;

    /// Makes `array` the value of `name`. The very array already stored
    /// leaves the stored value in place; another one replaces (or adds) the
    /// entry; a null array removes it. The names given at creation stay the
    /// provider's feature names. Never fails.
    void set(const std::shared_ptr<platform::ml::MLMultiArray>& array, const std::string& name);

    const std::map<std::string, platform::ml::MLFeatureValue, std::less<>>& values() const noexcept { return values_; }

private:
    std::map<std::string, platform::ml::MLFeatureValue, std::less<>> values_;
    std::set<std::string> featureNames_;
};

/// A new array of the shape with every element set to `value`. The
/// runtime's creation errors (a negative or overflowing shape) pass on.
std::shared_ptr<platform::ml::MLMultiArray> makeArray(const std::vector<std::int64_t>& shape, std::int32_t value);
std::shared_ptr<platform::ml::MLMultiArray> makeArray(const std::vector<std::int64_t>& shape, float value);

/// One zero array per declared input with an array constraint, of the
/// constraint's shape: Int32 for 32-bit integer inputs, Float16 otherwise.
LFM3AudioArrays zeroInputs(const platform::ml::MLModelDescription& description);
/// The same for the declared outputs, meant as a prediction's output
/// backings. An output without a static shape fails with
/// LFM3AudioError::invalidModel("output <name> has no static shape").
LFM3AudioArrays outputBackings(const platform::ml::MLModelDescription& description);

/// The bytes of a data file of exactly `expectedBytes`, mapped from the file
/// and never copied. A missing file fails with modelNotFound (its name), a
/// file of another size with invalidModel ("<name> is <n> bytes, expected
/// <m>"); read errors pass on.
std::shared_ptr<const MappedData> readExactFile(const std::filesystem::path& url, std::int64_t expectedBytes);

}  // namespace sonvex
