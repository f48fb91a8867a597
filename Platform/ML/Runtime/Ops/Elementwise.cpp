// Element-wise ops over two operands with numpy broadcasting, and select.
// Integer arithmetic wraps around like two's complement int32.
#include <cmath>

#include "Platform/ML/Runtime/KernelSupport.hpp"
#include "Platform/ML/Runtime/Op.hpp"

namespace platform::ml::runtime {
namespace {

using I = std::int32_t;

// --- Build ---------------------------------------------------------------

void buildArithmetic(OpBuild& build) {
    // Integer operands give int32; float operands give float16 only when both are float16, else
    // float32, so float16 with float32 yields float32.
    build.sameClass(0, 1);
    build.out.push_back(isFloat(build.in[0]) ? widerFloat(build.in[0], build.in[1]) : DType::i32);
}

void buildFloatArithmetic(OpBuild& build) {
    // Pow supplies onFloats alone, so runBinary has no integer loop for it; the check on operand 0
    // keeps integer operands away from that path.
    build.sameClass(0, 1);
    build.requireFloat(0);
    build.out.push_back(isFloat(build.in[0]) ? widerFloat(build.in[0], build.in[1]) : DType::i32);
}

// Comparisons always produce int32 ones and zeros, whatever the operands' width, which is also why
// their definitions leave computesValues off.
void buildComparison(OpBuild& build) {
    build.sameClass(0, 1);
    build.out.push_back(DType::i32);
}

void broadcastShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    // Example: [3,1] with [4] broadcasts to [3,4]; shapes that do not broadcast fail the node.
    outputShape(node, shapes) = broadcast(node, inputShape(node, shapes, 0), inputShape(node, shapes, 1));
}

// --- Kernels -------------------------------------------------------------
// Each op is a pair of element functions: onFloats and, unless the op takes
// floats only, onIntegers (which may report a fault through its last
// argument).

template <class Op>
void runBinary(const Node& node, ExecutionContext& context, StateArrays) {
    const Operand a = input(node, context, 0);
    const Operand b = input(node, context, 1);
    const Operand out = output(node, context);
    if (isFloat(node.operandType)) {
        using R = decltype(Op::onFloats(0.0f, 0.0f));
        binary(a.floats(), b.floats(), static_cast<R*>(out.data), a.shape, b.shape, out.shape,
               [](float p, float q) { return Op::onFloats(p, q); });
        return;
    }
    // Detects Div's three-argument form: faults are gathered in one flag over the whole loop and
    // reported once, with the op's own message, after it ends.
    if constexpr (requires(bool fault) { Op::onIntegers(I{}, I{}, fault); }) {
        bool fault = false;
        binary(a.integers(), b.integers(), out.integers(), a.shape, b.shape, out.shape,
               [&](I p, I q) { return Op::onIntegers(p, q, fault); });
        if (fault) failNode(node, Op::fault);
    } else if constexpr (requires { Op::onIntegers(I{}, I{}); }) {
        binary(a.integers(), b.integers(), out.integers(), a.shape, b.shape, out.shape,
               [](I p, I q) { return Op::onIntegers(p, q); });
    }
}

struct Add {
    static float onFloats(float p, float q) { return p + q; }
    // The sum is taken in 64 bits and then wrapped: 2147483647 + 1 gives 2147483648, which wraps
    // to -2147483648.
    static I onIntegers(I p, I q) { return wrapping(std::int64_t{p} + q); }
};
struct Sub {
    static float onFloats(float p, float q) { return p - q; }
    static I onIntegers(I p, I q) { return wrapping(std::int64_t{p} - q); }
};
struct Mul {
    static float onFloats(float p, float q) { return p * q; }
    // The product of two int32 values fits in int64 (at most 2^62), so only the wrap step changes
    // it.
    static I onIntegers(I p, I q) { return wrapping(std::int64_t{p} * q); }
};
struct Div {
    static constexpr const char* fault = "integer division by zero";
    static float onFloats(float p, float q) { return p / q; }
    static I onIntegers(I p, I q, bool& divisionByZero) {
        // A zero divisor sets the flag and yields 0 instead of dividing; runBinary then fails the
        // node after the loop.
        if (q == 0) {
            divisionByZero = true;
            return I{0};
        }
        // Division truncates toward zero (-7 / 2 is -3); INT32_MIN / -1 gives 2147483648 in 64
        // bits, which wraps back to INT32_MIN.
        return wrapping(std::int64_t{p} / q);
    }
};
struct Minimum {
    // With NaN the comparison is false and p is returned: a NaN first operand comes through, a NaN
    // second operand is dropped.
    static float onFloats(float p, float q) { return q < p ? q : p; }
    static I onIntegers(I p, I q) { return std::min(p, q); }
};
struct Maximum {
    // Same NaN rule as Minimum: the first operand wins whenever the comparison is false.
    static float onFloats(float p, float q) { return q > p ? q : p; }
    static I onIntegers(I p, I q) { return std::max(p, q); }
};
struct Pow {
    static float onFloats(float p, float q) { return std::pow(p, q); }
};
struct Equal {
    // The bool becomes 1 or 0; NaN compares unequal to everything, so Equal gives 0 and NotEqual
    // gives 1 for it.
    static I onFloats(float p, float q) { return I{p == q}; }
    static I onIntegers(I p, I q) { return I{p == q}; }
};
struct NotEqual {
    static I onFloats(float p, float q) { return I{p != q}; }
    static I onIntegers(I p, I q) { return I{p != q}; }
};
struct Less {
    static I onFloats(float p, float q) { return I{p < q}; }
    static I onIntegers(I p, I q) { return I{p < q}; }
};
struct LessEqual {
    static I onFloats(float p, float q) { return I{p <= q}; }
    static I onIntegers(I p, I q) { return I{p <= q}; }
};
struct Greater {
    static I onFloats(float p, float q) { return I{p > q}; }
    static I onIntegers(I p, I q) { return I{p > q}; }
};
struct GreaterEqual {
    static I onFloats(float p, float q) { return I{p >= q}; }
    static I onIntegers(I p, I q) { return I{p >= q}; }
};

// --- select --------------------------------------------------------------

struct SelectAttributes {
    // The condition's own element type, kept because node.operandType is set from the value
    // operands instead, and the condition may be float or integer independently.
    DType conditionType = DType::f32;
};

void buildSelect(OpBuild& build) {
    build.node.operandType = build.in[1];
    build.sameClass(1, 2);
    build.out.push_back(isFloat(build.in[1]) ? widerFloat(build.in[1], build.in[2]) : DType::i32);
    build.keep(SelectAttributes{build.in[0]});
}

void selectShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    // Broadcasts all three operands together: condition [3,1], a [1,4] and b [4] give [3,4].
    outputShape(node, shapes) = broadcast(
        node, broadcast(node, inputShape(node, shapes, 0), inputShape(node, shapes, 1)), inputShape(node, shapes, 2));
}

// Picks elements bit for bit, so one loop serves floats and integers.
void runSelect(const Node& node, ExecutionContext& context, StateArrays) {
    const Operand condition = input(node, context, 0);
    const Operand a = input(node, context, 1);
    const Operand b = input(node, context, 2);
    const Operand out = output(node, context);
    const bool conditionIsFloat = isFloat(node.attributes<SelectAttributes>().conditionType);
    // One set of strides per operand, each taken relative to the output shape so broadcast
    // operands are read in step with it.
    const std::array<std::array<Index, maximumRank>, 3> strides{broadcastStrides(condition.shape, out.shape),
                                                                broadcastStrides(a.shape, out.shape),
                                                                broadcastStrides(b.shape, out.shape)};
    const I* left = a.integers();
    const I* right = b.integers();
    I* result = out.integers();
    // Rows arrive in output order, which is what lets result simply advance by length after each
    // row.
    forEachRowOf<3>(
        out.shape, strides, [&](const std::array<Index, 3>& offsets, Index length, const std::array<Index, 3>& steps) {
            for (Index index = 0; index < length; ++index) {
                const Index at = offsets[0] + index * steps[0];
                // Any nonzero condition picks a; NaN counts as nonzero, while -0.0f equals 0.0f
                // and picks b.
                const bool chosen = conditionIsFloat ? condition.floats()[at] != 0.0f : condition.integers()[at] != 0;
                result[index] = chosen ? left[offsets[1] + index * steps[1]] : right[offsets[2] + index * steps[2]];
            }
            result += length;
        });
}

// Shared definition for the two-operand ops: exactly two inputs, broadcast shapes, and elementwise
// so the result may take over an operand's storage.
constexpr OpDefinition binaryOp(std::string_view name, BuildFunction build, KernelFunction run, bool computesValues) {
    return {.name = name,
            .minimumInputs = 2,
            .maximumInputs = 2,
            .build = build,
            .shapes = broadcastShapes,
            .run = run,
            .computesValues = computesValues,
            .elementwise = true};
}

}  // namespace

namespace ops {
// Arithmetic ops compute new values and so need float16 rounding; the comparisons below produce
// int32 and pass false.
const OpDefinition addOp = binaryOp("add", buildArithmetic, runBinary<Add>, true);
const OpDefinition subOp = binaryOp("sub", buildArithmetic, runBinary<Sub>, true);
const OpDefinition mulOp = binaryOp("mul", buildArithmetic, runBinary<Mul>, true);
const OpDefinition divOp = binaryOp("div", buildArithmetic, runBinary<Div>, true);
const OpDefinition minimumOp = binaryOp("minimum", buildArithmetic, runBinary<Minimum>, true);
const OpDefinition maximumOp = binaryOp("maximum", buildArithmetic, runBinary<Maximum>, true);
const OpDefinition powOp = binaryOp("pow", buildFloatArithmetic, runBinary<Pow>, true);
const OpDefinition equalOp = binaryOp("equal", buildComparison, runBinary<Equal>, false);
const OpDefinition notEqualOp = binaryOp("not_equal", buildComparison, runBinary<NotEqual>, false);
const OpDefinition lessOp = binaryOp("less", buildComparison, runBinary<Less>, false);
const OpDefinition lessEqualOp = binaryOp("less_equal", buildComparison, runBinary<LessEqual>, false);
const OpDefinition greaterOp = binaryOp("greater", buildComparison, runBinary<Greater>, false);
const OpDefinition greaterEqualOp = binaryOp("greater_equal", buildComparison, runBinary<GreaterEqual>, false);
// select only copies existing values, so computesValues stays off; it still counts as elementwise.
const OpDefinition selectOp{.name = "select",
                            .minimumInputs = 3,
                            .maximumInputs = 3,
                            .build = buildSelect,
                            .shapes = selectShapes,
                            .run = runSelect,
                            .elementwise = true};
}  // namespace ops

}  // namespace platform::ml::runtime
