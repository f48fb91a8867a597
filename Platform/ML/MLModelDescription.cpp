/*
 * Checks a candidate array shape against a feature's shape constraint, and renders shapes as
 * bracketed text for messages. allowsShape picks its rule by the constraint type: an exact match
 * with the default shape, membership in the enumerated list, or a per-axis range check at equal
 * rank.
 */
#include "Platform/ML/MLModelDescription.hpp"

#include <algorithm>

namespace platform::ml {

std::string_view toString(MLMultiArrayShapeConstraintType type) noexcept {
    switch (type) {
        case MLMultiArrayShapeConstraintType::unspecified:
            return "unspecified";
        case MLMultiArrayShapeConstraintType::enumerated:
            return "enumerated";
        case MLMultiArrayShapeConstraintType::range:
            return "range";
    }
    return "unspecified";
}

bool MLMultiArrayConstraint::allowsShape(std::span<const std::int64_t> candidate) const {
    switch (shapeConstraint.type) {
        case MLMultiArrayShapeConstraintType::unspecified:
            return std::ranges::equal(candidate, shape);
        case MLMultiArrayShapeConstraintType::enumerated:
            return std::ranges::any_of(shapeConstraint.enumeratedShapes,
                                       [&](const auto& allowed) { return std::ranges::equal(candidate, allowed); });
        case MLMultiArrayShapeConstraintType::range: {
            const auto& ranges = shapeConstraint.sizeRangeForDimension;
            // A rank mismatch fails before any axis is read, so ranges[axis] and candidate[axis]
            // stay in bounds.
            if (candidate.size() != ranges.size()) return false;
            for (std::size_t axis = 0; axis < ranges.size(); ++axis) {
                if (!ranges[axis].contains(candidate[axis])) return false;
            }
            return true;
        }
    }
    // Only a type value outside the enumerators reaches here, and it accepts no shape.
    return false;
}

std::string shapeDescription(std::span<const std::int64_t> shape) {
    std::string text = "[";
    for (std::size_t index = 0; index < shape.size(); ++index) {
        if (index > 0) text += ", ";
        text += std::to_string(shape[index]);
    }
    // For example, {1, 3, 224} gives "[1, 3, 224]", and an empty shape gives "[]".
    return text + "]";
}

}  // namespace platform::ml
