/*
 * Implements feature values as a variant holding nothing, an int64, a double, a string, a
 * dictionary or a shared array, and maps MLFeatureType to and from its text names. Each factory
 * sets one alternative on a default, invalid value. type() reads the kind back from the variant
 * index, and the accessors return a neutral value for any other kind.
 */
#include "Platform/ML/MLFeatureValue.hpp"

namespace platform::ml {

std::string_view toString(MLFeatureType type) noexcept {
    switch (type) {
        case MLFeatureType::invalid:
            return "invalid";
        case MLFeatureType::int64:
            return "int64";
        case MLFeatureType::double_:
            return "double";
        case MLFeatureType::string:
            return "string";
        case MLFeatureType::multiArray:
            return "multiArray";
        case MLFeatureType::dictionary:
            return "dictionary";
        case MLFeatureType::state:
            return "state";
    }
    // Reached only for a raw value outside the enumerators, such as one cast from an int.
    return "invalid";
}

std::optional<MLFeatureType> featureTypeFromName(std::string_view name) noexcept {
    if (name == "int64") return MLFeatureType::int64;
    if (name == "double") return MLFeatureType::double_;
    if (name == "string") return MLFeatureType::string;
    if (name == "multiArray") return MLFeatureType::multiArray;
    if (name == "dictionary") return MLFeatureType::dictionary;
    if (name == "state") return MLFeatureType::state;
    // The name "invalid" gets nothing, so this and toString round-trip every kind except invalid.
    return std::nullopt;
}

MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> array) {
    if (array) value_ = std::move(array);
}

MLFeatureValue MLFeatureValue::withInt64(std::int64_t value) {
    MLFeatureValue result;
    result.value_ = value;
    return result;
}

MLFeatureValue MLFeatureValue::withDouble(double value) {
    MLFeatureValue result;
    result.value_ = value;
    return result;
}

MLFeatureValue MLFeatureValue::withString(std::string value) {
    MLFeatureValue result;
    result.value_ = std::move(value);
    return result;
}

MLFeatureValue MLFeatureValue::withDictionary(Dictionary value) {
    MLFeatureValue result;
    result.value_ = std::move(value);
    return result;
}

MLFeatureType MLFeatureValue::type() const noexcept {
    // Keyed on the variant's alternative order (0 for monostate through 5 for the array), not on
    // the enum's raw values: index 4 is dictionary, whose raw value is 6. Reordering the variant
    // breaks this mapping, and state is never returned.
    switch (value_.index()) {
        case 1:
            return MLFeatureType::int64;
        case 2:
            return MLFeatureType::double_;
        case 3:
            return MLFeatureType::string;
        case 4:
            return MLFeatureType::dictionary;
        case 5:
            return MLFeatureType::multiArray;
        default:
            return MLFeatureType::invalid;
    }
}

std::int64_t MLFeatureValue::int64Value() const noexcept {
    if (const auto* value = std::get_if<std::int64_t>(&value_)) return *value;
    if (const auto* value = std::get_if<double>(&value_)) {
        // Converting an out-of-range double to an integer is undefined, so only values within
        // ±9.2e18, just under 2^63, are truncated toward zero (2.9 gives 2, -2.9 gives -2). Larger
        // values, and NaN, which fails both comparisons, give 0.
        if (*value >= -9.2e18 && *value <= 9.2e18) return static_cast<std::int64_t>(*value);
    }
    return 0;
}

double MLFeatureValue::doubleValue() const noexcept {
    if (const auto* value = std::get_if<double>(&value_)) return *value;
    if (const auto* value = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*value);
    return 0;
}

const std::string& MLFeatureValue::stringValue() const noexcept {
    // A static empty string keeps the returned reference valid when the value holds another kind.
    static const std::string empty;
    if (const auto* value = std::get_if<std::string>(&value_)) return *value;
    return empty;
}

const MLFeatureValue::Dictionary& MLFeatureValue::dictionaryValue() const noexcept {
    static const Dictionary empty;
    if (const auto* value = std::get_if<Dictionary>(&value_)) return *value;
    return empty;
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const noexcept {
    static const std::shared_ptr<MLMultiArray> none;
    if (const auto* value = std::get_if<std::shared_ptr<MLMultiArray>>(&value_)) return *value;
    return none;
}

// Variant equality compares the alternative first, then the values: shared_ptr compares pointers,
// and a NaN double never equals itself.
bool MLFeatureValue::isEqual(const MLFeatureValue& other) const noexcept { return value_ == other.value_; }

}  // namespace platform::ml
