/*
 * Turns floats and doubles into their shortest round-trip text. One template takes the shortest
 * scientific form from std::to_chars and splits it into sign, digits and decimal exponent. It then
 * returns that scientific text unchanged or lays the digits out positionally around a decimal
 * point.
 */
#include "Platform/Json/FloatFormat.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace platform {

namespace {

// Builds the text from the shortest scientific form that std::to_chars gives
// ("-9.166667e-01"): its digits and decimal exponent.
template <class T>
std::string format(T value, T exponentialAbove) {
    if (std::isnan(value)) {
        // The sign of a NaN is an accident of the instruction that made it.
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }

    char buffer[64];
    // With scientific format and no precision, to_chars yields the shortest digits that read back
    // exactly, with a signed exponent of at least two digits.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc{}) {
        return "nan";
    }
    std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));

    bool negative = scientific.front() == '-';
    if (negative) {
        scientific.remove_prefix(1);
    }
    auto e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    int exponent = 0;
    // std::from_chars rejects a leading '+', so it is skipped; "e-01" parses as -1.
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                    scientific.data() + scientific.size(), exponent);

    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits.push_back(c);
        }
    }

    // Zero prints "0e+00" (exponent 0), so it stays positional and becomes "0.0".
    bool exponential = (value != 0 && exponent < -4) || std::fabs(value) > exponentialAbove;
    if (exponential) {
        return std::string(negative ? "-" : "") + std::string(scientific);
    }

    std::string text = negative ? "-" : "";
    int count = static_cast<int>(digits.size());
    // For 0.05, "5e-02" gives digits "5" and exponent -2, which becomes "0." plus one zero plus
    // "5".
    if (exponent < 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-exponent - 1), '0');
        text += digits;
    } else if (exponent >= count - 1) {
        text += digits;
        text.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
        text += ".0";
    } else {
        text += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
    return text;
}

}  // namespace

std::string formatFloat(float value) { return format(value, 0x1.0p25f); }

std::string formatDouble(double value) { return format(value, 0x1.0p54); }

}  // namespace platform
