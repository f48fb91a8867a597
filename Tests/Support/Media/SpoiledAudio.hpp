#pragma once

#include <string>
#include <vector>

namespace korvane::test {

// A copy of clean audio that no recogniser may hear, named for a test's trace.
struct SpoiledAudio {
    std::string name;
    std::vector<float> samples;
};

// Copies of `clean` (at least two samples), each with one sample NaN, +inf,
// -inf or past the SDK's range (-1e30): that sample in the middle, plus one
// copy whose last sample is NaN. With `everyPlace`, each of those values at
// the first, the middle and the last sample instead.
std::vector<SpoiledAudio> spoiledCopies(const std::vector<float>& clean, bool everyPlace = false);

}  // namespace korvane::test
