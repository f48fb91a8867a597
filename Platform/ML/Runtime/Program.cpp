/*
 * Turns one function of a model bundle into an interpreted program, and plans the working memory
 * each call needs. ConstantPool holds the weight bytes, plus float32 copies of float16 and float64
 * weights. Program::build runs the Loader's steps: bind states and inputs, add each op as a node
 * or inline constant, bind outputs, then shape-check the graph at the default input shapes. Values
 * are numbered in the order they are first defined or read, and nodes keep bundle order, so a node
 * reads only values made before it. Before a call, prepare infers shapes for the actual inputs,
 * packs values whose lifetimes do not overlap into one storage block and binds one data pointer
 * per value; run then executes the nodes in order, going a block of rows at a time through the row
 * runs that the plan splits.
 */
#include "Platform/ML/Runtime/Program.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/Runtime/Op.hpp"

namespace platform::ml::runtime {
namespace {

// Inline constants are meant for small literals; anything bigger belongs in
// the weight file, which is checked against its real size.
constexpr std::int64_t maximumInlineElements = std::int64_t{1} << 20;

// Every load-time error goes through here as an I/O error naming the function, the op's position
// in it and the op's name, so a malformed bundle can be traced to a single op.
[[noreturn]] void fail(const std::string& function, std::size_t position, std::string_view op,
                       const std::string& message) {
    throw MLModelError::io("Malformed model bundle: function \"" + function + "\", op " + std::to_string(position) +
                           " (" + std::string(op) + "): " + message);
}

// Only the integer/non-integer split is compared: a float16 or float64 output computed as f32
// passes, while int32 declared against a float result, or the reverse, fails.
bool declaredTypeFits(MLMultiArrayDataType declared, DType actual) {
    return (declared == MLMultiArrayDataType::int32) == (actual == DType::i32);
}

}  // namespace

// The interpreter has no double type, so float64 narrows to f32; the return after the switch
// covers an enum value outside the listed cases.
DType dtypeFor(MLMultiArrayDataType dataType) noexcept {
    switch (dataType) {
        case MLMultiArrayDataType::float16:
            return DType::f16;
        case MLMultiArrayDataType::int32:
            return DType::i32;
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::float64:
            return DType::f32;
    }
    return DType::f32;
}

// Gives the bundle spelling of a dtype for error messages; an out-of-range value reads as float32.
std::string_view dtypeName(DType type) noexcept {
    switch (type) {
        case DType::f16:
            return "float16";
        case DType::f32:
            return "float32";
        case DType::i32:
            return "int32";
    }
    return "float32";
}

Shape Shape::from(std::span<const std::int64_t> dimensions) {
    // Ranks above maximumRank are rejected before copying, since dims has that fixed capacity;
    // axes past rank keep whatever a default Shape holds.
    if (dimensions.size() > static_cast<std::size_t>(maximumRank))
        throw MLModelError::generic("Arrays of more than 8 dimensions are not supported");
    Shape shape;
    shape.rank = static_cast<int>(dimensions.size());
    std::copy(dimensions.begin(), dimensions.end(), shape.dims.begin());
    return shape;
}

std::int64_t Shape::count() const noexcept {
    // Saturates, so that a shape too large to hold reads as too large
    // instead of wrapping around.
    std::int64_t total = 1;
    // A rank-0 shape counts 1 element; dims {2, 3, 4} count 24.
    for (int axis = 0; axis < rank; ++axis) {
        if (__builtin_mul_overflow(total, dims[static_cast<std::size_t>(axis)], &total))
            return std::numeric_limits<std::int64_t>::max();
    }
    return total;
}

// Axes past rank are ignored, so two shapes compare equal whenever their used axes match.
bool Shape::operator==(const Shape& other) const noexcept {
    return rank == other.rank && std::equal(dims.begin(), dims.begin() + rank, other.dims.begin());
}

std::string Shape::text() const { return shapeDescription(view()); }

// Unlike the load-time fail, this raises a generic error, since it is also reached from
// inferShapes while preparing a call; checkDefaultShapes rewraps it as an I/O error at load.
void failNode(const Node& node, const std::string& message) {
    throw MLModelError::generic("Op " + std::to_string(node.position) + " (" + node.opName + "): " + message);
}

// The pool gets its own copy of the bundle's weight bytes, because the by-value parameter is
// initialized from a const reference.
std::shared_ptr<const ConstantPool> ConstantPool::make(const BundleDescription& desc) {
    return make(desc, desc.weights);
}

// Each constant of the description becomes one entry, in description order. float32 and int32 data
// point straight into weights_, while float16 and float64 data are converted once into float32
// vectors kept in converted_. The offset and byte count are used as given, so the description must
// keep them inside the weights.
std::shared_ptr<const ConstantPool> ConstantPool::make(const BundleDescription& desc, std::vector<std::byte> weights) {
    auto pool = std::make_shared<ConstantPool>();
    pool->weights_ = std::move(weights);
    for (const ConstantDescription& constantDescription : desc.constants) {
        Constant constant;
        constant.dtype = dtypeFor(constantDescription.dataType);
        constant.shape = Shape::from(constantDescription.shape);
        const std::byte* bytes = pool->weights_.data() + constantDescription.offset;
        // Whole elements only: a trailing partial element is dropped by the integer division.
        const auto count =
            static_cast<std::size_t>(constantDescription.byteCount / elementSize(constantDescription.dataType));
        switch (constantDescription.dataType) {
            case MLMultiArrayDataType::float32:
            case MLMultiArrayDataType::int32:
                // Read in place: the offset is a multiple of 4 within the file.
                constant.data = bytes;
                break;
            case MLMultiArrayDataType::float16: {
                std::vector<std::uint16_t> halves(count);
                // Copied out rather than cast, so the weight offset need not be 2-byte aligned.
                std::memcpy(halves.data(), bytes, count * sizeof(std::uint16_t));
                std::vector<float> floats(count);
                convertFloat16ToFloat32(halves.data(), floats.data(), count);
                pool->converted_.push_back(std::move(floats));
                constant.data = pool->converted_.back().data();
                break;
            }
            case MLMultiArrayDataType::float64: {
                std::vector<float> floats(count);
                for (std::size_t index = 0; index < count; ++index) {
                    double value = 0;
                    // Each double is copied out one at a time for the same alignment reason, then
                    // narrowed to float.
                    std::memcpy(&value, bytes + index * sizeof(double), sizeof(double));
                    floats[index] = static_cast<float>(value);
                }
                pool->converted_.push_back(std::move(floats));
                constant.data = pool->converted_.back().data();
                break;
            }
        }
        // Entries keep description order; find returns the first entry of a name, so a repeated
        // name shadows later ones.
        pool->constants_.emplace_back(constantDescription.name, constant);
    }
    return pool;
}

// Linear scan. A missing name gives nullptr, which resolve and define use to tell bundle constants
// from undefined names.
const Constant* ConstantPool::find(std::string_view name) const {
    for (const auto& [constantName, constant] : constants_) {
        if (constantName == name) return &constant;
    }
    return nullptr;
}

// Turns a function of a bundle into a program, one step at a time; every
// step checks what it reads.
class Program::Loader {
public:
    // Holds references to the program being filled and to the function description; name_ refers
    // to function.name, so the description must outlive the loader.
    Loader(Program& program, const FunctionDescription& function)
        : self_(program), function_(function), name_(function.name) {}

    // Binds every state the bundle declares, in declaration order, with its buffer shape. states_
    // must be complete before addOps, because each node's build is handed it.
    void bindStates(const BundleDescription& desc) {
        for (const MLFeatureDescription& state : desc.states) {
            StateBinding binding;
            binding.name = state.name;
            binding.dataType = state.stateConstraint->dataType;
            binding.shape = Shape::from(state.stateConstraint->bufferShape);
            if (binding.shape.count() > maximumTensorElements)
                throw MLModelError::io("Malformed model bundle: state \"" + state.name + "\" is too large");
            self_.states_.push_back(binding);
        }
    }

    // Adds one InputBinding per function input in description order, so inputs_[i] matches
    // function_.inputs[i] and the i-th shape that inferShapes receives.
    void bindInputs() {
        for (std::size_t index = 0; index < function_.inputs.size(); ++index) {
            const MLFeatureDescription& description = function_.inputs[index];
            InputBinding binding;
            binding.description = description;
            ValueInfo value;
            value.name = description.name;
            value.source = ValueInfo::Source::input;
            value.input = static_cast<int>(index);
            if (description.type == MLFeatureType::multiArray) {
                const MLMultiArrayConstraint& constraint = *description.multiArrayConstraint;
                value.dtype = dtypeFor(constraint.dataType);
                if (!constraint.allowsShape(constraint.shape))
                    throw MLModelError::io("Malformed model bundle: function \"" + name_ + "\", input \"" +
                                           description.name + "\": its default shape " +
                                           shapeDescription(constraint.shape) + " breaks its own shape constraint");
                // Any shape constraint other than unspecified means call shapes may differ from
                // the defaults, which turns off the declared-shape check of outputs in
                // checkDefaultShapes.
                if (constraint.shapeConstraint.type != MLMultiArrayShapeConstraintType::unspecified)
                    self_.allInputsFixed_ = false;
                binding.defaultShape = Shape::from(constraint.shape);
                // float16 input data has to be converted into working storage, so only inputs of
                // other types can be read where the caller holds them.
                binding.readInPlace = value.dtype != DType::f16;
                if (binding.defaultShape.count() > maximumTensorElements)
                    throw MLModelError::io("Malformed model bundle: function \"" + name_ + "\", input \"" +
                                           description.name + "\" is too large");
            } else if (description.type == MLFeatureType::int64 || description.type == MLFeatureType::double_) {
                // A scalar int64 or double feature becomes a one-element array of rank 1; int64 is
                // computed as i32.
                value.dtype = description.type == MLFeatureType::int64 ? DType::i32 : DType::f32;
                const std::int64_t one = 1;
                binding.defaultShape = Shape::from(std::span(&one, 1));
            } else {
                // Other feature types get a binding but no value. The name is marked unusable, so
                // an op reading it fails with a specific message rather than an undefined-name
                // error.
                valueIds_[description.name] = unusable;
                self_.inputs_.push_back(std::move(binding));
                continue;
            }
            // The value id is its index in values_, which inputs fill first, ahead of any constant
            // or node result.
            binding.value = static_cast<int>(self_.values_.size());
            valueIds_[description.name] = binding.value;
            self_.values_.push_back(std::move(value));
            self_.inputs_.push_back(std::move(binding));
        }
    }

    // Ops are taken in bundle order, so a value can only be read by ops after the one that defines
    // it; const ops become constant values, all others become nodes.
    void addOps() {
        for (std::size_t position = 0; position < function_.ops.size(); ++position) {
            const OpDescription& op = function_.ops[position];
            const AttributeReader attributes(op, name_, position);
            if (op.op == "const") {
                addInlineConstant(op, position, attributes);
            } else {
                addNode(op, position, attributes);
            }
        }
    }

    // Binds the outputs in description order.
    void bindOutputs() {
        // The counts must match before each description is looked up by name below.
        if (function_.outputValues.size() != function_.outputs.size())
            throw MLModelError::io("Malformed model bundle: function \"" + name_ +
                                   "\" binds a different number of outputs than it describes");
        for (const MLFeatureDescription& description : function_.outputs) {
            const auto binding = std::find_if(function_.outputValues.begin(), function_.outputValues.end(),
                                              [&](const auto& entry) { return entry.first == description.name; });
            if (binding == function_.outputValues.end())
                throw MLModelError::io("Malformed model bundle: function \"" + name_ + "\" does not bind output \"" +
                                       description.name + "\"");
            // An output may name a bundle constant that no op reads; resolve then registers it as
            // a value. An unusable input's id (-2) is negative too, so it is reported as unknown.
            const auto found = valueIds_.find(binding->second);
            int id = found == valueIds_.end() ? -1 : found->second;
            if (found == valueIds_.end() && self_.constants_->find(binding->second) != nullptr)
                id = resolve(binding->second, function_.ops.size(), "outputs");
            if (id < 0)
                throw MLModelError::io("Malformed model bundle: function \"" + name_ + "\": output \"" +
                                       description.name + "\" names the unknown value \"" + binding->second + "\"");
            if (!declaredTypeFits(description.multiArrayConstraint->dataType,
                                  self_.values_[static_cast<std::size_t>(id)].dtype))
                throw MLModelError::io(
                    "Malformed model bundle: function \"" + name_ + "\": output \"" + description.name +
                    "\" is declared " + std::string(toString(description.multiArrayConstraint->dataType)) +
                    " but computed as " + std::string(dtypeName(self_.values_[static_cast<std::size_t>(id)].dtype)));
            // outputs_ keeps description order, which checkDefaultShapes and lifetimes then read.
            self_.outputs_.push_back({description, id});
        }
    }

    // Shape-checks the whole graph once at the default input shapes, so
    // that a bundle whose ops cannot fit together fails here, not
    // mid-prediction.
    void checkDefaultShapes() const {
        // Default shapes go in input order, with a default Shape for unusable inputs, to match the
        // indexing inferShapes expects.
        std::vector<Shape> defaults;
        for (const InputBinding& input : self_.inputs_) defaults.push_back(input.defaultShape);
        std::vector<Shape> shapes;
        try {
            self_.inferShapes(defaults, shapes);
        } catch (const MLModelError& error) {
            // Shape errors from inferShapes are generic; here they mean a malformed bundle, so
            // they are rewrapped as I/O errors naming the function.
            throw MLModelError::io("Malformed model bundle: function \"" + name_ + "\": " + error.what());
        }
        // Declared output shapes are only comparable when no input can change shape; an empty
        // declared shape is left unchecked.
        if (self_.allInputsFixed_) {
            for (const OutputBinding& output : self_.outputs_) {
                const auto& declared = output.description.multiArrayConstraint->shape;
                const Shape& computed = shapes[static_cast<std::size_t>(output.value)];
                if (!declared.empty() && !std::ranges::equal(declared, computed.view()))
                    throw MLModelError::io("Malformed model bundle: function \"" + name_ + "\": output \"" +
                                           output.description.name + "\" is declared " + shapeDescription(declared) +
                                           " but computes " + computed.text());
            }
        }
    }

private:
    // Kept apart from -1, which bindOutputs uses for a name that is not found at all.
    static constexpr int unusable = -2;  // an input that is neither a number nor an array

    [[noreturn]] void fail(std::size_t position, std::string_view op, const std::string& message) const {
        runtime::fail(name_, position, op, message);
    }

    // A small literal written into the graph ("const").
    void addInlineConstant(const OpDescription& op, std::size_t position, const AttributeReader& attributes) {
        // A const op is a pure definition: no operands and exactly one named result.
        if (!op.inputs.empty() || op.outputs.size() != 1) attributes.fail("takes no inputs and defines one value");
        const std::string typeName = attributes.text("dataType", "float32");
        const auto dataType = dataTypeFromName(typeName);
        if (!dataType) attributes.fail("unknown data type \"" + typeName + "\"");
        // No shape attribute means rank 0, whose count stays 1: a single scalar.
        const std::vector<std::int64_t> dimensions = attributes.integers("shape", std::vector<std::int64_t>{});
        if (dimensions.size() > static_cast<std::size_t>(maximumRank)) attributes.fail("more than 8 dimensions");
        std::int64_t count = 1;
        for (const std::int64_t dimension : dimensions) {
            // Checked before multiplying, so count never passes maximumInlineElements. With dims
            // {1024, 1025}, count 1024 exceeds 1048576 / 1025 = 1023 and fails. A zero dimension
            // is allowed and makes count 0 for the rest of the loop.
            if (dimension < 0 || (dimension != 0 && count > maximumInlineElements / dimension))
                attributes.fail("bad or too large shape");
            count *= dimension;
        }
        const std::vector<double> literal = attributes.numbers("value");
        // Either one value per element, or a single value repeated over all of them; with count 0
        // a single value is also accepted and nothing is stored.
        if (static_cast<std::int64_t>(literal.size()) != count && literal.size() != 1)
            attributes.fail("holds " + std::to_string(literal.size()) + " values for " + std::to_string(count) +
                            " elements");
        Constant constant;
        constant.dtype = dtypeFor(*dataType);
        constant.shape = Shape::from(dimensions);
        const auto elements = static_cast<std::size_t>(count);
        if (constant.dtype == DType::i32) {
            std::vector<std::int32_t> integers(elements);
            for (std::size_t index = 0; index < elements; ++index) {
                const double value = literal.size() == 1 ? literal[0] : literal[index];
                // The negated test also rejects NaN, since every comparison with NaN is false.
                // In-range values are truncated toward zero, so 2.7 stores 2.
                if (!(value >= -2147483648.0 && value <= 2147483647.0)) attributes.fail("integer out of range");
                integers[index] = static_cast<std::int32_t>(value);
            }
            self_.inlineIntegers_.push_back(std::move(integers));
            constant.data = self_.inlineIntegers_.back().data();
        } else {
            std::vector<float> floats(elements);
            for (std::size_t index = 0; index < elements; ++index) {
                const auto value = static_cast<float>(literal.size() == 1 ? literal[0] : literal[index]);
                // float16 constants are held as float32 rounded to half precision, so they read
                // like half values computed elsewhere; float64 literals are just narrowed.
                floats[index] = constant.dtype == DType::f16 ? roundToFloat16(value) : value;
            }
            self_.inlineFloats_.push_back(std::move(floats));
            constant.data = self_.inlineFloats_.back().data();
        }
        // define registers the name like any node result; the source is then switched to constant,
        // so shape inference, packing and binding treat it as fixed data.
        const int id = define(op.outputs[0], constant.dtype, position, op.op);
        self_.values_[static_cast<std::size_t>(id)].source = ValueInfo::Source::constant;
        self_.values_[static_cast<std::size_t>(id)].constant = constant;
    }

    // Checks the op against its definition, resolves its operands, lets the definition derive the
    // result types, then defines the results. Operands are resolved before results are defined, so
    // an op cannot read a value it defines itself.
    void addNode(const OpDescription& op, std::size_t position, const AttributeReader& attributes) {
        const OpDefinition* definition = findOp(op.op);
        if (definition == nullptr) attributes.fail("unknown op");
        const auto inputCount = static_cast<int>(op.inputs.size());
        // For example, a definition taking 1 to 2 inputs that gets 3 reports "takes 1 to 2 inputs,
        // not 3"; with equal bounds the range part is left out.
        if (inputCount < definition->minimumInputs || inputCount > definition->maximumInputs)
            attributes.fail("takes " + std::to_string(definition->minimumInputs) +
                            (definition->minimumInputs == definition->maximumInputs
                                 ? std::string()
                                 : " to " + std::to_string(definition->maximumInputs)) +
                            " inputs, not " + std::to_string(inputCount));
        if (static_cast<int>(op.outputs.size()) != definition->outputs)
            attributes.fail("defines " + std::to_string(definition->outputs) + " values, not " +
                            std::to_string(op.outputs.size()));

        Node node;
        node.op = definition;
        node.position = position;
        node.opName = op.op;
        std::vector<DType> in;
        for (const std::string& input : op.inputs) {
            node.inputs.push_back(resolve(input, position, op.op));
            in.push_back(self_.values_[static_cast<std::size_t>(node.inputs.back())].dtype);
        }
        // operandType records the first operand's dtype; an op with no inputs leaves the Node
        // default.
        if (!in.empty()) node.operandType = in[0];
        std::vector<DType> out;
        // build may fail through the attribute reader and may set fields of node; it appends one
        // dtype per result to out.
        OpBuild build{attributes, in, out, node, self_.states_};
        definition->build(build);
        if (out.size() != op.outputs.size()) attributes.fail("its definition gives the wrong number of result types");
        // Once any node uses state, the program stays marked as using state.
        self_.usesState_ = self_.usesState_ || definition->usesState;

        for (std::size_t index = 0; index < op.outputs.size(); ++index)
            node.outputs.push_back(define(op.outputs[index], out[index], position, op.op));
        // Only the first result is rounded after the op runs, and only for ops that compute values
        // and yield f16.
        node.roundsToHalf = definition->computesValues && !out.empty() && out[0] == DType::f16;
        // Element-wise ops and reductions with a single result are the nodes marked rowWise here.
        if ((definition->elementwise || isReduction(node)) && node.outputs.size() == 1) node.rowWise = true;
        self_.nodes_.push_back(std::move(node));
    }

    // The value a name reads: an earlier one, or a constant of the bundle.
    int resolve(const std::string& valueName, std::size_t position, std::string_view op) {
        // Names already defined, including constants read earlier, resolve to their id; an
        // unusable input fails here, at the op that reads it.
        const auto found = valueIds_.find(valueName);
        if (found != valueIds_.end()) {
            if (found->second == unusable)
                fail(position, op, "input \"" + valueName + "\" is not a number or an array");
            return found->second;
        }
        // A bundle constant becomes a value only when first read, so unread weights take no slot
        // in values_; later reads find it in valueIds_.
        if (const Constant* constant = self_.constants_->find(valueName)) {
            ValueInfo value;
            value.name = valueName;
            value.dtype = constant->dtype;
            value.source = ValueInfo::Source::constant;
            value.constant = *constant;
            const int id = static_cast<int>(self_.values_.size());
            self_.values_.push_back(std::move(value));
            valueIds_[valueName] = id;
            return id;
        }
        fail(position, op, "reads \"" + valueName + "\", which is not defined before it");
    }

    // A name may be defined only once, and may not reuse a bundle constant's name even if that
    // constant has not been read yet.
    int define(const std::string& valueName, DType dtype, std::size_t position, std::string_view op) {
        if (valueName.empty()) fail(position, op, "defines a value without a name");
        if (valueIds_.contains(valueName) || self_.constants_->find(valueName) != nullptr)
            fail(position, op, "defines \"" + valueName + "\" a second time");
        ValueInfo value;
        value.name = valueName;
        value.dtype = dtype;
        const int id = static_cast<int>(self_.values_.size());
        self_.values_.push_back(std::move(value));
        valueIds_[valueName] = id;
        return id;
    }

    Program& self_;
    const FunctionDescription& function_;
    const std::string& name_;
    // Maps each name to its index in values_, or to unusable for inputs of other feature types.
    std::unordered_map<std::string, int> valueIds_;
};

// The steps run in a fixed order. States come before ops because node builds are handed them, and
// inputs before ops because ops read them. Outputs come after ops because they name op results,
// and the shape check comes last since it compares outputs. Row runs are found once the graph is
// complete.
std::shared_ptr<const Program> Program::build(const BundleDescription& desc, const FunctionDescription& function,
                                              std::shared_ptr<const ConstantPool> constants) {
    auto program = std::shared_ptr<Program>(new Program());
    program->functionName_ = function.name;
    program->constants_ = std::move(constants);
    Loader loader(*program, function);
    loader.bindStates(desc);
    loader.bindInputs();
    loader.addOps();
    loader.bindOutputs();
    loader.checkDefaultShapes();
    program->findRowRuns();
    return program;
}

void Program::inferShapes(std::span<const Shape> inputShapes, std::vector<Shape>& shapes) const {
    // Every value starts as a default Shape; inputs, constants and node results are then filled in
    // that order.
    shapes.assign(values_.size(), Shape{});
    // inputShapes is indexed like inputs_, so it needs one entry per input; inputs without a value
    // id are skipped.
    for (std::size_t index = 0; index < inputs_.size(); ++index) {
        if (inputs_[index].value >= 0) shapes[static_cast<std::size_t>(inputs_[index].value)] = inputShapes[index];
    }
    for (std::size_t index = 0; index < values_.size(); ++index) {
        if (values_[index].source == ValueInfo::Source::constant) shapes[index] = values_[index].constant.shape;
    }
    // Nodes are in bundle order, so each op's shapes function sees its operands' shapes already
    // filled in.
    for (const Node& node : nodes_) {
        node.op->shapes(node, shapes, states_);
        for (const int output : node.outputs) {
            // Any result above maximumTensorElements fails the node; the saturating count turns an
            // overflowing shape into such a failure.
            if (shapes[static_cast<std::size_t>(output)].count() > maximumTensorElements)
                failNode(node, "result " + shapes[static_cast<std::size_t>(output)].text() + " is too large");
        }
    }
}

// Sums 4 bytes per element of every non-constant value, in-place inputs included, plus every
// state, with no sharing between lifetimes. For example, values of 10 and 20 elements and a
// 5-element state give 140 bytes.
std::size_t Program::storageBytes(std::span<const Shape> inputShapes) const {
    std::vector<Shape> shapes;
    inferShapes(inputShapes, shapes);
    std::size_t total = 0;
    for (std::size_t index = 0; index < values_.size(); ++index) {
        if (values_[index].source != ValueInfo::Source::constant)
            total += static_cast<std::size_t>(shapes[index].count()) * 4;
    }
    for (const StateBinding& state : states_) total += static_cast<std::size_t>(state.shape.count()) * 4;
    return total;
}

std::vector<Program::Lifetime> Program::lifetimes() const {
    // Inputs are written before the first node; outputs are read after the
    // last. A value is live from the node that writes it to the last node
    // that reads it, both included, so an op never writes over its operands.
    const int end = static_cast<int>(nodes_.size());
    // {end, -1} marks a value not yet touched; touch widens the span to each node index that
    // writes or reads it.
    std::vector<Lifetime> spans(values_.size(), Lifetime{end, -1});
    const auto touch = [&spans](int value, int at) {
        // Negative ids, such as an input without a value, are skipped.
        if (value < 0) return;
        Lifetime& span = spans[static_cast<std::size_t>(value)];
        span.first = std::min(span.first, at);
        span.last = std::max(span.last, at);
    };
    // Inputs are stamped at -1 and outputs at end. So a value written by node 2 and read by node 5
    // gets {2, 5}, and an output of node 5 in a 7-node program gets {5, 7}.
    for (const InputBinding& input : inputs_) touch(input.value, -1);
    for (int index = 0; index < end; ++index) {
        const Node& node = nodes_[static_cast<std::size_t>(index)];
        for (const int value : node.outputs) touch(value, index);
        for (const int value : node.inputs) touch(value, index);
    }
    for (const OutputBinding& output : outputs_) touch(output.value, end);
    // A value nothing writes and nothing reads still gets storage of its own.
    for (Lifetime& span : spans) {
        // Its span becomes {-1, end}, which overlaps every other span, so no other value is placed
        // over it.
        if (span.last < span.first) span = Lifetime{-1, end};
    }
    return spans;
}

// Only a block of at least pooledFrom bytes goes back to the pool. The context is then left with
// an empty block and no binding, so the next prepare takes new storage and rebinds the pointers.
// Smaller blocks stay with the context.
void ExecutionContext::giveBackLargeStorage() noexcept {
    if (storage.capacity() < WorkingStoragePool::pooledFrom) return;
    WorkingStoragePool::give(std::move(storage));
    storage = WorkingBlock();
    boundTo = nullptr;
}

void Program::prepare(ExecutionContext& context, std::span<const Shape> inputShapes) const {
    // The plan is redone only for a new context or new input shapes. sized is cleared first, so if
    // shape inference throws, the next call plans again instead of using a half-built plan.
    if (!context.sized || !std::ranges::equal(context.inputShapes, inputShapes)) {
        context.sized = false;
        // Clearing boundTo forces the pointers to be rebound below, since offsets may change even
        // when the storage block stays the same.
        context.boundTo = nullptr;
        inferShapes(inputShapes, context.shapes);
        planRowBlocks(context);
        pack(context);
        context.inputShapes.assign(inputShapes.begin(), inputShapes.end());
        context.sized = true;
    }
    if (context.storage.capacity() < context.storageBytes) {
        // Given back before the new block is taken, so that the pool can
        // hand it to the next caller.
        WorkingStoragePool::give(std::move(context.storage));
        context.storage = context.storageBytes >= WorkingStoragePool::pooledFrom
                              ? WorkingStoragePool::take(context.storageBytes)
                              : WorkingBlock::allocate(context.storageBytes);
    }
    // With the same plan and the same block, every pointer is still current and binding is
    // skipped.
    if (context.boundTo == context.storage.data()) return;
    context.data.assign(values_.size(), nullptr);
    for (std::size_t index = 0; index < values_.size(); ++index) {
        const ValueInfo& value = values_[index];
        // Constants point at their pool or inline data, through the same void* slot as writable
        // values.
        if (value.source == ValueInfo::Source::constant) {
            context.data[index] = const_cast<void*>(value.constant.data);
        } else if (!readInPlace(value)) {
            context.data[index] = context.storage.data() + context.offsets[index];
        }
    }
    context.boundTo = context.storage.data();
}

void Program::pack(ExecutionContext& context) const {
    // Values whose lifetimes do not overlap share bytes, so a call holds
    // about as much as is live at once rather than every intermediate it
    // ever makes. An element-wise node writes its result over an operand of
    // the same size whose last reader it is; such a chain of values is one
    // group, stored in one place. Groups are placed greedy by size (the
    // arena planning of TensorFlow Lite): the largest first, each at the
    // lowest offset where it fits beside the groups already placed whose
    // lifetimes overlap its own.
    std::vector<Lifetime> spans = lifetimes();
    // Elements stored of each value: all of them, or one block of rows for
    // the intermediates of a row run that goes a block at a time.
    std::vector<std::int64_t> stored(values_.size());
    for (std::size_t index = 0; index < values_.size(); ++index) stored[index] = context.shapes[index].count();
    std::vector<bool> blocked(values_.size(), false);
    for (std::size_t runIndex = 0; runIndex < rowRuns_.size(); ++runIndex) {
        // A blockRows of 0 means the run is not split into blocks, so its values keep their full
        // size.
        const auto [rows, blockRows, length, pad] = context.rowBlocks[runIndex];
        if (blockRows == 0) continue;
        const std::vector<int>& rowRun = rowRuns_[runIndex];
        // The last block takes the rows left over, up to twice the others.
        const std::int64_t largest = rows - (rows / blockRows - 1) * blockRows;
        // Each step's result except the last is an intermediate held one block at a time; the last
        // step's result is stored whole.
        for (std::size_t step = 0; step + 1 < length; ++step) {
            const auto value = static_cast<std::size_t>(nodes_[static_cast<std::size_t>(rowRun[step])].outputs[0]);
            // Elements per row times the largest block: a 60-element value over 10 rows, with
            // 6-row blocks, keeps 36.
            stored[value] = largest * (context.shapes[value].count() / rows);
            blocked[value] = true;
        }
        if (pad >= 0) {
            // The padded samples the largest block's frames read.
            const FrameGeometry geometry = frameGeometry(nodes_[static_cast<std::size_t>(rowRun.front())]);
            const auto value = static_cast<std::size_t>(nodes_[static_cast<std::size_t>(pad)].outputs[0]);
            // The frames of the largest block span (largest - 1) hops plus one frame length: with
            // largest 6, hop 160 and length 400, that is 1200 samples.
            stored[value] = (largest - 1) * geometry.hop + geometry.length;
            blocked[value] = true;
            // The blocks read the pad's source, up to the run's last node:
            // set before results take over their operands' storage below,
            // so that none takes over the source before then.
            const auto source = static_cast<std::size_t>(nodes_[static_cast<std::size_t>(pad)].inputs[0]);
            spans[source].last = std::max(spans[source].last, rowRun[length - 1]);
        }
        // Likewise what the blocks read from outside the run: a node between
        // the run's steps that reads such a value last in node order must
        // not write its result over it.
        for (std::size_t step = 0; step < length; ++step) {
            for (const int input : nodes_[static_cast<std::size_t>(rowRun[step])].inputs) {
                const auto value = static_cast<std::size_t>(input);
                if (!blocked[value]) spans[value].last = std::max(spans[value].last, rowRun[length - 1]);
            }
        }
    }
    const auto bytesOf = [&stored](std::size_t value) {
        // Every element is 4 bytes inside the interpreter; a little slack at
        // the end lets vector loops read a full register safely.
        return (static_cast<std::size_t>(stored[value]) * 4 + 64 + 63) / 64 * 64;
    };
    // Constants and inputs read where the caller has them take no room.
    const auto computed = [this](int value) {
        const ValueInfo& info = values_[static_cast<std::size_t>(value)];
        return info.source != ValueInfo::Source::constant && !readInPlace(info);
    };

    // Each value starts as its own group; groupOf holds the value id whose group it joins.
    std::vector<std::size_t> groupOf(values_.size());
    std::iota(groupOf.begin(), groupOf.end(), std::size_t{0});
    std::vector<bool> handedOver(values_.size(), false);
    for (std::size_t at = 0; at < nodes_.size(); ++at) {
        const Node& node = nodes_[at];
        // Only single-result element-wise nodes can write over an operand.
        if (!node.op->elementwise || node.outputs.size() != 1) continue;
        const auto result = static_cast<std::size_t>(node.outputs[0]);
        for (const int input : node.inputs) {
            const auto operand = static_cast<std::size_t>(input);
            // An operand qualifies if it is computed, not already taken over, read for the last
            // time by this node, of the same element count and blocked alike. The first such
            // operand wins, so a node takes over at most one.
            if (!computed(input) || handedOver[operand] || spans[operand].last != static_cast<int>(at) ||
                context.shapes[operand].count() != context.shapes[result].count() ||
                blocked[operand] != blocked[result])
                continue;
            handedOver[operand] = true;
            // The result joins the operand's group root, so a chain such as a to b to c shares one
            // group.
            groupOf[result] = groupOf[operand];
            break;
        }
    }

    // A row run going a block at a time computes everything at its last
    // node, each block from its first step to its last: what it reads from
    // outside lives through all of that, and each intermediate from the
    // step that writes it to the step that reads it, so that a block's
    // intermediates share bytes too. Lifetimes count in steps from here on,
    // `stepsPerNode` to a node.
    int stepsPerNode = 1;
    // stepsPerNode is one more than the most nodes any blocked run covers, which leaves room for
    // each step of a run inside one node's time. With 3 nodes it is 4, and node 5 starts at time
    // 20.
    for (const ExecutionContext::RowBlocking& blocking : context.rowBlocks)
        stepsPerNode = std::max(stepsPerNode, static_cast<int>(blocking.nodes) + 1);
    for (Lifetime& span : spans) span = Lifetime{span.first * stepsPerNode, span.last * stepsPerNode};
    for (std::size_t runIndex = 0; runIndex < rowRuns_.size(); ++runIndex) {
        const auto [rows, blockRows, length, pad] = context.rowBlocks[runIndex];
        if (blockRows == 0) continue;
        const std::vector<int>& rowRun = rowRuns_[runIndex];
        // The blocks run inside the time slot of the run's last node: with that node at 7 and
        // stepsPerNode 4, from 28 to 31.
        const int first = rowRun[length - 1] * stepsPerNode;
        const int last = first + stepsPerNode - 1;
        const auto throughout = [&](std::size_t value) { spans[value].last = std::max(spans[value].last, last); };
        if (pad >= 0) {
            // Made just before the first step of each block.
            const Node& node = nodes_[static_cast<std::size_t>(pad)];
            // The padded samples are made and used within each block, starting at the first step.
            spans[static_cast<std::size_t>(node.outputs[0])] = Lifetime{first, first};
            throughout(static_cast<std::size_t>(node.inputs[0]));
        }
        for (std::size_t step = 0; step < length; ++step) {
            const Node& node = nodes_[static_cast<std::size_t>(rowRun[step])];
            for (const int input : node.inputs) {
                const auto value = static_cast<std::size_t>(input);
                if (!blocked[value]) throughout(value);
            }
            const auto value = static_cast<std::size_t>(node.outputs[0]);
            const int at = first + static_cast<int>(step);
            // A blocked intermediate lives from its own step to the next step, which reads it:
            // step 0 at {28, 29} and step 1 at {29, 30}, so steps 0 and 2 can share bytes.
            if (blocked[value]) spans[value] = Lifetime{at, at + 1};
        }
    }

    struct Group {
        std::size_t bytes = 0;
        // The span starts inverted, so the first member's min and max set it.
        Lifetime span{std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
        std::size_t offset = 0;
        bool placed = false;
    };
    // Indexed by group root, so only the entries that some value's groupOf names are used.
    std::vector<Group> groups(values_.size());
    std::vector<std::size_t> order;
    for (std::size_t index = 0; index < values_.size(); ++index) {
        if (!computed(static_cast<int>(index))) continue;
        Group& group = groups[groupOf[index]];
        // bytesOf is never below 64, so a group whose bytes are 0 has not been seen yet; each
        // group is queued once.
        if (group.bytes == 0) order.push_back(groupOf[index]);
        group.bytes = std::max(group.bytes, bytesOf(index));
        group.span.first = std::min(group.span.first, spans[index].first);
        group.span.last = std::max(group.span.last, spans[index].last);
    }
    // Largest groups go first. The stable sort keeps value order among equal sizes, so the same
    // graph and shapes always give the same plan.
    std::ranges::stable_sort(order, std::ranges::greater{},
                             [&groups](std::size_t group) { return groups[group].bytes; });

    std::vector<const Group*> neighbours;
    std::size_t total = 0;
    for (const std::size_t index : order) {
        Group& group = groups[index];
        neighbours.clear();
        // Neighbours are the groups already placed whose spans overlap this one, ends included.
        for (const std::size_t other : order) {
            const Group& placed = groups[other];
            if (placed.placed && placed.span.first <= group.span.last && group.span.first <= placed.span.last)
                neighbours.push_back(&placed);
        }
        std::ranges::sort(neighbours, {}, &Group::offset);
        std::size_t offset = 0;
        std::optional<std::size_t> best;
        std::size_t bestGap = 0;
        // Sweeping the neighbours by offset, offset tracks the end of everything below. Any gap
        // before a neighbour that is big enough for the group is a candidate, and the smallest gap
        // wins. For example, with neighbours at [0, 128) and [256, 384), a 64-byte group takes the
        // 128-byte gap at 128.
        for (const Group* other : neighbours) {
            if (other->offset >= offset + group.bytes) {
                const std::size_t gap = other->offset - offset;
                if (!best || gap < bestGap) {
                    best = offset;
                    bestGap = gap;
                }
            }
            offset = std::max(offset, other->offset + other->bytes);
        }
        // With no gap large enough, the group goes just above its highest-ending neighbour, or at
        // 0 when it has none.
        group.offset = best.value_or(offset);
        group.placed = true;
        total = std::max(total, group.offset + group.bytes);
    }
    // Offsets of constants and in-place inputs stay 0 and are never read, since prepare does not
    // bind those from the block.
    context.offsets.assign(values_.size(), 0);
    for (std::size_t index = 0; index < values_.size(); ++index) {
        if (computed(static_cast<int>(index))) context.offsets[index] = groups[groupOf[index]].offset;
    }
    // At least 64 bytes, so a program with nothing computed still gets a block.
    context.storageBytes = std::max<std::size_t>(total, 64);
}

void Program::run(ExecutionContext& context, StateArrays states) const {
    // Pads whose results the blocks of a row run make span by span.
    const auto padInBlocks = [&context](std::size_t at) {
        return std::ranges::any_of(context.rowBlocks, [at](const ExecutionContext::RowBlocking& blocking) {
            return blocking.padNode == static_cast<int>(at);
        });
    };
    for (std::size_t at = 0; at < nodes_.size(); ++at) {
        const Node& node = nodes_[at];
        // Skipped because its whole result is never stored: pack gave it room for one block's
        // samples only.
        if (node.op == &ops::padOp && padInBlocks(at)) continue;
        // rowRunOfNode_ is negative for a node outside any row run. Such nodes, and nodes past the
        // covered part of a run, run one at a time below.
        if (const int runIndex = rowRunOfNode_[at]; runIndex >= 0) {
            const auto blocking = context.rowBlocks[static_cast<std::size_t>(runIndex)];
            const auto& rowRun = rowRuns_[static_cast<std::size_t>(runIndex)];
            // The blocks go at the last node they cover, when every value
            // they read from outside is there.
            if (blocking.blockRows > 0 && at <= static_cast<std::size_t>(rowRun[blocking.nodes - 1])) {
                // Earlier covered nodes are skipped, and at the last covered node every covered
                // node runs block by block. Nodes between the run's steps that belong to no run
                // still run in order.
                if (at == static_cast<std::size_t>(rowRun[blocking.nodes - 1]))
                    runRowBlocks(rowRun, blocking, context, states);
                continue;
            }
        }
        node.op->run(node, context, states);
        // The result is rounded in place to half precision over its full element count, so it
        // holds what an f16 value would.
        if (node.roundsToHalf) {
            const auto id = static_cast<std::size_t>(node.outputs[0]);
            roundRunToFloat16(static_cast<float*>(context.data[id]),
                              static_cast<std::size_t>(context.shapes[id].count()));
        }
    }
}

}  // namespace platform::ml::runtime
