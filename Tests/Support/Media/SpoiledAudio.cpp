/*
 * Builds named copies of clean audio, each with one sample replaced by NaN, an infinity or -1e30.
 * The loops walk places first and values second, so copies come out grouped by place.
 */
#include "Tests/Support/Media/SpoiledAudio.hpp"

#include <limits>
#include <utility>

namespace korvane::test {

std::vector<SpoiledAudio> spoiledCopies(const std::vector<float>& clean, bool everyPlace) {
    const std::vector<std::pair<std::string, float>> values = {
        {"NaN", std::numeric_limits<float>::quiet_NaN()},
        {"+inf", std::numeric_limits<float>::infinity()},
        {"-inf", -std::numeric_limits<float>::infinity()},
        {"-1e30", -1e30f},
    };
    std::vector<std::pair<std::string, std::size_t>> places = {{"inside", clean.size() / 2}};
    // With everyPlace the list is replaced, not extended. That gives twelve copies (three places
    // times four values) and no extra NaN copy. For 5 samples the places are indices 0, 2 and 4.
    // Without it, the result is four copies at index 2 plus the last-sample NaN.
    if (everyPlace) places = {{"first", 0}, {"in the middle", clean.size() / 2}, {"last", clean.size() - 1}};
    std::vector<SpoiledAudio> copies;
    for (const auto& [place, at] : places) {
        for (const auto& [name, value] : values) {
            copies.push_back({"one " + name + " " + place, clean});
            copies.back().samples[at] = value;
        }
    }
    if (!everyPlace) {
        copies.push_back({"the last sample NaN", clean});
        copies.back().samples.back() = std::numeric_limits<float>::quiet_NaN();
    }
    return copies;
}

}  // namespace korvane::test
