#pragma once

#include <string>

namespace sonvex {

// `value` with exactly `decimals` digits after the point ("%.*f"), as log
// lines show seconds and sizes.
std::string fixedDecimals(double value, int decimals);

}  // namespace sonvex
