/*
 * Formats a double for the clustering logs: nan and the infinities as words, magnitudes below 1e-4
 * or from 2^53 up in shortest scientific form, everything else in shortest fixed form with a
 * decimal point.
 */
#include "SonvexAudio/OfflineDiarization/Clustering/LogText.hpp"

#include <charconv>
#include <cmath>

namespace sonvex::clustering_detail {

std::string logNumber(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Zero is kept out of the scientific case, so 0.0 prints as "0.0".
    const bool scientific = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 9007199254740992.0);
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      scientific ? std::chars_format::scientific
                                                 : std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    // Fixed form of a whole value such as 3.0 yields "3", so ".0" is appended; scientific text is
    // left unchanged.
    if (!scientific && text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace sonvex::clustering_detail
