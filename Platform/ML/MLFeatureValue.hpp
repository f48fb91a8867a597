#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {

// Kinds of feature values and feature descriptions, with the platform's raw
// values. `state` only describes a model's declared states.
enum class MLFeatureType : int {
    invalid = 0,
    int64 = 1,
    double_ = 2,
    string = 3,
    multiArray = 5,
    dictionary = 6,
    state = 8,
};

std::string_view toString(MLFeatureType type) noexcept;
std::optional<MLFeatureType> featureTypeFromName(std::string_view name) noexcept;

// One value of a feature: an integer, a number, a text, a string-keyed
// dictionary of numbers, or a multi-dimensional array. An array value refers
// to the array object itself; copying the value never copies the array.
class MLFeatureValue {
public:
    using Dictionary = std::map<std::string, double, std::less<>>;

    MLFeatureValue() = default;  // invalid
    // Wraps the array itself (implicit, so that arrays can be passed where
    // feature values are expected). A null array gives an invalid value.
    MLFeatureValue(std::shared_ptr<MLMultiArray> array);  // NOLINT(google-explicit-constructor)

    static MLFeatureValue withInt64(std::int64_t value);
    static MLFeatureValue withDouble(double value);
    static MLFeatureValue withString(std::string value);
    static MLFeatureValue withDictionary(Dictionary value);
    static MLFeatureValue withMultiArray(std::shared_ptr<MLMultiArray> array) {
        return MLFeatureValue(std::move(array));
    }

    MLFeatureType type() const noexcept;
    bool isUndefined() const noexcept { return type() == MLFeatureType::invalid; }

    // The value as its own kind; 0, "", an empty dictionary or null for
    // another kind (an int64 value also reads as a double and the reverse).
    std::int64_t int64Value() const noexcept;
    double doubleValue() const noexcept;
    const std::string& stringValue() const noexcept;
    const Dictionary& dictionaryValue() const noexcept;
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const noexcept;

    // Same kind and same content; arrays compare by identity.
    bool isEqual(const MLFeatureValue& other) const noexcept;

private:
    std::variant<std::monostate, std::int64_t, double, std::string, Dictionary, std::shared_ptr<MLMultiArray>> value_;
};

}  // namespace platform::ml
