/*
 * Checks the text that formatFloat and formatDouble produce, and that this text parses back to the
 * exact value. Two table tests pin exact strings. Whole numbers keep a trailing ".0", and small
 * and large magnitudes switch to exponent notation with a sign and at least two exponent digits.
 * Negative zero keeps its sign, and infinities and NaNs of either sign become "inf", "-inf" and
 * "nan". A third test feeds random bit patterns through each formatter and std::from_chars and
 * requires the identical bits back, so the shortest text is also lossless.
 */
#include "Platform/Json/FloatFormat.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

using platform::formatDouble;
using platform::formatFloat;

// The float cases pin where the notation switches: 0.0001 stays plain while 1e-05 does not, and
// 33554432 stays plain while 1e8 becomes "1e+08". 11/12 needs seven significant digits, the fewest
// that still name that float.
TEST(FloatFormat, SinglePrecisionTexts) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {1.0f, "1.0"},
        {11.0f / 12.0f, "0.9166667"},
        {1e-05f, "1e-05"},
        {0x1.0p-24f, "5.9604645e-08"},
        {2.5f, "2.5"},
        {-12.25f, "-12.25"},
        {0.1f, "0.1"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.0001f, "0.0001"},
        {0.00012345f, "0.00012345"},
        {100.0f, "100.0"},
        {123.456f, "123.456"},
        {16777216.0f, "16777216.0"},
        {33554432.0f, "33554432.0"},
        {1e8f, "1e+08"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
        {-std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        // The streamed value only labels a failure; the comparison is made on the formatter's
        // string.
        EXPECT_EQ(formatFloat(c.value), c.text) << "value " << c.value;
    }
}

// The double cases move the plain-notation limit up: 1e16 prints all seventeen digits plus ".0",
// while 2^64 switches to exponent form. 0.1 + 0.2 needs seventeen digits because it is not the
// double nearest to 0.3.
TEST(FloatFormat, DoublePrecisionTexts) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {44100.0, "44100.0"},
        {16000.0, "16000.0"},
        {11.0, "11.0"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {-0.00001234, "-1.234e-05"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "10000000000000000.0"},
        {0x1.0p64, "1.8446744073709552e+19"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDouble(c.value), c.text) << "value " << c.value;
    }
}

TEST(FloatFormat, EveryTextReadsBackToTheSameValue) {
    // The fixed seed makes every run test the same 20000 patterns, so a failure reproduces.
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> bits32;
    std::uniform_int_distribution<std::uint64_t> bits64;
    for (int i = 0; i < 20000; ++i) {
        // Random bits reach subnormals, huge exponents and both zeros. Non-finite patterns are
        // left out of the round trip.
        auto f = std::bit_cast<float>(bits32(random));
        if (std::isfinite(f)) {
            std::string text = formatFloat(f);
            float back = 0;
            std::from_chars(text.data(), text.data() + text.size(), back);
            // Bits are compared rather than values, so -0.0 reading back as 0.0 counts as a
            // failure.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(f)) << text;
        }
        auto d = std::bit_cast<double>(bits64(random));
        if (std::isfinite(d)) {
            std::string text = formatDouble(d);
            double back = 0;
            std::from_chars(text.data(), text.data() + text.size(), back);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
        }
    }
}
