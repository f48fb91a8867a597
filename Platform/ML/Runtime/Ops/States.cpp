// Ops over the state arrays of a prediction (MLState): whole reads and
// writes, and slices along one axis at a position read when the model runs.
#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/Runtime/KernelSupport.hpp"
#include "Platform/ML/Runtime/Op.hpp"

namespace platform::ml::runtime {
namespace {

// Copies between a state array (in its own element type) and interpreter
// storage (floats or int32), over a strided window of the state.
void readStateWindow(const MLMultiArray& state, Index start, const Shape& shape,
                     const std::array<Index, maximumRank>& strides, void* destination) {
    // The start argument is an element offset into the state, and the strides are the state's own.
    // The destination is filled densely in the window's row-major order.
    switch (state.dataType()) {
        case MLMultiArrayDataType::float16: {
            const std::uint16_t* source = state.data<std::uint16_t>() + start;
            auto* out = static_cast<float*>(destination);
            const std::array<std::array<Index, maximumRank>, 1> all{strides};
            forEachRowOf<1>(shape, all,
                            [&](const std::array<Index, 1>& offsets, Index length, const std::array<Index, 1>& steps) {
                                // Rows with unit stride are converted in bulk; strided rows are
                                // converted one element at a time.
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
        // Every type other than float16 is moved as int32 elements through gatherStrided.
        default:
            gatherStrided(state.data<std::int32_t>() + start, shape, strides, static_cast<std::int32_t*>(destination));
            return;
    }
}

// This mirrors readStateWindow: the dense source is consumed in the window's row-major order and
// scattered into the state at start with the state's strides.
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

struct StateAttributes {
    int state = -1;         // index among the bundle's states
    std::int64_t axis = 0;  // slices only
    std::int64_t size = 0;  // read_state_slice only
};

template <bool slice>
void buildReadState(OpBuild& build) {
    StateAttributes attributes;
    // The state is looked up by its "name" attribute, and its position among the bundle's states
    // is what later steps index with.
    attributes.state = build.stateNamed(build.attributes.text("name"));
    if (slice) {
        // For slices, input 0 is the position along the axis, and it must be int32.
        if (build.in[0] != DType::i32) build.fail("the index must be int32");
        attributes.axis = build.attributes.integer("axis");
        attributes.size = build.attributes.integer("size");
        // A size of zero is accepted and reads an empty window.
        if (attributes.size < 0) build.fail("size must not be negative");
    }
    build.keep(attributes);
    // The output type follows the state's element type, so a float16 state reads as a float
    // operand.
    build.out.push_back(dtypeFor(build.states[static_cast<std::size_t>(attributes.state)].dataType));
}

template <bool slice>
void buildWriteState(OpBuild& build) {
    StateAttributes attributes;
    attributes.state = build.stateNamed(build.attributes.text("name"));
    const DType stateType = dtypeFor(build.states[static_cast<std::size_t>(attributes.state)].dataType);
    // The value to write is the last input: input 0 for a whole write, and input 1 after the index
    // for a slice write.
    const DType valueType = build.in.back();
    // Only the float-or-integer kind must match, so a float32 value may be written into a float16
    // state; the conversion happens in writeStateWindow.
    if (isFloat(stateType) != isFloat(valueType))
        build.fail("writes " + std::string(dtypeName(valueType)) + " into a " + std::string(dtypeName(stateType)) +
                   " state");
    if (slice) {
        if (build.in[0] != DType::i32) build.fail("the index must be int32");
        attributes.axis = build.attributes.integer("axis");
    }
    build.keep(attributes);
}

void readStateShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding> states) {
    outputShape(node, shapes) = states[static_cast<std::size_t>(node.attributes<StateAttributes>().state)].shape;
}

void readStateSliceShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding> states) {
    const auto& attributes = node.attributes<StateAttributes>();
    const StateBinding& state = states[static_cast<std::size_t>(attributes.state)];
    Shape result = state.shape;
    // Only the size is checked against the state here; the position is known only at run time and
    // is checked in runReadStateSlice.
    if (inputShape(node, shapes, 0).count() != 1) failNode(node, "the index must hold one value");
    const int axis = normalizedAxis(node, attributes.axis, state.shape.rank);
    if (attributes.size > state.shape[axis])
        failNode(node, "slice of " + std::to_string(attributes.size) + " exceeds state " + state.shape.text());
    // The output has the state's shape with the axis length replaced by size, e.g. state [1,8,64],
    // axis 1, size 3 gives [1,3,64].
    result.dims[static_cast<std::size_t>(axis)] = attributes.size;
    outputShape(node, shapes) = result;
}

void writeStateShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding> states) {
    const StateBinding& state = states[static_cast<std::size_t>(node.attributes<StateAttributes>().state)];
    // A whole write needs exactly the state's shape.
    if (!(inputShape(node, shapes, 0) == state.shape))
        failNode(node, "writes " + inputShape(node, shapes, 0).text() + " into state \"" + state.name + "\" of " +
                           state.shape.text());
}

void writeStateSliceShapes(const Node& node, std::vector<Shape>& shapes, std::span<const StateBinding> states) {
    const auto& attributes = node.attributes<StateAttributes>();
    const StateBinding& state = states[static_cast<std::size_t>(attributes.state)];
    if (inputShape(node, shapes, 0).count() != 1) failNode(node, "the index must hold one value");
    const Shape& value = inputShape(node, shapes, 1);
    const int axis = normalizedAxis(node, attributes.axis, state.shape.rank);
    bool fits = value.rank == state.shape.rank;
    for (int index = 0; fits && index < value.rank; ++index)
        fits = index == axis ? value[index] <= state.shape[index] : value[index] == state.shape[index];
    if (!fits) failNode(node, "writes " + value.text() + " into state \"" + state.name + "\" of " + state.shape.text());
}

// The state array of the call, checked against the node.
MLMultiArray& stateOf(const Node& node, StateArrays states) {
    const int index = node.attributes<StateAttributes>().state;
    // This fails when the index is out of range of the arrays passed with the call, or when that
    // entry is null.
    if (index < 0 || static_cast<std::size_t>(index) >= states.size() ||
        states[static_cast<std::size_t>(index)] == nullptr)
        failNode(node, "needs a state, and the prediction was given none");
    return *states[static_cast<std::size_t>(index)];
}

void runReadState(const Node& node, ExecutionContext& context, StateArrays states) {
    const MLMultiArray& state = stateOf(node, states);
    // The shape is taken from the array actually passed, not from the binding used at shape time.
    const Shape stateShape = Shape::from(state.shape());
    // With offset 0 and contiguous strides, the window covers the whole state.
    readStateWindow(state, 0, stateShape, contiguous(stateShape), output(node, context).data);
}

void runWriteState(const Node& node, ExecutionContext& context, StateArrays states) {
    MLMultiArray& state = stateOf(node, states);
    const Shape stateShape = Shape::from(state.shape());
    writeStateWindow(state, 0, stateShape, contiguous(stateShape), input(node, context, 0).data);
}

void runReadStateSlice(const Node& node, ExecutionContext& context, StateArrays states) {
    const auto& attributes = node.attributes<StateAttributes>();
    const MLMultiArray& state = stateOf(node, states);
    const Shape stateShape = Shape::from(state.shape());
    const auto strides = contiguous(stateShape);
    const int axis = normalized(attributes.axis, stateShape.rank);
    const Index first = readIndex(node, input(node, context, 0));
    // The window must end inside the axis. For example, first 6 and size 3 on an axis of 8 is
    // rejected, since 9 > 8.
    if (first + attributes.size > stateShape[axis])
        failNode(node, "reads " + std::to_string(attributes.size) + " entries at " + std::to_string(first) +
                           " beyond dimension " + std::to_string(stateShape[axis]));
    const Operand out = output(node, context);
    // The start is first times the axis stride. In state [2,10,4] along axis 1 the stride is 4, so
    // first 3 starts at element 12. The full-state strides make each outer row skip 40 elements.
    readStateWindow(state, first * strides[static_cast<std::size_t>(axis)], out.shape, strides, out.data);
}

void runWriteStateSlice(const Node& node, ExecutionContext& context, StateArrays states) {
    const auto& attributes = node.attributes<StateAttributes>();
    MLMultiArray& state = stateOf(node, states);
    const Shape stateShape = Shape::from(state.shape());
    const auto strides = contiguous(stateShape);
    const int axis = normalized(attributes.axis, stateShape.rank);
    const Index first = readIndex(node, input(node, context, 0));
    const Operand value = input(node, context, 1);
    // The slice length comes from the value's own shape along the axis, not from an attribute.
    if (first + value.shape[axis] > stateShape[axis])
        failNode(node, "writes " + std::to_string(value.shape[axis]) + " entries at " + std::to_string(first) +
                           " beyond dimension " + std::to_string(stateShape[axis]));
    writeStateWindow(state, first * strides[static_cast<std::size_t>(axis)], value.shape, strides, value.data);
}

}  // namespace

namespace ops {
// Reading a whole state takes no inputs; it only names the state.
const OpDefinition readStateOp{.name = "read_state",
                               .minimumInputs = 0,
                               .maximumInputs = 0,
                               .build = buildReadState<false>,
                               .shapes = readStateShapes,
                               .run = runReadState,
                               .usesState = true};
const OpDefinition writeStateOp{.name = "write_state",
                                .outputs = 0,
                                .build = buildWriteState<false>,
                                .shapes = writeStateShapes,
                                .run = runWriteState,
                                .usesState = true};
const OpDefinition readStateSliceOp{.name = "read_state_slice",
                                    .build = buildReadState<true>,
                                    .shapes = readStateSliceShapes,
                                    .run = runReadStateSlice,
                                    .usesState = true};
// A slice write takes exactly two inputs, the index and the value, and produces no output.
const OpDefinition writeStateSliceOp{.name = "write_state_slice",
                                     .minimumInputs = 2,
                                     .maximumInputs = 2,
                                     .outputs = 0,
                                     .build = buildWriteState<true>,
                                     .shapes = writeStateSliceShapes,
                                     .run = runWriteStateSlice,
                                     .usesState = true};
}  // namespace ops

}  // namespace platform::ml::runtime
