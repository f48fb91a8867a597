#pragma once

#include <stdexcept>
#include <string>

namespace sonvex {

// Input that the clustering numerics cannot work on (ragged rows, a cost
// matrix shorter than its size, costs beyond 64-bit range, negative counts).
// Raised instead of reading out of bounds or overflowing.
class ClusteringInputError : public std::invalid_argument {
public:
    explicit ClusteringInputError(const std::string& message) : std::invalid_argument(message) {}
};

}  // namespace sonvex
