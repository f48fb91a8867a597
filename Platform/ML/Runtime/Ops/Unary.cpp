// Element-wise ops over one operand, and cast.
#include <cmath>
#include <cstdlib>

#include "Platform/ML/Runtime/KernelSupport.hpp"
#include "Platform/ML/Runtime/Op.hpp"

namespace platform::ml::runtime {
namespace {

using I = std::int32_t;

// The output type is the operand's type, float or integer.
void buildAnyType(OpBuild& build) { build.out.push_back(build.in[0]); }

void buildFloatOnly(OpBuild& build) {
    build.requireFloat(0);
    build.out.push_back(build.in[0]);
}

// Each op is an element function onFloats and, for ops that take integers
// too, onIntegers.
template <class Op>
void runUnary(const Node& node, ExecutionContext& context, StateArrays) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const Index count = out.shape.count();
    // For float operands the element function is applied from the input to the output, one index
    // at a time.
    if (isFloat(node.operandType)) {
        const float* s = x.floats();
        float* d = out.floats();
        for (Index i = 0; i < count; ++i) d[i] = Op::onFloats(s[i]);
        return;
    }
    // The integer loop is compiled only for ops that define onIntegers. The other ops are built
    // with buildFloatOnly, which rejects integer operands.
    if constexpr (requires { Op::onIntegers(I{}); }) {
        const I* s = x.integers();
        I* d = out.integers();
        for (Index i = 0; i < count; ++i) d[i] = Op::onIntegers(s[i]);
    }
}

struct Neg {
    static float onFloats(float s) { return -s; }
    // Negating in int64 and then wrapping keeps the negation of the smallest int32 defined.
    static I onIntegers(I s) { return wrapping(-std::int64_t{s}); }
};
struct Abs {
    static float onFloats(float s) { return std::fabs(s); }
    // The absolute value is taken in int64 and then wrapped back to int32, as for neg.
    static I onIntegers(I s) { return wrapping(std::llabs(std::int64_t{s})); }
};
struct Exp {
    static float onFloats(float s) { return std::exp(s); }
};
struct Log {
    static float onFloats(float s) { return std::log(s); }
};
struct Sqrt {
    static float onFloats(float s) { return std::sqrt(s); }
};
struct Rsqrt {
    static float onFloats(float s) { return 1.0f / std::sqrt(s); }
};
struct Sigmoid {
    static float onFloats(float s) { return 1.0f / (1.0f + std::exp(-s)); }
};
struct Tanh {
    static float onFloats(float s) { return std::tanh(s); }
};
struct Relu {
    static float onFloats(float s) { return s > 0.0f ? s : 0.0f; }
    // Integer relu clamps negative values to 0.
    static I onIntegers(I s) { return std::max(s, 0); }
};
struct Sin {
    static float onFloats(float s) { return std::sin(s); }
};
struct Cos {
    static float onFloats(float s) { return std::cos(s); }
};
struct Erf {
    static float onFloats(float s) { return std::erf(s); }
};
struct Floor {
    static float onFloats(float s) { return std::floor(s); }
};
struct Ceil {
    static float onFloats(float s) { return std::ceil(s); }
};
struct Square {
    static float onFloats(float s) { return s * s; }
    // The product is formed in int64 so it cannot overflow before wrapping to int32.
    static I onIntegers(I s) { return wrapping(std::int64_t{s} * s); }
};

// --- cast ----------------------------------------------------------------

struct CastAttributes {
    DType target = DType::f32;
};

void buildCast(OpBuild& build) {
    // The target type has no default, so a cast must name one.
    const DType target = build.attributes.dtype("dtype", std::nullopt);
    build.keep(CastAttributes{target});
    build.out.push_back(target);
}

// Float to integer truncates and saturates; float16 and float32 share
// storage, so between them the values move as they are (and the result is
// rounded to half after the kernel).
void runCast(const Node& node, ExecutionContext& context, StateArrays) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const Index count = out.shape.count();
    const DType from = node.operandType;
    if (isFloat(from) == isFloat(node.attributes<CastAttributes>().target)) {
        // In place, the result already holds the operand.
        if (out.data != x.data) std::memcpy(out.data, x.data, static_cast<std::size_t>(count) * 4);
    } else if (isFloat(from)) {
        for (Index i = 0; i < count; ++i) out.integers()[i] = toInt32(x.floats()[i]);
    } else {
        // Int32 to float conversion rounds integers above 2^24 to the nearest representable float.
        for (Index i = 0; i < count; ++i) out.floats()[i] = static_cast<float>(x.integers()[i]);
    }
}

// All unary ops keep the first input's shape and are marked element-wise.
constexpr OpDefinition unaryOp(std::string_view name, BuildFunction build, KernelFunction run, bool computesValues) {
    return {.name = name,
            .build = build,
            .shapes = sameShapeAsFirst,
            .run = run,
            .computesValues = computesValues,
            .elementwise = true};
}

}  // namespace

namespace ops {
const OpDefinition negOp = unaryOp("neg", buildAnyType, runUnary<Neg>, false);
const OpDefinition absOp = unaryOp("abs", buildAnyType, runUnary<Abs>, false);
const OpDefinition expOp = unaryOp("exp", buildFloatOnly, runUnary<Exp>, true);
const OpDefinition logOp = unaryOp("log", buildFloatOnly, runUnary<Log>, true);
const OpDefinition sqrtOp = unaryOp("sqrt", buildFloatOnly, runUnary<Sqrt>, true);
const OpDefinition rsqrtOp = unaryOp("rsqrt", buildFloatOnly, runUnary<Rsqrt>, true);
const OpDefinition sigmoidOp = unaryOp("sigmoid", buildFloatOnly, runUnary<Sigmoid>, true);
const OpDefinition tanhOp = unaryOp("tanh", buildFloatOnly, runUnary<Tanh>, true);
const OpDefinition reluOp = unaryOp("relu", buildAnyType, runUnary<Relu>, false);
const OpDefinition sinOp = unaryOp("sin", buildFloatOnly, runUnary<Sin>, true);
const OpDefinition cosOp = unaryOp("cos", buildFloatOnly, runUnary<Cos>, true);
const OpDefinition erfOp = unaryOp("erf", buildFloatOnly, runUnary<Erf>, true);
const OpDefinition floorOp = unaryOp("floor", buildFloatOnly, runUnary<Floor>, true);
const OpDefinition ceilOp = unaryOp("ceil", buildFloatOnly, runUnary<Ceil>, true);
const OpDefinition squareOp = unaryOp("square", buildAnyType, runUnary<Square>, true);
// Identity copies its operand with runCopy instead of using a per-element function.
const OpDefinition identityOp = unaryOp("identity", buildAnyType, runCopy, false);
const OpDefinition castOp = unaryOp("cast", buildCast, runCast, true);
}  // namespace ops

}  // namespace platform::ml::runtime
