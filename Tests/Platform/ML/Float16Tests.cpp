#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/Float16.hpp"

namespace platform::ml {
namespace {

bool isHalfNaN(std::uint16_t bits) { return (bits & 0x7c00u) == 0x7c00u && (bits & 0x3ffu) != 0; }

TEST(Float16, EveryHalfSurvivesARoundTripThroughFloat) {
    std::vector<std::uint16_t> all(65536);
    for (std::uint32_t bits = 0; bits < 65536; ++bits) all[bits] = static_cast<std::uint16_t>(bits);
    std::vector<float> widened(all.size());
    convertFloat16ToFloat32(all.data(), widened.data(), all.size());
    std::vector<std::uint16_t> narrowed(all.size());
    convertFloat32ToFloat16(widened.data(), narrowed.data(), widened.size());

    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
        const auto half = static_cast<std::uint16_t>(bits);
        const float scalar = halfBitsToFloat(half);
        // The bulk path must agree bit for bit with the scalar one.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(scalar), std::bit_cast<std::uint32_t>(widened[bits])) << bits;
        if (isHalfNaN(half)) {
            // NaNs come back quiet, with sign and payload kept.
            ASSERT_TRUE(std::isnan(scalar));
            ASSERT_EQ(floatToHalfBits(scalar), half | 0x200u) << bits;
            ASSERT_EQ(narrowed[bits], half | 0x200u) << bits;
        } else {
            ASSERT_EQ(floatToHalfBits(scalar), half) << bits;
            ASSERT_EQ(narrowed[bits], half) << bits;
        }
    }
}

TEST(Float16, RoundsToNearestEvenAtEveryBoundary) {
    struct Case {
        float value;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3c00},
        {65504.0f, 0x7bff},                      // largest finite half
        {65519.996f, 0x7bff},                    // just below the tie
        {65520.0f, 0x7c00},                      // tie with odd mantissa rounds up to infinity
        {std::ldexp(1.0f, -24), 0x0001},         // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},         // half of it: tie to even (zero)
        {std::ldexp(3.0f, -25), 0x0002},         // 1.5 ulp: tie to even (2)
        {std::ldexp(1.0f, -14), 0x0400},         // smallest normal
        {std::ldexp(1023.5f, -24), 0x0400},      // largest subnormal tie rounds into the normals
        {1.0f + std::ldexp(1.0f, -11), 0x3c00},  // tie between 1 and the next half: even
        {1.0f + std::ldexp(3.0f, -11), 0x3c02},  // tie between odd and even: even
        {-2.5f, 0xc100},
        {INFINITY, 0x7c00},
        {-INFINITY, 0xfc00},
        {1e-10f, 0x0000},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(floatToHalfBits(test.value), test.expected) << test.value;
        std::uint16_t bulk = 0;
        convertFloat32ToFloat16(&test.value, &bulk, 1);
        EXPECT_EQ(bulk, test.expected) << test.value;
    }
}

TEST(Float16, ScalarAndHardwarePathsAgreeAcrossFloatPatterns) {
    // A large spread of float bit patterns, converted in runs of 8 so the
    // vector path takes them, against the scalar conversion.
    std::vector<float> values;
    for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 4093)
        values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    std::vector<std::uint16_t> bulk(values.size());
    convertFloat32ToFloat16(values.data(), bulk.data(), values.size());
    std::vector<float> rounded = values;
    roundRunToFloat16(rounded.data(), rounded.size());
    for (std::size_t index = 0; index < values.size(); ++index) {
        ASSERT_EQ(bulk[index], floatToHalfBits(values[index])) << std::bit_cast<std::uint32_t>(values[index]);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(rounded[index]),
                  std::bit_cast<std::uint32_t>(halfBitsToFloat(bulk[index])));
    }
}

}  // namespace
}  // namespace platform::ml
