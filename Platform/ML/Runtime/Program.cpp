#include "Platform/ML/Runtime/Program.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModelError.hpp"

namespace platform::ml::runtime {
namespace {

// Inline constants are meant for small literals; anything bigger belongs in
// the weight file, which is checked against its real size.
constexpr std::int64_t maximumInlineElements = std::int64_t{1} << 20;

struct OpDefinition {
    std::string_view name;
    OpKind kind;
    int minimumInputs;
    int maximumInputs;
    int outputs;
};

constexpr OpDefinition opDefinitions[] = {
    {"add", OpKind::add, 2, 2, 1},
    {"sub", OpKind::sub, 2, 2, 1},
    {"mul", OpKind::mul, 2, 2, 1},
    {"div", OpKind::div, 2, 2, 1},
    {"minimum", OpKind::minimum, 2, 2, 1},
    {"maximum", OpKind::maximum, 2, 2, 1},
    {"pow", OpKind::pow, 2, 2, 1},
    {"equal", OpKind::equal, 2, 2, 1},
    {"not_equal", OpKind::notEqual, 2, 2, 1},
    {"less", OpKind::less, 2, 2, 1},
    {"less_equal", OpKind::lessEqual, 2, 2, 1},
    {"greater", OpKind::greater, 2, 2, 1},
    {"greater_equal", OpKind::greaterEqual, 2, 2, 1},
    {"select", OpKind::select, 3, 3, 1},
    {"neg", OpKind::neg, 1, 1, 1},
    {"abs", OpKind::abs, 1, 1, 1},
    {"exp", OpKind::exp, 1, 1, 1},
    {"log", OpKind::log, 1, 1, 1},
    {"sqrt", OpKind::sqrt, 1, 1, 1},
    {"rsqrt", OpKind::rsqrt, 1, 1, 1},
    {"sigmoid", OpKind::sigmoid, 1, 1, 1},
    {"tanh", OpKind::tanh, 1, 1, 1},
    {"relu", OpKind::relu, 1, 1, 1},
    {"sin", OpKind::sin, 1, 1, 1},
    {"cos", OpKind::cos, 1, 1, 1},
    {"erf", OpKind::erf, 1, 1, 1},
    {"floor", OpKind::floor, 1, 1, 1},
    {"ceil", OpKind::ceil, 1, 1, 1},
    {"square", OpKind::square, 1, 1, 1},
    {"identity", OpKind::identity, 1, 1, 1},
    {"cast", OpKind::cast, 1, 1, 1},
    {"matmul", OpKind::matmul, 2, 2, 1},
    {"linear", OpKind::linear, 2, 3, 1},
    {"reshape", OpKind::reshape, 1, 1, 1},
    {"transpose", OpKind::transpose, 1, 1, 1},
    {"slice", OpKind::slice, 1, 1, 1},
    {"slice_by_size", OpKind::sliceBySize, 2, 2, 1},
    {"concat", OpKind::concat, 1, 64, 1},
    {"pad", OpKind::pad, 1, 1, 1},
    {"tile", OpKind::tile, 1, 1, 1},
    {"squeeze", OpKind::squeeze, 1, 1, 1},
    {"expand_dims", OpKind::expandDims, 1, 1, 1},
    {"gather", OpKind::gather, 2, 2, 1},
    {"one_hot", OpKind::oneHot, 1, 1, 1},
    {"frame", OpKind::frame, 1, 1, 1},
    {"reduce_sum", OpKind::reduceSum, 1, 1, 1},
    {"reduce_mean", OpKind::reduceMean, 1, 1, 1},
    {"reduce_max", OpKind::reduceMax, 1, 1, 1},
    {"reduce_min", OpKind::reduceMin, 1, 1, 1},
    {"argmax", OpKind::argmax, 1, 1, 1},
    {"topk", OpKind::topk, 1, 1, 2},
    {"softmax", OpKind::softmax, 1, 1, 1},
    {"log_softmax", OpKind::logSoftmax, 1, 1, 1},
    {"read_state", OpKind::readState, 0, 0, 1},
    {"write_state", OpKind::writeState, 1, 1, 0},
    {"read_state_slice", OpKind::readStateSlice, 1, 1, 1},
    {"write_state_slice", OpKind::writeStateSlice, 2, 2, 0},
};

bool isArithmetic(OpKind kind) { return kind >= OpKind::add && kind <= OpKind::pow; }
bool isComparison(OpKind kind) { return kind >= OpKind::equal && kind <= OpKind::greaterEqual; }
bool isFloatUnary(OpKind kind) { return kind >= OpKind::exp && kind <= OpKind::ceil && kind != OpKind::relu; }

[[noreturn]] void fail(const std::string& function, std::size_t position, std::string_view op,
                       const std::string& message) {
    throw MLModelError::io("Malformed model bundle: function \"" + function + "\", op " + std::to_string(position) +
                           " (" + std::string(op) + "): " + message);
}

class AttributeReader {
public:
    AttributeReader(const OpSpec& op, const std::string& function, std::size_t position)
        : op_(op), function_(function), position_(position) {}

    [[noreturn]] void fail(const std::string& message) const { runtime::fail(function_, position_, op_.op, message); }

    const Attribute* find(std::string_view name) const {
        const auto found = op_.attributes.find(name);
        return found == op_.attributes.end() ? nullptr : &found->second;
    }

    std::int64_t integer(std::string_view name, std::optional<std::int64_t> fallback = std::nullopt) const {
        const Attribute* attribute = find(name);
        if (attribute == nullptr) {
            if (fallback) return *fallback;
            fail("missing attribute \"" + std::string(name) + "\"");
        }
        if (const auto* value = std::get_if<std::int64_t>(attribute)) return *value;
        if (const auto* value = std::get_if<double>(attribute)) {
            if (std::isfinite(*value) && *value == std::floor(*value) && std::fabs(*value) < 9.0e18)
                return static_cast<std::int64_t>(*value);
        }
        fail("attribute \"" + std::string(name) + "\" is not an integer");
    }

    bool boolean(std::string_view name, bool fallback) const { return integer(name, fallback ? 1 : 0) != 0; }

    double number(std::string_view name, std::optional<double> fallback = std::nullopt) const {
        const Attribute* attribute = find(name);
        if (attribute == nullptr) {
            if (fallback) return *fallback;
            fail("missing attribute \"" + std::string(name) + "\"");
        }
        if (const auto* value = std::get_if<double>(attribute)) return *value;
        if (const auto* value = std::get_if<std::int64_t>(attribute)) return static_cast<double>(*value);
        fail("attribute \"" + std::string(name) + "\" is not a number");
    }

    std::string text(std::string_view name, std::optional<std::string> fallback = std::nullopt) const {
        const Attribute* attribute = find(name);
        if (attribute == nullptr) {
            if (fallback) return *fallback;
            fail("missing attribute \"" + std::string(name) + "\"");
        }
        if (const auto* value = std::get_if<std::string>(attribute)) return *value;
        fail("attribute \"" + std::string(name) + "\" is not a text");
    }

    std::vector<std::int64_t> integers(std::string_view name,
                                       std::optional<std::vector<std::int64_t>> fallback = std::nullopt) const {
        const Attribute* attribute = find(name);
        if (attribute == nullptr) {
            if (fallback) return *fallback;
            fail("missing attribute \"" + std::string(name) + "\"");
        }
        if (const auto* value = std::get_if<std::vector<std::int64_t>>(attribute)) return *value;
        if (const auto* value = std::get_if<std::int64_t>(attribute)) return {*value};
        fail("attribute \"" + std::string(name) + "\" is not a list of integers");
    }

    std::vector<double> numbers(std::string_view name) const {
        const Attribute* attribute = find(name);
        if (attribute == nullptr) fail("missing attribute \"" + std::string(name) + "\"");
        if (const auto* value = std::get_if<std::vector<double>>(attribute)) return *value;
        if (const auto* value = std::get_if<std::vector<std::int64_t>>(attribute))
            return {value->begin(), value->end()};
        if (const auto* value = std::get_if<double>(attribute)) return {*value};
        if (const auto* value = std::get_if<std::int64_t>(attribute)) return {static_cast<double>(*value)};
        fail("attribute \"" + std::string(name) + "\" is not a list of numbers");
    }

    DType dtype(std::string_view name, std::optional<DType> fallback) const {
        if (find(name) == nullptr && fallback) return *fallback;
        const std::string value = text(name);
        if (value == "float16") return DType::f16;
        if (value == "float32") return DType::f32;
        if (value == "int32") return DType::i32;
        fail("attribute \"" + std::string(name) + "\" names an unsupported type \"" + value + "\"");
    }

private:
    const OpSpec& op_;
    const std::string& function_;
    std::size_t position_;
};

DType widerFloat(DType left, DType right) {
    return left == DType::f16 && right == DType::f16 ? DType::f16 : DType::f32;
}

bool declaredTypeFits(MLMultiArrayDataType declared, DType actual) {
    return (declared == MLMultiArrayDataType::int32) == (actual == DType::i32);
}

}  // namespace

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
    for (int axis = 0; axis < rank; ++axis) {
        if (__builtin_mul_overflow(total, dims[static_cast<std::size_t>(axis)], &total))
            return std::numeric_limits<std::int64_t>::max();
    }
    return total;
}

bool Shape::operator==(const Shape& other) const noexcept {
    return rank == other.rank && std::equal(dims.begin(), dims.begin() + rank, other.dims.begin());
}

std::string Shape::text() const { return shapeDescription(view()); }

void failNode(const Node& node, const std::string& message) {
    throw MLModelError::generic("Op " + std::to_string(node.position) + " (" + node.opName + "): " + message);
}

std::shared_ptr<const ConstantPool> ConstantPool::make(const BundleSpec& desc) { return make(desc, desc.weights); }

std::shared_ptr<const ConstantPool> ConstantPool::make(const BundleSpec& desc, std::vector<std::byte> weights) {
    auto pool = std::make_shared<ConstantPool>();
    pool->weights_ = std::move(weights);
    for (const ConstantSpec& constantSpec : desc.constants) {
        Constant constant;
        constant.dtype = dtypeFor(constantSpec.dataType);
        constant.shape = Shape::from(constantSpec.shape);
        const std::byte* bytes = pool->weights_.data() + constantSpec.offset;
        const auto count = static_cast<std::size_t>(constantSpec.byteCount / elementSize(constantSpec.dataType));
        switch (constantSpec.dataType) {
            case MLMultiArrayDataType::float32:
            case MLMultiArrayDataType::int32:
                // Read in place: the offset is a multiple of 4 within the file.
                constant.data = bytes;
                break;
            case MLMultiArrayDataType::float16: {
                std::vector<std::uint16_t> halves(count);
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
                    std::memcpy(&value, bytes + index * sizeof(double), sizeof(double));
                    floats[index] = static_cast<float>(value);
                }
                pool->converted_.push_back(std::move(floats));
                constant.data = pool->converted_.back().data();
                break;
            }
        }
        pool->constants_.emplace_back(constantSpec.name, constant);
    }
    return pool;
}

const Constant* ConstantPool::find(std::string_view name) const {
    for (const auto& [constantName, constant] : constants_) {
        if (constantName == name) return &constant;
    }
    return nullptr;
}

std::shared_ptr<const Program> Program::build(const BundleSpec& desc, const FunctionSpec& function,
                                              std::shared_ptr<const ConstantPool> constants) {
    auto program = std::shared_ptr<Program>(new Program());
    Program& self = *program;
    self.functionName_ = function.name;
    self.constants_ = std::move(constants);
    const std::string& name = function.name;

    std::unordered_map<std::string, int> valueIds;
    constexpr int unusable = -2;

    for (const MLFeatureDescription& state : desc.states) {
        StateBinding binding;
        binding.name = state.name;
        binding.dataType = state.stateConstraint->dataType;
        binding.shape = Shape::from(state.stateConstraint->bufferShape);
        if (binding.shape.count() > maximumTensorElements)
            throw MLModelError::io("Malformed model bundle: state \"" + state.name + "\" is too large");
        self.states_.push_back(binding);
    }

    for (std::size_t index = 0; index < function.inputs.size(); ++index) {
        const MLFeatureDescription& description = function.inputs[index];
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
                throw MLModelError::io("Malformed model bundle: function \"" + name + "\", input \"" +
                                       description.name + "\": its default shape " +
                                       shapeDescription(constraint.shape) + " breaks its own shape constraint");
            if (constraint.shapeConstraint.type != MLMultiArrayShapeConstraintType::unspecified)
                self.allInputsFixed_ = false;
            binding.defaultShape = Shape::from(constraint.shape);
            if (binding.defaultShape.count() > maximumTensorElements)
                throw MLModelError::io("Malformed model bundle: function \"" + name + "\", input \"" +
                                       description.name + "\" is too large");
        } else if (description.type == MLFeatureType::int64 || description.type == MLFeatureType::double_) {
            value.dtype = description.type == MLFeatureType::int64 ? DType::i32 : DType::f32;
            const std::int64_t one = 1;
            binding.defaultShape = Shape::from(std::span(&one, 1));
        } else {
            valueIds[description.name] = unusable;
            self.inputs_.push_back(std::move(binding));
            continue;
        }
        binding.value = static_cast<int>(self.values_.size());
        valueIds[description.name] = binding.value;
        self.values_.push_back(std::move(value));
        self.inputs_.push_back(std::move(binding));
    }

    auto resolve = [&](const std::string& valueName, std::size_t position, std::string_view op) -> int {
        const auto found = valueIds.find(valueName);
        if (found != valueIds.end()) {
            if (found->second == unusable)
                fail(name, position, op, "input \"" + valueName + "\" is not a number or an array");
            return found->second;
        }
        if (const Constant* constant = self.constants_->find(valueName)) {
            ValueInfo value;
            value.name = valueName;
            value.dtype = constant->dtype;
            value.source = ValueInfo::Source::constant;
            value.constant = *constant;
            const int id = static_cast<int>(self.values_.size());
            self.values_.push_back(std::move(value));
            valueIds[valueName] = id;
            return id;
        }
        fail(name, position, op, "reads \"" + valueName + "\", which is not defined before it");
    };
    auto define = [&](const std::string& valueName, DType dtype, std::size_t position, std::string_view op) {
        if (valueName.empty()) fail(name, position, op, "defines a value without a name");
        if (valueIds.contains(valueName) || self.constants_->find(valueName) != nullptr)
            fail(name, position, op, "defines \"" + valueName + "\" a second time");
        ValueInfo value;
        value.name = valueName;
        value.dtype = dtype;
        const int id = static_cast<int>(self.values_.size());
        self.values_.push_back(std::move(value));
        valueIds[valueName] = id;
        return id;
    };
    auto stateIndex = [&](const std::string& stateName, std::size_t position, std::string_view op) {
        for (std::size_t index = 0; index < self.states_.size(); ++index) {
            if (self.states_[index].name == stateName) return static_cast<int>(index);
        }
        fail(name, position, op, "names the undeclared state \"" + stateName + "\"");
    };

    for (std::size_t position = 0; position < function.ops.size(); ++position) {
        const OpSpec& op = function.ops[position];
        AttributeReader attributes(op, name, position);

        if (op.op == "const") {
            if (!op.inputs.empty() || op.outputs.size() != 1) attributes.fail("takes no inputs and defines one value");
            const std::string typeName = attributes.text("dataType", "float32");
            const auto dataType = dataTypeFromName(typeName);
            if (!dataType) attributes.fail("unknown data type \"" + typeName + "\"");
            const std::vector<std::int64_t> dimensions = attributes.integers("shape", std::vector<std::int64_t>{});
            if (dimensions.size() > static_cast<std::size_t>(maximumRank)) attributes.fail("more than 8 dimensions");
            std::int64_t count = 1;
            for (const std::int64_t dimension : dimensions) {
                if (dimension < 0 || (dimension != 0 && count > maximumInlineElements / dimension))
                    attributes.fail("bad or too large shape");
                count *= dimension;
            }
            const std::vector<double> literal = attributes.numbers("value");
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
                    if (!(value >= -2147483648.0 && value <= 2147483647.0)) attributes.fail("integer out of range");
                    integers[index] = static_cast<std::int32_t>(value);
                }
                self.inlineIntegers_.push_back(std::move(integers));
                constant.data = self.inlineIntegers_.back().data();
            } else {
                std::vector<float> floats(elements);
                for (std::size_t index = 0; index < elements; ++index) {
                    const auto value = static_cast<float>(literal.size() == 1 ? literal[0] : literal[index]);
                    floats[index] = constant.dtype == DType::f16 ? roundToFloat16(value) : value;
                }
                self.inlineFloats_.push_back(std::move(floats));
                constant.data = self.inlineFloats_.back().data();
            }
            const int id = define(op.outputs[0], constant.dtype, position, op.op);
            self.values_[static_cast<std::size_t>(id)].source = ValueInfo::Source::constant;
            self.values_[static_cast<std::size_t>(id)].constant = constant;
            continue;
        }

        const OpDefinition* definition = nullptr;
        for (const OpDefinition& candidate : opDefinitions) {
            if (candidate.name == op.op) definition = &candidate;
        }
        if (definition == nullptr) attributes.fail("unknown op");
        const auto inputCount = static_cast<int>(op.inputs.size());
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
        node.kind = definition->kind;
        node.position = position;
        node.opName = op.op;
        std::vector<DType> in;
        for (const std::string& input : op.inputs) {
            node.inputs.push_back(resolve(input, position, op.op));
            in.push_back(self.values_[static_cast<std::size_t>(node.inputs.back())].dtype);
        }
        std::vector<DType> out;
        auto requireFloat = [&](std::size_t index) {
            if (!isFloat(in[index])) attributes.fail("needs floating-point operands");
        };
        auto sameClass = [&](std::size_t first, std::size_t second) {
            if (isFloat(in[first]) != isFloat(in[second])) attributes.fail("mixes integer and floating-point operands");
        };
        const OpKind kind = node.kind;
        if (!in.empty()) node.operandType = kind == OpKind::select ? in[1] : in[0];
        if (kind == OpKind::select) node.conditionType = in[0];

        if (isArithmetic(kind)) {
            sameClass(0, 1);
            if (kind == OpKind::pow) requireFloat(0);
            out.push_back(isFloat(in[0]) ? widerFloat(in[0], in[1]) : DType::i32);
        } else if (isComparison(kind)) {
            sameClass(0, 1);
            out.push_back(DType::i32);
        } else if (kind == OpKind::select) {
            sameClass(1, 2);
            out.push_back(isFloat(in[1]) ? widerFloat(in[1], in[2]) : DType::i32);
        } else if (isFloatUnary(kind)) {
            requireFloat(0);
            out.push_back(in[0]);
        } else if (kind == OpKind::neg || kind == OpKind::abs || kind == OpKind::relu || kind == OpKind::square ||
                   kind == OpKind::identity) {
            out.push_back(in[0]);
        } else {
            switch (kind) {
                case OpKind::cast:
                    node.targetType = attributes.dtype("dtype", std::nullopt);
                    out.push_back(node.targetType);
                    break;
                case OpKind::matmul:
                    requireFloat(0);
                    requireFloat(1);
                    node.flagA = attributes.boolean("transposeX", false);
                    node.flagB = attributes.boolean("transposeY", false);
                    out.push_back(widerFloat(in[0], in[1]));
                    break;
                case OpKind::linear:
                    for (std::size_t index = 0; index < in.size(); ++index) requireFloat(index);
                    out.push_back(in.size() == 3 ? widerFloat(widerFloat(in[0], in[1]), in[2])
                                                 : widerFloat(in[0], in[1]));
                    break;
                case OpKind::reshape: {
                    node.listA = attributes.integers("shape");
                    if (node.listA.size() > static_cast<std::size_t>(maximumRank))
                        attributes.fail("more than 8 dimensions");
                    int inferred = 0;
                    for (const std::int64_t dimension : node.listA) {
                        if (dimension == -1) {
                            ++inferred;
                        } else if (dimension < 0) {
                            attributes.fail("negative dimension in the target shape");
                        }
                    }
                    if (inferred > 1) attributes.fail("more than one inferred dimension");
                    out.push_back(in[0]);
                    break;
                }
                case OpKind::transpose:
                    node.listA = attributes.integers("perm");
                    out.push_back(in[0]);
                    break;
                case OpKind::slice: {
                    node.listA = attributes.integers("begin");
                    const std::size_t axisCount = node.listA.size();
                    node.listB = attributes.integers("end");
                    node.listC = attributes.integers("stride", std::vector<std::int64_t>(axisCount, 1));
                    if (const Attribute* axes = attributes.find("axes"); axes != nullptr) {
                        node.axes = attributes.integers("axes");
                    } else {
                        for (std::size_t axis = 0; axis < axisCount; ++axis)
                            node.axes.push_back(static_cast<std::int64_t>(axis));
                    }
                    if (node.listB.size() != axisCount || node.listC.size() != axisCount ||
                        node.axes.size() != axisCount)
                        attributes.fail("begin, end, stride and axes differ in length");
                    for (const std::int64_t stride : node.listC) {
                        if (stride < 1) attributes.fail("strides must be positive");
                    }
                    out.push_back(in[0]);
                    break;
                }
                case OpKind::sliceBySize:
                    if (in[1] != DType::i32) attributes.fail("begin must be int32");
                    node.listA = attributes.integers("size");
                    for (const std::int64_t size : node.listA) {
                        if (size < 0) attributes.fail("sizes must not be negative");
                    }
                    out.push_back(in[0]);
                    break;
                case OpKind::concat: {
                    node.axis = attributes.integer("axis");
                    DType result = in[0];
                    for (std::size_t index = 1; index < in.size(); ++index) {
                        sameClass(0, index);
                        if (isFloat(result)) result = widerFloat(result, in[index]);
                    }
                    out.push_back(result);
                    break;
                }
                case OpKind::pad: {
                    node.listA = attributes.integers("pads");
                    if (node.listA.size() % 2 != 0 || node.listA.size() > 2 * static_cast<std::size_t>(maximumRank))
                        attributes.fail("pads must be before/after pairs");
                    for (const std::int64_t pad : node.listA) {
                        if (pad < 0 || pad > maximumTensorElements) attributes.fail("pads must not be negative");
                    }
                    const std::string mode = attributes.text("mode", "constant");
                    if (mode == "constant") {
                        node.padMode = PadMode::constant;
                    } else if (mode == "reflect") {
                        node.padMode = PadMode::reflect;
                    } else if (mode == "replicate") {
                        node.padMode = PadMode::replicate;
                    } else {
                        attributes.fail("unknown pad mode \"" + mode + "\"");
                    }
                    node.valueA = attributes.number("value", 0.0);
                    if (in[0] == DType::f16) node.valueA = roundToFloat16(static_cast<float>(node.valueA));
                    out.push_back(in[0]);
                    break;
                }
                case OpKind::tile:
                    node.listA = attributes.integers("reps");
                    for (const std::int64_t reps : node.listA) {
                        if (reps < 0) attributes.fail("repetitions must not be negative");
                    }
                    out.push_back(in[0]);
                    break;
                case OpKind::squeeze:
                    node.axes = attributes.integers("axes", std::vector<std::int64_t>{});
                    out.push_back(in[0]);
                    break;
                case OpKind::expandDims:
                    node.axes = attributes.integers("axes");
                    if (node.axes.empty()) attributes.fail("needs at least one axis");
                    out.push_back(in[0]);
                    break;
                case OpKind::gather:
                    if (in[1] != DType::i32) attributes.fail("indices must be int32");
                    node.axis = attributes.integer("axis", 0);
                    out.push_back(in[0]);
                    break;
                case OpKind::oneHot:
                    if (in[0] != DType::i32) attributes.fail("indices must be int32");
                    node.count = attributes.integer("depth");
                    if (node.count < 0 || node.count > maximumTensorElements) attributes.fail("bad depth");
                    node.axis = attributes.integer("axis", -1);
                    node.valueA = attributes.number("onValue", 1.0);
                    node.valueB = attributes.number("offValue", 0.0);
                    node.targetType = attributes.dtype("dtype", DType::f32);
                    out.push_back(node.targetType);
                    break;
                case OpKind::frame:
                    node.count = attributes.integer("frameLength");
                    node.step = attributes.integer("hop");
                    node.axis = attributes.integer("axis", -1);
                    if (node.count < 1 || node.step < 1 || node.count > maximumTensorElements ||
                        node.step > maximumTensorElements)
                        attributes.fail("frame length and hop must be positive");
                    out.push_back(in[0]);
                    break;
                case OpKind::reduceSum:
                case OpKind::reduceMax:
                case OpKind::reduceMin:
                case OpKind::reduceMean:
                    if (kind == OpKind::reduceMean) requireFloat(0);
                    node.axes = attributes.integers("axes", std::vector<std::int64_t>{});
                    node.flagA = attributes.boolean("keepDims", false);
                    out.push_back(in[0]);
                    break;
                case OpKind::argmax:
                    node.axis = attributes.integer("axis", -1);
                    node.flagA = attributes.boolean("keepDims", false);
                    out.push_back(DType::i32);
                    break;
                case OpKind::topk:
                    node.count = attributes.integer("k");
                    if (node.count < 0 || node.count > maximumTensorElements) attributes.fail("bad k");
                    node.axis = attributes.integer("axis", -1);
                    node.flagA = attributes.boolean("largest", true);
                    out.push_back(in[0]);
                    out.push_back(DType::i32);
                    break;
                case OpKind::softmax:
                case OpKind::logSoftmax:
                    requireFloat(0);
                    node.axis = attributes.integer("axis", -1);
                    out.push_back(in[0]);
                    break;
                case OpKind::readState:
                case OpKind::readStateSlice: {
                    node.state = stateIndex(attributes.text("name"), position, op.op);
                    if (kind == OpKind::readStateSlice) {
                        if (in[0] != DType::i32) attributes.fail("the index must be int32");
                        node.axis = attributes.integer("axis");
                        node.count = attributes.integer("size");
                        if (node.count < 0) attributes.fail("size must not be negative");
                    }
                    out.push_back(dtypeFor(self.states_[static_cast<std::size_t>(node.state)].dataType));
                    break;
                }
                case OpKind::writeState:
                case OpKind::writeStateSlice: {
                    node.state = stateIndex(attributes.text("name"), position, op.op);
                    const DType stateType = dtypeFor(self.states_[static_cast<std::size_t>(node.state)].dataType);
                    const DType valueType = in.back();
                    if (isFloat(stateType) != isFloat(valueType))
                        attributes.fail("writes " + std::string(dtypeName(valueType)) + " into a " +
                                        std::string(dtypeName(stateType)) + " state");
                    if (kind == OpKind::writeStateSlice) {
                        if (in[0] != DType::i32) attributes.fail("the index must be int32");
                        node.axis = attributes.integer("axis");
                    }
                    break;
                }
                default:
                    attributes.fail("unsupported op");
            }
        }

        for (std::size_t index = 0; index < op.outputs.size(); ++index)
            node.outputs.push_back(define(op.outputs[index], out[index], position, op.op));
        const bool computesValues = isArithmetic(kind) || isFloatUnary(kind) || kind == OpKind::square ||
                                    kind == OpKind::cast || kind == OpKind::matmul || kind == OpKind::linear ||
                                    kind == OpKind::reduceSum || kind == OpKind::reduceMean ||
                                    kind == OpKind::softmax || kind == OpKind::logSoftmax || kind == OpKind::oneHot;
        node.roundsToHalf = computesValues && !out.empty() && out[0] == DType::f16;
        self.nodes_.push_back(std::move(node));
    }

    // Bind the outputs in description order.
    if (function.outputValues.size() != function.outputs.size())
        throw MLModelError::io("Malformed model bundle: function \"" + name +
                               "\" binds a different number of outputs than it describes");
    for (const MLFeatureDescription& description : function.outputs) {
        const auto binding = std::find_if(function.outputValues.begin(), function.outputValues.end(),
                                          [&](const auto& entry) { return entry.first == description.name; });
        if (binding == function.outputValues.end())
            throw MLModelError::io("Malformed model bundle: function \"" + name + "\" does not bind output \"" +
                                   description.name + "\"");
        const auto found = valueIds.find(binding->second);
        int id = found == valueIds.end() ? -1 : found->second;
        if (found == valueIds.end() && self.constants_->find(binding->second) != nullptr)
            id = resolve(binding->second, function.ops.size(), "outputs");
        if (id < 0)
            throw MLModelError::io("Malformed model bundle: function \"" + name + "\": output \"" + description.name +
                                   "\" names the unknown value \"" + binding->second + "\"");
        if (!declaredTypeFits(description.multiArrayConstraint->dataType,
                              self.values_[static_cast<std::size_t>(id)].dtype))
            throw MLModelError::io(
                "Malformed model bundle: function \"" + name + "\": output \"" + description.name + "\" is declared " +
                std::string(toString(description.multiArrayConstraint->dataType)) + " but computed as " +
                std::string(dtypeName(self.values_[static_cast<std::size_t>(id)].dtype)));
        self.outputs_.push_back({description, id});
    }

    // Shape-check the whole graph once at the default input shapes, so that
    // a bundle whose ops cannot fit together fails here, not mid-prediction.
    std::vector<Shape> defaults;
    for (const InputBinding& input : self.inputs_) defaults.push_back(input.defaultShape);
    std::vector<Shape> shapes;
    try {
        self.inferShapes(defaults, shapes);
    } catch (const MLModelError& error) {
        throw MLModelError::io("Malformed model bundle: function \"" + name + "\": " + error.what());
    }
    if (self.allInputsFixed_) {
        for (const OutputBinding& output : self.outputs_) {
            const auto& declared = output.description.multiArrayConstraint->shape;
            const Shape& computed = shapes[static_cast<std::size_t>(output.value)];
            if (!declared.empty() && !std::ranges::equal(declared, computed.view()))
                throw MLModelError::io("Malformed model bundle: function \"" + name + "\": output \"" +
                                       output.description.name + "\" is declared " + shapeDescription(declared) +
                                       " but computes " + computed.text());
        }
    }
    return program;
}

void Program::inferShapes(std::span<const Shape> inputShapes, std::vector<Shape>& shapes) const {
    shapes.assign(values_.size(), Shape{});
    for (std::size_t index = 0; index < inputs_.size(); ++index) {
        if (inputs_[index].value >= 0) shapes[static_cast<std::size_t>(inputs_[index].value)] = inputShapes[index];
    }
    for (std::size_t index = 0; index < values_.size(); ++index) {
        if (values_[index].source == ValueInfo::Source::constant) shapes[index] = values_[index].constant.shape;
    }
    for (const Node& node : nodes_) {
        inferNodeShapes(node, shapes, states_);
        for (const int output : node.outputs) {
            if (shapes[static_cast<std::size_t>(output)].count() > maximumTensorElements)
                failNode(node, "result " + shapes[static_cast<std::size_t>(output)].text() + " is too large");
        }
    }
}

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

void Program::prepare(ExecutionContext& context, std::span<const Shape> inputShapes) const {
    if (context.sized && std::ranges::equal(context.inputShapes, inputShapes)) return;
    context.sized = false;
    inferShapes(inputShapes, context.shapes);
    context.data.assign(values_.size(), nullptr);
    context.buffers.resize(values_.size());
    for (std::size_t index = 0; index < values_.size(); ++index) {
        const ValueInfo& value = values_[index];
        if (value.source == ValueInfo::Source::constant) {
            context.data[index] = const_cast<void*>(value.constant.data);
            continue;
        }
        // Every element is 4 bytes inside the interpreter; a little slack at
        // the end lets vector loops read a full register safely.
        const std::size_t bytes = static_cast<std::size_t>(context.shapes[index].count()) * 4 + 64;
        auto& buffer = context.buffers[index];
        if (buffer.capacity < bytes) {
            const std::size_t size = (bytes + 63) / 64 * 64;
            void* memory = std::aligned_alloc(64, size);
            if (memory == nullptr) throw MLModelError::generic("Out of memory while preparing a prediction");
            buffer.memory = {static_cast<std::byte*>(memory), std::free};
            buffer.capacity = size;
        }
        context.data[index] = buffer.memory.get();
    }
    context.inputShapes.assign(inputShapes.begin(), inputShapes.end());
    context.sized = true;
}

void Program::run(ExecutionContext& context, StateArrays states) const {
    for (const Node& node : nodes_) executeNode(node, context, states);
}

}  // namespace platform::ml::runtime
