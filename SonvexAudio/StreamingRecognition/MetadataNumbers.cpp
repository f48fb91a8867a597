#include "SonvexAudio/StreamingRecognition/MetadataNumbers.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace sonvex {

std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
    if (value.is_number_integer()) {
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

}  // namespace sonvex
