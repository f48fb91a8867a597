/*
 * Converts model bundles between JSON text plus a binary weight file and an in-memory
 * BundleDescription, in two layouts: a compiled folder holding separate description, graph and
 * weight files, and a package folder holding one manifest that embeds both JSON objects next to a
 * weight file. The readers load files and parse the JSON, then hand everything to decode. decode
 * validates the whole bundle (formats, unique names, constant placement inside the weights, and
 * that each described function has a graph) before returning anything. The writers build the same
 * JSON through descriptionObject and graphObject, so what they emit decodes back through the same
 * checks. layoutWeights assigns constant offsets that meet decode's placement rules.
 */
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/Runtime/BundleDescription.hpp"

namespace platform::ml::runtime {
namespace {

using nlohmann::json;

// Each JSON root carries one of these three format tags plus formatVersion; checkFormat rejects
// any other tag or any version other than exactly 1.
constexpr std::string_view descriptionFormat = "korvane-mlmodelc";
constexpr std::string_view graphFormat = "korvane-mil";
constexpr std::string_view packageFormat = "korvane-mlpackage";
constexpr std::int64_t formatVersion = 1;
// Largest rank of an array feature or state; also the interpreter's limit.
constexpr std::size_t maximumBundleRank = 8;

// Every validation failure ends here, so each decode error is an MLModelError::io whose message
// reads "Malformed model bundle: <where>: <what>", with where naming the file part, feature,
// state, constant or function.
[[noreturn]] void fail(std::string_view where, std::string_view what) {
    throw MLModelError::io("Malformed model bundle: " + std::string(where) + ": " + std::string(what));
}

// Returns a reference into object, so the result is valid only while that JSON value lives; a
// missing key throws rather than yielding null.
const json& member(const json& object, std::string_view key, std::string_view where) {
    const auto found = object.find(key);
    if (found == object.end()) fail(where, "missing \"" + std::string(key) + "\"");
    return *found;
}

// Unlike member, absence is not an error; callers use the null result to apply their own default.
const json* optionalMember(const json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string stringMember(const json& object, std::string_view key, std::string_view where) {
    const json& value = member(object, key, where);
    if (!value.is_string()) fail(where, "\"" + std::string(key) + "\" is not a string");
    return value.get<std::string>();
}

// A missing key yields an empty string, but a present non-string value is still rejected, so the
// key may be absent but must not be mistyped.
std::string optionalString(const json& object, std::string_view key, std::string_view where) {
    const json* value = optionalMember(object, key);
    if (value == nullptr) return {};
    if (!value->is_string()) fail(where, "\"" + std::string(key) + "\" is not a string");
    return value->get<std::string>();
}

// Accepts only JSON integers and returns them as signed 64-bit; floats such as 1.0 fail with
// "expected an integer", even when they are whole.
std::int64_t integerValue(const json& value, std::string_view where) {
    // The library reports unsigned numbers as integers too, so the unsigned case is excluded here
    // and range-checked below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        // An unsigned value above the int64 maximum, for example 2^63, cannot be represented and
        // is rejected rather than wrapped to a negative number.
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(where, "integer out of range");
        return static_cast<std::int64_t>(unsignedValue);
    }
    fail(where, "expected an integer");
}

// Used for weight offsets and byte counts; both unsigned and non-negative signed JSON integers are
// accepted, and a negative value or a float fails.
std::uint64_t unsignedMember(const json& object, std::string_view key, std::string_view where) {
    const json& value = member(object, key, where);
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    fail(where, "\"" + std::string(key) + "\" is not a non-negative integer");
}

// An absent flag reads as false, which matches encodeFeature writing "optional" only when it is
// true.
bool optionalBool(const json& object, std::string_view key, std::string_view where) {
    const json* value = optionalMember(object, key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) fail(where, "\"" + std::string(key) + "\" is not a boolean");
    return value->get<bool>();
}

const json& arrayMember(const json& object, std::string_view key, std::string_view where) {
    const json& value = member(object, key, where);
    if (!value.is_array()) fail(where, "\"" + std::string(key) + "\" is not a list");
    return value;
}

// Each dimension must be a non-negative integer and the list may have at most maximumBundleRank
// entries; an empty list is accepted and gives a rank-0 shape.
std::vector<std::int64_t> shapeValue(const json& value, std::string_view where) {
    if (!value.is_array()) fail(where, "shape is not a list");
    if (value.size() > maximumBundleRank) fail(where, "shape has more than 8 dimensions");
    std::vector<std::int64_t> shape;
    for (const json& entry : value) {
        const std::int64_t dimension = integerValue(entry, where);
        if (dimension < 0) fail(where, "negative dimension");
        shape.push_back(dimension);
    }
    return shape;
}

// Maps the "dataType" string through dataTypeFromName; an unrecognised name fails instead of
// falling back to some default type.
MLMultiArrayDataType dataTypeMember(const json& object, std::string_view where) {
    const std::string name = stringMember(object, "dataType", where);
    const auto type = dataTypeFromName(name);
    if (!type) fail(where, "unknown data type \"" + name + "\"");
    return *type;
}

// Decodes one of three constraint kinds chosen by the "type" string; any other string fails, so
// the result's type always comes from one of these branches.
MLMultiArrayShapeConstraint shapeConstraintValue(const json& object, std::string_view where) {
    MLMultiArrayShapeConstraint constraint;
    if (!object.is_object()) fail(where, "shape constraint is not an object");
    const std::string type = stringMember(object, "type", where);
    if (type == "unspecified") {
        constraint.type = MLMultiArrayShapeConstraintType::unspecified;
    } else if (type == "enumerated") {
        // Each listed shape gets the same rank and dimension checks as a plain shape, and at least
        // one shape is required.
        constraint.type = MLMultiArrayShapeConstraintType::enumerated;
        for (const json& shape : arrayMember(object, "shapes", where))
            constraint.enumeratedShapes.push_back(shapeValue(shape, where));
        if (constraint.enumeratedShapes.empty()) fail(where, "enumerated shape constraint without shapes");
    } else if (type == "range") {
        constraint.type = MLMultiArrayShapeConstraintType::range;
        const json& ranges = arrayMember(object, "ranges", where);
        // One [lower, upper] pair per dimension, capped at the same rank limit as shapes.
        if (ranges.size() > maximumBundleRank) fail(where, "range constraint has more than 8 dimensions");
        for (const json& range : ranges) {
            if (!range.is_array() || range.size() != 2) fail(where, "a size range is not a [lower, upper] pair");
            const std::int64_t lower = integerValue(range[0], where);
            const std::int64_t upper = integerValue(range[1], where);
            if (lower < 0) fail(where, "negative lower bound in a size range");
            // An upper bound of -1 marks a dimension with no upper limit, so [2, -1] becomes
            // atLeast(2) while [2, 5] becomes between(2, 5). Any other negative upper bound is
            // below the non-negative lower bound and fails the check below.
            if (upper == -1) {
                constraint.sizeRangeForDimension.push_back(MLSizeRange::atLeast(lower));
            } else {
                if (upper < lower) fail(where, "a size range ends before it starts");
                constraint.sizeRangeForDimension.push_back(MLSizeRange::between(lower, upper));
            }
        }
    } else {
        fail(where, "unknown shape constraint type \"" + type + "\"");
    }
    return constraint;
}

// Decodes one function input or output. The name must be non-empty, and later messages use a place
// string such as "function \"f\" feature \"x\"" so errors point at the exact feature.
MLFeatureDescription featureValue(const json& object, std::string_view where) {
    if (!object.is_object()) fail(where, "feature description is not an object");
    MLFeatureDescription feature;
    feature.name = stringMember(object, "name", where);
    if (feature.name.empty()) fail(where, "feature without a name");
    const std::string place = std::string(where) + " feature \"" + feature.name + "\"";
    const std::string typeName = stringMember(object, "type", place);
    const auto type = featureTypeFromName(typeName);
    // State is a valid feature type name but is refused here; states are declared only in the
    // separate "states" list that decode reads.
    if (!type || *type == MLFeatureType::state) fail(place, "unsupported feature type \"" + typeName + "\"");
    feature.type = *type;
    feature.isOptional = optionalBool(object, "optional", place);
    // Only multi-array features carry a data type, a shape and an optional shape constraint; for
    // other types those keys are ignored.
    if (feature.type == MLFeatureType::multiArray) {
        MLMultiArrayConstraint constraint;
        constraint.dataType = dataTypeMember(object, place);
        constraint.shape = shapeValue(member(object, "shape", place), place);
        // When this key is absent the constraint keeps its default-constructed shapeConstraint.
        if (const json* shapeConstraint = optionalMember(object, "shapeConstraint"))
            constraint.shapeConstraint = shapeConstraintValue(*shapeConstraint, place);
        feature.multiArrayConstraint = std::move(constraint);
    }
    return feature;
}

json encodeShape(const std::vector<std::int64_t>& shape) { return json(shape); }

// Produces the JSON that featureValue reads back, writing only keys whose values differ from what
// decoding would assume when they are absent.
json encodeFeature(const MLFeatureDescription& feature) {
    json object = {{"name", feature.name}, {"type", std::string(toString(feature.type))}};
    if (feature.isOptional) object["optional"] = true;
    if (feature.multiArrayConstraint) {
        const MLMultiArrayConstraint& constraint = *feature.multiArrayConstraint;
        object["dataType"] = std::string(toString(constraint.dataType));
        object["shape"] = encodeShape(constraint.shape);
        const MLMultiArrayShapeConstraint& shapeConstraint = constraint.shapeConstraint;
        // An unspecified constraint writes no "shapeConstraint" key at all, so decode leaves the
        // constraint at its default.
        switch (shapeConstraint.type) {
            case MLMultiArrayShapeConstraintType::unspecified:
                break;
            case MLMultiArrayShapeConstraintType::enumerated:
                object["shapeConstraint"] = {{"type", "enumerated"}, {"shapes", shapeConstraint.enumeratedShapes}};
                break;
            case MLMultiArrayShapeConstraintType::range: {
                json ranges = json::array();
                for (const MLSizeRange& range : shapeConstraint.sizeRangeForDimension) {
                    // Unbounded ranges are written with -1 as the upper bound, the same sentinel
                    // shapeConstraintValue turns back into atLeast.
                    ranges.push_back({range.lowerBound(), range.isUnbounded() ? -1 : range.upperBound()});
                }
                object["shapeConstraint"] = {{"type", "range"}, {"ranges", ranges}};
                break;
            }
        }
    }
    return object;
}

// Maps a JSON attribute onto the Attribute variant. Booleans become the integers 1 or 0, so after
// encodeAttribute they come back as numbers, not booleans.
Attribute attributeValue(const json& value, std::string_view where) {
    if (value.is_boolean()) return std::int64_t{value.get<bool>() ? 1 : 0};
    if (value.is_number_float()) return value.get<double>();
    // Floats were handled just above, so only integers reach integerValue here.
    if (value.is_number()) return integerValue(value, where);
    if (value.is_string()) return value.get<std::string>();
    // A list may mix integers, floats and booleans, but not strings, objects or nested lists. It
    // becomes an int64 list if no entry is a float, otherwise a double list; an empty list becomes
    // an empty int64 list.
    if (value.is_array()) {
        bool allIntegers = true;
        for (const json& entry : value) {
            if (entry.is_number_float()) {
                allIntegers = false;
            } else if (!entry.is_number() && !entry.is_boolean()) {
                fail(where, "an attribute list holds something other than numbers");
            }
        }
        if (allIntegers) {
            std::vector<std::int64_t> list;
            list.reserve(value.size());
            for (const json& entry : value)
                list.push_back(entry.is_boolean() ? (entry.get<bool>() ? 1 : 0) : integerValue(entry, where));
            return list;
        }
        // At least one float was seen, so every entry is widened; for example [1, 2.5, true]
        // becomes {1.0, 2.5, 1.0}.
        std::vector<double> list;
        list.reserve(value.size());
        for (const json& entry : value) {
            if (entry.is_boolean()) {
                list.push_back(entry.get<bool>() ? 1.0 : 0.0);
            } else if (entry.is_number_float()) {
                list.push_back(entry.get<double>());
            } else {
                list.push_back(static_cast<double>(integerValue(entry, where)));
            }
        }
        return list;
    }
    fail(where, "unsupported attribute value");
}

// Writes whichever alternative the variant holds as the matching JSON scalar, string or list.
json encodeAttribute(const Attribute& attribute) {
    return std::visit([](const auto& value) { return json(value); }, attribute);
}

// Reads an op's input or output value names; every entry must be a string, and duplicates or empty
// names are not checked here.
std::vector<std::string> nameList(const json& value, std::string_view where) {
    if (!value.is_array()) fail(where, "value names are not a list");
    std::vector<std::string> names;
    for (const json& entry : value) {
        if (!entry.is_string()) fail(where, "a value name is not a string");
        names.push_back(entry.get<std::string>());
    }
    return names;
}

json parseJson(std::string_view text, std::string_view where) {
    // Parses with exceptions turned off, so bad text gives a discarded value that is reported
    // through fail instead of a parser exception.
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) fail(where, "not valid JSON");
    if (!value.is_object()) fail(where, "not a JSON object");
    return value;
}

// Both checks are exact: the format tag must equal expected, and formatVersion must be the integer
// 1.
void checkFormat(const json& root, std::string_view expected, std::string_view where) {
    if (stringMember(root, "format", where) != expected) fail(where, "unknown format");
    if (integerValue(member(root, "formatVersion", where), where) != formatVersion)
        fail(where, "unsupported format version");
}

// Builds the description JSON that decode reads. All four metadata strings are written even when
// empty, and decode turns an empty string back into an empty string.
json descriptionObject(const BundleDescription& desc) {
    json metadata = {{"author", desc.metadata.author},
                     {"shortDescription", desc.metadata.shortDescription},
                     {"version", desc.metadata.versionString},
                     {"license", desc.metadata.license}};
    json creatorDefined = json::object();
    for (const auto& [key, value] : desc.metadata.creatorDefined) creatorDefined[key] = value;
    metadata["creatorDefined"] = creatorDefined;

    json states = json::array();
    for (const MLFeatureDescription& state : desc.states) {
        // A state without a stateConstraint is written with a default-constructed constraint, so
        // its data type and shape come from MLStateConstraint's defaults.
        const MLStateConstraint constraint = state.stateConstraint.value_or(MLStateConstraint{});
        states.push_back({{"name", state.name},
                          {"dataType", std::string(toString(constraint.dataType))},
                          {"shape", encodeShape(constraint.bufferShape)}});
    }
    json functions = json::array();
    for (const FunctionDescription& function : desc.functions) {
        json inputs = json::array();
        for (const auto& input : function.inputs) inputs.push_back(encodeFeature(input));
        json outputs = json::array();
        for (const auto& output : function.outputs) outputs.push_back(encodeFeature(output));
        functions.push_back({{"name", function.name}, {"inputs", inputs}, {"outputs", outputs}});
    }
    // Key order follows the library's object ordering, not the order written here; decode looks
    // keys up by name, so order does not matter.
    return {{"format", descriptionFormat},
            {"formatVersion", formatVersion},
            {"metadata", metadata},
            {"states", states},
            {"defaultFunction", desc.defaultFunction},
            {"functions", functions}};
}

// weightReferenceText is recorded only when there are constants, since decode reads the "weights"
// key only in that case.
json graphObject(const BundleDescription& desc, std::string_view weightReferenceText) {
    json root = {{"format", graphFormat}, {"formatVersion", formatVersion}};
    if (!desc.constants.empty()) root["weights"] = std::string(weightReferenceText);
    json constants = json::array();
    for (const ConstantDescription& constant : desc.constants) {
        constants.push_back({{"name", constant.name},
                             {"dataType", std::string(toString(constant.dataType))},
                             {"shape", encodeShape(constant.shape)},
                             {"offset", constant.offset},
                             {"byteCount", constant.byteCount}});
    }
    root["constants"] = constants;
    json functions = json::array();
    for (const FunctionDescription& function : desc.functions) {
        json ops = json::array();
        // Ops are written in sequence order, and decode appends them in the same order.
        for (const OpDescription& op : function.ops) {
            json attributes = json::object();
            for (const auto& [key, value] : op.attributes) attributes[key] = encodeAttribute(value);
            ops.push_back({{"op", op.op}, {"inputs", op.inputs}, {"outputs", op.outputs}, {"attributes", attributes}});
        }
        json outputs = json::array();
        // Each output binding pairs a function output name with the value name that produces it.
        for (const auto& [feature, value] : function.outputValues)
            outputs.push_back({{"name", feature}, {"value", value}});
        functions.push_back({{"name", function.name}, {"ops", ops}, {"outputs", outputs}});
    }
    root["functions"] = functions;
    return root;
}

// The description is validated fully before the graph, because graph functions must match
// described function names. The weights are taken by value and moved into the result only when
// constants exist.
BundleDescription decode(const json& description, const json& graph, std::vector<std::byte> weights,
                         std::string_view expectedWeightReference) {
    constexpr std::string_view descriptionWhere = "description";
    constexpr std::string_view graphWhere = "graph";
    // Format checks come first, so a file of the wrong kind is reported as such rather than as a
    // missing member.
    checkFormat(description, descriptionFormat, descriptionWhere);
    checkFormat(graph, graphFormat, graphWhere);

    BundleDescription desc;
    // Metadata is optional as a whole and in each field; creator-defined entries must all be
    // strings.
    if (const json* metadata = optionalMember(description, "metadata")) {
        if (!metadata->is_object()) fail(descriptionWhere, "\"metadata\" is not an object");
        desc.metadata.author = optionalString(*metadata, "author", descriptionWhere);
        desc.metadata.shortDescription = optionalString(*metadata, "shortDescription", descriptionWhere);
        desc.metadata.versionString = optionalString(*metadata, "version", descriptionWhere);
        desc.metadata.license = optionalString(*metadata, "license", descriptionWhere);
        if (const json* creatorDefined = optionalMember(*metadata, "creatorDefined")) {
            if (!creatorDefined->is_object()) fail(descriptionWhere, "\"creatorDefined\" is not an object");
            for (const auto& [key, value] : creatorDefined->items()) {
                if (!value.is_string())
                    fail(descriptionWhere, "creator-defined value of \"" + key + "\" is not a string");
                desc.metadata.creatorDefined[key] = value.get<std::string>();
            }
        }
    }

    // States share one name set among themselves only; a state may have the same name as a
    // function or feature.
    std::set<std::string, std::less<>> stateNames;
    if (const json* states = optionalMember(description, "states")) {
        if (!states->is_array()) fail(descriptionWhere, "\"states\" is not a list");
        for (const json& state : *states) {
            if (!state.is_object()) fail(descriptionWhere, "a state is not an object");
            MLFeatureDescription feature;
            feature.name = stringMember(state, "name", descriptionWhere);
            feature.type = MLFeatureType::state;
            const std::string place = "state \"" + feature.name + "\"";
            // The empty test comes first, so an empty name is rejected before it is inserted into
            // the set.
            if (feature.name.empty() || !stateNames.insert(feature.name).second)
                fail(place, "empty or repeated state name");
            MLStateConstraint constraint;
            constraint.dataType = dataTypeMember(state, place);
            // float64 is a valid data type for features and constants but is refused for state
            // buffers.
            if (constraint.dataType == MLMultiArrayDataType::float64) fail(place, "states cannot hold float64");
            constraint.bufferShape = shapeValue(member(state, "shape", place), place);
            feature.stateConstraint = constraint;
            desc.states.push_back(std::move(feature));
        }
    }

    // The default function name is read first but checked only after every function is collected,
    // since it may name one that appears later in the list.
    desc.defaultFunction = stringMember(description, "defaultFunction", descriptionWhere);
    std::set<std::string, std::less<>> functionNames;
    for (const json& function : arrayMember(description, "functions", descriptionWhere)) {
        if (!function.is_object()) fail(descriptionWhere, "a function is not an object");
        FunctionDescription functionDesc;
        functionDesc.name = stringMember(function, "name", descriptionWhere);
        const std::string place = "function \"" + functionDesc.name + "\"";
        if (functionDesc.name.empty() || !functionNames.insert(functionDesc.name).second)
            fail(place, "empty or repeated function name");
        // The name set is cleared between inputs and outputs, so names must be unique within each
        // list but an input and an output may share a name.
        std::set<std::string, std::less<>> names;
        for (const json& input : arrayMember(function, "inputs", place)) {
            functionDesc.inputs.push_back(featureValue(input, place));
            if (!names.insert(functionDesc.inputs.back().name).second) fail(place, "repeated input name");
        }
        names.clear();
        for (const json& output : arrayMember(function, "outputs", place)) {
            functionDesc.outputs.push_back(featureValue(output, place));
            const MLFeatureDescription& added = functionDesc.outputs.back();
            if (!names.insert(added.name).second) fail(place, "repeated output name");
            // Outputs are restricted to multi-arrays, even though inputs may use any non-state
            // feature type.
            if (added.type != MLFeatureType::multiArray) fail(place, "outputs must be multi-arrays");
        }
        desc.functions.push_back(std::move(functionDesc));
    }
    if (desc.functions.empty()) fail(descriptionWhere, "no functions");
    if (!functionNames.contains(desc.defaultFunction)) fail(descriptionWhere, "the default function does not exist");

    // The graph: constants in the weight file, then each function's ops.
    const json& constants = arrayMember(graph, "constants", graphWhere);
    // The weights reference and the weight header are checked only when constants exist, so a
    // bundle without constants needs neither the key nor a weight file.
    if (!constants.empty()) {
        if (stringMember(graph, "weights", graphWhere) != expectedWeightReference)
            fail(graphWhere, "weights must be \"" + std::string(expectedWeightReference) + "\"");
        // The size test runs first so memcmp never reads past a short buffer.
        if (weights.size() < weightHeaderSize ||
            std::memcmp(weights.data(), weightMagic.data(), weightMagic.size()) != 0)
            fail("weights", "not a weight file");
    }
    std::set<std::string, std::less<>> constantNames;
    for (const json& constant : constants) {
        if (!constant.is_object()) fail(graphWhere, "a constant is not an object");
        ConstantDescription constantDescription;
        constantDescription.name = stringMember(constant, "name", graphWhere);
        const std::string place = "constant \"" + constantDescription.name + "\"";
        if (constantDescription.name.empty() || !constantNames.insert(constantDescription.name).second)
            fail(place, "empty or repeated constant name");
        constantDescription.dataType = dataTypeMember(constant, place);
        constantDescription.shape = shapeValue(member(constant, "shape", place), place);
        constantDescription.offset = unsignedMember(constant, "offset", place);
        constantDescription.byteCount = unsignedMember(constant, "byteCount", place);
        // The payload must lie wholly inside the file, after the header, at an
        // offset the element type can be read from, and be exactly the size
        // the declared shape needs.
        const std::uint64_t fileSize = weights.size();
        // Checking offset <= fileSize first keeps fileSize - offset from wrapping. For a 256-byte
        // file, offset 192 with byteCount 100 fails because 100 > 64.
        if (constantDescription.offset < weightHeaderSize || constantDescription.offset > fileSize ||
            constantDescription.byteCount > fileSize - constantDescription.offset)
            fail(place, "lies outside the weight file");
        // The offset must be a multiple of the element size of the constant's data type.
        if (constantDescription.offset % elementSize(constantDescription.dataType) != 0)
            fail(place, "misaligned offset");
        // Computes the element count without overflow: before each multiply it checks that the
        // product stays within fileSize. For shape [4, 3] this gives 12, and byteCount must then
        // equal 12 times the element size. A zero dimension makes the count 0, and the size != 0
        // test avoids dividing by zero.
        std::uint64_t elements = 1;
        for (const std::int64_t dimension : constantDescription.shape) {
            const auto size = static_cast<std::uint64_t>(dimension);
            if (size != 0 && elements > fileSize / size) fail(place, "shape does not match its byte count");
            elements *= size;
        }
        if (elements * elementSize(constantDescription.dataType) != constantDescription.byteCount)
            fail(place, "shape does not match its byte count");
        desc.constants.push_back(std::move(constantDescription));
    }

    // Records which described functions received a graph, so the check after the loop can find any
    // that did not.
    std::set<std::string, std::less<>> graphFunctions;
    for (const json& function : arrayMember(graph, "functions", graphWhere)) {
        if (!function.is_object()) fail(graphWhere, "a function is not an object");
        const std::string name = stringMember(function, "name", graphWhere);
        const std::string place = "graph of function \"" + name + "\"";
        if (!graphFunctions.insert(name).second) fail(place, "repeated function");
        FunctionDescription* functionDesc = nullptr;
        // Function names were made unique above, so at most one candidate matches.
        for (FunctionDescription& candidate : desc.functions) {
            if (candidate.name == name) functionDesc = &candidate;
        }
        // A graph for a function the description does not list is rejected rather than ignored.
        if (functionDesc == nullptr) fail(place, "function is not described");
        for (const json& op : arrayMember(function, "ops", place)) {
            if (!op.is_object()) fail(place, "an op is not an object");
            OpDescription opDesc;
            opDesc.op = stringMember(op, "op", place);
            opDesc.inputs = nameList(member(op, "inputs", place), place);
            opDesc.outputs = nameList(member(op, "outputs", place), place);
            if (const json* attributes = optionalMember(op, "attributes")) {
                if (!attributes->is_object()) fail(place, "op attributes are not an object");
                for (const auto& [key, value] : attributes->items())
                    opDesc.attributes.emplace(key, attributeValue(value, place));
            }
            functionDesc->ops.push_back(std::move(opDesc));
        }
        // Output bindings are stored as name/value string pairs without checking that the names
        // match declared outputs or values produced by ops.
        for (const json& output : arrayMember(function, "outputs", place)) {
            if (!output.is_object()) fail(place, "an output binding is not an object");
            functionDesc->outputValues.emplace_back(stringMember(output, "name", place),
                                                    stringMember(output, "value", place));
        }
    }
    // Every described function must have a graph; without this a function could decode with no ops
    // at all.
    for (const FunctionDescription& function : desc.functions) {
        if (!graphFunctions.contains(function.name)) fail("graph", "function \"" + function.name + "\" has no graph");
    }
    // Without constants the weight bytes are dropped, even when a weight file was present.
    if (!desc.constants.empty()) desc.weights = std::move(weights);
    return desc;
}

// Reads a whole JSON file as text. The size is taken up front and limited to maximumJsonFileSize,
// and a short read counts as an error rather than returning truncated text.
std::string readTextFile(const std::filesystem::path& path, std::string_view role) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        throw MLModelError::io("Cannot read " + std::string(role) + " " + path.string() + ": " + error.message());
    if (size > maximumJsonFileSize) throw MLModelError::io("Model file " + path.string() + " is too large");
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw MLModelError::io("Cannot open " + std::string(role) + " " + path.string());
    // The buffer is sized from the file size, so the gcount comparison below detects a file that
    // shrank between the size query and the read.
    std::string text(static_cast<std::size_t>(size), '\0');
    stream.read(text.data(), static_cast<std::streamsize>(size));
    if (stream.gcount() != static_cast<std::streamsize>(size))
        throw MLModelError::io("Cannot read " + std::string(role) + " " + path.string());
    return text;
}

// Reads the weight file in full. A missing file is not an error here: it reaches decode as an
// empty vector, and decode checks the bytes only when the graph lists constants.
std::vector<std::byte> readBinaryFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return {};
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw MLModelError::io("Cannot read weights " + path.string() + ": " + error.message());
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw MLModelError::io("Cannot open weights " + path.string());
    std::vector<std::byte> bytes(static_cast<std::size_t>(size));
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (stream.gcount() != static_cast<std::streamsize>(size))
        throw MLModelError::io("Cannot read weights " + path.string());
    return bytes;
}

// Truncates any existing file. The flush before the state check makes buffered write failures show
// up as an exception instead of being lost when the stream closes.
void writeFile(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    if (!stream) throw MLModelError::io("Cannot create " + path.string());
    stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    stream.flush();
    if (!stream) throw MLModelError::io("Cannot write " + path.string());
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    writeFile(path, text.data(), text.size());
}

}  // namespace

// Decodes from text already in memory and uses the compiled-folder weight reference, so the
// graph's "weights" value must match weightReference whenever constants exist.
BundleDescription decodeBundle(std::string_view descriptionText, std::string_view graphText,
                               std::vector<std::byte> weights) {
    const json description = parseJson(descriptionText, "description");
    const json graph = parseJson(graphText, "graph");
    return decode(description, graph, std::move(weights), weightReference);
}

// dump(1) indents nested values by one space, and a trailing line feed is appended.
std::string encodeDescription(const BundleDescription& desc) { return descriptionObject(desc).dump(1) + "\n"; }

std::string encodeGraph(const BundleDescription& desc, std::string_view weightReferenceText) {
    // The compiled graph must end in "}" (trailing white space aside); a
    // final line feed is fine.
    return graphObject(desc, weightReferenceText).dump(1) + "\n";
}

// The folder must exist as a directory. The description and graph files are required, while the
// weight file may be absent, and all parsing and validation happens in decode.
BundleDescription readCompiledBundle(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        throw MLModelError::io("Compiled model not found: " + folder.string());
    const std::string description = readTextFile(folder / descriptionFileName, "model description");
    const std::string graph = readTextFile(folder / graphFileName, "model graph");
    // An absent weight file passes through as an empty vector; see readBinaryFile.
    std::vector<std::byte> weights = readBinaryFile(folder / weightFilePath);
    const json descriptionJson = parseJson(description, "description");
    const json graphJson = parseJson(graph, "graph");
    return decode(descriptionJson, graphJson, std::move(weights), weightReference);
}

// Reads only the description and checks its format and version, then lists function names in file
// order. Names are not checked for emptiness or repeats here, unlike in decode, and the graph and
// weights are never opened.
std::vector<std::string> readFunctionNames(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        throw MLModelError::io("Compiled model not found: " + folder.string());
    const json description = parseJson(readTextFile(folder / descriptionFileName, "model description"), "description");
    checkFormat(description, descriptionFormat, "description");
    std::vector<std::string> names;
    for (const json& function : arrayMember(description, "functions", "description")) {
        if (!function.is_object()) fail("description", "a function is not an object");
        names.push_back(stringMember(function, "name", "description"));
    }
    return names;
}

// Writes description, graph and optional weights into folder, creating it if needed. Existing
// files with the same names are truncated. An error partway through can leave earlier files
// already written.
void writeCompiledBundle(const BundleDescription& desc, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    writeText(folder / descriptionFileName, encodeDescription(desc));
    writeText(folder / graphFileName, encodeGraph(desc, weightReference));
    // The weights subfolder is created before writing, and no weight file is written for a bundle
    // without constants, which decode accepts.
    if (!desc.constants.empty()) {
        std::filesystem::create_directories(folder / "weights");
        writeFile(folder / weightFilePath, desc.weights.data(), desc.weights.size());
    }
}

// Reads the single manifest, checks its own package format tag, and passes the embedded
// description and graph objects to decode, which checks each of their formats in turn.
BundleDescription readPackage(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        throw MLModelError::io("Model package not found: " + folder.string());
    const std::string manifestText = readTextFile(folder / packageManifestFileName, "package manifest");
    const json manifest = parseJson(manifestText, "package manifest");
    checkFormat(manifest, packageFormat, "package manifest");
    const json& description = member(manifest, "description", "package manifest");
    const json& graph = member(manifest, "graph", "package manifest");
    // The object check happens here because decode assumes it receives objects and would otherwise
    // report confusing missing-member errors.
    if (!description.is_object() || !graph.is_object())
        fail("package manifest", "description or graph is not an object");
    // Package weights use packageWeightFileName and are matched against packageWeightReference
    // instead of the compiled-folder names.
    std::vector<std::byte> weights = readBinaryFile(folder / packageWeightFileName);
    return decode(description, graph, std::move(weights), packageWeightReference);
}

// Mirrors readPackage: the manifest embeds the same JSON objects that writeCompiledBundle writes
// to separate files.
void writePackage(const BundleDescription& desc, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const json manifest = {{"format", packageFormat},
                           {"formatVersion", formatVersion},
                           {"description", descriptionObject(desc)},
                           {"graph", graphObject(desc, packageWeightReference)}};
    writeText(folder / packageManifestFileName, manifest.dump(1) + "\n");
    // As in the compiled layout, the weight file is written only when constants exist.
    if (!desc.constants.empty()) writeFile(folder / packageWeightFileName, desc.weights.data(), desc.weights.size());
}

// Builds a weight file and fills in each constant's offset and byteCount in place, so the
// constants then pass decode's placement checks. payloads must have at least as many entries as
// constants, matched by index.
std::vector<std::byte> layoutWeights(std::vector<ConstantDescription>& constants,
                                     const std::vector<std::vector<std::byte>>& payloads) {
    // The header is zero-filled and then starts with the magic bytes, the same prefix decode
    // compares against.
    std::vector<std::byte> file(weightHeaderSize, std::byte{0});
    std::memcpy(file.data(), weightMagic.data(), weightMagic.size());
    for (std::size_t index = 0; index < constants.size(); ++index) {
        // Rounds the current end up to a multiple of 64, zero-padding the gap; for example, a
        // 70-byte file places the next payload at 128. An offset that is a multiple of 64 is also
        // a multiple of any element size that divides 64, so it passes decode's alignment check.
        const std::size_t offset = (file.size() + 63) / 64 * 64;
        file.resize(offset, std::byte{0});
        // The offset is never below the header size because the file already holds the header;
        // byteCount is the payload's actual size, so the caller's shape must agree with it for
        // decode to accept the bundle.
        constants[index].offset = offset;
        constants[index].byteCount = payloads[index].size();
        file.insert(file.end(), payloads[index].begin(), payloads[index].end());
    }
    return file;
}

}  // namespace platform::ml::runtime
