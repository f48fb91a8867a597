#pragma once

#include <cstdint>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Math/Matrix.hpp"

// Operations on model arrays that the SDK's components share.
namespace sonvex {

// Reads the first and the last element (when there is one), touching both
// ends of the storage; the values are discarded.
void prefetchToNeuralEngine(const platform::ml::MLMultiArray& array);

// Sets every element to `value` (converted to the element type).
void fill(platform::ml::MLMultiArray& array, double value);

// Copies the source's elements, in row-major order, into `destination`. The
// source must hold at least as many elements (else ANEMemoryError,
// invalidArrayBounds); shapes may differ.
void copy(platform::ml::MLMultiArray& destination, const platform::ml::MLMultiArray& source);

// For an array laid out as [batch, rows, vocabulary] (batch 0 is read): the
// index of the largest value in each of the first `count` rows, the first
// one among equals (NaN never wins). Throws ANEMemoryError (invalidShape)
// for fewer than three dimensions or a count outside 0...rows.
std::vector<int> argmaxPerRow(const platform::ml::MLMultiArray& logits, std::int64_t count);

// The first min(rows, limit) rows of such an array, as floats.
Matrix<float> floatRows(const platform::ml::MLMultiArray& logits, std::int64_t limit);

}  // namespace sonvex
