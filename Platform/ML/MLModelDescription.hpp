#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {

// How an array feature's shape may vary: `unspecified` accepts only the
// constraint's own shape, `enumerated` one of a list of shapes, `range` any
// shape of the same rank whose dimensions lie in per-dimension ranges.
enum class MLMultiArrayShapeConstraintType : int {
    unspecified = 1,
    enumerated = 2,
    range = 3,
};

std::string_view toString(MLMultiArrayShapeConstraintType type) noexcept;

// A closed range of sizes written as a start and a length, so that its upper
// end is location + length - 1. An unbounded range reaches the largest size.
struct MLSizeRange {
    std::int64_t location = 0;
    std::int64_t length = 0;

    static MLSizeRange between(std::int64_t lower, std::int64_t upper) { return {lower, upper - lower + 1}; }
    static MLSizeRange atLeast(std::int64_t lower) { return {lower, std::numeric_limits<std::int64_t>::max() - lower}; }
    std::int64_t lowerBound() const noexcept { return location; }
    std::int64_t upperBound() const noexcept { return location + length - 1; }
    bool isUnbounded() const noexcept { return upperBound() >= std::numeric_limits<std::int64_t>::max() - 1; }
    bool contains(std::int64_t size) const noexcept { return size >= location && size <= upperBound(); }
    bool operator==(const MLSizeRange&) const = default;
};

struct MLMultiArrayShapeConstraint {
    MLMultiArrayShapeConstraintType type = MLMultiArrayShapeConstraintType::unspecified;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
    std::vector<MLSizeRange> sizeRangeForDimension;
    bool operator==(const MLMultiArrayShapeConstraint&) const = default;
};

// An array feature's element type, its default shape and how that may vary.
struct MLMultiArrayConstraint {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;

    // Whether an array of this shape fits the constraint.
    bool allowsShape(std::span<const std::int64_t> candidate) const;
    bool operator==(const MLMultiArrayConstraint&) const = default;
};

// A declared state: a buffer of fixed shape and element type.
struct MLStateConstraint {
    std::vector<std::int64_t> bufferShape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    bool operator==(const MLStateConstraint&) const = default;
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::invalid;
    bool isOptional = false;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;  // type multiArray
    std::optional<MLStateConstraint> stateConstraint;            // type state

    bool operator==(const MLFeatureDescription&) const = default;
};

// The bundle's author-written metadata. `creatorDefined` holds the model
// maker's own keys (geometry, configuration text, ...).
struct MLModelMetadata {
    std::string author;
    std::string shortDescription;
    std::string versionString;
    std::string license;
    std::map<std::string, std::string, std::less<>> creatorDefined;
    bool operator==(const MLModelMetadata&) const = default;
};

// What a loaded model (one function of its bundle) takes and gives. States
// belong to the bundle and are the same for all of its functions.
struct MLModelDescription {
    using ByName = std::map<std::string, MLFeatureDescription, std::less<>>;

    ByName inputDescriptionsByName;
    ByName outputDescriptionsByName;
    ByName stateDescriptionsByName;
    // Declaration order of the names above.
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<std::string> stateNames;
    MLModelMetadata metadata;
    // The function this description belongs to.
    std::string functionName;
};

std::string shapeDescription(std::span<const std::int64_t> shape);

}  // namespace platform::ml
