#pragma once

#include <string>

namespace sonvex::clustering_detail {

// A Double as the clustering log lines print it: the shortest text that reads
// back to the same value, with ".0" on whole numbers ("2.5", "-1.0", "nan").
std::string logNumber(double value);

}  // namespace sonvex::clustering_detail
