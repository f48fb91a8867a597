// Treats the input as the three files of a compiled bundle, separated by
// lines "--8<--": the description, the graph and the weight file. Whatever
// loads is also run once, with small deterministic inputs, when its working
// storage stays small. Only the runtime's own error may come out.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/Runtime/BundleDescription.hpp"
#include "Platform/ML/Runtime/Program.hpp"

namespace {

using namespace platform::ml;

// The separator includes the line breaks on both sides, so "a\n--8<--\nb" splits into exactly "a"
// and "b", and each part loses the breaks around the marker.
constexpr std::string_view separator = "\n--8<--\n";
// 16 << 20 is 16,777,216 bytes; a program whose working storage at its default input shapes is
// larger than this is built but never run.
constexpr std::size_t maximumRunBytes = std::size_t{16} << 20;

// Sets element i to i % 7 − 2, so the values cycle −2, −1, 0, 1, 2, 3, 4 and each run sees zero
// and negatives in a fixed pattern.
std::shared_ptr<MLMultiArray> patternArray(const MLMultiArrayConstraint& constraint) {
    auto array = MLMultiArray::make(constraint.shape, constraint.dataType);
    for (std::int64_t index = 0; index < array->count(); ++index)
        array->setValue(index, static_cast<double>(index % 7) - 2);
    return array;
}

void runFunction(const runtime::BundleDescription& desc, const runtime::FunctionDescription& function) {
    // The program is built here only to measure its storage; the model is made only after that
    // measurement passes.
    const auto program = runtime::Program::build(desc, function, runtime::ConstantPool::make(desc));
    std::vector<runtime::Shape> defaults;
    // Only the default shapes are measured, one entry per program input, in the program's own
    // input order.
    for (const auto& input : program->inputs()) defaults.push_back(input.defaultShape);
    if (program->storageBytes(defaults) > maximumRunBytes) return;

    MLModelConfiguration configuration;
    configuration.setFunctionName(function.name);
    const auto model = MLModel::fromBundle(desc, configuration);
    MLDictionaryFeatureProvider::Dictionary inputs;
    // An input whose type matches none of the cases gets no entry, so the prediction sees it as
    // missing.
    for (const MLFeatureDescription& input : function.inputs) {
        switch (input.type) {
            case MLFeatureType::multiArray:
                inputs.emplace(input.name, MLFeatureValue(patternArray(*input.multiArrayConstraint)));
                break;
            case MLFeatureType::int64:
                inputs.emplace(input.name, MLFeatureValue::withInt64(1));
                break;
            case MLFeatureType::double_:
                inputs.emplace(input.name, MLFeatureValue::withDouble(0.5));
                break;
            case MLFeatureType::string:
                inputs.emplace(input.name, MLFeatureValue::withString("x"));
                break;
            default:
                break;
        }
    }
    // A fresh state for each function keeps one function's run from affecting the next.
    const auto state = model->makeState();
    model->prediction(MLDictionaryFeatureProvider(std::move(inputs)), *state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t first = text.find(separator);
    // Input without even one separator is not treated as a bundle and is skipped.
    if (first == std::string_view::npos) return 0;
    const std::size_t second = text.find(separator, first + separator.size());
    const std::string_view description = text.substr(0, first);
    // With first = 3 and second = 15, the graph starts at 3 + 8 = 11 and takes 15 − 3 − 8 = 4
    // bytes; with no second separator it runs to the end and the weights stay empty.
    const std::string_view graph = second == std::string_view::npos
                                       ? text.substr(first + separator.size())
                                       : text.substr(first + separator.size(), second - first - separator.size());
    std::vector<std::byte> weights;
    if (second != std::string_view::npos) {
        const std::string_view tail = text.substr(second + separator.size());
        weights.resize(tail.size());
        for (std::size_t index = 0; index < tail.size(); ++index) weights[index] = static_cast<std::byte>(tail[index]);
    }
    try {
        const runtime::BundleDescription desc = runtime::decodeBundle(description, graph, std::move(weights));
        for (const runtime::FunctionDescription& function : desc.functions) {
            // The inner try lets the other functions still run after one function fails with the
            // runtime's error.
            try {
                runFunction(desc, function);
            } catch (const MLModelError&) {}
        }
    } catch (const MLModelError&) {}
    return 0;
}
