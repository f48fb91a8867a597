// Ops that pick elements by position: slice, slice_by_size, gather,
// one_hot and frame.
#include "Platform/ML/Runtime/KernelSupport.hpp"
#include "Platform/ML/Runtime/Op.hpp"

namespace platform::ml::runtime {
namespace {

// --- slice ---------------------------------------------------------------

// Python-style slicing on some axes: negative indices count from the end,
// ends are clamped, strides are positive.
struct SliceAttributes {
    // Axes to slice; each may be negative and is normalized against the input's rank in the shape
    // function.
    std::vector<std::int64_t> axes;
    // First index per listed axis, negative counting from the end, then clamped to [0, dimension].
    std::vector<std::int64_t> begin;
    // Exclusive end per listed axis, treated like begin, so ends past the dimension are clamped.
    std::vector<std::int64_t> end;
    std::vector<std::int64_t> stride;
};

void buildSlice(OpBuild& build) {
    SliceAttributes attributes;
    // The length of begin fixes how many axes are sliced; stride defaults to 1 for each of them.
    attributes.begin = build.attributes.integers("begin");
    const std::size_t axisCount = attributes.begin.size();
    attributes.end = build.attributes.integers("end");
    attributes.stride = build.attributes.integers("stride", std::vector<std::int64_t>(axisCount, 1));
    // Without axes, the slice applies to the leading axes 0 to n-1, n being the length of begin.
    if (build.attributes.find("axes") != nullptr) {
        attributes.axes = build.attributes.integers("axes");
    } else {
        for (std::size_t axis = 0; axis < axisCount; ++axis) attributes.axes.push_back(static_cast<std::int64_t>(axis));
    }
    if (attributes.end.size() != axisCount || attributes.stride.size() != axisCount ||
        attributes.axes.size() != axisCount)
        build.fail("begin, end, stride and axes differ in length");
    // A stride of at least 1 keeps the rounding-up division in sliceShapes and the step
    // multiplication in runSlice meaningful.
    for (const std::int64_t stride : attributes.stride) {
        if (stride < 1) build.fail("strides must be positive");
    }
    build.keep(std::move(attributes));
    build.out.push_back(build.in[0]);
}

void sliceShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& attributes = node.attributes<SliceAttributes>();
    const Shape& x = inputShape(node, shapes, 0);
    Shape result = x;
    // Marks axes already sliced after normalization, so -1 and rank-1 naming the same axis count
    // as a duplicate.
    std::array<bool, maximumRank> used{};
    for (std::size_t index = 0; index < attributes.axes.size(); ++index) {
        const int axis = normalizedAxis(node, attributes.axes[index], x.rank);
        if (used[static_cast<std::size_t>(axis)]) failNode(node, "an axis is sliced twice");
        used[static_cast<std::size_t>(axis)] = true;
        const std::int64_t dimension = x[axis];
        std::int64_t begin = attributes.begin[index];
        std::int64_t end = attributes.end[index];
        if (begin < 0) begin += dimension;
        if (end < 0) end += dimension;
        // Example: dimension 10, begin -3, end 100, stride 2: begin becomes 7, end clamps to 10,
        // and the count is (10 - 7 + 1) / 2 = 2, picking 7 and 9.
        begin = std::clamp<std::int64_t>(begin, 0, dimension);
        end = std::clamp<std::int64_t>(end, 0, dimension);
        const std::int64_t stride = attributes.stride[index];
        // An end at or before begin gives an empty axis rather than a negative size.
        result.dims[static_cast<std::size_t>(axis)] = end > begin ? (end - begin + stride - 1) / stride : 0;
    }
    outputShape(node, shapes) = result;
}

// Only begin and stride are read here: the output shape already fixes how many entries each axis
// yields, so end is not needed.
void runSlice(const Node& node, ExecutionContext& context, StateArrays) {
    const auto& attributes = node.attributes<SliceAttributes>();
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const auto strides = contiguous(x.shape);
    std::array<Index, maximumRank> steps = strides;
    Index start = 0;
    for (std::size_t index = 0; index < attributes.axes.size(); ++index) {
        const int axis = normalized(attributes.axes[index], x.shape.rank);
        const Index dimension = x.shape[axis];
        Index begin = attributes.begin[index];
        if (begin < 0) begin += dimension;
        begin = std::clamp<Index>(begin, 0, dimension);
        // The start offset moves by begin along each sliced axis, and that axis's step grows by
        // the stride; other axes keep their contiguous step.
        start += begin * strides[static_cast<std::size_t>(axis)];
        steps[static_cast<std::size_t>(axis)] *= attributes.stride[index];
    }
    // Returns before touching the data when nothing is selected, which includes a begin clamped to
    // the dimension itself.
    if (out.shape.count() == 0) return;
    gatherStrided(static_cast<const std::int32_t*>(x.data) + start, out.shape, steps, out.integers());
}

// --- slice_by_size -------------------------------------------------------

// A window of fixed size at a position read from an int32 operand (one
// entry per dimension) when the model runs.
struct SliceBySizeAttributes {
    // Window size per dimension, fixed when the bundle loads; only the position varies per run.
    std::vector<std::int64_t> size;
};

void buildSliceBySize(OpBuild& build) {
    if (build.in[1] != DType::i32) build.fail("begin must be int32");
    SliceBySizeAttributes attributes{build.attributes.integers("size")};
    for (const std::int64_t size : attributes.size) {
        if (size < 0) build.fail("sizes must not be negative");
    }
    build.keep(std::move(attributes));
    build.out.push_back(build.in[0]);
}

void sliceBySizeShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& size = node.attributes<SliceBySizeAttributes>().size;
    const Shape& x = inputShape(node, shapes, 0);
    // Checked at load: one begin entry and one size per dimension, and below no size larger than
    // its dimension; begin's values are only known when the node runs.
    if (inputShape(node, shapes, 1).count() != x.rank || static_cast<int>(size.size()) != x.rank)
        failNode(node, "begin and size must have one entry per dimension of " + x.text());
    Shape result = x;
    for (int axis = 0; axis < x.rank; ++axis) {
        if (size[static_cast<std::size_t>(axis)] > x[axis])
            failNode(node, "size " + shapeDescription(size) + " exceeds " + x.text());
        result.dims[static_cast<std::size_t>(axis)] = size[static_cast<std::size_t>(axis)];
    }
    outputShape(node, shapes) = result;
}

void runSliceBySize(const Node& node, ExecutionContext& context, StateArrays) {
    const auto& size = node.attributes<SliceBySizeAttributes>().size;
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const auto strides = contiguous(x.shape);
    const Operand begin = input(node, context, 1);
    Index start = 0;
    for (int axis = 0; axis < x.shape.rank; ++axis) {
        const std::int32_t first = begin.integers()[axis];
        // Each position is checked at run time: dimension 10 with size 4 accepts begin 0 to 6,
        // while 7 would reach index 10 and fails.
        if (first < 0 || first + size[static_cast<std::size_t>(axis)] > x.shape[axis])
            failNode(node, "slice at " + std::to_string(first) + " of " +
                               std::to_string(size[static_cast<std::size_t>(axis)]) + " leaves dimension " +
                               std::to_string(axis) + " of " + x.shape.text());
        start += first * strides[static_cast<std::size_t>(axis)];
    }
    if (out.shape.count() == 0) return;
    // The window keeps the input's own strides, since it steps by one along every axis.
    gatherStrided(static_cast<const std::int32_t*>(x.data) + start, out.shape, strides, out.integers());
}

// --- gather --------------------------------------------------------------

struct GatherAttributes {
    std::int64_t axis = 0;
};

void buildGather(OpBuild& build) {
    if (build.in[1] != DType::i32) build.fail("indices must be int32");
    // Axis defaults to 0 and may be negative; it is normalized in the shape function and again in
    // the kernel.
    build.keep(GatherAttributes{build.attributes.integer("axis", 0)});
    build.out.push_back(build.in[0]);
}

// The indices' dimensions replace the gathered axis.
void gatherShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    // Example: data [5,6,7], indices [2,3] and axis 1 give [5,2,3,7].
    const Shape& data = inputShape(node, shapes, 0);
    const Shape& indices = inputShape(node, shapes, 1);
    const int axis = normalizedAxis(node, node.attributes<GatherAttributes>().axis, data.rank);
    Shape result;
    for (int index = 0; index < axis; ++index) push(node, result, data[index]);
    for (int index = 0; index < indices.rank; ++index) push(node, result, indices[index]);
    for (int index = axis + 1; index < data.rank; ++index) push(node, result, data[index]);
    // The running product serves only to fail the node when the element count overflows.
    std::int64_t total = 1;
    for (int index = 0; index < result.rank; ++index) total = checkedProduct(node, total, result[index]);
    outputShape(node, shapes) = result;
}

// Negative indices count from the end.
void runGather(const Node& node, ExecutionContext& context, StateArrays) {
    const Operand data = input(node, context, 0);
    const Operand indices = input(node, context, 1);
    const Operand out = output(node, context);
    const int axis = normalized(node.attributes<GatherAttributes>().axis, data.shape.rank);
    // The data is seen as outer x size x inner around the axis: block outer, entry chosen starts
    // at (outer * size + chosen) * inner.
    const AxisSplit parts = split(data.shape, axis);
    const Index picks = indices.shape.count();
    std::int32_t* destination = out.integers();
    for (Index outer = 0; outer < parts.outer; ++outer) {
        for (Index pick = 0; pick < picks; ++pick) {
            // Indices are checked per pick at run time; -1 with size 6 picks entry 5, while -7 or
            // 6 fail the node.
            Index chosen = indices.integers()[pick];
            if (chosen < 0) chosen += parts.size;
            if (chosen < 0 || chosen >= parts.size)
                failNode(node, "index " + std::to_string(indices.integers()[pick]) + " is out of range for size " +
                                   std::to_string(parts.size));
            // Copies inner 4-byte elements, the whole block behind one entry of the gathered axis.
            std::memcpy(destination, data.integers() + (outer * parts.size + chosen) * parts.inner,
                        static_cast<std::size_t>(parts.inner) * 4);
            destination += parts.inner;
        }
    }
}

// --- one_hot -------------------------------------------------------------

struct OneHotAttributes {
    std::int64_t depth = 0;
    std::int64_t axis = -1;  // where the new dimension goes, in the result's rank
    double onValue = 1;
    double offValue = 0;
    // Element type of the result, from the dtype attribute; the indices are always int32.
    DType type = DType::f32;
};

void buildOneHot(OpBuild& build) {
    if (build.in[0] != DType::i32) build.fail("indices must be int32");
    OneHotAttributes attributes;
    attributes.depth = build.attributes.integer("depth");
    // Depth may be 0 but no more than maximumTensorElements.
    if (attributes.depth < 0 || attributes.depth > maximumTensorElements) build.fail("bad depth");
    attributes.axis = build.attributes.integer("axis", -1);
    attributes.onValue = build.attributes.number("onValue", 1.0);
    attributes.offValue = build.attributes.number("offValue", 0.0);
    attributes.type = build.attributes.dtype("dtype", DType::f32);
    build.out.push_back(attributes.type);
    build.keep(attributes);
}

void oneHotShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& attributes = node.attributes<OneHotAttributes>();
    const Shape& indices = inputShape(node, shapes, 0);
    // The new axis is counted in the result's rank, one more than the indices': indices [4] with
    // axis -1 give [4, depth], with axis 0 give [depth, 4].
    const int axis = normalizedAxis(node, attributes.axis, indices.rank + 1);
    Shape result;
    for (int index = 0; index < axis; ++index) push(node, result, indices[index]);
    push(node, result, attributes.depth);
    for (int index = axis; index < indices.rank; ++index) push(node, result, indices[index]);
    // Fails the node when the indices' count times depth overflows.
    checkedProduct(node, indices.count(), attributes.depth);
    outputShape(node, shapes) = result;
}

void runOneHot(const Node& node, ExecutionContext& context, StateArrays) {
    const auto& attributes = node.attributes<OneHotAttributes>();
    const Operand indices = input(node, context, 0);
    const Operand out = output(node, context);
    const int axis = normalized(attributes.axis, out.shape.rank);
    // Split around the new axis of the output: outer and inner cover the indices' dimensions
    // before and after it, so index outer, inner sits at outer * parts.inner + inner.
    const AxisSplit parts = split(out.shape, axis);
    const Index depth = attributes.depth;
    const bool floating = isFloat(attributes.type);
    for (Index outer = 0; outer < parts.outer; ++outer) {
        for (Index level = 0; level < depth; ++level) {
            for (Index inner = 0; inner < parts.inner; ++inner) {
                // An index equal to level turns the entry on; negative or too large indices match
                // no level and leave the whole column off.
                const bool on = indices.integers()[outer * parts.inner + inner] == level;
                const Index at = (outer * depth + level) * parts.inner + inner;
                const double value = on ? attributes.onValue : attributes.offValue;
                if (floating) {
                    out.floats()[at] = static_cast<float>(value);
                } else {
                    // Integer results pass through float before toInt32, so onValue and offValue
                    // are first narrowed to float.
                    out.integers()[at] = toInt32(static_cast<float>(value));
                }
            }
        }
    }
}

// --- frame ---------------------------------------------------------------

// Cuts an axis into frames of `length` every `hop` entries:
// [..., T, ...] becomes [..., F, length, ...].
struct FrameAttributes {
    std::int64_t length = 1;
    std::int64_t hop = 1;
    std::int64_t axis = -1;
};

void buildFrame(OpBuild& build) {
    FrameAttributes attributes;
    attributes.length = build.attributes.integer("frameLength");
    attributes.hop = build.attributes.integer("hop");
    attributes.axis = build.attributes.integer("axis", -1);
    // Length and hop must lie in [1, maximumTensorElements]; hop may exceed length, which skips
    // entries between frames.
    if (attributes.length < 1 || attributes.hop < 1 || attributes.length > maximumTensorElements ||
        attributes.hop > maximumTensorElements)
        build.fail("frame length and hop must be positive");
    build.keep(attributes);
    build.out.push_back(build.in[0]);
}

void frameShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& attributes = node.attributes<FrameAttributes>();
    const Shape& x = inputShape(node, shapes, 0);
    const int axis = normalizedAxis(node, attributes.axis, x.rank);
    const std::int64_t length = x[axis];
    // Example: T = 10, length 4, hop 3 gives 1 + 6 / 3 = 3 frames starting at 0, 3 and 6; T below
    // length gives none.
    const std::int64_t frames = length >= attributes.length ? 1 + (length - attributes.length) / attributes.hop : 0;
    Shape result;
    for (int index = 0; index < axis; ++index) push(node, result, x[index]);
    push(node, result, frames);
    push(node, result, attributes.length);
    for (int index = axis + 1; index < x.rank; ++index) push(node, result, x[index]);
    // Only checks that the result's element count does not overflow.
    std::int64_t total = 1;
    for (int index = 0; index < result.rank; ++index) total = checkedProduct(node, total, result[index]);
    outputShape(node, shapes) = result;
}

void runFrame(const Node& node, ExecutionContext& context, StateArrays) {
    const auto& attributes = node.attributes<FrameAttributes>();
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const int axis = normalized(attributes.axis, x.shape.rank);
    const AxisSplit parts = split(x.shape, axis);
    // The frame count sits at the axis's position in the output, where frameShapes placed it.
    const Index frames = out.shape[axis];
    const Index length = attributes.length;
    std::int32_t* destination = out.integers();
    for (Index outer = 0; outer < parts.outer; ++outer) {
        // Start of this outer block: the whole axis of size entries, each inner elements wide.
        const std::int32_t* base = x.integers() + outer * parts.size * parts.inner;
        for (Index frame = 0; frame < frames; ++frame) {
            // Frame f starts hop * f positions along the axis; length consecutive positions of
            // inner elements are contiguous, so one copy moves the frame, and frames overlap when
            // hop < length.
            const std::int32_t* start = base + frame * attributes.hop * parts.inner;
            std::memcpy(destination, start, static_cast<std::size_t>(length * parts.inner) * 4);
            destination += length * parts.inner;
        }
    }
}

}  // namespace

// Lets other code read a frame node's cutting without seeing FrameAttributes; the node's record
// must be FrameAttributes, so only frame nodes may be passed.
FrameGeometry frameGeometry(const Node& node) {
    const auto& attributes = node.attributes<FrameAttributes>();
    return {attributes.length, attributes.hop, attributes.axis};
}

namespace ops {
// One input and one output by the defaults; computesValues stays off, since slicing only moves
// values.
const OpDefinition sliceOp{.name = "slice", .build = buildSlice, .shapes = sliceShapes, .run = runSlice};
const OpDefinition sliceBySizeOp{.name = "slice_by_size",
                                 .minimumInputs = 2,
                                 .maximumInputs = 2,
                                 .build = buildSliceBySize,
                                 .shapes = sliceBySizeShapes,
                                 .run = runSliceBySize};
const OpDefinition gatherOp{.name = "gather",
                            .minimumInputs = 2,
                            .maximumInputs = 2,
                            .build = buildGather,
                            .shapes = gatherShapes,
                            .run = runGather};
// computesValues is set because onValue and offValue are written fresh and must be rounded when
// the result is float16.
const OpDefinition oneHotOp{
    .name = "one_hot", .build = buildOneHot, .shapes = oneHotShapes, .run = runOneHot, .computesValues = true};
const OpDefinition frameOp{.name = "frame", .build = buildFrame, .shapes = frameShapes, .run = runFrame};
}  // namespace ops

}  // namespace platform::ml::runtime
