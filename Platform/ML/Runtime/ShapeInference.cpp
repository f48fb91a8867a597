/*
 * Works out the output shapes of one program node from its input shapes and attributes, and writes
 * them into `shapes`, which is indexed by value id. Each op kind either derives a shape or rejects
 * the node through failNode. Helpers in the anonymous namespace do the shared work: looking up
 * slots, normalizing axes, broadcasting, multiplying with an overflow check, and appending
 * dimensions within maximumRank. Input slots must already hold their shapes, so callers visit
 * producers before consumers. State ops read or check shapes against the `states` bindings, and
 * the write ops set no output.
 */
#include <algorithm>

#include "Platform/ML/Runtime/Program.hpp"

namespace platform::ml::runtime {
namespace {

// node.inputs holds value ids into `shapes`, and nothing here checks them, so `index` must be
// below node.inputs.size().
const Shape& inputShape(const Node& node, const std::vector<Shape>& shapes, std::size_t index) {
    return shapes[static_cast<std::size_t>(node.inputs[index])];
}

// This returns a reference, so assigning to it writes the slot in place. The index defaults to the
// first output, and topk also fills the second.
Shape& outputShape(const Node& node, std::vector<Shape>& shapes, std::size_t index = 0) {
    return shapes[static_cast<std::size_t>(node.outputs[index])];
}

// An axis counted from the end when negative, checked against the rank.
int normalizedAxis(const Node& node, std::int64_t axis, int rank) {
    if (axis < -rank || axis >= rank)
        failNode(node, "axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
    // With rank 3, axis -1 maps to 2 and axis 2 stays 2. Axes 3 and -4 were already rejected
    // above.
    return static_cast<int>(axis < 0 ? axis + rank : axis);
}

// Dimensions are aligned from the last axis, and axes that an operand lacks count as 1. For
// example, [4,1,3] with [5,1] gives rank 3 and takes 4 (right side missing), then 5 (1 against 5),
// then 3 (3 against 1), which yields [4,5,3].
Shape broadcast(const Node& node, const Shape& left, const Shape& right) {
    Shape result;
    result.rank = std::max(left.rank, right.rank);
    for (int index = 0; index < result.rank; ++index) {
        const int leftAxis = left.rank - result.rank + index;
        const int rightAxis = right.rank - result.rank + index;
        const std::int64_t a = leftAxis >= 0 ? left[leftAxis] : 1;
        const std::int64_t b = rightAxis >= 0 ? right[rightAxis] : 1;
        if (a != b && a != 1 && b != 1) failNode(node, "cannot broadcast " + left.text() + " with " + right.text());
        // When a is 1, b is taken, otherwise a. So a 0 against a 1 keeps 0, and equal sizes keep
        // either one.
        result.dims[static_cast<std::size_t>(index)] = a == 1 ? b : a;
    }
    return result;
}

std::int64_t checkedProduct(const Node& node, std::int64_t left, std::int64_t right) {
    // The test divides rather than multiplies, so it cannot overflow itself. A zero left factor
    // skips the test because the product is 0.
    if (left != 0 && right > maximumTensorElements / left) failNode(node, "result is too large");
    return left * right;
}

void push(const Node& node, Shape& shape, std::int64_t dimension) {
    if (shape.rank >= maximumRank) failNode(node, "result has more than 8 dimensions");
    shape.dims[static_cast<std::size_t>(shape.rank++)] = dimension;
}

}  // namespace

// Every case ends in a return, so an op kind with no case here leaves `shapes` untouched.
void inferNodeShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding> states) {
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
            // Comparisons take the same broadcast shape as arithmetic. Only shape is derived here,
            // not element type.
            outputShape(node, shapes) = broadcast(node, inputShape(node, shapes, 0), inputShape(node, shapes, 1));
            return;
        case OpKind::select:
            // All three operands must broadcast together, done pairwise: first inputs 0 and 1,
            // then that result with input 2.
            outputShape(node, shapes) =
                broadcast(node, broadcast(node, inputShape(node, shapes, 0), inputShape(node, shapes, 1)),
                          inputShape(node, shapes, 2));
            return;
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
        case OpKind::cast:
        case OpKind::softmax:
        case OpKind::logSoftmax:
            // For the softmax kinds the axis is only validated. The output keeps the input shape
            // either way.
            if (kind == OpKind::softmax || kind == OpKind::logSoftmax)
                normalizedAxis(node, node.axis, inputShape(node, shapes, 0).rank);
            outputShape(node, shapes) = inputShape(node, shapes, 0);
            return;

        case OpKind::matmul: {
            const Shape& x = inputShape(node, shapes, 0);
            const Shape& y = inputShape(node, shapes, 1);
            if (x.rank < 1 || y.rank < 1) failNode(node, "operands must have at least one dimension");
            // flagA and flagB swap the last two axes of x and y. A rank-1 x acts as a single row
            // of length K, and a rank-1 y as a single column. For example, x [2,3,4] and y [4,5]
            // with no flags give m=3, k=4, k2=4 and n=5.
            const std::int64_t m = x.rank == 1 ? 1 : (node.flagA ? x[x.rank - 1] : x[x.rank - 2]);
            const std::int64_t k = x.rank == 1 ? x[0] : (node.flagA ? x[x.rank - 2] : x[x.rank - 1]);
            const std::int64_t k2 = y.rank == 1 ? y[0] : (node.flagB ? y[y.rank - 1] : y[y.rank - 2]);
            const std::int64_t n = y.rank == 1 ? 1 : (node.flagB ? y[y.rank - 2] : y[y.rank - 1]);
            if (k != k2) failNode(node, "inner dimensions differ: " + x.text() + " x " + y.text());
            Shape xBatch;
            Shape yBatch;
            // Batch axes are every axis before the last two, so rank-1 and rank-2 operands
            // contribute none. In the example, the batch shapes [2] and [] broadcast to [2].
            xBatch.rank = std::max(0, x.rank - 2);
            yBatch.rank = std::max(0, y.rank - 2);
            std::copy_n(x.dims.begin(), xBatch.rank, xBatch.dims.begin());
            std::copy_n(y.dims.begin(), yBatch.rank, yBatch.dims.begin());
            Shape result = broadcast(node, xBatch, yBatch);
            // A rank-1 operand's m or n axis is dropped. The example becomes [2,3,5], and vector
            // times vector yields rank 0.
            if (x.rank > 1) push(node, result, m);
            if (y.rank > 1) push(node, result, n);
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::linear: {
            const Shape& x = inputShape(node, shapes, 0);
            const Shape& weight = inputShape(node, shapes, 1);
            // The weight is laid out as [N, K]. With x [8,16] and weight [32,16], the result is
            // [8,32].
            if (x.rank < 1 || weight.rank != 2) failNode(node, "needs x[..., K] and a weight [N, K]");
            if (x[x.rank - 1] != weight[1])
                failNode(node, "input " + x.text() + " does not fit weight " + weight.text());
            // The optional bias is checked only by its element count, so [32] and [1,32] both fit
            // N = 32.
            if (node.inputs.size() == 3 && inputShape(node, shapes, 2).count() != weight[0])
                failNode(node, "bias " + inputShape(node, shapes, 2).text() + " does not fit weight " + weight.text());
            Shape result = x;
            result.dims[static_cast<std::size_t>(result.rank - 1)] = weight[0];
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::reshape: {
            const Shape& x = inputShape(node, shapes, 0);
            // An entry of -1 in listA marks the axis to infer, and `known` is the product of all
            // other entries. For example, x [2,3,4] (24 elements) reshaped to [4,-1] gives known
            // 4, and the inferred axis becomes 24 / 4 = 6.
            Shape result = Shape::from(node.listA);
            std::int64_t known = 1;
            int inferred = -1;
            for (int axis = 0; axis < result.rank; ++axis) {
                if (result[axis] == -1) {
                    inferred = axis;
                } else {
                    known = checkedProduct(node, known, result[axis]);
                }
            }
            if (inferred >= 0) {
                // A known product of 0, as in [0,-1], is rejected here before it can be used as a
                // divisor.
                if (known == 0 || x.count() % known != 0)
                    failNode(node, "cannot reshape " + x.text() + " to " + shapeDescription(node.listA));
                result.dims[static_cast<std::size_t>(inferred)] = x.count() / known;
            } else if (known != x.count()) {
                failNode(node, "cannot reshape " + x.text() + " to " + shapeDescription(node.listA));
            }
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::transpose: {
            const Shape& x = inputShape(node, shapes, 0);
            if (static_cast<int>(node.listA.size()) != x.rank)
                failNode(node, "permutation " + shapeDescription(node.listA) + " does not fit " + x.text());
            Shape result;
            result.rank = x.rank;
            // `used` marks source axes already taken, so a repeated entry fails. Permutation
            // [2,0,1] of [4,5,6] gives [6,4,5].
            std::array<bool, maximumRank> used{};
            for (int axis = 0; axis < x.rank; ++axis) {
                const std::int64_t source = node.listA[static_cast<std::size_t>(axis)];
                if (source < 0 || source >= x.rank || used[static_cast<std::size_t>(source)])
                    failNode(node, "permutation " + shapeDescription(node.listA) + " is not a permutation");
                used[static_cast<std::size_t>(source)] = true;
                result.dims[static_cast<std::size_t>(axis)] = x[static_cast<int>(source)];
            }
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::slice: {
            const Shape& x = inputShape(node, shapes, 0);
            Shape result = x;
            std::array<bool, maximumRank> used{};
            // node.axes, listA (begin), listB (end) and listC (stride) are read side by side, one
            // entry per sliced axis. Axes that are not listed keep their size.
            for (std::size_t index = 0; index < node.axes.size(); ++index) {
                const int axis = normalizedAxis(node, node.axes[index], x.rank);
                if (used[static_cast<std::size_t>(axis)]) failNode(node, "an axis is sliced twice");
                used[static_cast<std::size_t>(axis)] = true;
                const std::int64_t dimension = x[axis];
                std::int64_t begin = node.listA[index];
                std::int64_t end = node.listB[index];
                // Negative bounds count from the end and are then clamped into [0, dimension]. For
                // example, with dimension 10, begin -3 becomes 7 and end 100 clamps to 10. Stride
                // 2 then gives (10 - 7 + 2 - 1) / 2 = 2 elements.
                if (begin < 0) begin += dimension;
                if (end < 0) end += dimension;
                begin = std::clamp<std::int64_t>(begin, 0, dimension);
                end = std::clamp<std::int64_t>(end, 0, dimension);
                const std::int64_t stride = node.listC[index];
                result.dims[static_cast<std::size_t>(axis)] = end > begin ? (end - begin + stride - 1) / stride : 0;
            }
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::sliceBySize: {
            const Shape& x = inputShape(node, shapes, 0);
            // Input 1 holds the begin offsets, whose values are not known here, so only its
            // element count is checked. The sizes come from listA.
            if (inputShape(node, shapes, 1).count() != x.rank || static_cast<int>(node.listA.size()) != x.rank)
                failNode(node, "begin and size must have one entry per dimension of " + x.text());
            Shape result = x;
            for (int axis = 0; axis < x.rank; ++axis) {
                // Each size may not exceed its dimension. Whether begin plus size fits is left
                // unchecked at this stage.
                if (node.listA[static_cast<std::size_t>(axis)] > x[axis])
                    failNode(node, "size " + shapeDescription(node.listA) + " exceeds " + x.text());
                result.dims[static_cast<std::size_t>(axis)] = node.listA[static_cast<std::size_t>(axis)];
            }
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::concat: {
            const Shape& first = inputShape(node, shapes, 0);
            // The axis is normalized against the first operand's rank. Every other operand must
            // match it on all other axes.
            const int axis = normalizedAxis(node, node.axis, first.rank);
            Shape result = first;
            for (std::size_t index = 1; index < node.inputs.size(); ++index) {
                const Shape& other = inputShape(node, shapes, index);
                if (other.rank != first.rank) failNode(node, "operands differ in rank");
                for (int dimension = 0; dimension < first.rank; ++dimension) {
                    if (dimension != axis && other[dimension] != first[dimension])
                        failNode(node, "cannot join " + first.text() + " and " + other.text());
                }
                // Sizes along the joined axis add up, so [2,3] and [2,5] on axis 1 give [2,8].
                result.dims[static_cast<std::size_t>(axis)] += other[axis];
            }
            // Only the joined dimension is compared with maximumTensorElements, and only after all
            // operands are summed.
            if (result[axis] > maximumTensorElements) failNode(node, "result is too large");
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::pad: {
            const Shape& x = inputShape(node, shapes, 0);
            // listA holds before/after pairs for the trailing dimensions, and an odd last entry is
            // ignored. For example, x [3,4,5] with listA {1,2} pads only the last axis, giving
            // 5+1+2 = 8.
            const int padded = static_cast<int>(node.listA.size() / 2);
            if (padded > x.rank) failNode(node, "pads more dimensions than " + x.text() + " has");
            Shape result = x;
            for (int index = 0; index < padded; ++index) {
                const int axis = x.rank - padded + index;
                const std::int64_t before = node.listA[static_cast<std::size_t>(2 * index)];
                const std::int64_t after = node.listA[static_cast<std::size_t>(2 * index + 1)];
                // Reflection needs each amount below the dimension: with a size of 4, at most 3 on
                // each side. The test does not apply when nothing is padded.
                if (node.padMode == PadMode::reflect && (before >= x[axis] || after >= x[axis]) && before + after > 0)
                    failNode(node, "reflection padding must be shorter than the dimension it pads");
                if (node.padMode == PadMode::replicate && x[axis] == 0 && before + after > 0)
                    failNode(node, "cannot replicate an empty dimension");
                result.dims[static_cast<std::size_t>(axis)] = x[axis] + before + after;
                if (result[axis] > maximumTensorElements) failNode(node, "result is too large");
            }
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::tile: {
            const Shape& x = inputShape(node, shapes, 0);
            // listA gives one repeat count per axis, and each resulting dimension is
            // overflow-checked on its own.
            if (static_cast<int>(node.listA.size()) != x.rank)
                failNode(node, "repetitions " + shapeDescription(node.listA) + " do not fit " + x.text());
            Shape result = x;
            for (int axis = 0; axis < x.rank; ++axis)
                result.dims[static_cast<std::size_t>(axis)] =
                    checkedProduct(node, x[axis], node.listA[static_cast<std::size_t>(axis)]);
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::squeeze: {
            const Shape& x = inputShape(node, shapes, 0);
            std::array<bool, maximumRank> removed{};
            // With no axes listed, every dimension of size 1 is removed. Listed axes must have
            // size 1, and listing one twice is harmless.
            if (node.axes.empty()) {
                for (int axis = 0; axis < x.rank; ++axis) removed[static_cast<std::size_t>(axis)] = x[axis] == 1;
            } else {
                for (const std::int64_t entry : node.axes) {
                    const int axis = normalizedAxis(node, entry, x.rank);
                    if (x[axis] != 1)
                        failNode(node, "cannot squeeze dimension " + std::to_string(axis) + " of " + x.text());
                    removed[static_cast<std::size_t>(axis)] = true;
                }
            }
            Shape result;
            for (int axis = 0; axis < x.rank; ++axis) {
                if (!removed[static_cast<std::size_t>(axis)]) push(node, result, x[axis]);
            }
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::expandDims: {
            const Shape& x = inputShape(node, shapes, 0);
            // Axes are normalized against the output rank, since they name places in the result.
            // For example, x [3,4] with axes {0,-1} gives rank 4, inserts at positions 0 and 3,
            // and yields [1,3,4,1].
            const int rank = x.rank + static_cast<int>(node.axes.size());
            if (rank > maximumRank) failNode(node, "result has more than 8 dimensions");
            std::array<bool, maximumRank> inserted{};
            for (const std::int64_t entry : node.axes) {
                const int axis = normalizedAxis(node, entry, rank);
                if (inserted[static_cast<std::size_t>(axis)]) failNode(node, "an axis is inserted twice");
                inserted[static_cast<std::size_t>(axis)] = true;
            }
            Shape result;
            result.rank = rank;
            int source = 0;
            for (int axis = 0; axis < rank; ++axis)
                result.dims[static_cast<std::size_t>(axis)] =
                    inserted[static_cast<std::size_t>(axis)] ? 1 : x[source++];
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::gather: {
            const Shape& data = inputShape(node, shapes, 0);
            const Shape& indices = inputShape(node, shapes, 1);
            // The result is data's axes before `axis`, then the whole indices shape, then data's
            // axes after `axis`. Data [10,20,30] on axis 1 with indices [4,5] gives [10,4,5,30].
            const int axis = normalizedAxis(node, node.axis, data.rank);
            Shape result;
            for (int index = 0; index < axis; ++index) push(node, result, data[index]);
            for (int index = 0; index < indices.rank; ++index) push(node, result, indices[index]);
            for (int index = axis + 1; index < data.rank; ++index) push(node, result, data[index]);
            // `total` is computed only so that checkedProduct rejects an oversized result. The
            // value itself is unused.
            std::int64_t total = 1;
            for (int index = 0; index < result.rank; ++index) total = checkedProduct(node, total, result[index]);
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::oneHot: {
            const Shape& indices = inputShape(node, shapes, 0);
            // The new axis of length node.count may sit anywhere from 0 to rank, hence rank + 1.
            // Indices [3,4] with axis -1 give [3,4,count].
            const int axis = normalizedAxis(node, node.axis, indices.rank + 1);
            Shape result;
            for (int index = 0; index < axis; ++index) push(node, result, indices[index]);
            push(node, result, node.count);
            for (int index = axis; index < indices.rank; ++index) push(node, result, indices[index]);
            checkedProduct(node, indices.count(), node.count);
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::frame: {
            const Shape& x = inputShape(node, shapes, 0);
            const int axis = normalizedAxis(node, node.axis, x.rank);
            const std::int64_t length = x[axis];
            // A frame of node.count samples starts every node.step samples. For example, length
            // 10, count 4 and step 3 give 1 + 6 / 3 = 3 frames, starting at 0, 3 and 6. A length
            // shorter than count gives 0 frames.
            const std::int64_t frames = length >= node.count ? 1 + (length - node.count) / node.step : 0;
            Shape result;
            for (int index = 0; index < axis; ++index) push(node, result, x[index]);
            push(node, result, frames);
            push(node, result, node.count);
            for (int index = axis + 1; index < x.rank; ++index) push(node, result, x[index]);
            std::int64_t total = 1;
            for (int index = 0; index < result.rank; ++index) total = checkedProduct(node, total, result[index]);
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::reduceSum:
        case OpKind::reduceMean:
        case OpKind::reduceMax:
        case OpKind::reduceMin: {
            const Shape& x = inputShape(node, shapes, 0);
            std::array<bool, maximumRank> reduced{};
            // An empty axis list reduces every axis, and repeated axes are harmless. With flagA,
            // reduced axes stay as size 1. For example, x [2,3,4] reduced on axis 1 gives [2,1,4],
            // or [2,4] without flagA.
            if (node.axes.empty()) {
                reduced.fill(true);
            } else {
                for (const std::int64_t entry : node.axes)
                    reduced[static_cast<std::size_t>(normalizedAxis(node, entry, x.rank))] = true;
            }
            Shape result;
            for (int axis = 0; axis < x.rank; ++axis) {
                if (!reduced[static_cast<std::size_t>(axis)]) {
                    push(node, result, x[axis]);
                } else {
                    // Max and min of an empty axis have no value, so they are rejected. Sum and
                    // mean of an empty axis pass.
                    if ((kind == OpKind::reduceMax || kind == OpKind::reduceMin) && x[axis] == 0)
                        failNode(node, "cannot take the extreme of an empty dimension");
                    if (node.flagA) push(node, result, 1);
                }
            }
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::argmax:
        case OpKind::topk: {
            const Shape& x = inputShape(node, shapes, 0);
            const int axis = normalizedAxis(node, node.axis, x.rank);
            // argmax drops its axis, or keeps it as size 1 with flagA. topk instead sets the axis
            // to k and gives both outputs that same shape.
            if (kind == OpKind::argmax) {
                if (x[axis] == 0) failNode(node, "cannot take the argmax of an empty dimension");
                Shape result;
                for (int index = 0; index < x.rank; ++index) {
                    if (index != axis) {
                        push(node, result, x[index]);
                    } else if (node.flagA) {
                        push(node, result, 1);
                    }
                }
                outputShape(node, shapes) = result;
            } else {
                if (node.count > x[axis])
                    failNode(node,
                             "k = " + std::to_string(node.count) + " exceeds dimension " + std::to_string(x[axis]));
                Shape result = x;
                result.dims[static_cast<std::size_t>(axis)] = node.count;
                outputShape(node, shapes, 0) = result;
                outputShape(node, shapes, 1) = result;
            }
            return;
        }
        case OpKind::readState:
        case OpKind::readStateSlice: {
            // node.state indexes `states` without a bounds check, and the result starts from the
            // bound shape.
            const StateBinding& state = states[static_cast<std::size_t>(node.state)];
            Shape result = state.shape;
            if (kind == OpKind::readStateSlice) {
                // Input 0 is the runtime position of the slice, so only its single element is
                // checked. The axis then shrinks to node.count.
                if (inputShape(node, shapes, 0).count() != 1) failNode(node, "the index must hold one value");
                const int axis = normalizedAxis(node, node.axis, state.shape.rank);
                if (node.count > state.shape[axis])
                    failNode(node, "slice of " + std::to_string(node.count) + " exceeds state " + state.shape.text());
                result.dims[static_cast<std::size_t>(axis)] = node.count;
            }
            outputShape(node, shapes) = result;
            return;
        }
        case OpKind::writeState: {
            const StateBinding& state = states[static_cast<std::size_t>(node.state)];
            // A whole-state write must match the bound shape exactly. It produces no output shape.
            if (!(inputShape(node, shapes, 0) == state.shape))
                failNode(node, "writes " + inputShape(node, shapes, 0).text() + " into state \"" + state.name +
                                   "\" of " + state.shape.text());
            return;
        }
        case OpKind::writeStateSlice: {
            const StateBinding& state = states[static_cast<std::size_t>(node.state)];
            if (inputShape(node, shapes, 0).count() != 1) failNode(node, "the index must hold one value");
            const Shape& value = inputShape(node, shapes, 1);
            const int axis = normalizedAxis(node, node.axis, state.shape.rank);
            // The value must equal the state on every axis except `axis`, where it may be shorter.
            // For example, state [4,100] on axis 1 accepts [4,30] but not [4,101] or [3,30].
            bool fits = value.rank == state.shape.rank;
            for (int index = 0; fits && index < value.rank; ++index)
                fits = index == axis ? value[index] <= state.shape[index] : value[index] == state.shape[index];
            if (!fits)
                failNode(node,
                         "writes " + value.text() + " into state \"" + state.name + "\" of " + state.shape.text());
            return;
        }
    }
}

}  // namespace platform::ml::runtime
