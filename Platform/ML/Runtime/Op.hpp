#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/Runtime/OpTable.hpp"
#include "Platform/ML/Runtime/Program.hpp"

// What one op of the interpreter is made of. Each op lives in Ops/ with its
// own attribute record and three functions, and is listed once in
// OpTable.hpp (which says how to add one).
namespace platform::ml::runtime {

// Reads the attributes of one op of a bundle, failing with the op's place
// in the function when one is missing or of the wrong kind.
class AttributeReader {
public:
    AttributeReader(const OpDescription& op, const std::string& function, std::size_t position)
        : op_(op), function_(function), position_(position) {}

    [[noreturn]] void fail(const std::string& message) const;

    const Attribute* find(std::string_view name) const;
    std::int64_t integer(std::string_view name, std::optional<std::int64_t> fallback = std::nullopt) const;
    bool boolean(std::string_view name, bool fallback) const { return integer(name, fallback ? 1 : 0) != 0; }
    double number(std::string_view name, std::optional<double> fallback = std::nullopt) const;
    std::string text(std::string_view name, std::optional<std::string> fallback = std::nullopt) const;
    std::vector<std::int64_t> integers(std::string_view name,
                                       std::optional<std::vector<std::int64_t>> fallback = std::nullopt) const;
    std::vector<double> numbers(std::string_view name) const;
    // "float16", "float32" or "int32".
    DType dtype(std::string_view name, std::optional<DType> fallback) const;

private:
    const OpDescription& op_;
    const std::string& function_;
    std::size_t position_;
};

// Everything an op's build function sees while its bundle is loaded: the
// attributes, the element types of its operands, the declared states, and
// the node it fills in. It pushes one element type per result into `out`.
struct OpBuild {
    const AttributeReader& attributes;
    std::span<const DType> in;
    std::vector<DType>& out;
    Node& node;
    std::span<const StateBinding> states;

    [[noreturn]] void fail(const std::string& message) const { attributes.fail(message); }
    void requireFloat(std::size_t index) const;
    void sameClass(std::size_t first, std::size_t second) const;
    // The index of the state the op names in its "name" attribute.
    int stateNamed(const std::string& name) const;
    // Hands the op's checked attributes to the node; kernels read them back
    // with node.attributes<T>().
    template <class T>
    void keep(T attributes) const {
        node.attributeRecord = std::make_shared<const T>(std::move(attributes));
    }
};

using BuildFunction = void (*)(OpBuild& build);
// Computes the node's result shapes from its operands' shapes; throws
// (through failNode) when the operands do not fit together.
using ShapeFunction = void (*)(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding> states);
// Computes the node's results; the storage is sized by the shape function.
using KernelFunction = void (*)(const Node& node, ExecutionContext& context, StateArrays states);

struct OpDefinition {
    std::string_view name;  // as written in bundles
    int minimumInputs = 1;
    int maximumInputs = 1;
    int outputs = 1;
    BuildFunction build = nullptr;
    ShapeFunction shapes = nullptr;
    KernelFunction run = nullptr;
    // Computes new values (not just moves them), so float16 results are
    // rounded to the nearest half after the kernel.
    bool computesValues = false;
    // Reads or writes a state array, so predictions need an MLState.
    bool usesState = false;
    // Element i of the result is computed from element i of each operand of
    // the result's size alone, and that element is read before the result's
    // is written: the result may take over the storage of such an operand
    // whose last reader the node is.
    bool elementwise = false;
};

// How a frame node cuts its axis (Ops/Indexing.cpp).
struct FrameGeometry {
    std::int64_t length = 1;
    std::int64_t hop = 1;
    std::int64_t axis = -1;
};
FrameGeometry frameGeometry(const Node& node);

// Writes entries [first, first + count) of the last axis of a pad node's
// result, for a source whose other axes are all 1 and not padded, as the
// whole pad would have them, bit for bit (Ops/Layout.cpp).
void padSpan(const Node& node, const std::int32_t* source, std::int64_t size, std::int64_t first, std::int64_t count,
             std::int32_t* destination);
// Whether a pad node pads the last axis alone.
bool padsLastAxisOnly(const Node& node);

// Whether a node is a reduce_* op, and which axes it reduces (empty: every
// one) (Ops/Reductions.cpp).
bool isReduction(const Node& node);
std::vector<std::int64_t> reducedAxes(const Node& node);

// Every op's definition, made in its own file under Ops/.
namespace ops {
#define KORVANE_ML_DECLARE_OP(name) extern const OpDefinition name;
KORVANE_ML_RUNTIME_OPS(KORVANE_ML_DECLARE_OP)
#undef KORVANE_ML_DECLARE_OP
}  // namespace ops

// The op with this bundle name, or null.
const OpDefinition* findOp(std::string_view name);
// Every op, in table order.
std::span<const OpDefinition* const> allOps() noexcept;

// float16 only with float16, else float32.
inline DType widerFloat(DType left, DType right) {
    return left == DType::f16 && right == DType::f16 ? DType::f16 : DType::f32;
}

// --- Shape helpers ------------------------------------------------------
inline const Shape& inputShape(const Node& node, const std::vector<Shape>& shapes, std::size_t index) {
    return shapes[static_cast<std::size_t>(node.inputs[index])];
}
inline Shape& outputShape(const Node& node, std::vector<Shape>& shapes, std::size_t index = 0) {
    return shapes[static_cast<std::size_t>(node.outputs[index])];
}
// An axis counted from the end when negative, checked against the rank.
int normalizedAxis(const Node& node, std::int64_t axis, int rank);
// Numpy broadcasting of two shapes.
Shape broadcast(const Node& node, const Shape& left, const Shape& right);
std::int64_t checkedProduct(const Node& node, std::int64_t left, std::int64_t right);
// Appends a dimension, failing beyond the largest rank.
void push(const Node& node, Shape& shape, std::int64_t dimension);
// Results with the shape of the first operand.
void sameShapeAsFirst(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding> states);

}  // namespace platform::ml::runtime
