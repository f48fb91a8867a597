#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/Runtime/BundleDescription.hpp"

namespace platform::ml {

class GraphBuilder;

// A value of a graph under construction: an input, a constant or the result
// of an op. Only meaningful with the builder (and function) that made it.
class GraphTensor {
public:
    GraphTensor() = default;
    const std::string& name() const noexcept { return name_; }
    MLMultiArrayDataType dataType() const noexcept { return dataType_; }
    bool isValid() const noexcept { return !name_.empty(); }

private:
    friend class GraphBuilder;
    GraphTensor(std::string name, MLMultiArrayDataType dataType, std::string function)
        : name_(std::move(name)), dataType_(dataType), function_(std::move(function)) {}
    std::string name_;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
    std::string function_;
};

// Writes model bundles (".mlmodelc") and source packages (".mlpackage") for
// this runtime: used by tests and by the tools that make the project's own
// small model sets.
//
//     GraphBuilder graph;                       // starts the function "main"
//     auto x = graph.addInput("x", MLMultiArrayDataType::float32, {1, 4});
//     auto w = graph.addConstant("w", {3, 4}, weights);   // stored in the weight file
//     graph.addOutput("y", graph.relu(graph.linear(x, w)));
//     graph.writeCompiled(folder / "Tiny.mlmodelc");
//
// Ops are added to the current function; beginFunction() starts (or returns
// to) another one, for bundles with several functions that share constants
// and states. Element types follow the runtime: float16 and float32 mix to
// float32, comparisons, argmax and top-k indices are int32. Mistakes that
// the builder can see at once (unknown tensors, a tensor of another function,
// repeated names) throw ModelBuilderError; the whole graph is checked by the
// runtime's own loader when the bundle is made, so a bundle that writes also
// loads.
class ModelBuilderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GraphBuilder {
public:
    GraphBuilder();

    // --- Bundle -----------------------------------------------------------
    MLModelMetadata& metadata() noexcept { return metadata_; }
    void setCreatorDefined(const std::string& key, const std::string& value) { metadata_.creatorDefined[key] = value; }
    // A state buffer every function may read and write (zero at makeState()).
    void addState(const std::string& name, MLMultiArrayDataType dataType, std::vector<std::int64_t> shape);
    // Starts a new function or returns to an existing one.
    void beginFunction(const std::string& name);
    const std::string& currentFunction() const noexcept { return current_; }
    // The function loaded when a configuration names none (the first one by default).
    void setDefaultFunction(const std::string& name);

    // --- Inputs and outputs of the current function -----------------------
    GraphTensor addInput(const std::string& name, MLMultiArrayDataType dataType, std::vector<std::int64_t> shape);
    GraphTensor addEnumeratedInput(const std::string& name, MLMultiArrayDataType dataType,
                                   std::vector<std::int64_t> defaultShape,
                                   std::vector<std::vector<std::int64_t>> shapes);
    // Ranges per dimension; MLSizeRange::atLeast(n) for an open upper end.
    GraphTensor addRangeInput(const std::string& name, MLMultiArrayDataType dataType,
                              std::vector<std::int64_t> defaultShape, std::vector<MLSizeRange> ranges);
    // A scalar int64 or double feature, seen by the graph as a [1] tensor.
    GraphTensor addNumberInput(const std::string& name, MLFeatureType type);
    void setOptional(const GraphTensor& input, bool optional = true);
    // The output's element type defaults to the tensor's; its declared shape
    // defaults to the computed one when every input has a fixed shape, and
    // to none (flexible) otherwise.
    void addOutput(const std::string& name, const GraphTensor& value,
                   std::optional<MLMultiArrayDataType> dataType = std::nullopt,
                   std::optional<std::vector<std::int64_t>> shape = std::nullopt);

    // --- Constants --------------------------------------------------------
    // Stored in the weight file, shared by every function of the bundle.
    GraphTensor addConstant(const std::string& name, std::vector<std::int64_t> shape, const std::vector<float>& values,
                            MLMultiArrayDataType dataType = MLMultiArrayDataType::float32);
    GraphTensor addIntConstant(const std::string& name, std::vector<std::int64_t> shape,
                               const std::vector<std::int32_t>& values);
    // Small literals written into the graph itself.
    GraphTensor scalar(float value, MLMultiArrayDataType dataType = MLMultiArrayDataType::float32);
    GraphTensor intScalar(std::int32_t value);
    GraphTensor literal(std::vector<std::int64_t> shape, const std::vector<float>& values,
                        MLMultiArrayDataType dataType = MLMultiArrayDataType::float32);
    GraphTensor intLiteral(std::vector<std::int64_t> shape, const std::vector<std::int32_t>& values);

    // --- Element-wise (numpy broadcasting) --------------------------------
    GraphTensor add(const GraphTensor& x, const GraphTensor& y) { return binary("add", x, y); }
    GraphTensor sub(const GraphTensor& x, const GraphTensor& y) { return binary("sub", x, y); }
    GraphTensor mul(const GraphTensor& x, const GraphTensor& y) { return binary("mul", x, y); }
    GraphTensor div(const GraphTensor& x, const GraphTensor& y) { return binary("div", x, y); }
    GraphTensor minimum(const GraphTensor& x, const GraphTensor& y) { return binary("minimum", x, y); }
    GraphTensor maximum(const GraphTensor& x, const GraphTensor& y) { return binary("maximum", x, y); }
    GraphTensor pow(const GraphTensor& x, const GraphTensor& y) { return binary("pow", x, y); }
    GraphTensor equal(const GraphTensor& x, const GraphTensor& y) { return binary("equal", x, y); }
    GraphTensor notEqual(const GraphTensor& x, const GraphTensor& y) { return binary("not_equal", x, y); }
    GraphTensor less(const GraphTensor& x, const GraphTensor& y) { return binary("less", x, y); }
    GraphTensor lessEqual(const GraphTensor& x, const GraphTensor& y) { return binary("less_equal", x, y); }
    GraphTensor greater(const GraphTensor& x, const GraphTensor& y) { return binary("greater", x, y); }
    GraphTensor greaterEqual(const GraphTensor& x, const GraphTensor& y) { return binary("greater_equal", x, y); }
    // Where `condition` is non-zero `x`, else `y`.
    GraphTensor select(const GraphTensor& condition, const GraphTensor& x, const GraphTensor& y);

    GraphTensor neg(const GraphTensor& x) { return unary("neg", x); }
    GraphTensor abs(const GraphTensor& x) { return unary("abs", x); }
    GraphTensor exp(const GraphTensor& x) { return unary("exp", x); }
    GraphTensor log(const GraphTensor& x) { return unary("log", x); }
    GraphTensor sqrt(const GraphTensor& x) { return unary("sqrt", x); }
    GraphTensor rsqrt(const GraphTensor& x) { return unary("rsqrt", x); }
    GraphTensor sigmoid(const GraphTensor& x) { return unary("sigmoid", x); }
    GraphTensor tanh(const GraphTensor& x) { return unary("tanh", x); }
    GraphTensor relu(const GraphTensor& x) { return unary("relu", x); }
    GraphTensor sin(const GraphTensor& x) { return unary("sin", x); }
    GraphTensor cos(const GraphTensor& x) { return unary("cos", x); }
    GraphTensor erf(const GraphTensor& x) { return unary("erf", x); }
    GraphTensor floor(const GraphTensor& x) { return unary("floor", x); }
    GraphTensor ceil(const GraphTensor& x) { return unary("ceil", x); }
    GraphTensor square(const GraphTensor& x) { return unary("square", x); }
    GraphTensor identity(const GraphTensor& x) { return unary("identity", x); }
    // To float32, float16 or int32 (float to int truncates and saturates).
    GraphTensor cast(const GraphTensor& x, MLMultiArrayDataType dataType);

    // --- Linear algebra (BLAS) --------------------------------------------
    // Batched matrix product with broadcast batch dimensions.
    GraphTensor matmul(const GraphTensor& x, const GraphTensor& y, bool transposeX = false, bool transposeY = false);
    // x[..., K] times weight[N, K] transposed, plus bias[N].
    GraphTensor linear(const GraphTensor& x, const GraphTensor& weight, std::optional<GraphTensor> bias = std::nullopt);

    // --- Layout -----------------------------------------------------------
    // One -1 entry is inferred from the element count.
    GraphTensor reshape(const GraphTensor& x, std::vector<std::int64_t> shape);
    GraphTensor transpose(const GraphTensor& x, std::vector<std::int64_t> perm);
    // Python-style slicing on the given axes (negative indices count from
    // the end, ends are clamped, strides positive).
    GraphTensor slice(const GraphTensor& x, std::vector<std::int64_t> axes, std::vector<std::int64_t> begin,
                      std::vector<std::int64_t> end, std::vector<std::int64_t> stride = {});
    // A window of fixed `size` at a position read from the int32 tensor
    // `begin` (one entry per dimension) when the model runs.
    GraphTensor sliceBySize(const GraphTensor& x, const GraphTensor& begin, std::vector<std::int64_t> size);
    GraphTensor concat(const std::vector<GraphTensor>& values, std::int64_t axis);
    // pads: before/after pairs for the last pads.size()/2 dimensions.
    // mode: "constant", "reflect" or "replicate".
    GraphTensor pad(const GraphTensor& x, std::vector<std::int64_t> pads, const std::string& mode = "constant",
                    double value = 0.0);
    GraphTensor tile(const GraphTensor& x, std::vector<std::int64_t> reps);
    GraphTensor squeeze(const GraphTensor& x, std::vector<std::int64_t> axes = {});
    GraphTensor expandDims(const GraphTensor& x, std::vector<std::int64_t> axes);
    GraphTensor gather(const GraphTensor& x, const GraphTensor& indices, std::int64_t axis = 0);
    GraphTensor oneHot(const GraphTensor& indices, std::int64_t depth, std::int64_t axis = -1, double onValue = 1.0,
                       double offValue = 0.0, MLMultiArrayDataType dataType = MLMultiArrayDataType::float32);
    // Cuts `axis` into frames of `frameLength` every `hop` samples:
    // [..., T, ...] becomes [..., F, frameLength, ...].
    GraphTensor frame(const GraphTensor& x, std::int64_t frameLength, std::int64_t hop, std::int64_t axis = -1);

    // --- Reductions and selection -----------------------------------------
    // Empty axes reduce every dimension.
    GraphTensor reduceSum(const GraphTensor& x, std::vector<std::int64_t> axes = {}, bool keepDims = false);
    GraphTensor reduceMean(const GraphTensor& x, std::vector<std::int64_t> axes = {}, bool keepDims = false);
    GraphTensor reduceMax(const GraphTensor& x, std::vector<std::int64_t> axes = {}, bool keepDims = false);
    GraphTensor reduceMin(const GraphTensor& x, std::vector<std::int64_t> axes = {}, bool keepDims = false);
    GraphTensor argmax(const GraphTensor& x, std::int64_t axis = -1, bool keepDims = false);
    // Values and int32 indices of the k largest (or smallest) along `axis`.
    std::pair<GraphTensor, GraphTensor> topk(const GraphTensor& x, std::int64_t k, std::int64_t axis = -1,
                                             bool largest = true);
    GraphTensor softmax(const GraphTensor& x, std::int64_t axis = -1);
    GraphTensor logSoftmax(const GraphTensor& x, std::int64_t axis = -1);

    // --- States -----------------------------------------------------------
    GraphTensor readState(const std::string& name);
    void writeState(const std::string& name, const GraphTensor& value);
    // `size` entries along `axis` from the position in the int32 tensor `index`.
    GraphTensor readStateSlice(const std::string& name, const GraphTensor& index, std::int64_t axis, std::int64_t size);
    void writeStateSlice(const std::string& name, const GraphTensor& index, const GraphTensor& value,
                         std::int64_t axis);

    // Any op by its bundle name, for ops without a helper above.
    std::vector<GraphTensor> op(const std::string& opName, const std::vector<GraphTensor>& inputs,
                                runtime::Attributes attributes, std::vector<MLMultiArrayDataType> resultTypes);

    // --- Output -----------------------------------------------------------
    // The bundle as the runtime reads it, checked by the runtime's loader.
    runtime::BundleDescription bundleDescription() const;
    // A model straight from memory, without files.
    std::shared_ptr<MLModel> makeModel(const MLModelConfiguration& configuration = {}) const;
    // Writes a compiled bundle into `url` (a folder ending in ".mlmodelc",
    // replaced when it exists) and returns it.
    std::filesystem::path writeCompiled(const std::filesystem::path& url) const;
    // Writes a source package into `url` (a folder ending in ".mlpackage").
    std::filesystem::path writePackage(const std::filesystem::path& url) const;

private:
    struct Function {
        runtime::FunctionDescription desc;
        std::vector<std::optional<std::vector<std::int64_t>>> outputShapes;
    };

    Function& function();
    void checkTensor(const GraphTensor& tensor) const;
    std::string freshName(const std::string& stem);
    void claimName(const std::string& name);
    GraphTensor define(const std::string& opName, const std::vector<GraphTensor>& inputs,
                       runtime::Attributes attributes, MLMultiArrayDataType resultType);
    GraphTensor binary(const std::string& opName, const GraphTensor& x, const GraphTensor& y);
    GraphTensor unary(const std::string& opName, const GraphTensor& x);
    GraphTensor reduction(const std::string& opName, const GraphTensor& x, std::vector<std::int64_t> axes,
                          bool keepDims);
    GraphTensor addStoredConstant(const std::string& name, MLMultiArrayDataType dataType,
                                  std::vector<std::int64_t> shape, std::vector<std::byte> payload);
    MLMultiArrayDataType stateType(const std::string& name) const;

    MLModelMetadata metadata_;
    std::vector<MLFeatureDescription> states_;
    std::vector<Function> functions_;
    std::string current_;
    std::string defaultFunction_;
    std::vector<runtime::ConstantDescription> constants_;
    std::vector<std::vector<std::byte>> payloads_;
    std::map<std::string, int> nameCounters_;
};

}  // namespace platform::ml
