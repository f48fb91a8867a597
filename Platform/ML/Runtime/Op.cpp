/*
 * Reads typed attributes from a model op and checks operands and shapes while ops are built,
 * raising every problem as a malformed-bundle error. AttributeReader looks up a named attribute
 * and converts it to the requested type. A caller's fallback is used only when the attribute is
 * absent, never when it has the wrong type. OpBuild checks whether operands are integer or
 * floating-point and turns state names into indices. The free helpers normalize axes, broadcast
 * shapes, guard element counts and rank, and give a shape rule that copies the first input's shape
 * to the output.
 */
#include "Platform/ML/Runtime/Op.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/ML/MLModelError.hpp"

namespace platform::ml::runtime {

// Every message names the function, the op's position and the op kind, so errors point at one
// exact op. It always throws, which is why the readers below can end on a call to it without a
// return.
void AttributeReader::fail(const std::string& message) const {
    throw MLModelError::io("Malformed model bundle: function \"" + function_ + "\", op " + std::to_string(position_) +
                           " (" + op_.op + "): " + message);
}

const Attribute* AttributeReader::find(std::string_view name) const {
    const auto found = op_.attributes.find(name);
    return found == op_.attributes.end() ? nullptr : &found->second;
}

std::int64_t AttributeReader::integer(std::string_view name, std::optional<std::int64_t> fallback) const {
    const Attribute* attribute = find(name);
    if (attribute == nullptr) {
        if (fallback) return *fallback;
        fail("missing attribute \"" + std::string(name) + "\"");
    }
    if (const auto* value = std::get_if<std::int64_t>(attribute)) return *value;
    // A double is accepted only if it is finite, whole and below 9e18 in magnitude, so the cast
    // stays inside int64 range; for example 3.0 gives 3, while 3.5 or infinity fails.
    if (const auto* value = std::get_if<double>(attribute)) {
        if (std::isfinite(*value) && *value == std::floor(*value) && std::fabs(*value) < 9.0e18)
            return static_cast<std::int64_t>(*value);
    }
    fail("attribute \"" + std::string(name) + "\" is not an integer");
}

double AttributeReader::number(std::string_view name, std::optional<double> fallback) const {
    const Attribute* attribute = find(name);
    if (attribute == nullptr) {
        if (fallback) return *fallback;
        fail("missing attribute \"" + std::string(name) + "\"");
    }
    if (const auto* value = std::get_if<double>(attribute)) return *value;
    // Integers widen to double, so values beyond 2^53 may lose precision.
    if (const auto* value = std::get_if<std::int64_t>(attribute)) return static_cast<double>(*value);
    fail("attribute \"" + std::string(name) + "\" is not a number");
}

std::string AttributeReader::text(std::string_view name, std::optional<std::string> fallback) const {
    const Attribute* attribute = find(name);
    if (attribute == nullptr) {
        if (fallback) return *fallback;
        fail("missing attribute \"" + std::string(name) + "\"");
    }
    if (const auto* value = std::get_if<std::string>(attribute)) return *value;
    fail("attribute \"" + std::string(name) + "\" is not a text");
}

std::vector<std::int64_t> AttributeReader::integers(std::string_view name,
                                                    std::optional<std::vector<std::int64_t>> fallback) const {
    const Attribute* attribute = find(name);
    if (attribute == nullptr) {
        if (fallback) return *fallback;
        fail("missing attribute \"" + std::string(name) + "\"");
    }
    if (const auto* value = std::get_if<std::vector<std::int64_t>>(attribute)) return *value;
    // A single integer is accepted as a one-element list, so a scalar 1 reads as {1}.
    if (const auto* value = std::get_if<std::int64_t>(attribute)) return {*value};
    fail("attribute \"" + std::string(name) + "\" is not a list of integers");
}

// Takes no fallback, so a missing attribute always fails. Scalars become one-element lists, and
// integer lists are converted element by element.
std::vector<double> AttributeReader::numbers(std::string_view name) const {
    const Attribute* attribute = find(name);
    if (attribute == nullptr) fail("missing attribute \"" + std::string(name) + "\"");
    if (const auto* value = std::get_if<std::vector<double>>(attribute)) return *value;
    if (const auto* value = std::get_if<std::vector<std::int64_t>>(attribute)) return {value->begin(), value->end()};
    if (const auto* value = std::get_if<double>(attribute)) return {*value};
    if (const auto* value = std::get_if<std::int64_t>(attribute)) return {static_cast<double>(*value)};
    fail("attribute \"" + std::string(name) + "\" is not a list of numbers");
}

DType AttributeReader::dtype(std::string_view name, std::optional<DType> fallback) const {
    // The fallback applies only when the attribute is absent. A present attribute must be text
    // naming one of three types: "int32" gives i32, while any other name such as "int64" fails.
    if (find(name) == nullptr && fallback) return *fallback;
    const std::string value = text(name);
    if (value == "float16") return DType::f16;
    if (value == "float32") return DType::f32;
    if (value == "int32") return DType::i32;
    fail("attribute \"" + std::string(name) + "\" names an unsupported type \"" + value + "\"");
}

void OpBuild::requireFloat(std::size_t index) const {
    if (!isFloat(in[index])) fail("needs floating-point operands");
}

// Compares only whether each operand is floating-point, not the exact type.
void OpBuild::sameClass(std::size_t first, std::size_t second) const {
    if (isFloat(in[first]) != isFloat(in[second])) fail("mixes integer and floating-point operands");
}

// Linear search that returns the first match, so a duplicated state name resolves to its earliest
// declaration.
int OpBuild::stateNamed(const std::string& name) const {
    for (std::size_t index = 0; index < states.size(); ++index) {
        if (states[index].name == name) return static_cast<int>(index);
    }
    fail("names the undeclared state \"" + name + "\"");
}

// Accepts -rank through rank-1, where negative axes count from the end; with rank 3, axis -1 gives
// 2 and axis 3 fails.
int normalizedAxis(const Node& node, std::int64_t axis, int rank) {
    if (axis < -rank || axis >= rank)
        failNode(node, "axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
    return static_cast<int>(axis < 0 ? axis + rank : axis);
}

Shape broadcast(const Node& node, const Shape& left, const Shape& right) {
    Shape result;
    result.rank = std::max(left.rank, right.rank);
    // Aligns shapes from the right, and missing leading axes count as 1; [4,1,3] with [5,1] gives
    // [4,5,3].
    for (int index = 0; index < result.rank; ++index) {
        const int leftAxis = left.rank - result.rank + index;
        const int rightAxis = right.rank - result.rank + index;
        const std::int64_t a = leftAxis >= 0 ? left[leftAxis] : 1;
        const std::int64_t b = rightAxis >= 0 ? right[rightAxis] : 1;
        if (a != b && a != 1 && b != 1) failNode(node, "cannot broadcast " + left.text() + " with " + right.text());
        result.dims[static_cast<std::size_t>(index)] = a == 1 ? b : a;
    }
    return result;
}

std::int64_t checkedProduct(const Node& node, std::int64_t left, std::int64_t right) {
    // The division test catches a product above maximumTensorElements before multiplying; a zero
    // left operand skips the test and yields 0.
    if (left != 0 && right > maximumTensorElements / left) failNode(node, "result is too large");
    return left * right;
}

void push(const Node& node, Shape& shape, std::int64_t dimension) {
    // Fails once rank reaches maximumRank; otherwise it writes the new dimension and then
    // increments rank.
    if (shape.rank >= maximumRank) failNode(node, "result has more than 8 dimensions");
    shape.dims[static_cast<std::size_t>(shape.rank++)] = dimension;
}

// Ignores the state bindings and copies input 0's shape to the output unchanged.
void sameShapeAsFirst(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    outputShape(node, shapes) = inputShape(node, shapes, 0);
}

}  // namespace platform::ml::runtime
