/*
 * Formats the value with snprintf into a 64-character buffer, using the requested number of
 * decimals.
 */
#include "SonvexAudio/Core/Logging/LogFormat.hpp"

#include <cstdio>

namespace sonvex {

std::string fixedDecimals(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace sonvex
