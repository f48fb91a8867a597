// Reductions over axes, and the ops that select along one axis: argmax,
// topk, softmax and log_softmax.
#include <numeric>

#include "Platform/ML/Runtime/KernelSupport.hpp"
#include "Platform/ML/Runtime/Op.hpp"

namespace platform::ml::runtime {
namespace {

// --- reduce_sum, reduce_mean, reduce_max, reduce_min ---------------------

enum class Reduction : std::uint8_t { sum, mean, max, min };

struct ReductionAttributes {
    std::vector<std::int64_t> axes;  // empty: every dimension
    bool keepDims = false;
};

template <Reduction kind>
void buildReduction(OpBuild& build) {
    // Only the mean needs a float operand; sum, max and min also accept integers.
    if (kind == Reduction::mean) build.requireFloat(0);
    // With no "axes" attribute the stored list is empty, which the shape and run steps read as
    // reducing every dimension.
    build.keep(ReductionAttributes{build.attributes.integers("axes", std::vector<std::int64_t>{}),
                                   build.attributes.boolean("keepDims", false)});
    build.out.push_back(build.in[0]);
}

template <Reduction kind>
void reductionShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& attributes = node.attributes<ReductionAttributes>();
    const Shape& x = inputShape(node, shapes, 0);
    // One flag per dimension. An axis listed twice only sets its flag twice, so repeated axes are
    // harmless, and negative axes are normalized first.
    std::array<bool, maximumRank> reduced{};
    if (attributes.axes.empty()) {
        reduced.fill(true);
    } else {
        for (const std::int64_t entry : attributes.axes)
            reduced[static_cast<std::size_t>(normalizedAxis(node, entry, x.rank))] = true;
    }
    Shape result;
    for (int axis = 0; axis < x.rank; ++axis) {
        if (!reduced[static_cast<std::size_t>(axis)]) {
            push(node, result, x[axis]);
        } else {
            // Sum and mean of an empty dimension are allowed (sum gives 0, mean gives NaN), but
            // max and min have no value to return, so they are rejected here before any kernel
            // runs.
            if ((kind == Reduction::max || kind == Reduction::min) && x[axis] == 0)
                failNode(node, "cannot take the extreme of an empty dimension");
            // Without keepDims the reduced axis is dropped. With it the axis stays with length 1,
            // so [2,3,4] reduced over axis 1 gives [2,1,4] instead of [2,4].
            if (attributes.keepDims) push(node, result, 1);
        }
    }
    outputShape(node, shapes) = result;
}

// Sums in double (int64 for integers, wrapping at the end); the extremes
// skip NaN but return NaN when one was seen.
template <Reduction kind>
void runReduction(const Node& node, ExecutionContext& context, StateArrays) {
    const auto& axes = node.attributes<ReductionAttributes>().axes;
    const bool floating = isFloat(node.operandType);
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const Shape& shape = x.shape;
    std::array<bool, maximumRank> reduced{};
    if (axes.empty()) {
        reduced.fill(true);
    } else {
        // This uses normalized rather than normalizedAxis because the axes were already checked
        // against the rank when shapes were computed.
        for (const std::int64_t axis : axes) reduced[static_cast<std::size_t>(normalized(axis, shape.rank))] = true;
    }
    // Output offsets over the input's dimensions: reduced axes step by 0.
    std::array<Index, maximumRank> outStrides{};
    Index stride = 1;
    // Going from the innermost axis outward, each kept axis gets the row-major stride it has in
    // the output. For example, shape [2,3,4] reduced over axis 1 gives strides {4,0,1}, so input
    // element (i,j,k) accumulates into output slot i*4+k.
    for (int axis = shape.rank - 1; axis >= 0; --axis) {
        if (reduced[static_cast<std::size_t>(axis)]) continue;
        outStrides[static_cast<std::size_t>(axis)] = stride;
        stride *= shape[axis];
    }
    const Index outCount = out.shape.count();
    // When nothing is produced there is nothing to accumulate, and the division below would be by
    // zero.
    if (outCount == 0) return;
    // The number of input elements folded into each output slot, e.g. 24/8 = 3 for [2,3,4] over
    // axis 1. It is 0 when a reduced dimension is empty, which makes the mean NaN.
    const Index reducedCount = outCount == 0 ? 0 : shape.count() / outCount;
    constexpr bool extreme = kind == Reduction::max || kind == Reduction::min;
    constexpr bool wantMax = kind == Reduction::max;
    // Extremes start at the identity of their comparison (minus infinity for max, plus infinity
    // for min), so the first real value always replaces it. Sums start at 0.
    std::vector<double> accumulator(
        static_cast<std::size_t>(outCount),
        extreme ? (wantMax ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity()) : 0.0);
    std::vector<std::int64_t> integerSums;
    // Integer sums go into a separate int64 array so that exact totals are kept; integer extremes
    // reuse the double array, which holds any int32 exactly.
    if (!floating && !extreme) integerSums.assign(static_cast<std::size_t>(outCount), 0);
    std::vector<bool> sawNaN;
    if (extreme && floating) sawNaN.assign(static_cast<std::size_t>(outCount), false);
    // This is the flat index into the input. It only stays correct because the walk visits the
    // input in row-major order, one element per step.
    Index position = 0;
    // The input is read in order, so axes that step alike in the output
    // fold together and the walk visits longer rows.
    const CompactView view = compactView(shape, outStrides);
    forEachRowOf<1>(view.shape, view.strides,
                    [&](const std::array<Index, 1>& offsets, Index length, const std::array<Index, 1>& steps) {
                        for (Index index = 0; index < length; ++index, ++position) {
                            // The output slot comes from the folded output strides; reduced axes
                            // step by 0, so consecutive input elements can land in the same slot.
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
    for (Index index = 0; index < outCount; ++index) {
        const auto at = static_cast<std::size_t>(index);
        if (floating) {
            double value = accumulator[at];
            // Dividing the double sum once at the end, e.g. 6.0 over 3 elements gives 2.0, avoids
            // rounding on every step.
            if (kind == Reduction::mean)
                value = reducedCount == 0 ? std::nan("") : value / static_cast<double>(reducedCount);
            if (extreme && sawNaN[at]) value = std::nan("");
            out.floats()[index] = static_cast<float>(value);
        } else {
            // For integer extremes the double accumulator holds an input value exactly, so the
            // cast back to int32 is exact.
            out.integers()[index] = extreme ? static_cast<std::int32_t>(accumulator[at]) : wrapping(integerSums[at]);
        }
    }
}
// --- argmax --------------------------------------------------------------

struct ArgmaxAttributes {
    std::int64_t axis = -1;
    bool keepDims = false;
};

void buildArgmax(OpBuild& build) {
    // The axis defaults to the last one. The output is always int32, whatever the operand type.
    build.keep(ArgmaxAttributes{build.attributes.integer("axis", -1), build.attributes.boolean("keepDims", false)});
    build.out.push_back(DType::i32);
}

void argmaxShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& attributes = node.attributes<ArgmaxAttributes>();
    const Shape& x = inputShape(node, shapes, 0);
    const int axis = normalizedAxis(node, attributes.axis, x.rank);
    // An empty axis has no index to return, so it is rejected at shape time.
    if (x[axis] == 0) failNode(node, "cannot take the argmax of an empty dimension");
    Shape result;
    for (int index = 0; index < x.rank; ++index) {
        if (index != axis) {
            push(node, result, x[index]);
        } else if (attributes.keepDims) {
            push(node, result, 1);
        }
    }
    outputShape(node, shapes) = result;
}

// The first largest value wins; NaN is skipped.
template <class T>
void argmaxLoop(const T* data, const AxisSplit& parts, std::int32_t* out) {
    for (Index outer = 0; outer < parts.outer; ++outer) {
        for (Index inner = 0; inner < parts.inner; ++inner) {
            // Each lane runs along the chosen axis with a step of inner. For [2,3,4] over axis 1
            // (outer 2, size 3, inner 4), lane (outer 1, inner 2) starts at 1*12+2 = 14 and reads
            // 14, 18 and 22.
            const T* lane = data + outer * parts.size * parts.inner + inner;
            Index best = -1;
            for (Index index = 0; index < parts.size; ++index) {
                const T value = lane[index * parts.inner];
                if constexpr (std::is_floating_point_v<T>) {
                    if (std::isnan(value)) continue;
                }
                // The comparison is strict, so an equal later value never replaces the current
                // best.
                if (best < 0 || value > lane[best * parts.inner]) best = index;
            }
            *out++ = static_cast<std::int32_t>(best < 0 ? 0 : best);
        }
    }
}

void runArgmax(const Node& node, ExecutionContext& context, StateArrays) {
    const bool floating = isFloat(node.operandType);
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const AxisSplit parts = split(x.shape, normalized(node.attributes<ArgmaxAttributes>().axis, x.shape.rank));
    if (floating) {
        argmaxLoop(x.floats(), parts, out.integers());
    } else {
        argmaxLoop(x.integers(), parts, out.integers());
    }
}
// --- topk ----------------------------------------------------------------

struct TopkAttributes {
    std::int64_t k = 0;
    std::int64_t axis = -1;
    bool largest = true;
};

void buildTopk(OpBuild& build) {
    TopkAttributes attributes;
    attributes.k = build.attributes.integer("k");
    // k is checked here against the global element limit. The check against the actual axis length
    // waits for the shape step, and k = 0 is allowed, giving an empty output.
    if (attributes.k < 0 || attributes.k > maximumTensorElements) build.fail("bad k");
    attributes.axis = build.attributes.integer("axis", -1);
    attributes.largest = build.attributes.boolean("largest", true);
    build.keep(attributes);
    // Two outputs: the values keep the operand type, and the indices are int32.
    build.out.push_back(build.in[0]);
    build.out.push_back(DType::i32);
}

void topkShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& attributes = node.attributes<TopkAttributes>();
    const Shape& x = inputShape(node, shapes, 0);
    const int axis = normalizedAxis(node, attributes.axis, x.rank);
    if (attributes.k > x[axis])
        failNode(node, "k = " + std::to_string(attributes.k) + " exceeds dimension " + std::to_string(x[axis]));
    // Both outputs share the input's shape with the chosen axis shortened to k, e.g. [2,5,4] with
    // k = 2 gives [2,2,4].
    Shape result = x;
    result.dims[static_cast<std::size_t>(axis)] = attributes.k;
    outputShape(node, shapes, 0) = result;
    outputShape(node, shapes, 1) = result;
}

template <class T>
void topkLoop(const TopkAttributes& attributes, const T* data, const AxisSplit& parts, T* values,
              std::int32_t* indices) {
    const Index k = attributes.k;
    const bool largest = attributes.largest;
    // One scratch list of lane positions is reused for every lane; the iota below resets it to
    // 0..size-1 each time.
    std::vector<Index> order(static_cast<std::size_t>(parts.size));
    for (Index outer = 0; outer < parts.outer; ++outer) {
        for (Index inner = 0; inner < parts.inner; ++inner) {
            const T* lane = data + outer * parts.size * parts.inner + inner;
            std::iota(order.begin(), order.end(), Index{0});
            // NaN sorts after every number; ties keep the lower index, so
            // the ordering is strict and weak.
            auto before = [&](Index left, Index right) {
                const T a = lane[left * parts.inner];
                const T b = lane[right * parts.inner];
                if constexpr (std::is_floating_point_v<T>) {
                    const bool nanA = std::isnan(a);
                    const bool nanB = std::isnan(b);
                    // When exactly one side is NaN, the number goes first, whether largest or
                    // smallest values are wanted.
                    if (nanA != nanB) return nanB;
                    if (nanA) return left < right;
                }
                if (a != b) return largest ? a > b : a < b;
                return left < right;
            };
            // Only the first k positions are put in order; the rest of the list stays unsorted. k
            // never exceeds size, because the shape step rejects a larger k.
            std::partial_sort(order.begin(), order.begin() + k, order.end(), before);
            for (Index rank = 0; rank < k; ++rank) {
                // This output index uses k in place of the axis length. For example, with k 2 and
                // inner 4, outer 1, rank 1 and inner 3 give (2+1)*4+3 = 15.
                const Index at = (outer * k + rank) * parts.inner + inner;
                values[at] = lane[order[static_cast<std::size_t>(rank)] * parts.inner];
                indices[at] = static_cast<std::int32_t>(order[static_cast<std::size_t>(rank)]);
            }
        }
    }
}

void runTopk(const Node& node, ExecutionContext& context, StateArrays) {
    const auto& attributes = node.attributes<TopkAttributes>();
    const bool floating = isFloat(node.operandType);
    const Operand x = input(node, context, 0);
    const Operand values = output(node, context, 0);
    const Operand indices = output(node, context, 1);
    const AxisSplit parts = split(x.shape, normalized(attributes.axis, x.shape.rank));
    if (floating) {
        topkLoop(attributes, x.floats(), parts, values.floats(), indices.integers());
    } else {
        topkLoop(attributes, x.integers(), parts, values.integers(), indices.integers());
    }
}
// --- softmax and log_softmax ---------------------------------------------

struct SoftmaxAttributes {
    std::int64_t axis = -1;
};

void buildSoftmax(OpBuild& build) {
    // Softmax has no integer form, so a non-float operand is rejected when the node is built.
    build.requireFloat(0);
    build.keep(SoftmaxAttributes{build.attributes.integer("axis", -1)});
    build.out.push_back(build.in[0]);
}

void softmaxShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    // This call is made only for its check of the axis against the rank; the normalized value it
    // returns is discarded.
    normalizedAxis(node, node.attributes<SoftmaxAttributes>().axis, inputShape(node, shapes, 0).rank);
    outputShape(node, shapes) = inputShape(node, shapes, 0);
}

// Shifted by the largest value, summed in double.
template <bool logarithmic>
void runSoftmax(const Node& node, ExecutionContext& context, StateArrays) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const AxisSplit parts = split(x.shape, normalized(node.attributes<SoftmaxAttributes>().axis, x.shape.rank));
    for (Index outer = 0; outer < parts.outer; ++outer) {
        for (Index inner = 0; inner < parts.inner; ++inner) {
            const Index base = outer * parts.size * parts.inner + inner;
            const float* lane = x.floats() + base;
            float* result = out.floats() + base;
            float largest = -std::numeric_limits<float>::infinity();
            // std::max keeps the current value when it is compared with NaN, so a NaN in the lane
            // is never chosen as the largest.
            for (Index index = 0; index < parts.size; ++index) largest = std::max(largest, lane[index * parts.inner]);
            // When every entry is minus infinity, or the lane is empty, the shift is set to 0 so
            // that the subtraction below never computes minus infinity minus minus infinity.
            if (std::isinf(largest) && largest < 0) largest = 0;
            double sum = 0;
            for (Index index = 0; index < parts.size; ++index)
                sum += std::exp(double{lane[index * parts.inner]} - largest);
            if constexpr (logarithmic) {
                // This uses log(exp(x - m) / sum) = x - (m + log sum), so each result costs a
                // single subtraction and no exponential is taken again.
                const double shift = largest + std::log(sum);
                for (Index index = 0; index < parts.size; ++index)
                    result[index * parts.inner] = static_cast<float>(lane[index * parts.inner] - shift);
            } else {
                // Each exponential is recomputed in double rather than stored, which keeps the
                // lane free of any scratch buffer.
                for (Index index = 0; index < parts.size; ++index)
                    result[index * parts.inner] =
                        static_cast<float>(std::exp(double{lane[index * parts.inner]} - largest) / sum);
            }
        }
    }
}
template <Reduction kind>
constexpr OpDefinition reductionOp(std::string_view name) {
    // Sum and mean are marked as computing values; max and min, which only pick existing elements,
    // are not.
    return {.name = name,
            .build = buildReduction<kind>,
            .shapes = reductionShapes<kind>,
            .run = runReduction<kind>,
            .computesValues = kind == Reduction::sum || kind == Reduction::mean};
}

}  // namespace

bool isReduction(const Node& node) {
    // A node is identified by comparing its definition's address with the four reduction
    // definitions below.
    return node.op == &ops::reduceSumOp || node.op == &ops::reduceMeanOp || node.op == &ops::reduceMaxOp ||
           node.op == &ops::reduceMinOp;
}

// This returns a copy of the stored axes, which may be empty.
std::vector<std::int64_t> reducedAxes(const Node& node) { return node.attributes<ReductionAttributes>().axes; }

namespace ops {
const OpDefinition reduceSumOp = reductionOp<Reduction::sum>("reduce_sum");
const OpDefinition reduceMeanOp = reductionOp<Reduction::mean>("reduce_mean");
const OpDefinition reduceMaxOp = reductionOp<Reduction::max>("reduce_max");
const OpDefinition reduceMinOp = reductionOp<Reduction::min>("reduce_min");
const OpDefinition argmaxOp{.name = "argmax", .build = buildArgmax, .shapes = argmaxShapes, .run = runArgmax};
const OpDefinition topkOp{.name = "topk", .outputs = 2, .build = buildTopk, .shapes = topkShapes, .run = runTopk};
const OpDefinition softmaxOp{.name = "softmax",
                             .build = buildSoftmax,
                             .shapes = softmaxShapes,
                             .run = runSoftmax<false>,
                             .computesValues = true};
const OpDefinition logSoftmaxOp{.name = "log_softmax",
                                .build = buildSoftmax,
                                .shapes = softmaxShapes,
                                .run = runSoftmax<true>,
                                .computesValues = true};
}  // namespace ops

}  // namespace platform::ml::runtime
