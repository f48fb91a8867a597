/*
 * Builds a model bundle description step by step. Each addition goes to the function named by
 * current_, which function() finds or creates on first use; beginFunction switches current_.
 * Tensors are handles holding a name, a data type and the function that made them. Every op gets
 * unique output names from freshName and claimName, and its result type comes from the promotion
 * rules at the top. Constants and states are shared by the whole bundle. bundleDescription
 * assembles everything, lays out the weights, and builds one runtime Program per function to fill
 * in output shapes and check the graph; makeModel, writeCompiled and writePackage all start from
 * it.
 */
#include "Platform/ML/Builder/GraphBuilder.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/Runtime/Program.hpp"

namespace platform::ml {
namespace {

// int32 is the only integer type here, so float16, float32 and float64 all count as float.
bool isFloatType(MLMultiArrayDataType type) { return type != MLMultiArrayDataType::int32; }

// The runtime's promotion: float16 stays float16 only with float16.
MLMultiArrayDataType promoted(MLMultiArrayDataType left, MLMultiArrayDataType right) {
    // An int32 left side decides alone (int32 with float32 gives int32); two float16 give float16;
    // any other float pair, float64 included, gives float32.
    if (!isFloatType(left)) return left;
    if (left == MLMultiArrayDataType::float16 && right == MLMultiArrayDataType::float16)
        return MLMultiArrayDataType::float16;
    return MLMultiArrayDataType::float32;
}

// The product of the dimensions: [2, 3, 4] gives 24, the empty scalar shape gives 1, and any zero
// dimension gives 0.
std::size_t elementCount(const std::vector<std::int64_t>& shape) {
    std::size_t count = 1;
    for (const std::int64_t dimension : shape) {
        if (dimension < 0) throw ModelBuilderError("negative dimension in " + shapeDescription(shape));
        count *= static_cast<std::size_t>(dimension);
    }
    return count;
}

}  // namespace

// "main" is only created when something is added to it, so that a bundle
// that starts with beginFunction() has just the functions it names.
GraphBuilder::GraphBuilder() : current_("main") {}

// Linear search by name; the reference points into functions_, so adding another function can move
// it.
GraphBuilder::Function& GraphBuilder::function() {
    for (Function& candidate : functions_) {
        if (candidate.desc.name == current_) return candidate;
    }
    Function added;
    added.desc.name = current_;
    functions_.push_back(std::move(added));
    // The first function ever created becomes the default unless setDefaultFunction has already
    // set one; starting with beginFunction("encode") makes "encode" the default.
    if (defaultFunction_.empty()) defaultFunction_ = current_;
    return functions_.back();
}

// Creating the function here puts it in the bundle even if nothing is ever added to it; naming an
// existing function just switches back to it.
void GraphBuilder::beginFunction(const std::string& name) {
    if (name.empty()) throw ModelBuilderError("a function needs a name");
    current_ = name;
    function();
}

// The name is not checked here; it is copied into the bundle as it is.
void GraphBuilder::setDefaultFunction(const std::string& name) { defaultFunction_ = name; }

void GraphBuilder::addState(const std::string& name, MLMultiArrayDataType dataType, std::vector<std::int64_t> shape) {
    for (const MLFeatureDescription& state : states_) {
        if (state.name == name) throw ModelBuilderError("state \"" + name + "\" is declared twice");
    }
    // Called only for its check against negative dimensions; the count is discarded.
    elementCount(shape);
    MLFeatureDescription state;
    state.name = name;
    state.type = MLFeatureType::state;
    state.stateConstraint = MLStateConstraint{std::move(shape), dataType};
    states_.push_back(std::move(state));
}

// Constants are shared by every function, so a constant tensor passes even though it records the
// function that was current when it was made; any other tensor must belong to current_.
void GraphBuilder::checkTensor(const GraphTensor& tensor) const {
    if (!tensor.isValid()) throw ModelBuilderError("an empty tensor was used");
    const bool constant =
        std::any_of(constants_.begin(), constants_.end(),
                    [&](const runtime::ConstantDescription& desc) { return desc.name == tensor.name_; });
    if (!constant && tensor.function_ != current_)
        throw ModelBuilderError("tensor \"" + tensor.name_ + "\" belongs to function \"" + tensor.function_ +
                                "\", not \"" + current_ + "\"");
}

// Checks constants plus the current function's inputs and op outputs only, so the same name may
// appear in two functions; calling function() also creates the current function if it is new.
void GraphBuilder::claimName(const std::string& name) {
    if (name.empty()) throw ModelBuilderError("a value needs a name");
    for (const runtime::ConstantDescription& constant : constants_) {
        if (constant.name == name) throw ModelBuilderError("\"" + name + "\" is already a constant");
    }
    const runtime::FunctionDescription& desc = function().desc;
    for (const MLFeatureDescription& input : desc.inputs) {
        if (input.name == name) throw ModelBuilderError("\"" + name + "\" is already defined");
    }
    for (const runtime::OpDescription& op : desc.ops) {
        if (std::find(op.outputs.begin(), op.outputs.end(), name) != op.outputs.end())
            throw ModelBuilderError("\"" + name + "\" is already defined");
    }
}

// One counter per stem: "add" gives "add_0", then "add_1". A name held by a constant or by any
// function's input is skipped; a clash with an op output is left for the caller's claimName to
// reject.
std::string GraphBuilder::freshName(const std::string& stem) {
    for (;;) {
        // The counter advances even when the name is taken, so a skipped number is never tried
        // again.
        std::string name = stem + "_" + std::to_string(nameCounters_[stem]++);
        bool taken = false;
        for (const runtime::ConstantDescription& constant : constants_) taken = taken || constant.name == name;
        for (const Function& candidate : functions_) {
            for (const MLFeatureDescription& input : candidate.desc.inputs) taken = taken || input.name == name;
        }
        if (!taken) return name;
    }
}

GraphTensor GraphBuilder::addInput(const std::string& name, MLMultiArrayDataType dataType,
                                   std::vector<std::int64_t> shape) {
    // Checking the name first means a duplicate throws before anything is recorded.
    claimName(name);
    MLFeatureDescription input;
    input.name = name;
    input.type = MLFeatureType::multiArray;
    input.multiArrayConstraint = MLMultiArrayConstraint{std::move(shape), dataType, {}};
    function().desc.inputs.push_back(std::move(input));
    return {name, dataType, current_};
}

GraphTensor GraphBuilder::addEnumeratedInput(const std::string& name, MLMultiArrayDataType dataType,
                                             std::vector<std::int64_t> defaultShape,
                                             std::vector<std::vector<std::int64_t>> shapes) {
    GraphTensor tensor = addInput(name, dataType, std::move(defaultShape));
    // back() is the input addInput just pushed, since current_ has not changed in between.
    auto& constraint = function().desc.inputs.back().multiArrayConstraint->shapeConstraint;
    constraint.type = MLMultiArrayShapeConstraintType::enumerated;
    constraint.enumeratedShapes = std::move(shapes);
    return tensor;
}

GraphTensor GraphBuilder::addRangeInput(const std::string& name, MLMultiArrayDataType dataType,
                                        std::vector<std::int64_t> defaultShape, std::vector<MLSizeRange> ranges) {
    GraphTensor tensor = addInput(name, dataType, std::move(defaultShape));
    auto& constraint = function().desc.inputs.back().multiArrayConstraint->shapeConstraint;
    constraint.type = MLMultiArrayShapeConstraintType::range;
    constraint.sizeRangeForDimension = std::move(ranges);
    return tensor;
}

// No array constraint is recorded; an int64 feature is handed out as an int32 tensor and a double
// as a float32 tensor.
GraphTensor GraphBuilder::addNumberInput(const std::string& name, MLFeatureType type) {
    if (type != MLFeatureType::int64 && type != MLFeatureType::double_)
        throw ModelBuilderError("number inputs are int64 or double");
    claimName(name);
    MLFeatureDescription input;
    input.name = name;
    input.type = type;
    function().desc.inputs.push_back(std::move(input));
    return {name, type == MLFeatureType::int64 ? MLMultiArrayDataType::int32 : MLMultiArrayDataType::float32, current_};
}

// Only the current function's inputs are searched.
void GraphBuilder::setOptional(const GraphTensor& input, bool optional) {
    for (MLFeatureDescription& description : function().desc.inputs) {
        if (description.name == input.name()) {
            description.isOptional = optional;
            return;
        }
    }
    throw ModelBuilderError("\"" + input.name() + "\" is not an input of \"" + current_ + "\"");
}

void GraphBuilder::addOutput(const std::string& name, const GraphTensor& value,
                             std::optional<MLMultiArrayDataType> dataType,
                             std::optional<std::vector<std::int64_t>> shape) {
    // An output may take any valid tensor of the current function or any constant; output names
    // must be unique per function.
    checkTensor(value);
    Function& target = function();
    for (const MLFeatureDescription& output : target.desc.outputs) {
        if (output.name == name) throw ModelBuilderError("output \"" + name + "\" is added twice");
    }
    MLFeatureDescription output;
    output.name = name;
    output.type = MLFeatureType::multiArray;
    // The declared type defaults to the tensor's own; the shape stays empty until
    // bundleDescription fills it in.
    output.multiArrayConstraint = MLMultiArrayConstraint{{}, dataType.value_or(value.dataType()), {}};
    target.desc.outputs.push_back(std::move(output));
    target.desc.outputValues.emplace_back(name, value.name());
    // outputShapes stays index-aligned with desc.outputs, and bundleDescription relies on that.
    target.outputShapes.push_back(std::move(shape));
}

GraphTensor GraphBuilder::addStoredConstant(const std::string& name, MLMultiArrayDataType dataType,
                                            std::vector<std::int64_t> shape, std::vector<std::byte> payload) {
    claimName(name);
    // A constant is visible in every function, so its name must not match an input of any
    // function, not just the current one.
    for (const Function& candidate : functions_) {
        for (const MLFeatureDescription& input : candidate.desc.inputs) {
            if (input.name == name) throw ModelBuilderError("\"" + name + "\" is already an input");
        }
    }
    runtime::ConstantDescription constant;
    constant.name = name;
    constant.dataType = dataType;
    constant.shape = std::move(shape);
    constants_.push_back(std::move(constant));
    // constants_ and payloads_ stay parallel by index, which is how layoutWeights pairs each
    // description with its bytes.
    payloads_.push_back(std::move(payload));
    return {name, dataType, current_};
}

GraphTensor GraphBuilder::addConstant(const std::string& name, std::vector<std::int64_t> shape,
                                      const std::vector<float>& values, MLMultiArrayDataType dataType) {
    const std::size_t count = elementCount(shape);
    if (values.size() != count)
        throw ModelBuilderError("constant \"" + name + "\" has " + std::to_string(values.size()) + " values for " +
                                std::to_string(count) + " elements");
    // Payload size is count times element size; shape [2, 3] as float16 needs 12 bytes.
    std::vector<std::byte> payload(count * elementSize(dataType));
    switch (dataType) {
        case MLMultiArrayDataType::float32:
            // float32 values are copied as raw bytes in host order; float16 is converted per
            // element by floatToHalfBits and float64 is widened.
            std::memcpy(payload.data(), values.data(), payload.size());
            break;
        case MLMultiArrayDataType::float16:
            for (std::size_t index = 0; index < count; ++index) {
                const std::uint16_t half = floatToHalfBits(values[index]);
                std::memcpy(payload.data() + index * 2, &half, 2);
            }
            break;
        case MLMultiArrayDataType::float64:
            for (std::size_t index = 0; index < count; ++index) {
                const double wide = values[index];
                std::memcpy(payload.data() + index * 8, &wide, 8);
            }
            break;
        case MLMultiArrayDataType::int32:
            // int32 is refused here; addIntConstant takes int32 values directly.
            throw ModelBuilderError("use addIntConstant for int32 constants");
    }
    return addStoredConstant(name, dataType, std::move(shape), std::move(payload));
}

GraphTensor GraphBuilder::addIntConstant(const std::string& name, std::vector<std::int64_t> shape,
                                         const std::vector<std::int32_t>& values) {
    const std::size_t count = elementCount(shape);
    if (values.size() != count) throw ModelBuilderError("constant \"" + name + "\" has the wrong number of values");
    std::vector<std::byte> payload(count * 4);
    std::memcpy(payload.data(), values.data(), payload.size());
    return addStoredConstant(name, MLMultiArrayDataType::int32, std::move(shape), std::move(payload));
}

// Unlike addConstant, this records a "const" op inside the current function with its values held
// as double attributes; a single value is accepted for any shape.
GraphTensor GraphBuilder::literal(std::vector<std::int64_t> shape, const std::vector<float>& values,
                                  MLMultiArrayDataType dataType) {
    if (values.size() != elementCount(shape) && values.size() != 1)
        throw ModelBuilderError("literal of shape " + shapeDescription(shape) + " has the wrong number of values");
    runtime::Attributes attributes;
    attributes["dataType"] = std::string(toString(dataType));
    attributes["shape"] = shape;
    attributes["value"] = std::vector<double>(values.begin(), values.end());
    // Names come out as "const_0", "const_1" and so on; claimName still rejects one that an op
    // output of this function already uses.
    const std::string name = freshName("const");
    claimName(name);
    function().desc.ops.push_back({"const", {}, {name}, std::move(attributes)});
    return {name, dataType, current_};
}

GraphTensor GraphBuilder::intLiteral(std::vector<std::int64_t> shape, const std::vector<std::int32_t>& values) {
    if (values.size() != elementCount(shape) && values.size() != 1)
        throw ModelBuilderError("literal of shape " + shapeDescription(shape) + " has the wrong number of values");
    runtime::Attributes attributes;
    attributes["dataType"] = std::string("int32");
    attributes["shape"] = shape;
    attributes["value"] = std::vector<std::int64_t>(values.begin(), values.end());
    const std::string name = freshName("const");
    claimName(name);
    function().desc.ops.push_back({"const", {}, {name}, std::move(attributes)});
    return {name, MLMultiArrayDataType::int32, current_};
}

// The empty shape has one element, so a single value matches it exactly.
GraphTensor GraphBuilder::scalar(float value, MLMultiArrayDataType dataType) { return literal({}, {value}, dataType); }
GraphTensor GraphBuilder::intScalar(std::int32_t value) { return intLiteral({}, {value}); }

GraphTensor GraphBuilder::define(const std::string& opName, const std::vector<GraphTensor>& inputs,
                                 runtime::Attributes attributes, MLMultiArrayDataType resultType) {
    return op(opName, inputs, std::move(attributes), {resultType}).front();
}

// Every input is checked before anything is added; each result gets its own fresh name from the op
// name, so topk yields "topk_0" and "topk_1" from a fresh counter, and an empty resultTypes gives
// an op with no outputs.
std::vector<GraphTensor> GraphBuilder::op(const std::string& opName, const std::vector<GraphTensor>& inputs,
                                          runtime::Attributes attributes,
                                          std::vector<MLMultiArrayDataType> resultTypes) {
    runtime::OpDescription desc;
    desc.op = opName;
    for (const GraphTensor& input : inputs) {
        checkTensor(input);
        desc.inputs.push_back(input.name());
    }
    std::vector<GraphTensor> results;
    for (const MLMultiArrayDataType type : resultTypes) {
        const std::string name = freshName(opName);
        claimName(name);
        desc.outputs.push_back(name);
        results.push_back({name, type, current_});
    }
    desc.attributes = std::move(attributes);
    function().desc.ops.push_back(std::move(desc));
    return results;
}

GraphTensor GraphBuilder::binary(const std::string& opName, const GraphTensor& x, const GraphTensor& y) {
    const bool comparison = opName == "equal" || opName == "not_equal" || opName == "less" || opName == "less_equal" ||
                            opName == "greater" || opName == "greater_equal";
    // The six comparisons always yield int32; every other binary op takes the promoted type, so
    // float16 with float32 gives float32.
    return define(opName, {x, y}, {}, comparison ? MLMultiArrayDataType::int32 : promoted(x.dataType(), y.dataType()));
}

GraphTensor GraphBuilder::unary(const std::string& opName, const GraphTensor& x) {
    // float64 is narrowed to float32; every other type passes through.
    return define(opName, {x}, {},
                  x.dataType() == MLMultiArrayDataType::float64 ? MLMultiArrayDataType::float32 : x.dataType());
}

GraphTensor GraphBuilder::select(const GraphTensor& condition, const GraphTensor& x, const GraphTensor& y) {
    // The condition's type plays no part in the result type.
    return define("select", {condition, x, y}, {}, promoted(x.dataType(), y.dataType()));
}

GraphTensor GraphBuilder::cast(const GraphTensor& x, MLMultiArrayDataType dataType) {
    // A cast to float64 becomes a cast to float32, in both the attribute and the result type.
    if (dataType == MLMultiArrayDataType::float64) dataType = MLMultiArrayDataType::float32;
    return define("cast", {x}, {{"dtype", std::string(toString(dataType))}}, dataType);
}

GraphTensor GraphBuilder::matmul(const GraphTensor& x, const GraphTensor& y, bool transposeX, bool transposeY) {
    // Booleans are stored as int64 attributes, 1 for true and 0 for false.
    return define("matmul", {x, y},
                  {{"transposeX", std::int64_t{transposeX}}, {"transposeY", std::int64_t{transposeY}}},
                  promoted(x.dataType(), y.dataType()));
}

GraphTensor GraphBuilder::linear(const GraphTensor& x, const GraphTensor& weight, std::optional<GraphTensor> bias) {
    std::vector<GraphTensor> inputs{x, weight};
    MLMultiArrayDataType type = promoted(x.dataType(), weight.dataType());
    if (bias) {
        inputs.push_back(*bias);
        // The bias, when present, joins the promotion, so a float32 bias on float16 operands gives
        // float32.
        type = promoted(type, bias->dataType());
    }
    return define("linear", inputs, {}, type);
}

GraphTensor GraphBuilder::reshape(const GraphTensor& x, std::vector<std::int64_t> shape) {
    return define("reshape", {x}, {{"shape", std::move(shape)}}, x.dataType());
}

GraphTensor GraphBuilder::transpose(const GraphTensor& x, std::vector<std::int64_t> perm) {
    return define("transpose", {x}, {{"perm", std::move(perm)}}, x.dataType());
}

GraphTensor GraphBuilder::slice(const GraphTensor& x, std::vector<std::int64_t> axes, std::vector<std::int64_t> begin,
                                std::vector<std::int64_t> end, std::vector<std::int64_t> stride) {
    // An empty stride becomes one 1 per begin entry: begin {0, 2} gives stride {1, 1}.
    if (stride.empty()) stride.assign(begin.size(), 1);
    return define("slice", {x},
                  {{"axes", std::move(axes)},
                   {"begin", std::move(begin)},
                   {"end", std::move(end)},
                   {"stride", std::move(stride)}},
                  x.dataType());
}

GraphTensor GraphBuilder::sliceBySize(const GraphTensor& x, const GraphTensor& begin, std::vector<std::int64_t> size) {
    return define("slice_by_size", {x, begin}, {{"size", std::move(size)}}, x.dataType());
}

GraphTensor GraphBuilder::concat(const std::vector<GraphTensor>& values, std::int64_t axis) {
    if (values.empty()) throw ModelBuilderError("concat needs at least one value");
    // Folds promotion from the first value on: {float16, float16, float32} gives float32, but an
    // int32 first value keeps the result int32.
    MLMultiArrayDataType type = values.front().dataType();
    for (const GraphTensor& value : values) type = promoted(type, value.dataType());
    return define("concat", values, {{"axis", axis}}, type);
}

GraphTensor GraphBuilder::pad(const GraphTensor& x, std::vector<std::int64_t> pads, const std::string& mode,
                              double value) {
    return define("pad", {x}, {{"pads", std::move(pads)}, {"mode", mode}, {"value", value}}, x.dataType());
}

GraphTensor GraphBuilder::tile(const GraphTensor& x, std::vector<std::int64_t> reps) {
    return define("tile", {x}, {{"reps", std::move(reps)}}, x.dataType());
}

GraphTensor GraphBuilder::squeeze(const GraphTensor& x, std::vector<std::int64_t> axes) {
    return define("squeeze", {x}, {{"axes", std::move(axes)}}, x.dataType());
}

GraphTensor GraphBuilder::expandDims(const GraphTensor& x, std::vector<std::int64_t> axes) {
    return define("expand_dims", {x}, {{"axes", std::move(axes)}}, x.dataType());
}

GraphTensor GraphBuilder::gather(const GraphTensor& x, const GraphTensor& indices, std::int64_t axis) {
    return define("gather", {x, indices}, {{"axis", axis}}, x.dataType());
}

GraphTensor GraphBuilder::oneHot(const GraphTensor& indices, std::int64_t depth, std::int64_t axis, double onValue,
                                 double offValue, MLMultiArrayDataType dataType) {
    // The result type is the dataType argument, not the indices' type, and float64 is not narrowed
    // here as it is in cast.
    return define("one_hot", {indices},
                  {{"depth", depth},
                   {"axis", axis},
                   {"onValue", onValue},
                   {"offValue", offValue},
                   {"dtype", std::string(toString(dataType))}},
                  dataType);
}

GraphTensor GraphBuilder::frame(const GraphTensor& x, std::int64_t frameLength, std::int64_t hop, std::int64_t axis) {
    return define("frame", {x}, {{"frameLength", frameLength}, {"hop", hop}, {"axis", axis}}, x.dataType());
}

GraphTensor GraphBuilder::reduction(const std::string& opName, const GraphTensor& x, std::vector<std::int64_t> axes,
                                    bool keepDims) {
    // keepDims travels as an int64 attribute; the result keeps x's type.
    return define(opName, {x}, {{"axes", std::move(axes)}, {"keepDims", std::int64_t{keepDims}}}, x.dataType());
}

GraphTensor GraphBuilder::reduceSum(const GraphTensor& x, std::vector<std::int64_t> axes, bool keepDims) {
    return reduction("reduce_sum", x, std::move(axes), keepDims);
}
GraphTensor GraphBuilder::reduceMean(const GraphTensor& x, std::vector<std::int64_t> axes, bool keepDims) {
    return reduction("reduce_mean", x, std::move(axes), keepDims);
}
GraphTensor GraphBuilder::reduceMax(const GraphTensor& x, std::vector<std::int64_t> axes, bool keepDims) {
    return reduction("reduce_max", x, std::move(axes), keepDims);
}
GraphTensor GraphBuilder::reduceMin(const GraphTensor& x, std::vector<std::int64_t> axes, bool keepDims) {
    return reduction("reduce_min", x, std::move(axes), keepDims);
}

GraphTensor GraphBuilder::argmax(const GraphTensor& x, std::int64_t axis, bool keepDims) {
    // The result holds indices, so it is int32 whatever x is.
    return define("argmax", {x}, {{"axis", axis}, {"keepDims", std::int64_t{keepDims}}}, MLMultiArrayDataType::int32);
}

std::pair<GraphTensor, GraphTensor> GraphBuilder::topk(const GraphTensor& x, std::int64_t k, std::int64_t axis,
                                                       bool largest) {
    // Two results in this order: the values in x's type, then the int32 indices.
    auto results = op("topk", {x}, {{"k", k}, {"axis", axis}, {"largest", std::int64_t{largest}}},
                      {x.dataType(), MLMultiArrayDataType::int32});
    return {results[0], results[1]};
}

GraphTensor GraphBuilder::softmax(const GraphTensor& x, std::int64_t axis) {
    return define("softmax", {x}, {{"axis", axis}}, x.dataType());
}

GraphTensor GraphBuilder::logSoftmax(const GraphTensor& x, std::int64_t axis) {
    return define("log_softmax", {x}, {{"axis", axis}}, x.dataType());
}

// Throws for a state that addState never declared.
MLMultiArrayDataType GraphBuilder::stateType(const std::string& name) const {
    for (const MLFeatureDescription& state : states_) {
        if (state.name == name) return state.stateConstraint->dataType;
    }
    throw ModelBuilderError("state \"" + name + "\" is not declared");
}

GraphTensor GraphBuilder::readState(const std::string& name) {
    // read_state takes no tensor inputs; the state is found by the name attribute.
    return define("read_state", {}, {{"name", name}}, stateType(name));
}

void GraphBuilder::writeState(const std::string& name, const GraphTensor& value) {
    // Called only to reject an undeclared state; the type is unused and the op has no outputs.
    stateType(name);
    op("write_state", {value}, {{"name", name}}, {});
}

GraphTensor GraphBuilder::readStateSlice(const std::string& name, const GraphTensor& index, std::int64_t axis,
                                         std::int64_t size) {
    return define("read_state_slice", {index}, {{"name", name}, {"axis", axis}, {"size", size}}, stateType(name));
}

void GraphBuilder::writeStateSlice(const std::string& name, const GraphTensor& index, const GraphTensor& value,
                                   std::int64_t axis) {
    // As in writeState, the lookup only validates the name before the output-less op is added.
    stateType(name);
    op("write_state_slice", {index, value}, {{"name", name}, {"axis", axis}}, {});
}

runtime::BundleDescription GraphBuilder::bundleDescription() const {
    runtime::BundleDescription desc;
    desc.metadata = metadata_;
    desc.states = states_;
    desc.defaultFunction = defaultFunction_;
    desc.constants = constants_;
    // Weights are laid out only when there are constants; the functions are copied in order, so
    // desc.functions[i] matches functions_[i].
    if (!constants_.empty()) desc.weights = runtime::layoutWeights(desc.constants, payloads_);
    for (const Function& function : functions_) desc.functions.push_back(function.desc);

    // Fill in the declared output shapes: the given ones, else the computed
    // ones when every input is fixed.
    const auto constants = runtime::ConstantPool::make(desc);
    // One constant pool serves every function's program.
    for (std::size_t index = 0; index < functions_.size(); ++index) {
        runtime::FunctionDescription& function = desc.functions[index];
        // Building the program checks the function; its inputs' default shapes then drive shape
        // inference.
        const auto program = runtime::Program::build(desc, function, constants);
        std::vector<runtime::Shape> defaults;
        for (const runtime::InputBinding& input : program->inputs()) defaults.push_back(input.defaultShape);
        std::vector<runtime::Shape> shapes;
        program->inferShapes(defaults, shapes);
        for (std::size_t output = 0; output < function.outputs.size(); ++output) {
            auto& declared = function.outputs[output].multiArrayConstraint->shape;
            // A shape passed to addOutput wins; otherwise the inferred shape is used only when
            // every input is fixed, and else the declared shape stays empty.
            if (functions_[index].outputShapes[output]) {
                declared = *functions_[index].outputShapes[output];
            } else if (program->allInputsFixed()) {
                // Each program output names a value index into the inferred shapes.
                const auto view = shapes[static_cast<std::size_t>(program->outputs()[output].value)].view();
                declared.assign(view.begin(), view.end());
            }
        }
        // Check again with the declared shapes in place.
        runtime::Program::build(desc, function, constants);
    }
    return desc;
}

std::shared_ptr<MLModel> GraphBuilder::makeModel(const MLModelConfiguration& configuration) const {
    // Each call builds a fresh description, so later additions to the builder show up in the next
    // model.
    return MLModel::fromBundle(bundleDescription(), configuration);
}

std::filesystem::path GraphBuilder::writeCompiled(const std::filesystem::path& url) const {
    const runtime::BundleDescription desc = bundleDescription();
    // The description is built before anything is removed, so a failing build leaves the existing
    // path untouched; remove_all then clears it so old files do not mix with the new bundle.
    std::filesystem::remove_all(url);
    runtime::writeCompiledBundle(desc, url);
    return url;
}

std::filesystem::path GraphBuilder::writePackage(const std::filesystem::path& url) const {
    const runtime::BundleDescription desc = bundleDescription();
    // Same order as writeCompiled: build first, then clear the path and write the package.
    std::filesystem::remove_all(url);
    runtime::writePackage(desc, url);
    return url;
}

}  // namespace platform::ml
