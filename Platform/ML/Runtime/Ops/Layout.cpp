// Ops that rearrange elements without computing new ones: reshape,
// transpose, squeeze, expand_dims, concat, pad and tile. Elements are moved
// as 4-byte words, floats and integers alike.
#include "Platform/ML/Float16.hpp"
#include "Platform/ML/Runtime/KernelSupport.hpp"
#include "Platform/ML/Runtime/Op.hpp"

namespace platform::ml::runtime {
namespace {

// Reshape, squeeze and expand_dims keep the row-major order of elements:
// they run as a copy (runCopy).

// --- reshape -------------------------------------------------------------

struct ReshapeAttributes {
    std::vector<std::int64_t> shape;  // one entry may be -1: inferred
};

// Only the target shape is checked here; whether it fits the input's element count is left to
// reshapeShapes, once the input shape is known. The output type equals the input type because
// elements are only moved.
void buildReshape(OpBuild& build) {
    ReshapeAttributes attributes{build.attributes.integers("shape")};
    if (attributes.shape.size() > static_cast<std::size_t>(maximumRank)) build.fail("more than 8 dimensions");
    int inferred = 0;
    for (const std::int64_t dimension : attributes.shape) {
        if (dimension == -1) {
            ++inferred;
        } else if (dimension < 0) {
            build.fail("negative dimension in the target shape");
        }
    }
    // A second -1 would leave the split of the remaining count undecided: 24 elements into [-1,
    // -1, 2] could be [3, 4, 2] or [4, 3, 2].
    if (inferred > 1) build.fail("more than one inferred dimension");
    build.keep(std::move(attributes));
    build.out.push_back(build.in[0]);
}

// Multiplies the fixed target dimensions through checkedProduct and solves for the -1 entry.
// Example: input [2, 3, 4] (24 elements) and target [4, -1] give known = 4, and the inferred entry
// becomes 24 / 4 = 6, so the result is [4, 6]. Target [5, -1] fails because 24 % 5 != 0.
void reshapeShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& target = node.attributes<ReshapeAttributes>().shape;
    const Shape& x = inputShape(node, shapes, 0);
    Shape result = Shape::from(target);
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
        // known == 0 (a target such as [0, -1]) is rejected first, so the modulo and the division
        // below never divide by zero.
        if (known == 0 || x.count() % known != 0)
            failNode(node, "cannot reshape " + x.text() + " to " + shapeDescription(target));
        result.dims[static_cast<std::size_t>(inferred)] = x.count() / known;
    } else if (known != x.count()) {
        failNode(node, "cannot reshape " + x.text() + " to " + shapeDescription(target));
    }
    outputShape(node, shapes) = result;
}

// --- transpose -----------------------------------------------------------

struct TransposeAttributes {
    std::vector<std::int64_t> perm;  // result axis -> source axis
};

// The permutation is checked in transposeShapes rather than here, because its length has to match
// the input rank.
void buildTranspose(OpBuild& build) {
    build.keep(TransposeAttributes{build.attributes.integers("perm")});
    build.out.push_back(build.in[0]);
}

// Result axis i takes the size of source axis perm[i]. Example: x [2, 3, 4] with perm [2, 0, 1]
// gives [4, 2, 3]. Entries outside [0, rank) and repeats are rejected, so perm is a true
// permutation before runTranspose indexes with it.
void transposeShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& perm = node.attributes<TransposeAttributes>().perm;
    const Shape& x = inputShape(node, shapes, 0);
    if (static_cast<int>(perm.size()) != x.rank)
        failNode(node, "permutation " + shapeDescription(perm) + " does not fit " + x.text());
    Shape result;
    result.rank = x.rank;
    // Marks each source axis as it is taken, which catches repeats such as [0, 0, 1].
    std::array<bool, maximumRank> used{};
    for (int axis = 0; axis < x.rank; ++axis) {
        const std::int64_t source = perm[static_cast<std::size_t>(axis)];
        if (source < 0 || source >= x.rank || used[static_cast<std::size_t>(source)])
            failNode(node, "permutation " + shapeDescription(perm) + " is not a permutation");
        used[static_cast<std::size_t>(source)] = true;
        result.dims[static_cast<std::size_t>(axis)] = x[static_cast<int>(source)];
    }
    outputShape(node, shapes) = result;
}

// Walks the output in row-major order and reads the source through its own strides, reordered by
// perm. Example: x [2, 3, 4] has strides [12, 4, 1]; perm [2, 0, 1] gives [1, 12, 4], so output
// element (a, b, c) is read from offset a + 12b + 4c.
void runTranspose(const Node& node, ExecutionContext& context, StateArrays) {
    const auto& perm = node.attributes<TransposeAttributes>().perm;
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const auto strides = contiguous(x.shape);
    std::array<Index, maximumRank> permuted{};
    for (int axis = 0; axis < out.shape.rank; ++axis)
        permuted[static_cast<std::size_t>(axis)] =
            strides[static_cast<std::size_t>(perm[static_cast<std::size_t>(axis)])];
    gatherStrided(x.integers(), out.shape, permuted, out.integers());
}

// --- squeeze and expand_dims ---------------------------------------------

struct AxesAttributes {
    // Axis numbers may be negative. squeeze normalizes them against the input rank, expand_dims
    // against the result rank.
    std::vector<std::int64_t> axes;
};

// No axes: every dimension of size 1.
void buildSqueeze(OpBuild& build) {
    // The empty default lets the attribute be left out, which selects every dimension of size 1.
    build.keep(AxesAttributes{build.attributes.integers("axes", std::vector<std::int64_t>{})});
    build.out.push_back(build.in[0]);
}

// Example: x [1, 3, 1, 2] with no axes gives [3, 2]; with axes [2] it gives [1, 3, 2]. A listed
// axis whose size is not 1 fails the node.
void squeezeShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& axes = node.attributes<AxesAttributes>().axes;
    const Shape& x = inputShape(node, shapes, 0);
    std::array<bool, maximumRank> removed{};
    if (axes.empty()) {
        for (int axis = 0; axis < x.rank; ++axis) removed[static_cast<std::size_t>(axis)] = x[axis] == 1;
    } else {
        for (const std::int64_t entry : axes) {
            const int axis = normalizedAxis(node, entry, x.rank);
            if (x[axis] != 1) failNode(node, "cannot squeeze dimension " + std::to_string(axis) + " of " + x.text());
            // Listing the same axis twice only marks it again, so squeeze accepts repeats, unlike
            // expand_dims.
            removed[static_cast<std::size_t>(axis)] = true;
        }
    }
    Shape result;
    for (int axis = 0; axis < x.rank; ++axis) {
        // Kept dimensions are appended in their original order, so the element order is unchanged
        // and runCopy holds.
        if (!removed[static_cast<std::size_t>(axis)]) push(node, result, x[axis]);
    }
    outputShape(node, shapes) = result;
}

void buildExpandDims(OpBuild& build) {
    AxesAttributes attributes{build.attributes.integers("axes")};
    // Unlike squeeze, there is no default: an empty list would make expand_dims a no-op.
    if (attributes.axes.empty()) build.fail("needs at least one axis");
    build.keep(std::move(attributes));
    build.out.push_back(build.in[0]);
}

// The axes count in the result's rank.
void expandDimsShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& axes = node.attributes<AxesAttributes>().axes;
    const Shape& x = inputShape(node, shapes, 0);
    // The axes name positions in the output. Example: x [3, 4] with axes [0, 3] gives rank 4,
    // marks positions 0 and 3, and yields [1, 3, 4, 1].
    const int rank = x.rank + static_cast<int>(axes.size());
    if (rank > maximumRank) failNode(node, "result has more than 8 dimensions");
    std::array<bool, maximumRank> inserted{};
    for (const std::int64_t entry : axes) {
        const int axis = normalizedAxis(node, entry, rank);
        // A repeated axis would insert fewer dimensions than the rank computed above counts.
        if (inserted[static_cast<std::size_t>(axis)]) failNode(node, "an axis is inserted twice");
        inserted[static_cast<std::size_t>(axis)] = true;
    }
    Shape result;
    result.rank = rank;
    int source = 0;
    // source advances only past non-inserted positions, so the input dimensions fill the remaining
    // slots in order.
    for (int axis = 0; axis < rank; ++axis)
        result.dims[static_cast<std::size_t>(axis)] = inserted[static_cast<std::size_t>(axis)] ? 1 : x[source++];
    outputShape(node, shapes) = result;
}

// --- concat --------------------------------------------------------------

struct ConcatAttributes {
    // May be negative; it is resolved against the operands' rank.
    std::int64_t axis = 0;
};

// Every input must be in the same class as the first, checked with sameClass. For floats, the
// result type is folded through widerFloat over all inputs; for integers it stays the first
// input's type.
void buildConcat(OpBuild& build) {
    build.keep(ConcatAttributes{build.attributes.integer("axis")});
    DType result = build.in[0];
    for (std::size_t index = 1; index < build.in.size(); ++index) {
        build.sameClass(0, index);
        if (isFloat(result)) result = widerFloat(result, build.in[index]);
    }
    build.out.push_back(result);
}

// All inputs need the same rank and the same sizes off the join axis, and their sizes along it add
// up. Example: [2, 3] and [2, 5] on axis 1 give [2, 8].
void concatShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const Shape& first = inputShape(node, shapes, 0);
    const int axis = normalizedAxis(node, node.attributes<ConcatAttributes>().axis, first.rank);
    Shape result = first;
    for (std::size_t index = 1; index < node.inputs.size(); ++index) {
        const Shape& other = inputShape(node, shapes, index);
        if (other.rank != first.rank) failNode(node, "operands differ in rank");
        for (int dimension = 0; dimension < first.rank; ++dimension) {
            if (dimension != axis && other[dimension] != first[dimension])
                failNode(node, "cannot join " + first.text() + " and " + other.text());
        }
        result.dims[static_cast<std::size_t>(axis)] += other[axis];
    }
    // Only the summed axis can grow past the inputs, so only it is checked against the element
    // limit.
    if (result[axis] > maximumTensorElements) failNode(node, "result is too large");
    outputShape(node, shapes) = result;
}

// Views the output as whole.outer slices of outBlock words each. Within every slice, each input
// fills a run of `block` words at a running offset. Example: output [2, 8] on axis 1 has outer 2,
// inner 1 and outBlock 8. An input [2, 3] (block 3) is copied to offsets 0 and 8, and the next
// input [2, 5] to offsets 3 and 11.
void runConcat(const Node& node, ExecutionContext& context, StateArrays) {
    const Operand out = output(node, context);
    // The axis was already checked against the rank by concatShapes, so there is no node error to
    // report here.
    const int axis = normalized(node.attributes<ConcatAttributes>().axis, out.shape.rank);
    const AxisSplit whole = split(out.shape, axis);
    const Index outBlock = whole.size * whole.inner;
    Index offset = 0;
    for (std::size_t index = 0; index < node.inputs.size(); ++index) {
        const Operand part = input(node, context, index);
        // The words one input contributes to each outer slice: its size along the axis times the
        // trailing element count.
        const Index block = part.shape[axis] * whole.inner;
        for (Index outer = 0; outer < whole.outer; ++outer)
            std::memcpy(out.integers() + outer * outBlock + offset, part.integers() + outer * block,
                        static_cast<std::size_t>(block) * 4);
        offset += block;
    }
}

// --- pad -----------------------------------------------------------------

enum class PadMode : std::uint8_t { constant, reflect, replicate };

struct PadAttributes {
    // Checked in buildPad: an even count, at most one pair per possible dimension, and each entry
    // non-negative.
    std::vector<std::int64_t> pads;  // before/after pairs for the last pads.size()/2 dimensions
    PadMode mode = PadMode::constant;
    double value = 0;  // the fill of constant padding
};

// Parses pads, mode and fill value. An unknown mode string fails the build, and the fill is
// converted once here rather than at every run.
void buildPad(OpBuild& build) {
    PadAttributes attributes;
    attributes.pads = build.attributes.integers("pads");
    if (attributes.pads.size() % 2 != 0 || attributes.pads.size() > 2 * static_cast<std::size_t>(maximumRank))
        build.fail("pads must be before/after pairs");
    for (const std::int64_t pad : attributes.pads) {
        // Bounding each entry by the element limit keeps x + before + after in padShapes far below
        // int64 overflow before its size check runs.
        if (pad < 0 || pad > maximumTensorElements) build.fail("pads must not be negative");
    }
    const std::string mode = build.attributes.text("mode", "constant");
    if (mode == "constant") {
        attributes.mode = PadMode::constant;
    } else if (mode == "reflect") {
        attributes.mode = PadMode::reflect;
    } else if (mode == "replicate") {
        attributes.mode = PadMode::replicate;
    } else {
        build.fail("unknown pad mode \"" + mode + "\"");
    }
    attributes.value = build.attributes.number("value", 0.0);
    // The fill is rounded to a half-precision value for f16 operands, so the padding holds a
    // number that type can represent.
    if (build.in[0] == DType::f16) attributes.value = roundToFloat16(static_cast<float>(attributes.value));
    build.keep(std::move(attributes));
    build.out.push_back(build.in[0]);
}

// Pairs apply to the trailing dimensions. Example: x [2, 3, 4] with pads [1, 1, 0, 2] pads axes 1
// and 2, giving [2, 5, 6].
void padShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& attributes = node.attributes<PadAttributes>();
    const Shape& x = inputShape(node, shapes, 0);
    const int padded = static_cast<int>(attributes.pads.size() / 2);
    if (padded > x.rank) failNode(node, "pads more dimensions than " + x.text() + " has");
    Shape result = x;
    for (int index = 0; index < padded; ++index) {
        const int axis = x.rank - padded + index;
        const std::int64_t before = attributes.pads[static_cast<std::size_t>(2 * index)];
        const std::int64_t after = attributes.pads[static_cast<std::size_t>(2 * index + 1)];
        // Reflection skips the edge element, so a pad equal to the size would read outside the
        // input. Size 3 with before 3 needs source 3, which does not exist. A zero-size dimension
        // with no padding still passes.
        if (attributes.mode == PadMode::reflect && (before >= x[axis] || after >= x[axis]) && before + after > 0)
            failNode(node, "reflection padding must be shorter than the dimension it pads");
        // Replication copies the edge element, and an empty dimension has none.
        if (attributes.mode == PadMode::replicate && x[axis] == 0 && before + after > 0)
            failNode(node, "cannot replicate an empty dimension");
        result.dims[static_cast<std::size_t>(axis)] = x[axis] + before + after;
        if (result[axis] > maximumTensorElements) failNode(node, "result is too large");
    }
    outputShape(node, shapes) = result;
}

// The source position of an output position along one axis, or -1 for the
// fill.
Index padSource(Index position, Index before, Index size, PadMode mode) {
    // Example with size 4 and before 2. Position 0 gives source -2: replicate returns 0, reflect
    // returns 2, constant returns -1. Position 7 gives source 5: replicate returns 3, reflect
    // returns 2 * 3 - 5 = 1.
    Index source = position - before;
    if (source >= 0 && source < size) return source;
    if (mode == PadMode::replicate) return source < 0 ? 0 : size - 1;
    if (mode == PadMode::reflect) return source < 0 ? -source : 2 * (size - 1) - source;
    return -1;
}

// The fill of a pad node, bit for bit in the operand's storage type.
std::int32_t padFill(const Node& node, const PadAttributes& attributes) {
    std::int32_t fill = 0;
    // Float fills are stored as the float's bit pattern in the 32-bit word; integer fills go
    // through toInt32.
    if (isFloat(node.operandType)) {
        const float value = static_cast<float>(attributes.value);
        std::memcpy(&fill, &value, sizeof(fill));
    } else {
        fill = toInt32(static_cast<float>(attributes.value));
    }
    return fill;
}

// Fills the output one last-axis row at a time. `index` holds the row's coordinates on the leading
// axes. Each leading coordinate is mapped through padSource to build the source offset `base`, and
// a fill coordinate marks the whole row as fill. Then each column of the row is mapped separately.
void runPad(const Node& node, ExecutionContext& context, StateArrays) {
    const auto& attributes = node.attributes<PadAttributes>();
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const int rank = x.shape.rank;
    const int padded = static_cast<int>(attributes.pads.size() / 2);
    // Unpadded leading axes keep before = 0 and the same size in the output, so padSource returns
    // their coordinate unchanged.
    std::array<Index, maximumRank> before{};
    for (int index = 0; index < padded; ++index)
        before[static_cast<std::size_t>(rank - padded + index)] = attributes.pads[static_cast<std::size_t>(2 * index)];
    const Index total = out.shape.count();
    // An empty output returns before anything is read.
    if (total == 0) return;
    const auto inStrides = contiguous(x.shape);
    std::array<Index, maximumRank> index{};
    const std::int32_t* source = x.integers();
    std::int32_t* destination = out.integers();
    const std::int32_t fill = padFill(node, attributes);
    // padShapes allows no pads on a rank-0 operand, so its single element is copied as is.
    if (rank == 0) {
        destination[0] = source[0];
        return;
    }
    const int last = rank - 1;
    for (Index position = 0; position < total; position += out.shape[last]) {
        Index base = 0;
        bool outside = false;
        for (int axis = 0; axis < last; ++axis) {
            const Index src = padSource(index[static_cast<std::size_t>(axis)], before[static_cast<std::size_t>(axis)],
                                        x.shape[axis], attributes.mode);
            if (src < 0) outside = true;
            // When a coordinate maps to fill (-1), base becomes meaningless, but it is never read
            // because `outside` forces the fill.
            base += src * inStrides[static_cast<std::size_t>(axis)];
        }
        for (Index column = 0; column < out.shape[last]; ++column) {
            const Index src = padSource(column, before[static_cast<std::size_t>(last)], x.shape[last], attributes.mode);
            destination[position + column] = outside || src < 0 ? fill : source[base + src];
        }
        // Advances the leading coordinates like an odometer, starting with the last leading axis
        // and carrying toward axis 0.
        for (int axis = last - 1; axis >= 0; --axis) {
            if (++index[static_cast<std::size_t>(axis)] < out.shape[axis]) break;
            index[static_cast<std::size_t>(axis)] = 0;
        }
    }
}

// --- tile ----------------------------------------------------------------

struct TileAttributes {
    std::vector<std::int64_t> reps;  // one per dimension
};

// A repetition of 0 is allowed and gives an empty dimension.
void buildTile(OpBuild& build) {
    TileAttributes attributes{build.attributes.integers("reps")};
    for (const std::int64_t reps : attributes.reps) {
        if (reps < 0) build.fail("repetitions must not be negative");
    }
    build.keep(std::move(attributes));
    build.out.push_back(build.in[0]);
}

// Each dimension is multiplied by its repetition count through checkedProduct. Example: [2, 3]
// with reps [2, 1] gives [4, 3].
void tileShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding>) {
    const auto& reps = node.attributes<TileAttributes>().reps;
    const Shape& x = inputShape(node, shapes, 0);
    if (static_cast<int>(reps.size()) != x.rank)
        failNode(node, "repetitions " + shapeDescription(reps) + " do not fit " + x.text());
    Shape result = x;
    for (int axis = 0; axis < x.rank; ++axis)
        result.dims[static_cast<std::size_t>(axis)] =
            checkedProduct(node, x[axis], reps[static_cast<std::size_t>(axis)]);
    outputShape(node, shapes) = result;
}

// Every output coordinate reads the input at that coordinate modulo the input's size on each axis.
// Example: x [2, 3] with reps [2, 2] gives [4, 6], and output (3, 5) reads x (1, 2).
void runTile(const Node& node, ExecutionContext& context, StateArrays) {
    const Operand x = input(node, context, 0);
    const Operand out = output(node, context);
    const Index total = out.shape.count();
    // An empty output covers any zero repetition or zero input dimension, so the modulos below
    // never divide by zero.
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
        // Steps the leading coordinates odometer-style, the same way runPad does.
        for (int axis = last - 1; axis >= 0; --axis) {
            if (++index[static_cast<std::size_t>(axis)] < out.shape[axis]) break;
            index[static_cast<std::size_t>(axis)] = 0;
        }
    }
}

}  // namespace

// True when every pad except the final before/after pair is zero, which is also the case when pads
// is empty.
bool padsLastAxisOnly(const Node& node) {
    const auto& attributes = node.attributes<PadAttributes>();
    for (std::size_t index = 0; index + 2 < attributes.pads.size(); ++index) {
        if (attributes.pads[index] != 0) return false;
    }
    return true;
}

// Writes `count` elements of one padded last-axis row, starting at output column `first` and
// reading from a source row of `size` elements. Only the last pair's `before` is used. Example:
// before 1, size 3, first 0, count 5 in replicate mode reads source columns 0, 0, 1, 2, 2.
void padSpan(const Node& node, const std::int32_t* source, std::int64_t size, std::int64_t first, std::int64_t count,
             std::int32_t* destination) {
    const auto& attributes = node.attributes<PadAttributes>();
    const Index before = attributes.pads.empty() ? 0 : attributes.pads[attributes.pads.size() - 2];
    const std::int32_t fill = padFill(node, attributes);
    for (Index column = 0; column < count; ++column) {
        const Index src = padSource(first + column, before, size, attributes.mode);
        destination[column] = src < 0 ? fill : source[src];
    }
}

namespace ops {
const OpDefinition reshapeOp{.name = "reshape", .build = buildReshape, .shapes = reshapeShapes, .run = runCopy};
const OpDefinition transposeOp{
    .name = "transpose", .build = buildTranspose, .shapes = transposeShapes, .run = runTranspose};
const OpDefinition squeezeOp{.name = "squeeze", .build = buildSqueeze, .shapes = squeezeShapes, .run = runCopy};
const OpDefinition expandDimsOp{
    .name = "expand_dims", .build = buildExpandDims, .shapes = expandDimsShapes, .run = runCopy};
// Concat sets its own maximum of 64 inputs.
const OpDefinition concatOp{
    .name = "concat", .maximumInputs = 64, .build = buildConcat, .shapes = concatShapes, .run = runConcat};
const OpDefinition padOp{.name = "pad", .build = buildPad, .shapes = padShapes, .run = runPad};
const OpDefinition tileOp{.name = "tile", .build = buildTile, .shapes = tileShapes, .run = runTile};
}  // namespace ops

}  // namespace platform::ml::runtime
