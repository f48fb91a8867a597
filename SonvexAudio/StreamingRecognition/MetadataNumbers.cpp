/*
 * Reads whole numbers out of parsed JSON metadata, accepting both integer literals and whole
 * floats as long as they fit a signed 64-bit integer. It also checks tensor shapes against the
 * multi-array element limit. The keyed readers delegate to the single-value reader, and the list
 * reader fails as a whole when any one element fails.
 */
#include "SonvexAudio/StreamingRecognition/MetadataNumbers.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "Platform/ML/MLMultiArray.hpp"

namespace sonvex {

std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        // nlohmann keeps large non-negative integers as unsigned; one above INT64_MAX, such as
        // 2^63, is refused rather than wrapped by get<int64_t>.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (!value.is_number_float()) return std::nullopt;
    const double number = value.get<double>();
    // 2^63 itself does not fit; everything below it that is whole does.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

std::optional<std::int64_t> wholeNumber(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return wholeNumber(*found);
}

std::optional<std::vector<std::int64_t>> wholeNumberList(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    // A key holding a single number rather than a list gives none, not a one-element list; an
    // empty list gives an empty vector.
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::vector<std::int64_t> values;
    for (const nlohmann::json& element : *found) {
        const auto value = wholeNumber(element);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

ShapeFault shapeFault(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) {
        if (dimension < 1) return ShapeFault::dimensionBelowOne;
        // The bound is tested by dividing before the multiply, so count never overflows. An empty
        // shape counts as one element and returns none.
        if (count > platform::ml::maximumElementCount / dimension) return ShapeFault::tooManyElements;
        count *= dimension;
    }
    return ShapeFault::none;
}

bool withinElementLimit(std::int64_t first, std::int64_t second) {
    // The same division form applies here; second must be at least 1, because 0 would divide by
    // zero.
    return first <= platform::ml::maximumElementCount / second;
}

}  // namespace sonvex
