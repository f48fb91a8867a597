#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Platform/ML/Runtime/Program.hpp"

// Loops and small helpers the kernels of Ops/ share. Inside the interpreter
// every element is 4 bytes (float or int32), so kernels that only move
// elements handle both kinds as int32.
namespace platform::ml::runtime {

using Index = std::int64_t;

struct Operand {
    void* data;
    const Shape& shape;
    float* floats() const { return static_cast<float*>(data); }
    std::int32_t* integers() const { return static_cast<std::int32_t*>(data); }
};

inline Operand input(const Node& node, ExecutionContext& context, std::size_t index) {
    const auto id = static_cast<std::size_t>(node.inputs[index]);
    return {context.data[id], context.shapes[id]};
}

inline Operand output(const Node& node, ExecutionContext& context, std::size_t index = 0) {
    const auto id = static_cast<std::size_t>(node.outputs[index]);
    return {context.data[id], context.shapes[id]};
}

// Copies the first input to the output bit for bit, floats and integers
// alike (4-byte elements).
inline void runCopy(const Node& node, ExecutionContext& context, StateArrays) {
    const Operand out = output(node, context);
    const void* from = input(node, context, 0).data;
    // In place, the result already holds the operand.
    if (out.data != from) std::memcpy(out.data, from, static_cast<std::size_t>(out.shape.count()) * 4);
}

inline int normalized(std::int64_t axis, int rank) { return static_cast<int>(axis < 0 ? axis + rank : axis); }

inline std::array<Index, maximumRank> contiguous(const Shape& shape) {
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
inline std::array<Index, maximumRank> broadcastStrides(const Shape& operand, const Shape& result) {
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
    if (shape.count() == 0) return;
    std::array<Index, N> offsets{};
    if (shape.rank == 0) {
        std::array<Index, N> steps{};
        row(offsets, Index{1}, steps);
        return;
    }
    const int last = shape.rank - 1;
    std::array<Index, N> steps{};
    for (std::size_t operand = 0; operand < N; ++operand)
        steps[operand] = strides[operand][static_cast<std::size_t>(last)];
    std::array<Index, maximumRank> index{};
    for (;;) {
        row(offsets, shape[last], steps);
        int axis = last;
        for (;;) {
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

// The same strided view with fewer axes: axes of size 1 dropped, and an
// axis folded into the one before it where the two step as one (a view
// that is contiguous in the end has one axis). The elements and their order
// stay the same; only the rows a walk visits grow longer.
struct CompactView {
    Shape shape;
    std::array<std::array<Index, maximumRank>, 1> strides{};
};

inline CompactView compactView(const Shape& shape, const std::array<Index, maximumRank>& strides) {
    CompactView view;
    for (int axis = 0; axis < shape.rank; ++axis) {
        const Index size = shape[axis];
        const Index stride = strides[static_cast<std::size_t>(axis)];
        if (size == 1) continue;
        if (view.shape.rank > 0) {
            const auto previous = static_cast<std::size_t>(view.shape.rank - 1);
            if (view.strides[0][previous] == stride * size) {
                view.shape.dims[previous] *= size;
                view.strides[0][previous] = stride;
                continue;
            }
        }
        view.shape.dims[static_cast<std::size_t>(view.shape.rank)] = size;
        view.strides[0][static_cast<std::size_t>(view.shape.rank)] = stride;
        ++view.shape.rank;
    }
    return view;
}

// Copies the elements of a strided view into contiguous storage.
template <class T>
void gatherStrided(const T* source, const Shape& shape, const std::array<Index, maximumRank>& strides, T* destination) {
    const CompactView view = compactView(shape, strides);
    forEachRowOf<1>(view.shape, view.strides,
                    [&](const std::array<Index, 1>& offsets, Index length, const std::array<Index, 1>& steps) {
                        const T* row = source + offsets[0];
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
    const CompactView view = compactView(shape, strides);
    forEachRowOf<1>(view.shape, view.strides,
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

inline std::int32_t wrapping(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

inline std::int32_t toInt32(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// Splits a shape around one axis: the product before it, its size, and the
// product after it.
struct AxisSplit {
    Index outer = 1;
    Index size = 1;
    Index inner = 1;
};

inline AxisSplit split(const Shape& shape, int axis) {
    AxisSplit result;
    for (int index = 0; index < shape.rank; ++index) {
        if (index < axis) result.outer *= shape[index];
        if (index > axis) result.inner *= shape[index];
    }
    result.size = shape.rank == 0 ? 1 : shape[axis];
    return result;
}

inline std::int32_t readIndex(const Node& node, const Operand& operand) {
    const std::int32_t value = operand.integers()[0];
    if (value < 0) failNode(node, "negative index " + std::to_string(value));
    return value;
}

}  // namespace platform::ml::runtime
