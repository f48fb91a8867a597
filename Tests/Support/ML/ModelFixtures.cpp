/*
 * Builds ML fixtures for tests: a temporary folder that removes itself, multi-arrays filled from
 * float lists (contiguous, or with padded rows whose padding stays visible), readers that copy
 * elements or raw storage back out, and a dictionary feature provider with a checked lookup of a
 * named output.
 */
#include "Tests/Support/ML/ModelFixtures.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace platform::ml::testing {

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the folder; failure throws here.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code error;
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    std::filesystem::remove_all(path_, error);
}

std::shared_ptr<MLMultiArray> makeArray(std::vector<std::int64_t> shape, const std::vector<float>& values,
                                        MLMultiArrayDataType dataType) {
    auto array = MLMultiArray::make(std::move(shape), dataType);
    // The value count must equal the product of `shape`; any other count throws before anything is
    // copied.
    if (static_cast<std::int64_t>(values.size()) != array->count())
        throw std::invalid_argument("makeArray: wrong number of values");
    array->copyFromFloat32(values.data());
    return array;
}

std::shared_ptr<MLMultiArray> makePaddedArray(std::vector<std::int64_t> shape, const std::vector<float>& values,
                                              std::int64_t rowStride, float padding) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    std::int64_t stride = 1;
    // Strides are built from the last axis outward: the last axis steps by 1, the one before it by
    // `rowStride`. For shape {2, 3} and rowStride 4, strides become {4, 1} and slots 4 × 2 = 8,
    // one padding slot per row.
    for (std::size_t axis = shape.size(); axis-- > 0;) {
        strides[axis] = stride;
        stride *= axis + 1 == shape.size() ? rowStride : shape[axis];
    }
    // An empty shape is a scalar with one slot.
    const std::int64_t slots = shape.empty() ? 1 : strides[0] * shape[0];
    // Every slot starts as `padding`. The array takes the buffer and frees it with delete[]
    // through the deleter.
    auto* memory = new float[static_cast<std::size_t>(slots)];
    std::fill(memory, memory + slots, padding);
    auto array = std::make_shared<MLMultiArray>(
        memory, shape, MLMultiArrayDataType::float32, strides,
        [](void* pointer) { delete[] static_cast<float*>(pointer); }, static_cast<std::size_t>(slots) * sizeof(float));
    array->copyFromFloat32(values.data());
    return array;
}

std::vector<float> elements(const MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    array.copyToFloat32(values.data());
    return values;
}

std::vector<float> storage(const MLMultiArray& array) {
    const float* data = array.data<float>();
    // Reads the storage as floats, so it expects a float32 array; padding slots come back too.
    return {data, data + array.storageCount()};
}

std::shared_ptr<MLFeatureProvider> features(
    std::initializer_list<std::pair<std::string, std::shared_ptr<MLMultiArray>>> entries) {
    MLDictionaryFeatureProvider::Dictionary dictionary;
    for (const auto& [name, array] : entries) dictionary.emplace(name, MLFeatureValue(array));
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(dictionary));
}

std::shared_ptr<MLMultiArray> arrayOf(const MLFeatureProvider& provider, const std::string& name) {
    const auto value = provider.featureValue(name);
    // Throws when the name is absent or its value is not a multi-array.
    if (!value || !value->multiArrayValue()) throw std::runtime_error("no array output named " + name);
    return value->multiArrayValue();
}

}  // namespace platform::ml::testing
