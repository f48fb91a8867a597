#pragma once

#include <string>

namespace platform {

// The shortest text that reads back to the same value, in the form the
// programs print numbers: whole values keep one decimal ("1.0", "44100.0"),
// values below 0.0001 or above 2^25 (Float) / 2^54 (Double) use an exponent
// with a sign and at least two digits ("1e-05", "3.4028235e+38"), and the
// special values read "inf", "-inf" and "nan".
std::string formatFloat(float value);
std::string formatDouble(double value);

}  // namespace platform
