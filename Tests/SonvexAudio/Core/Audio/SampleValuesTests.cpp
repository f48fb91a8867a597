#include "SonvexAudio/Core/Audio/SampleValues.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sonvex {
namespace {

// One sample of every kind, at every place of a buffer that the check goes
// through in blocks: first, last of a block, first of the next, in the tail.
TEST(SampleValues, EverySampleIsCheckedWhereverItLies) {
    constexpr float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        bool usable;
    };
    const Case cases[] = {
        {0.5f, true},
        {-0.0f, true},
        {std::numeric_limits<float>::denorm_min(), true},
        {kMaximumSampleMagnitude, true},
        {-kMaximumSampleMagnitude, true},
        {std::nextafter(kMaximumSampleMagnitude, infinity), false},
        {-std::nextafter(kMaximumSampleMagnitude, infinity), false},
        {std::numeric_limits<float>::max(), false},
        {infinity, false},
        {-infinity, false},
        {std::numeric_limits<float>::quiet_NaN(), false},
        {-std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const std::size_t size : {std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{700}}) {
        for (const std::size_t at : {std::size_t{0}, std::size_t{255}, std::size_t{256}, std::size_t{699}}) {
            if (at >= size) continue;
            for (const Case& item : cases) {
                std::vector<float> samples(size, 0.25f);
                samples[at] = item.value;
                EXPECT_EQ(allSamplesUsable(samples), item.usable) << item.value << " at " << at << " of " << size;
            }
        }
    }
    EXPECT_TRUE(allSamplesUsable({}));
}

}  // namespace
}  // namespace sonvex
