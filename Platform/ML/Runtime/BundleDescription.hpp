#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/ML/MLModelDescription.hpp"

// The in-memory form of a model bundle, shared by the reader, the writer,
// the compiler and the builder. Nothing here is trusted: the runtime checks a
// BundleDescription completely before it runs anything from it.
//
// On disk a compiled bundle is a folder of three files:
//   coremldata.bin      JSON: {"format": "korvane-mlmodelc", "formatVersion": 1,
//                       "metadata": {..., "creatorDefined": {key: text}},
//                       "states": [{"name", "dataType", "shape"}],
//                       "defaultFunction", "functions": [{"name", "inputs",
//                       "outputs"}]}; a feature is {"name", "type",
//                       "optional", "dataType", "shape", "shapeConstraint":
//                       {"type": "enumerated", "shapes"} or {"type": "range",
//                       "ranges": [[lower, upper or -1]]}}
//   model.mil           JSON: {"format": "korvane-mil", "formatVersion": 1,
//                       "weights": "@model_path/weights/weight.bin",
//                       "constants": [{"name", "dataType", "shape", "offset",
//                       "byteCount"}], "functions": [{"name", "ops": [{"op",
//                       "inputs", "outputs", "attributes"}], "outputs":
//                       [{"name", "value"}]}]}
//   weights/weight.bin  a 64-byte header, then raw little-endian tensors
// A source package holds the same two documents inside "Manifest.json"
// ({"format": "korvane-mlpackage", "description", "graph"}) and the weight
// file as "weights.bin".
namespace platform::ml::runtime {

// An op attribute: an integer (booleans are 0 or 1), a number, a text, or a
// list of integers or numbers.
using Attribute = std::variant<std::int64_t, double, std::string, std::vector<std::int64_t>, std::vector<double>>;
using Attributes = std::map<std::string, Attribute, std::less<>>;

// One operation of a function's graph: it reads named values and defines new
// ones. Values are defined once, before they are read.
struct OpDescription {
    std::string op;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    Attributes attributes;
};

struct FunctionDescription {
    std::string name;
    std::vector<MLFeatureDescription> inputs;
    std::vector<MLFeatureDescription> outputs;
    std::vector<OpDescription> ops;
    // For each output feature (description order), the graph value it returns.
    std::vector<std::pair<std::string, std::string>> outputValues;
};

// A tensor stored in the weight file; every function of the bundle may read it
// by name.
struct ConstantDescription {
    std::string name;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    std::vector<std::int64_t> shape;
    std::uint64_t offset = 0;
    std::uint64_t byteCount = 0;
};

struct BundleDescription {
    MLModelMetadata metadata;
    std::vector<MLFeatureDescription> states;
    std::string defaultFunction;
    std::vector<FunctionDescription> functions;
    std::vector<ConstantDescription> constants;
    // The whole weight file, header included; empty when there are no constants.
    std::vector<std::byte> weights;
};

// Layout of a compiled bundle (a folder whose name ends in ".mlmodelc").
inline constexpr std::string_view descriptionFileName = "coremldata.bin";
inline constexpr std::string_view graphFileName = "model.mil";
inline constexpr std::string_view weightFilePath = "weights/weight.bin";
inline constexpr std::string_view weightReference = "@model_path/weights/weight.bin";
// Layout of a source package (a folder whose name ends in ".mlpackage").
inline constexpr std::string_view packageManifestFileName = "Manifest.json";
inline constexpr std::string_view packageWeightFileName = "weights.bin";
inline constexpr std::string_view packageWeightReference = "weights.bin";

// Weight files start with this 64-byte header; tensors follow at offsets
// that are multiples of 64.
inline constexpr std::size_t weightHeaderSize = 64;
inline constexpr std::string_view weightMagic = "KVMLWGT1";

// Whole-file limits: a bundle is downloaded data, and these keep a damaged
// one from making the reader allocate without bound.
inline constexpr std::uintmax_t maximumJsonFileSize = std::uintmax_t{256} << 20;

BundleDescription decodeBundle(std::string_view descriptionText, std::string_view graphText,
                               std::vector<std::byte> weights);
std::string encodeDescription(const BundleDescription& desc);
std::string encodeGraph(const BundleDescription& desc, std::string_view weightReferenceText);

BundleDescription readCompiledBundle(const std::filesystem::path& folder);
// The function names of a compiled bundle, from its description alone.
std::vector<std::string> readFunctionNames(const std::filesystem::path& folder);
void writeCompiledBundle(const BundleDescription& desc, const std::filesystem::path& folder);
BundleDescription readPackage(const std::filesystem::path& folder);
void writePackage(const BundleDescription& desc, const std::filesystem::path& folder);

// Lays constants out in a fresh weight file: each tensor's bytes at the next
// multiple of 64 after the header. Fills in offset and byteCount.
std::vector<std::byte> layoutWeights(std::vector<ConstantDescription>& constants,
                                     const std::vector<std::vector<std::byte>>& payloads);

}  // namespace platform::ml::runtime
