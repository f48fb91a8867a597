/*
 * Runs one node of the interpreter: executeNode reads the node's kind and operand type, hands the
 * node to one kernel, then may pass the output to roundRunToFloat16. Kernels find each tensor as a
 * raw 4-byte buffer plus a shape in the ExecutionContext through input and output. Float and int32
 * tensors therefore share storage, and kernels that only move elements copy int32 bits for both.
 * Shape walks build stride arrays with contiguous and broadcastStrides and feed them to
 * forEachRowOf, which drives the strided copies, broadcasting, select, batched matmul, reductions
 * and float16 state copies. Output shapes are read here, never set, and bad indices and zero
 * divisors go to failNode.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include <cblas.h>

#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/Runtime/Program.hpp"

namespace platform::ml::runtime {
namespace {

using Index = std::int64_t;

// A view of one tensor in the context. It holds the buffer, read as float or int32 through the two
// accessors, and a reference to the shape stored in context.shapes, so an Operand must not outlive
// the context it came from.
struct Operand {
    void* data;
    const Shape& shape;
    float* floats() const { return static_cast<float*>(data); }
    std::int32_t* integers() const { return static_cast<std::int32_t*>(data); }
};

// Resolves the node's index-th input id to that tensor's buffer and shape. The same id indexes
// both context.data and context.shapes, and it is not range-checked here.
Operand input(const Node& node, ExecutionContext& context, std::size_t index) {
    const auto id = static_cast<std::size_t>(node.inputs[index]);
    return {context.data[id], context.shapes[id]};
}

// The same lookup for outputs. Most kernels write output 0, which is the default; topk also writes
// output 1.
Operand output(const Node& node, ExecutionContext& context, std::size_t index = 0) {
    const auto id = static_cast<std::size_t>(node.outputs[index]);
    return {context.data[id], context.shapes[id]};
}

// Counts a negative axis from the end, so axis -1 with rank 3 gives 2. Non-negative axes pass
// through unchanged and are not checked against the rank.
int normalized(std::int64_t axis, int rank) { return static_cast<int>(axis < 0 ? axis + rank : axis); }

// Row-major strides in elements, with the innermost axis stepping by 1: shape [2,3,4] gives
// [12,4,1]. Entries past the rank stay 0.
std::array<Index, maximumRank> contiguous(const Shape& shape) {
    std::array<Index, maximumRank> strides{};
    Index stride = 1;
    for (int axis = shape.rank - 1; axis >= 0; --axis) {
        strides[static_cast<std::size_t>(axis)] = stride;
        stride *= shape[axis];
    }
    return strides;
}

// Strides of an operand read as if it had the output's shape: broadcast
// dimensions (size 1 or missing) step by 0.
std::array<Index, maximumRank> broadcastStrides(const Shape& operand, const Shape& result) {
    // Shapes are aligned from the right, as in broadcasting. Operand [3,1] against result [2,3,4]
    // has own strides [1,1] and gets [0,1,0]: axis 0 is missing from the operand, and the
    // operand's last axis has size 1.
    std::array<Index, maximumRank> strides{};
    const auto own = contiguous(operand);
    for (int axis = 0; axis < result.rank; ++axis) {
        const int operandAxis = operand.rank - result.rank + axis;
        if (operandAxis >= 0 && operand[operandAxis] != 1)
            strides[static_cast<std::size_t>(axis)] = own[static_cast<std::size_t>(operandAxis)];
    }
    return strides;
}

// Visits the rows (runs of the last dimension) of `shape` in row-major
// order with N operand offsets that advance by their own strides.
template <std::size_t N, class Row>
void forEachRowOf(const Shape& shape, const std::array<std::array<Index, maximumRank>, N>& strides, Row&& row) {
    // An empty shape visits nothing, so zero-sized tensors need no guard before the call.
    if (shape.count() == 0) return;
    std::array<Index, N> offsets{};
    // A scalar is one row of one element at offset 0, with zero steps.
    if (shape.rank == 0) {
        std::array<Index, N> steps{};
        row(offsets, Index{1}, steps);
        return;
    }
    const int last = shape.rank - 1;
    // Strides of the last axis are not added per element here. Each row receives them as steps,
    // and the callback multiplies them by the column.
    std::array<Index, N> steps{};
    for (std::size_t operand = 0; operand < N; ++operand)
        steps[operand] = strides[operand][static_cast<std::size_t>(last)];
    // An odometer over the axes before the last one; index[last] is never touched.
    std::array<Index, maximumRank> index{};
    for (;;) {
        row(offsets, shape[last], steps);
        int axis = last;
        // The carry loop steps the next outer axis and adds its stride to every offset. When that
        // axis wraps, it subtracts stride times size to rewind the offsets and carries one axis
        // further out. Shape [2,3] with strides [3,1] calls rows at offsets 0 and 3; then axis 0
        // wraps and the walk ends.
        for (;;) {
            // Reached once axis 0 wraps, or right after the single row of a rank-1 shape.
            if (axis == 0) return;
            --axis;
            for (std::size_t operand = 0; operand < N; ++operand)
                offsets[operand] += strides[operand][static_cast<std::size_t>(axis)];
            if (++index[static_cast<std::size_t>(axis)] < shape[axis]) break;
            for (std::size_t operand = 0; operand < N; ++operand)
                offsets[operand] -= strides[operand][static_cast<std::size_t>(axis)] * shape[axis];
            index[static_cast<std::size_t>(axis)] = 0;
        }
    }
}

// Copies the elements of a strided view into contiguous storage.
template <class T>
void gatherStrided(const T* source, const Shape& shape, const std::array<Index, maximumRank>& strides, T* destination) {
    // Wraps the single operand's strides in the array-of-arrays form that forEachRowOf takes.
    std::array<std::array<Index, maximumRank>, 1> all{strides};
    forEachRowOf<1>(shape, all,
                    [&](const std::array<Index, 1>& offsets, Index length, const std::array<Index, 1>& steps) {
                        const T* row = source + offsets[0];
                        // Unit-stride rows copy with one memcpy; other rows step element by
                        // element. destination moves on by each row's length, so the output is
                        // dense in the row-major order of shape.
                        if (steps[0] == 1) {
                            std::memcpy(destination, row, static_cast<std::size_t>(length) * sizeof(T));
                        } else {
                            for (Index index = 0; index < length; ++index) destination[index] = row[index * steps[0]];
                        }
                        destination += length;
                    });
}

// Writes contiguous elements into a strided view.
template <class T>
void scatterStrided(const T* source, const Shape& shape, const std::array<Index, maximumRank>& strides,
                    T* destination) {
    // Mirrors gatherStrided: source is read densely, and each row is written through the strides
    // into destination.
    std::array<std::array<Index, maximumRank>, 1> all{strides};
    forEachRowOf<1>(shape, all,
                    [&](const std::array<Index, 1>& offsets, Index length, const std::array<Index, 1>& steps) {
                        T* row = destination + offsets[0];
                        if (steps[0] == 1) {
                            std::memcpy(row, source, static_cast<std::size_t>(length) * sizeof(T));
                        } else {
                            for (Index index = 0; index < length; ++index) row[index * steps[0]] = source[index];
                        }
                        source += length;
                    });
}

template <class T, class R, class F>
void binary(const T* a, const T* b, R* out, const Shape& shapeA, const Shape& shapeB, const Shape& result, F f) {
    // The first three cases skip stride setup. When both operands hold as many elements as the
    // result, they are read in the same flat order as the result. A single-element operand is
    // hoisted into a local constant.
    const Index count = result.count();
    if (shapeA.count() == count && shapeB.count() == count) {
        for (Index index = 0; index < count; ++index) out[index] = f(a[index], b[index]);
        return;
    }
    if (shapeB.count() == 1 && shapeA.count() == count) {
        const T right = b[0];
        for (Index index = 0; index < count; ++index) out[index] = f(a[index], right);
        return;
    }
    if (shapeA.count() == 1 && shapeB.count() == count) {
        const T left = a[0];
        for (Index index = 0; index < count; ++index) out[index] = f(left, b[index]);
        return;
    }
    // General broadcast: each operand gets result-shaped strides with 0 on its broadcast axes. out
    // advances by each row's length, so the result is written densely in row-major order.
    const std::array<std::array<Index, maximumRank>, 2> strides{broadcastStrides(shapeA, result),
                                                                broadcastStrides(shapeB, result)};
    forEachRowOf<2>(result, strides,
                    [&](const std::array<Index, 2>& offsets, Index length, const std::array<Index, 2>& steps) {
                        const T* rowA = a + offsets[0];
                        const T* rowB = b + offsets[1];
                        for (Index index = 0; index < length; ++index)
                            out[index] = f(rowA[index * steps[0]], rowB[index * steps[1]]);
                        out += length;
                    });
}

// Keeps the low 32 bits of a 64-bit value as two's complement: 2147483647 + 1 = 2147483648 becomes
// -2147483648. The integer kernels compute in int64 and narrow here, so overflow wraps instead of
// being undefined behaviour.
std::int32_t wrapping(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// Elementwise binary op with broadcasting. floating selects the float or int32 view of the
// operands. Float comparisons still write int32 0 or 1, so the output's element type follows the
// op, not the operands.
void runArithmetic(const Node& node, ExecutionContext& context, bool floating) {
    const Operand a = input(node, context, 0);
    const Operand b = input(node, context, 1);
    const Operand out = output(node, context);
    if (floating) {
        const float* x = a.floats();
        const float* y = b.floats();
        float* z = out.floats();
        // Float arithmetic. minimum and maximum return p when their comparison fails, so a NaN in
        // the first operand propagates, while a NaN only in the second yields the first. Float
        // division by zero gives inf or NaN and raises no error.
        switch (node.kind) {
            case OpKind::add:
                binary(x, y, z, a.shape, b.shape, out.shape, [](float p, float q) { return p + q; });
                return;
            case OpKind::sub:
                binary(x, y, z, a.shape, b.shape, out.shape, [](float p, float q) { return p - q; });
                return;
            case OpKind::mul:
                binary(x, y, z, a.shape, b.shape, out.shape, [](float p, float q) { return p * q; });
                return;
            case OpKind::div:
                binary(x, y, z, a.shape, b.shape, out.shape, [](float p, float q) { return p / q; });
                return;
            case OpKind::minimum:
                binary(x, y, z, a.shape, b.shape, out.shape, [](float p, float q) { return q < p ? q : p; });
                return;
            case OpKind::maximum:
                binary(x, y, z, a.shape, b.shape, out.shape, [](float p, float q) { return q > p ? q : p; });
                return;
            case OpKind::pow:
                binary(x, y, z, a.shape, b.shape, out.shape, [](float p, float q) { return std::pow(p, q); });
                return;
            // Not arithmetic: control falls through to the comparisons, which write through r, the
            // int32 view of the same output buffer.
            default:
                break;
        }
        std::int32_t* r = out.integers();
        switch (node.kind) {
            case OpKind::equal:
                binary(x, y, r, a.shape, b.shape, out.shape, [](float p, float q) { return std::int32_t{p == q}; });
                return;
            case OpKind::notEqual:
                binary(x, y, r, a.shape, b.shape, out.shape, [](float p, float q) { return std::int32_t{p != q}; });
                return;
            case OpKind::less:
                binary(x, y, r, a.shape, b.shape, out.shape, [](float p, float q) { return std::int32_t{p < q}; });
                return;
            case OpKind::lessEqual:
                binary(x, y, r, a.shape, b.shape, out.shape, [](float p, float q) { return std::int32_t{p <= q}; });
                return;
            case OpKind::greater:
                binary(x, y, r, a.shape, b.shape, out.shape, [](float p, float q) { return std::int32_t{p > q}; });
                return;
            case OpKind::greaterEqual:
                binary(x, y, r, a.shape, b.shape, out.shape, [](float p, float q) { return std::int32_t{p >= q}; });
                return;
            // A kind that matches neither switch leaves the output as it was.
            default:
                return;
        }
    }
    // Integer path: add, sub and mul widen to int64 first, so the exact result exists before
    // wrapping narrows it.
    const std::int32_t* x = a.integers();
    const std::int32_t* y = b.integers();
    std::int32_t* z = out.integers();
    using I = std::int32_t;
    // The div lambda sets this flag instead of failing, so the loop finishes and writes 0 for each
    // zero divisor before the single failNode call below.
    bool divisionByZero = false;
    switch (node.kind) {
        case OpKind::add:
            binary(x, y, z, a.shape, b.shape, out.shape, [](I p, I q) { return wrapping(std::int64_t{p} + q); });
            break;
        case OpKind::sub:
            binary(x, y, z, a.shape, b.shape, out.shape, [](I p, I q) { return wrapping(std::int64_t{p} - q); });
            break;
        case OpKind::mul:
            binary(x, y, z, a.shape, b.shape, out.shape, [](I p, I q) { return wrapping(std::int64_t{p} * q); });
            break;
        case OpKind::div:
            binary(x, y, z, a.shape, b.shape, out.shape, [&](I p, I q) {
                if (q == 0) {
                    divisionByZero = true;
                    return I{0};
                }
                // int64 division truncates toward zero. -2147483648 / -1 gives 2147483648, which
                // wrapping maps back to -2147483648 instead of overflowing int32.
                return wrapping(std::int64_t{p} / q);
            });
            break;
        case OpKind::minimum:
            binary(x, y, z, a.shape, b.shape, out.shape, [](I p, I q) { return std::min(p, q); });
            break;
        case OpKind::maximum:
            binary(x, y, z, a.shape, b.shape, out.shape, [](I p, I q) { return std::max(p, q); });
            break;
        case OpKind::equal:
            binary(x, y, z, a.shape, b.shape, out.shape, [](I p, I q) { return I{p == q}; });
            break;
        case OpKind::notEqual:
            binary(x, y, z, a.shape, b.shape, out.shape, [](I p, I q) { return I{p != q}; });
            break;
        case OpKind::less:
            binary(x, y, z, a.shape, b.shape, out.shape, [](I p, I q) { return I{p < q}; });
            break;
        case OpKind::lessEqual:
            binary(x, y, z, a.shape, b.shape, out.shape, [](I p, I q) { return I{p <= q}; });
            break;
        case OpKind::greater:
            binary(x, y, z, a.shape, b.shape, out.shape, [](I p, I q) { return I{p > q}; });
            break;
        case OpKind::greaterEqual:
            binary(x, y, z, a.shape, b.shape, out.shape, [](I p, I q) { return I{p >= q}; });
            break;
        default:
            break;
    }
    if (divisionByZero) failNode(node, "integer division by zero");
}

// select picks a where the condition is nonzero and b elsewhere, with all three operands broadcast
// to the result. a, b and out are only moved as T bits, while the condition is read in its own
// type; a float NaN condition counts as nonzero.
template <class T>
void selectLoop(const void* condition, bool conditionIsFloat, const T* a, const T* b, T* out, const Shape& shapeC,
                const Shape& shapeA, const Shape& shapeB, const Shape& result) {
    const std::array<std::array<Index, maximumRank>, 3> strides{
        broadcastStrides(shapeC, result), broadcastStrides(shapeA, result), broadcastStrides(shapeB, result)};
    forEachRowOf<3>(result, strides,
                    [&](const std::array<Index, 3>& offsets, Index length, const std::array<Index, 3>& steps) {
                        for (Index index = 0; index < length; ++index) {
                            const Index at = offsets[0] + index * steps[0];
                            const bool chosen = conditionIsFloat ? static_cast<const float*>(condition)[at] != 0.0f
                                                                 : static_cast<const std::int32_t*>(condition)[at] != 0;
                            out[index] = chosen ? a[offsets[1] + index * steps[1]] : b[offsets[2] + index * steps[2]];
                        }
                        out += length;
                    });
}

float erfValue(float value) { return std::erf(value); }

// Elementwise unary op without broadcasting. It reads and writes out.shape.count() elements in
// flat order, so the input must hold at least that many.
void runUnary(const Node& node, ExecutionContext& context, bool floating) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const Index count = out.shape.count();
    if (!floating) {
        const std::int32_t* source = x.integers();
        std::int32_t* destination = out.integers();
        switch (node.kind) {
            // int32 neg, abs and square go through int64 and wrapping. Negating -2147483648, or
            // taking its abs, gives 2147483648, which wraps back to -2147483648.
            case OpKind::neg:
                for (Index i = 0; i < count; ++i) destination[i] = wrapping(-std::int64_t{source[i]});
                return;
            case OpKind::abs:
                for (Index i = 0; i < count; ++i) destination[i] = wrapping(std::llabs(std::int64_t{source[i]}));
                return;
            case OpKind::relu:
                for (Index i = 0; i < count; ++i) destination[i] = std::max(source[i], 0);
                return;
            case OpKind::square:
                for (Index i = 0; i < count; ++i) destination[i] = wrapping(std::int64_t{source[i]} * source[i]);
                return;
            // Kinds with no integer case here, such as exp, log and identity, copy the input bits
            // unchanged.
            default:
                std::memcpy(destination, source, static_cast<std::size_t>(count) * 4);
                return;
        }
    }
    const float* s = x.floats();
    float* d = out.floats();
    switch (node.kind) {
        case OpKind::neg:
            for (Index i = 0; i < count; ++i) d[i] = -s[i];
            return;
        case OpKind::abs:
            for (Index i = 0; i < count; ++i) d[i] = std::fabs(s[i]);
            return;
        case OpKind::exp:
            for (Index i = 0; i < count; ++i) d[i] = std::exp(s[i]);
            return;
        case OpKind::log:
            for (Index i = 0; i < count; ++i) d[i] = std::log(s[i]);
            return;
        case OpKind::sqrt:
            for (Index i = 0; i < count; ++i) d[i] = std::sqrt(s[i]);
            return;
        // By IEEE division and sqrt, rsqrt of 0 gives +inf and rsqrt of a negative number gives
        // NaN.
        case OpKind::rsqrt:
            for (Index i = 0; i < count; ++i) d[i] = 1.0f / std::sqrt(s[i]);
            return;
        // Computed as 1/(1+e^-x). For large negative x the exp overflows to inf and the result is
        // 0, not NaN.
        case OpKind::sigmoid:
            for (Index i = 0; i < count; ++i) d[i] = 1.0f / (1.0f + std::exp(-s[i]));
            return;
        case OpKind::tanh:
            for (Index i = 0; i < count; ++i) d[i] = std::tanh(s[i]);
            return;
        case OpKind::relu:
            for (Index i = 0; i < count; ++i) d[i] = s[i] > 0.0f ? s[i] : 0.0f;
            return;
        case OpKind::sin:
            for (Index i = 0; i < count; ++i) d[i] = std::sin(s[i]);
            return;
        case OpKind::cos:
            for (Index i = 0; i < count; ++i) d[i] = std::cos(s[i]);
            return;
        case OpKind::erf:
            for (Index i = 0; i < count; ++i) d[i] = erfValue(s[i]);
            return;
        case OpKind::floor:
            for (Index i = 0; i < count; ++i) d[i] = std::floor(s[i]);
            return;
        case OpKind::ceil:
            for (Index i = 0; i < count; ++i) d[i] = std::ceil(s[i]);
            return;
        case OpKind::square:
            for (Index i = 0; i < count; ++i) d[i] = s[i] * s[i];
            return;
        // identity, and any other kind that reaches here, copies the floats bit for bit.
        default:
            std::memcpy(d, s, static_cast<std::size_t>(count) * 4);
            return;
    }
}

std::int32_t toInt32(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// Converts between the float and int32 storage kinds; from is the operand's type. Types of the
// same kind share 4-byte storage, so their bits are copied unchanged. Float to int goes through
// toInt32, and int to float may round for magnitudes above 2^24.
void runCast(const Node& node, ExecutionContext& context, DType from) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const Index count = out.shape.count();
    if (isFloat(from) == isFloat(node.targetType)) {
        std::memcpy(out.data, x.data, static_cast<std::size_t>(count) * 4);
    } else if (isFloat(from)) {
        for (Index i = 0; i < count; ++i) out.integers()[i] = toInt32(x.floats()[i]);
    } else {
        for (Index i = 0; i < count; ++i) out.floats()[i] = static_cast<float>(x.integers()[i]);
    }
}

// Matrix product through cblas_sgemm over the last two axes, with batch axes broadcast. flagA and
// flagB transpose x and y when their rank exceeds 1. A rank-1 x is one row of k elements; a rank-1
// y is a column of k elements with n = 1, its length taken from x.
void runMatmul(const Node& node, ExecutionContext& context) {
    const Operand x = input(node, context, 0);
    const Operand y = input(node, context, 1);
    const Operand out = output(node, context);
    const Shape& xs = x.shape;
    const Shape& ys = y.shape;
    const bool transX = node.flagA && xs.rank > 1;
    const bool transY = node.flagB && ys.rank > 1;
    // m, k and n are the logical product dimensions after any transpose: x [.., 4, 5] transposed
    // gives m = 5 and k = 4.
    const Index m = xs.rank == 1 ? 1 : (transX ? xs[xs.rank - 1] : xs[xs.rank - 2]);
    const Index k = xs.rank == 1 ? xs[0] : (transX ? xs[xs.rank - 2] : xs[xs.rank - 1]);
    const Index n = ys.rank == 1 ? 1 : (transY ? ys[ys.rank - 2] : ys[ys.rank - 1]);
    const Index total = out.shape.count();
    if (total == 0) return;
    // With k = 0 every output element is an empty sum, so zeros are written without calling sgemm.
    if (k == 0) {
        std::fill_n(out.floats(), total, 0.0f);
        return;
    }
    // Elements per stored matrix, used to scale the batch strides; a rank-1 operand counts as one
    // matrix of k elements.
    const Index xMatrix = xs.rank == 1 ? k : xs[xs.rank - 2] * xs[xs.rank - 1];
    const Index yMatrix = ys.rank == 1 ? k : ys[ys.rank - 2] * ys[ys.rank - 1];
    // The output axes before the matrix part. Out [2,3,4,6] from x [2,3,4,5] and y [5,6] has
    // batchRank 4 - 1 - 1 = 2 and batch [2,3]. xBatch and yBatch take each operand's own leading
    // axes.
    const int batchRank = out.shape.rank - (xs.rank > 1 ? 1 : 0) - (ys.rank > 1 ? 1 : 0);
    Shape batch;
    batch.rank = batchRank;
    std::copy_n(out.shape.dims.begin(), batchRank, batch.dims.begin());
    Shape xBatch;
    xBatch.rank = std::max(0, xs.rank - 2);
    std::copy_n(xs.dims.begin(), xBatch.rank, xBatch.dims.begin());
    Shape yBatch;
    yBatch.rank = std::max(0, ys.rank - 2);
    std::copy_n(ys.dims.begin(), yBatch.rank, yBatch.dims.begin());
    // Leading dimensions of the row-major storage as held, before the transpose. A transposed x is
    // stored k×m, so its rows hold m elements, otherwise k; y rows hold k elements when
    // transposed, otherwise n.
    const Index lda = transX ? m : k;
    const Index ldb = transY ? k : n;
    const CBLAS_TRANSPOSE ta = transX ? CblasTrans : CblasNoTrans;
    const CBLAS_TRANSPOSE tb = transY ? CblasTrans : CblasNoTrans;

    // One call when the right operand is a single matrix and the left one's
    // batch can be folded into its rows.
    if (yBatch.count() == 1 && !transX && xBatch.count() == batch.count()) {
        // In the example above y has no batch, so the 6 matrices of x become one 24×5 by 5×6
        // product. This needs x untransposed and not broadcast, because only then do its batch
        // rows follow one another as a single (m·batch)×k matrix.
        cblas_sgemm(CblasRowMajor, ta, tb, static_cast<int>(m * batch.count()), static_cast<int>(n),
                    static_cast<int>(k), 1.0f, x.floats(), static_cast<int>(lda), y.floats(), static_cast<int>(ldb),
                    0.0f, out.floats(), static_cast<int>(n));
        return;
    }
    // Batch strides measured in elements of the operand buffers. The broadcast strides count whole
    // matrices, so each is multiplied by the matrix size. With x [4,5] and y [3,5,6], batch is
    // [3], x steps by 0 and y steps by 30.
    auto xStrides = broadcastStrides(xBatch, batch);
    auto yStrides = broadcastStrides(yBatch, batch);
    for (int axis = 0; axis < batchRank; ++axis) {
        xStrides[static_cast<std::size_t>(axis)] *= xMatrix;
        yStrides[static_cast<std::size_t>(axis)] *= yMatrix;
    }
    // Walk the batch one matrix at a time: treat the batch shape as rows of
    // length 1 by appending a unit dimension.
    Shape walk = batch;
    walk.dims[static_cast<std::size_t>(walk.rank++)] = 1;
    const std::array<std::array<Index, maximumRank>, 2> strides{xStrides, yStrides};
    float* result = out.floats();
    const Index resultMatrix = m * n;
    // Each callback handles one batch entry, with offsets to its x and y matrices; the row length
    // and steps are ignored. result moves on by m·n per call, so the output matrices are packed in
    // batch order.
    forEachRowOf<2>(walk, strides, [&](const std::array<Index, 2>& offsets, Index, const std::array<Index, 2>&) {
        cblas_sgemm(CblasRowMajor, ta, tb, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0f,
                    x.floats() + offsets[0], static_cast<int>(lda), y.floats() + offsets[1], static_cast<int>(ldb),
                    0.0f, result, static_cast<int>(n));
        result += resultMatrix;
    });
}

// Fully connected layer: weight is [n, k], x is flattened to m rows of k, and the output is x
// times weight transposed, plus bias, computed by one sgemm.
void runLinear(const Node& node, ExecutionContext& context) {
    const Operand x = input(node, context, 0);
    const Operand weight = input(node, context, 1);
    const Operand out = output(node, context);
    const Index n = weight.shape[0];
    const Index k = weight.shape[1];
    // m comes from x's element count. When k = 0 that count is 0, so m is taken from the output
    // instead. x [2,3,8] with weight [16,8] gives m = 48 / 8 = 6.
    const Index m = k == 0 ? (n == 0 ? 0 : out.shape.count() / n) : x.shape.count() / k;
    if (m == 0 || n == 0) return;
    float* result = out.floats();
    const bool hasBias = node.inputs.size() == 3;
    // The bias is copied into every output row first, and sgemm then runs with beta 1 to add the
    // product on top. Without bias, beta is 0 and the output's previous contents are not used.
    if (hasBias) {
        const float* bias = input(node, context, 2).floats();
        for (Index row = 0; row < m; ++row) std::memcpy(result + row * n, bias, static_cast<std::size_t>(n) * 4);
    }
    // With k = 0 the product is empty, so the output is the bias rows already written, or zeros.
    if (k == 0) {
        if (!hasBias) std::fill_n(result, m * n, 0.0f);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
                1.0f, x.floats(), static_cast<int>(k), weight.floats(), static_cast<int>(k), hasBias ? 1.0f : 0.0f,
                result, static_cast<int>(n));
}

// Splits a shape around one axis: the product before it, its size, and the
// product after it.
struct AxisSplit {
    Index outer = 1;
    Index size = 1;
    Index inner = 1;
};

// Shape [2,3,4] at axis 1 gives outer 2, size 3 and inner 4, so element (o, i, j) sits at (o·size
// + i)·inner + j. The axis kernels below index this way. A rank-0 shape gives all ones.
AxisSplit split(const Shape& shape, int axis) {
    AxisSplit result;
    for (int index = 0; index < shape.rank; ++index) {
        if (index < axis) result.outer *= shape[index];
        if (index > axis) result.inner *= shape[index];
    }
    result.size = shape.rank == 0 ? 1 : shape[axis];
    return result;
}

// Reads the first int32 of an index operand and sends negatives to failNode; the caller checks the
// upper bound.
std::int32_t readIndex(const Node& node, const Operand& operand) {
    const std::int32_t value = operand.integers()[0];
    if (value < 0) failNode(node, "negative index " + std::to_string(value));
    return value;
}

// Both slice kinds become a start offset plus per-axis strides over the input, and gatherStrided
// then copies out.shape elements from there. For slice, a negative begin counts from the end and
// is clamped into [0, dimension], and the step multiplies the stride. out.shape already fixes how
// many elements are taken.
void runSlice(const Node& node, ExecutionContext& context) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const auto strides = contiguous(x.shape);
    std::array<Index, maximumRank> steps = strides;
    Index start = 0;
    if (node.kind == OpKind::slice) {
        for (std::size_t index = 0; index < node.axes.size(); ++index) {
            const int axis = normalized(node.axes[index], x.shape.rank);
            const Index dimension = x.shape[axis];
            Index begin = node.listA[index];
            if (begin < 0) begin += dimension;
            begin = std::clamp<Index>(begin, 0, dimension);
            start += begin * strides[static_cast<std::size_t>(axis)];
            // Example: x [4,6], axis 1, begin -4, step 2. begin becomes 2, start becomes 2 and
            // steps become [6,2], so output element (i, j) reads input offset 2 + 6i + 2j.
            steps[static_cast<std::size_t>(axis)] *= node.listC[index];
        }
    } else {
        // sliceBySize reads one begin per axis from input 1 and takes the sizes from listA. A
        // begin that is negative, or that runs the size past the dimension, goes to failNode.
        const Operand begin = input(node, context, 1);
        for (int axis = 0; axis < x.shape.rank; ++axis) {
            const std::int32_t first = begin.integers()[axis];
            if (first < 0 || first + node.listA[static_cast<std::size_t>(axis)] > x.shape[axis])
                failNode(node, "slice at " + std::to_string(first) + " of " +
                                   std::to_string(node.listA[static_cast<std::size_t>(axis)]) + " leaves dimension " +
                                   std::to_string(axis) + " of " + x.shape.text());
            start += first * strides[static_cast<std::size_t>(axis)];
        }
    }
    // Empty results skip the gather. The input moves as int32 bits whatever its element type.
    if (out.shape.count() == 0) return;
    gatherStrided(static_cast<const std::int32_t*>(x.data) + start, out.shape, steps, out.integers());
}

// Concatenates along one axis. Each outer slab of the output holds each input's block of
// part.shape[axis]·inner elements in order, copied at a running offset. For out [2,5,3] from
// [2,2,3] and [2,3,3], outBlock is 15; per slab the first part copies 6 elements at offset 0 and
// the second copies 9 at offset 6.
void runConcat(const Node& node, ExecutionContext& context) {
    const Operand out = output(node, context);
    const int axis = normalized(node.axis, out.shape.rank);
    const AxisSplit whole = split(out.shape, axis);
    const Index outBlock = whole.size * whole.inner;
    Index offset = 0;
    for (std::size_t index = 0; index < node.inputs.size(); ++index) {
        const Operand part = input(node, context, index);
        const Index block = part.shape[axis] * whole.inner;
        for (Index outer = 0; outer < whole.outer; ++outer)
            std::memcpy(out.integers() + outer * outBlock + offset, part.integers() + outer * block,
                        static_cast<std::size_t>(block) * 4);
        offset += block;
    }
}

// Maps an output position on one axis to its input position, or to -1 for padding that takes the
// fill value. replicate clamps to the nearest edge; reflect mirrors without repeating the edge.
// With before 2 and size 4, positions 0 and 1 read 2 and 1, and position 6 reads 2.
Index padSource(Index position, Index before, Index size, PadMode mode) {
    Index source = position - before;
    if (source >= 0 && source < size) return source;
    if (mode == PadMode::replicate) return source < 0 ? 0 : size - 1;
    if (mode == PadMode::reflect) return source < 0 ? -source : 2 * (size - 1) - source;
    return -1;
}

// Pads by walking the output one last-axis row at a time. listA holds a before and after pair for
// each of the trailing listA.size()/2 axes. Only the before values are read; the far edge comes
// from out.shape. With rank 3 and four entries, axes 1 and 2 pad by listA[0] and listA[2].
void runPad(const Node& node, ExecutionContext& context) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const int rank = x.shape.rank;
    const int padded = static_cast<int>(node.listA.size() / 2);
    std::array<Index, maximumRank> before{};
    for (int index = 0; index < padded; ++index)
        before[static_cast<std::size_t>(rank - padded + index)] = node.listA[static_cast<std::size_t>(2 * index)];
    const Index total = out.shape.count();
    if (total == 0) return;
    const auto inStrides = contiguous(x.shape);
    std::array<Index, maximumRank> index{};
    const std::int32_t* source = x.integers();
    std::int32_t* destination = out.integers();
    // The fill value, bit for bit in the operand's storage type.
    std::int32_t fill = 0;
    // A float fill keeps its float bit pattern in the int32 word. An integer fill goes through
    // toInt32, so it truncates and saturates.
    if (isFloat(node.operandType)) {
        const float value = static_cast<float>(node.valueA);
        std::memcpy(&fill, &value, sizeof(fill));
    } else {
        fill = toInt32(static_cast<float>(node.valueA));
    }
    // A scalar has nothing to pad, so its one element is copied.
    if (rank == 0) {
        destination[0] = source[0];
        return;
    }
    const int last = rank - 1;
    // index holds the output position on every axis before the last. If any of those positions
    // falls in constant padding, outside turns the whole row into the fill value. Otherwise base
    // is the input row's start, and each column maps through padSource again.
    for (Index position = 0; position < total; position += out.shape[last]) {
        Index base = 0;
        bool outside = false;
        for (int axis = 0; axis < last; ++axis) {
            const Index src = padSource(index[static_cast<std::size_t>(axis)], before[static_cast<std::size_t>(axis)],
                                        x.shape[axis], node.padMode);
            if (src < 0) outside = true;
            base += src * inStrides[static_cast<std::size_t>(axis)];
        }
        for (Index column = 0; column < out.shape[last]; ++column) {
            const Index src = padSource(column, before[static_cast<std::size_t>(last)], x.shape[last], node.padMode);
            destination[position + column] = outside || src < 0 ? fill : source[base + src];
        }
        // Advances the odometer over the outer axes, carrying whenever an axis reaches its output
        // size.
        for (int axis = last - 1; axis >= 0; --axis) {
            if (++index[static_cast<std::size_t>(axis)] < out.shape[axis]) break;
            index[static_cast<std::size_t>(axis)] = 0;
        }
    }
}

// Tiles by mapping each output index to the input index modulo the input dimension, row by row.
// Input [2,3] tiled to [4,6] reads output (3, 4) from input (1, 1).
void runTile(const Node& node, ExecutionContext& context) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const Index total = out.shape.count();
    if (total == 0) return;
    const int rank = x.shape.rank;
    if (rank == 0) {
        out.integers()[0] = x.integers()[0];
        return;
    }
    const auto inStrides = contiguous(x.shape);
    const int last = rank - 1;
    std::array<Index, maximumRank> index{};
    for (Index position = 0; position < total; position += out.shape[last]) {
        Index base = 0;
        for (int axis = 0; axis < last; ++axis)
            base += (index[static_cast<std::size_t>(axis)] % x.shape[axis]) * inStrides[static_cast<std::size_t>(axis)];
        for (Index column = 0; column < out.shape[last]; ++column)
            out.integers()[position + column] = x.integers()[base + column % x.shape[last]];
        for (int axis = last - 1; axis >= 0; --axis) {
            if (++index[static_cast<std::size_t>(axis)] < out.shape[axis]) break;
            index[static_cast<std::size_t>(axis)] = 0;
        }
    }
}

// Gathers along one axis. For each outer slab and each index in flat order, one contiguous block
// of inner elements is copied, so the output is [outer, picks, inner] whatever shape the indices
// have. A negative index counts from the end once, and any index still outside [0, size) goes to
// failNode.
void runGather(const Node& node, ExecutionContext& context) {
    const Operand data = input(node, context, 0);
    const Operand indices = input(node, context, 1);
    const Operand out = output(node, context);
    const int axis = normalized(node.axis, data.shape.rank);
    const AxisSplit parts = split(data.shape, axis);
    const Index picks = indices.shape.count();
    std::int32_t* destination = out.integers();
    for (Index outer = 0; outer < parts.outer; ++outer) {
        for (Index pick = 0; pick < picks; ++pick) {
            Index chosen = indices.integers()[pick];
            if (chosen < 0) chosen += parts.size;
            if (chosen < 0 || chosen >= parts.size)
                failNode(node, "index " + std::to_string(indices.integers()[pick]) + " is out of range for size " +
                                   std::to_string(parts.size));
            std::memcpy(destination, data.integers() + (outer * parts.size + chosen) * parts.inner,
                        static_cast<std::size_t>(parts.inner) * 4);
            destination += parts.inner;
        }
    }
}

// One-hot encoding: the output has depth = node.count levels inserted at the axis, and the indices
// cover the other axes. The index at flat position outer·inner + inner turns on that level with
// valueA; every other level gets valueB. An index that is negative or at least depth matches no
// level. Integer outputs convert through toInt32.
void runOneHot(const Node& node, ExecutionContext& context) {
    const Operand indices = input(node, context, 0);
    const Operand out = output(node, context);
    const int axis = normalized(node.axis, out.shape.rank);
    const AxisSplit parts = split(out.shape, axis);
    const Index depth = node.count;
    const bool floating = isFloat(node.targetType);
    for (Index outer = 0; outer < parts.outer; ++outer) {
        for (Index level = 0; level < depth; ++level) {
            for (Index inner = 0; inner < parts.inner; ++inner) {
                const bool on = indices.integers()[outer * parts.inner + inner] == level;
                const Index at = (outer * depth + level) * parts.inner + inner;
                const double value = on ? node.valueA : node.valueB;
                if (floating) {
                    out.floats()[at] = static_cast<float>(value);
                } else {
                    out.integers()[at] = toInt32(static_cast<float>(value));
                }
            }
        }
    }
}

// Frames a signal along one axis. Frame f starts f·step entries into each outer slab and copies
// count entries along the axis, with their inner elements, as one contiguous block. x [100] with
// step 10 and count 25 copies elements 30 to 54 as frame 3.
void runFrame(const Node& node, ExecutionContext& context) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const int axis = normalized(node.axis, x.shape.rank);
    const AxisSplit parts = split(x.shape, axis);
    const Index frames = out.shape[axis];
    const Index length = node.count;
    std::int32_t* destination = out.integers();
    for (Index outer = 0; outer < parts.outer; ++outer) {
        const std::int32_t* base = x.integers() + outer * parts.size * parts.inner;
        for (Index frame = 0; frame < frames; ++frame) {
            const std::int32_t* start = base + frame * node.step * parts.inner;
            std::memcpy(destination, start, static_cast<std::size_t>(length * parts.inner) * 4);
            destination += length * parts.inner;
        }
    }
}

// Sum, mean, max or min over node.axes, or over every axis when the list is empty. The input is
// walked once in flat order: position counts input elements, and the stride offset gives each
// element's output slot.
void runReduction(const Node& node, ExecutionContext& context, bool floating) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const Shape& shape = x.shape;
    std::array<bool, maximumRank> reduced{};
    if (node.axes.empty()) {
        reduced.fill(true);
    } else {
        for (const std::int64_t axis : node.axes)
            reduced[static_cast<std::size_t>(normalized(axis, shape.rank))] = true;
    }
    // Output offsets over the input's dimensions: reduced axes step by 0.
    std::array<Index, maximumRank> outStrides{};
    // Kept axes get the output's row-major strides and reduced axes get 0. Input [2,3] reduced
    // over axis 1 gives [1,0], so row r of the input lands in out[r].
    Index stride = 1;
    for (int axis = shape.rank - 1; axis >= 0; --axis) {
        if (reduced[static_cast<std::size_t>(axis)]) continue;
        outStrides[static_cast<std::size_t>(axis)] = stride;
        stride *= shape[axis];
    }
    const Index outCount = out.shape.count();
    if (outCount == 0) return;
    // The number of elements folded into each output, used by the mean: input [2,3] reduced to two
    // outputs gives 3.
    const Index reducedCount = outCount == 0 ? 0 : shape.count() / outCount;
    const bool extreme = node.kind == OpKind::reduceMax || node.kind == OpKind::reduceMin;
    const bool wantMax = node.kind == OpKind::reduceMax;
    // Totals are held in double. Extremes start at -inf for max and +inf for min, so the first
    // value replaces them. Integer sums use a separate int64 vector. Float extremes record NaN
    // separately because NaN fails every comparison.
    std::vector<double> accumulator(
        static_cast<std::size_t>(outCount),
        extreme ? (wantMax ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity()) : 0.0);
    std::vector<std::int64_t> integerSums;
    if (!floating && !extreme) integerSums.assign(static_cast<std::size_t>(outCount), 0);
    std::vector<bool> sawNaN;
    if (extreme && floating) sawNaN.assign(static_cast<std::size_t>(outCount), false);
    Index position = 0;
    const std::array<std::array<Index, maximumRank>, 1> strides{outStrides};
    forEachRowOf<1>(shape, strides,
                    [&](const std::array<Index, 1>& offsets, Index length, const std::array<Index, 1>& steps) {
                        for (Index index = 0; index < length; ++index, ++position) {
                            const auto at = static_cast<std::size_t>(offsets[0] + index * steps[0]);
                            if (floating) {
                                const double value = x.floats()[position];
                                if (!extreme) {
                                    accumulator[at] += value;
                                } else if (std::isnan(value)) {
                                    sawNaN[at] = true;
                                } else if (wantMax ? value > accumulator[at] : value < accumulator[at]) {
                                    accumulator[at] = value;
                                }
                            } else {
                                const std::int32_t value = x.integers()[position];
                                if (!extreme) {
                                    integerSums[at] += value;
                                } else if (wantMax ? value > accumulator[at] : value < accumulator[at]) {
                                    accumulator[at] = value;
                                }
                            }
                        }
                    });
    // Finishing step: the mean divides by the reduced count, and a NaN seen makes a float max or
    // min NaN. Integer sums wrap to int32, and integer extremes are whole int32 values held
    // exactly in double.
    for (Index index = 0; index < outCount; ++index) {
        const auto at = static_cast<std::size_t>(index);
        if (floating) {
            double value = accumulator[at];
            if (node.kind == OpKind::reduceMean)
                value = reducedCount == 0 ? std::nan("") : value / static_cast<double>(reducedCount);
            if (extreme && sawNaN[at]) value = std::nan("");
            out.floats()[index] = static_cast<float>(value);
        } else {
            out.integers()[index] = extreme ? static_cast<std::int32_t>(accumulator[at]) : wrapping(integerSums[at]);
        }
    }
}

// Finds the index of the largest value in each lane along the axis; lane elements lie inner apart.
// The strict comparison keeps the first of equal maxima, NaN is skipped, and an empty or all-NaN
// lane yields 0. The output is laid out [outer, inner].
template <class T>
void argmaxLoop(const T* data, const AxisSplit& parts, std::int32_t* out) {
    for (Index outer = 0; outer < parts.outer; ++outer) {
        for (Index inner = 0; inner < parts.inner; ++inner) {
            const T* lane = data + outer * parts.size * parts.inner + inner;
            Index best = -1;
            for (Index index = 0; index < parts.size; ++index) {
                const T value = lane[index * parts.inner];
                if constexpr (std::is_floating_point_v<T>) {
                    if (std::isnan(value)) continue;
                }
                if (best < 0 || value > lane[best * parts.inner]) best = index;
            }
            *out++ = static_cast<std::int32_t>(best < 0 ? 0 : best);
        }
    }
}

void runArgmax(const Node& node, ExecutionContext& context, bool floating) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const AxisSplit parts = split(x.shape, normalized(node.axis, x.shape.rank));
    if (floating) {
        argmaxLoop(x.floats(), parts, out.integers());
    } else {
        argmaxLoop(x.integers(), parts, out.integers());
    }
}

// For each lane, sorts the positions 0..size-1 only as far as the first k, then writes values and
// positions laid out [outer, k, inner]. k must not exceed the lane size so the partial sort's
// middle iterator stays in range. flagA picks largest first; otherwise smallest comes first.
template <class T>
void topkLoop(const Node& node, const T* data, const AxisSplit& parts, T* values, std::int32_t* indices) {
    const Index k = node.count;
    const bool largest = node.flagA;
    std::vector<Index> order(static_cast<std::size_t>(parts.size));
    for (Index outer = 0; outer < parts.outer; ++outer) {
        for (Index inner = 0; inner < parts.inner; ++inner) {
            const T* lane = data + outer * parts.size * parts.inner + inner;
            // order is shared by all lanes, so it is reset to 0..size-1 before each sort.
            std::iota(order.begin(), order.end(), Index{0});
            // NaN sorts after every number; ties keep the lower index, so
            // the ordering is strict and weak.
            auto before = [&](Index left, Index right) {
                const T a = lane[left * parts.inner];
                const T b = lane[right * parts.inner];
                if constexpr (std::is_floating_point_v<T>) {
                    const bool nanA = std::isnan(a);
                    const bool nanB = std::isnan(b);
                    // When exactly one value is NaN, the number goes first, whether largest or
                    // smallest is wanted.
                    if (nanA != nanB) return nanB;
                    if (nanA) return left < right;
                }
                if (a != b) return largest ? a > b : a < b;
                return left < right;
            };
            std::partial_sort(order.begin(), order.begin() + k, order.end(), before);
            for (Index rank = 0; rank < k; ++rank) {
                const Index at = (outer * k + rank) * parts.inner + inner;
                values[at] = lane[order[static_cast<std::size_t>(rank)] * parts.inner];
                indices[at] = static_cast<std::int32_t>(order[static_cast<std::size_t>(rank)]);
            }
        }
    }
}

// values take the operand's type; indices are int32 in output 1.
void runTopk(const Node& node, ExecutionContext& context, bool floating) {
    const Operand x = input(node, context, 0);
    const Operand values = output(node, context, 0);
    const Operand indices = output(node, context, 1);
    const AxisSplit parts = split(x.shape, normalized(node.axis, x.shape.rank));
    if (floating) {
        topkLoop(node, x.floats(), parts, values.floats(), indices.integers());
    } else {
        topkLoop(node, x.integers(), parts, values.integers(), indices.integers());
    }
}

// Softmax and log softmax along one axis, lane by lane with stride inner. The lane maximum is
// subtracted before exp so no term exceeds 1, and the sum is taken in double. For lane [1,2,3] the
// sum is about 1.5032, softmax is about [0.0900, 0.2447, 0.6652], and log softmax subtracts about
// 3.4076, giving [-2.4076, -1.4076, -0.4076].
void runSoftmax(const Node& node, ExecutionContext& context) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const AxisSplit parts = split(x.shape, normalized(node.axis, x.shape.rank));
    const bool logarithmic = node.kind == OpKind::logSoftmax;
    for (Index outer = 0; outer < parts.outer; ++outer) {
        for (Index inner = 0; inner < parts.inner; ++inner) {
            const Index base = outer * parts.size * parts.inner + inner;
            const float* lane = x.floats() + base;
            float* result = out.floats() + base;
            float largest = -std::numeric_limits<float>::infinity();
            for (Index index = 0; index < parts.size; ++index) largest = std::max(largest, lane[index * parts.inner]);
            // A lane of only -inf would give -inf - (-inf) = NaN in every exponent. Using 0
            // instead makes each term exp(-inf) = 0.
            if (std::isinf(largest) && largest < 0) largest = 0;
            double sum = 0;
            for (Index index = 0; index < parts.size; ++index)
                sum += std::exp(double{lane[index * parts.inner]} - largest);
            // Log softmax is computed as x - (max + log sum), so it never takes the log of a
            // quotient that could underflow to 0.
            if (logarithmic) {
                const double shift = largest + std::log(sum);
                for (Index index = 0; index < parts.size; ++index)
                    result[index * parts.inner] = static_cast<float>(lane[index * parts.inner] - shift);
            } else {
                for (Index index = 0; index < parts.size; ++index)
                    result[index * parts.inner] =
                        static_cast<float>(std::exp(double{lane[index * parts.inner]} - largest) / sum);
            }
        }
    }
}

// Copies between a state array (in its own element type) and interpreter
// storage (floats or int32), over a strided window of the state.
void readStateWindow(const MLMultiArray& state, Index start, const Shape& shape,
                     const std::array<Index, maximumRank>& strides, void* destination) {
    // float16 states are widened to float32 as they are read. Every other state type is taken as
    // 4-byte elements and moved as int32 bits. start is an element offset into the state, shape
    // and strides pick the window from there, and destination is written densely.
    switch (state.dataType()) {
        case MLMultiArrayDataType::float16: {
            const std::uint16_t* source = state.data<std::uint16_t>() + start;
            auto* out = static_cast<float*>(destination);
            const std::array<std::array<Index, maximumRank>, 1> all{strides};
            forEachRowOf<1>(shape, all,
                            [&](const std::array<Index, 1>& offsets, Index length, const std::array<Index, 1>& steps) {
                                // Unit-stride rows use the bulk converter; strided rows convert
                                // one half at a time.
                                if (steps[0] == 1) {
                                    convertFloat16ToFloat32(source + offsets[0], out, static_cast<std::size_t>(length));
                                } else {
                                    for (Index index = 0; index < length; ++index)
                                        out[index] = halfBitsToFloat(source[offsets[0] + index * steps[0]]);
                                }
                                out += length;
                            });
            return;
        }
        default:
            gatherStrided(state.data<std::int32_t>() + start, shape, strides, static_cast<std::int32_t*>(destination));
            return;
    }
}

// The inverse of readStateWindow. source is read densely; float32 values are narrowed to float16
// for a float16 state, and other types are scattered as int32 bits.
void writeStateWindow(MLMultiArray& state, Index start, const Shape& shape,
                      const std::array<Index, maximumRank>& strides, const void* source) {
    switch (state.dataType()) {
        case MLMultiArrayDataType::float16: {
            std::uint16_t* destination = state.data<std::uint16_t>() + start;
            const auto* in = static_cast<const float*>(source);
            const std::array<std::array<Index, maximumRank>, 1> all{strides};
            forEachRowOf<1>(
                shape, all, [&](const std::array<Index, 1>& offsets, Index length, const std::array<Index, 1>& steps) {
                    if (steps[0] == 1) {
                        convertFloat32ToFloat16(in, destination + offsets[0], static_cast<std::size_t>(length));
                    } else {
                        for (Index index = 0; index < length; ++index)
                            destination[offsets[0] + index * steps[0]] = floatToHalfBits(in[index]);
                    }
                    in += length;
                });
            return;
        }
        default:
            scatterStrided(static_cast<const std::int32_t*>(source), shape, strides,
                           state.data<std::int32_t>() + start);
            return;
    }
}

// Checks that the node's state index names a present state array, then reads or writes it.
// Whole-state kinds move every element. Slice kinds move a window that starts at the index from
// input 0 along the axis, takes the output's or value's shape, and uses the state's own strides.
void runState(const Node& node, ExecutionContext& context, StateArrays states) {
    if (node.state < 0 || static_cast<std::size_t>(node.state) >= states.size() ||
        states[static_cast<std::size_t>(node.state)] == nullptr)
        failNode(node, "needs a state, and the prediction was given none");
    MLMultiArray& state = *states[static_cast<std::size_t>(node.state)];
    const Shape stateShape = Shape::from(state.shape());
    const auto strides = contiguous(stateShape);
    switch (node.kind) {
        case OpKind::readState:
            readStateWindow(state, 0, stateShape, strides, output(node, context).data);
            return;
        case OpKind::writeState:
            writeStateWindow(state, 0, stateShape, strides, input(node, context, 0).data);
            return;
        case OpKind::readStateSlice: {
            const int axis = normalized(node.axis, stateShape.rank);
            const Index first = readIndex(node, input(node, context, 0));
            // The window must end within the axis; readIndex has already rejected negatives. For
            // state [2,8,4] on axis 1 at 3 with output [2,2,4], the window starts at 3·4 = 12, so
            // output (a, b, c) reads state offset 12 + 32a + 4b + c.
            if (first + node.count > stateShape[axis])
                failNode(node, "reads " + std::to_string(node.count) + " entries at " + std::to_string(first) +
                                   " beyond dimension " + std::to_string(stateShape[axis]));
            const Operand out = output(node, context);
            readStateWindow(state, first * strides[static_cast<std::size_t>(axis)], out.shape, strides, out.data);
            return;
        }
        case OpKind::writeStateSlice: {
            const int axis = normalized(node.axis, stateShape.rank);
            const Index first = readIndex(node, input(node, context, 0));
            const Operand value = input(node, context, 1);
            // The extent along the axis comes from the value's shape, and the same end bound is
            // checked before any element is written.
            if (first + value.shape[axis] > stateShape[axis])
                failNode(node, "writes " + std::to_string(value.shape[axis]) + " entries at " + std::to_string(first) +
                                   " beyond dimension " + std::to_string(stateShape[axis]));
            writeStateWindow(state, first * strides[static_cast<std::size_t>(axis)], value.shape, strides, value.data);
            return;
        }
        default:
            return;
    }
}

}  // namespace

// Runs one node. floating tells each kernel whether the operands are float or int32, and the
// switch hands each kind to its kernel.
void executeNode(const Node& node, ExecutionContext& context, StateArrays states) {
    const bool floating = isFloat(node.operandType);
    const OpKind kind = node.kind;
    switch (kind) {
        case OpKind::add:
        case OpKind::sub:
        case OpKind::mul:
        case OpKind::div:
        case OpKind::minimum:
        case OpKind::maximum:
        case OpKind::pow:
        case OpKind::equal:
        case OpKind::notEqual:
        case OpKind::less:
        case OpKind::lessEqual:
        case OpKind::greater:
        case OpKind::greaterEqual:
            runArithmetic(node, context, floating);
            break;
        case OpKind::select: {
            const Operand condition = input(node, context, 0);
            const Operand a = input(node, context, 1);
            const Operand b = input(node, context, 2);
            const Operand out = output(node, context);
            // a, b and out are passed as int32 views even for float data, since select only moves
            // elements. The condition keeps its own type, given by conditionType.
            selectLoop(condition.data, isFloat(node.conditionType), a.integers(), b.integers(), out.integers(),
                       condition.shape, a.shape, b.shape, out.shape);
            break;
        }
        case OpKind::neg:
        case OpKind::abs:
        case OpKind::exp:
        case OpKind::log:
        case OpKind::sqrt:
        case OpKind::rsqrt:
        case OpKind::sigmoid:
        case OpKind::tanh:
        case OpKind::relu:
        case OpKind::sin:
        case OpKind::cos:
        case OpKind::erf:
        case OpKind::floor:
        case OpKind::ceil:
        case OpKind::square:
        case OpKind::identity:
            runUnary(node, context, floating);
            break;
        case OpKind::cast:
            runCast(node, context, node.operandType);
            break;
        case OpKind::matmul:
            runMatmul(node, context);
            break;
        case OpKind::linear:
            runLinear(node, context);
            break;
        case OpKind::reshape:
        case OpKind::squeeze:
        case OpKind::expandDims:
            // reshape, squeeze and expandDims leave row-major order unchanged, so the output is a
            // byte copy of the input.
            std::memcpy(output(node, context).data, input(node, context, 0).data,
                        static_cast<std::size_t>(output(node, context).shape.count()) * 4);
            break;
        case OpKind::transpose: {
            const Operand x = input(node, context, 0);
            const Operand out = output(node, context);
            // Transpose runs as a strided gather: output axis i steps by the stride of input axis
            // listA[i]. x [2,3] with listA [1,0] has strides [3,1] and permuted [1,3], so output
            // (i, j) reads input offset i + 3j.
            const auto strides = contiguous(x.shape);
            std::array<Index, maximumRank> permuted{};
            for (int axis = 0; axis < out.shape.rank; ++axis)
                permuted[static_cast<std::size_t>(axis)] =
                    strides[static_cast<std::size_t>(node.listA[static_cast<std::size_t>(axis)])];
            gatherStrided(x.integers(), out.shape, permuted, out.integers());
            break;
        }
        case OpKind::slice:
        case OpKind::sliceBySize:
            runSlice(node, context);
            break;
        case OpKind::concat:
            runConcat(node, context);
            break;
        case OpKind::pad:
            runPad(node, context);
            break;
        case OpKind::tile:
            runTile(node, context);
            break;
        case OpKind::gather:
            runGather(node, context);
            break;
        case OpKind::oneHot:
            runOneHot(node, context);
            break;
        case OpKind::frame:
            runFrame(node, context);
            break;
        case OpKind::reduceSum:
        case OpKind::reduceMean:
        case OpKind::reduceMax:
        case OpKind::reduceMin:
            runReduction(node, context, floating);
            break;
        case OpKind::argmax:
            runArgmax(node, context, floating);
            break;
        case OpKind::topk:
            runTopk(node, context, floating);
            break;
        case OpKind::softmax:
        case OpKind::logSoftmax:
            runSoftmax(node, context);
            break;
        case OpKind::readState:
        case OpKind::writeState:
        case OpKind::readStateSlice:
        case OpKind::writeStateSlice:
            runState(node, context, states);
            break;
    }
    // When roundsToHalf is set, the output buffer is handed to roundRunToFloat16 as floats,
    // whatever kind filled it.
    if (node.roundsToHalf) {
        const Operand out = output(node, context);
        roundRunToFloat16(out.floats(), static_cast<std::size_t>(out.shape.count()));
    }
}

}  // namespace platform::ml::runtime
