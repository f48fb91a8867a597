#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml::testing {

// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes away.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A contiguous array holding `values` (converted to its element type).
std::shared_ptr<MLMultiArray> makeArray(std::vector<std::int64_t> shape, const std::vector<float>& values,
                                        MLMultiArrayDataType dataType = MLMultiArrayDataType::float32);
// An array whose last dimension is padded to `rowStride` elements; the
// padding holds `padding` so that tests can see it left alone.
std::shared_ptr<MLMultiArray> makePaddedArray(std::vector<std::int64_t> shape, const std::vector<float>& values,
                                              std::int64_t rowStride, float padding = -777.0f);
// Every element of an array in row-major order, as floats.
std::vector<float> elements(const MLMultiArray& array);
// The raw storage of a float32 array, padding included.
std::vector<float> storage(const MLMultiArray& array);

// A dictionary provider from (name, array) pairs.
std::shared_ptr<MLFeatureProvider> features(
    std::initializer_list<std::pair<std::string, std::shared_ptr<MLMultiArray>>> entries);
// The named array of a prediction result (fails the test when it is missing).
std::shared_ptr<MLMultiArray> arrayOf(const MLFeatureProvider& provider, const std::string& name);

}  // namespace platform::ml::testing
