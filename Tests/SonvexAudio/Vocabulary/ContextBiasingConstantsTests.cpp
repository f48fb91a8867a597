/*
 * Tests ContextBiasingConstants: strict parsers for integers, floats and switches that accept only
 * a whole, exact value; default accessors that read an environment variable on every call and fall
 * back to a built-in value when it is unset or does not parse; and the rescorer settings chosen by
 * vocabulary size. Each ScopedEnvironment sets one variable, or unsets it when given nullopt, for
 * its block.
 */
#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sonvex {
namespace {

using C = ContextBiasingConstants;
using testing::ScopedEnvironment;

TEST(ContextBiasingConstantsTest, EnvironmentReadersTakeTheWholeValueOrNothing) {
    // Accepted: a leading sign, leading zeros read as decimal, and both int64 limits. Rejected:
    // any white space, a fraction, hex, a bare sign, and one past INT64_MAX, which is not clamped.
    const std::pair<const char*, std::optional<std::int64_t>> integers[] = {{"+3", 3},
                                                                            {"-12", -12},
                                                                            {"007", 7},
                                                                            {"3.0", std::nullopt},
                                                                            {" 3", std::nullopt},
                                                                            {"3 ", std::nullopt},
                                                                            {"", std::nullopt},
                                                                            {"+", std::nullopt},
                                                                            {"9223372036854775807", INT64_MAX},
                                                                            {"-9223372036854775808", INT64_MIN},
                                                                            {"9223372036854775808", std::nullopt},
                                                                            {"0x10", std::nullopt}};
    for (const auto& [text, value] : integers) EXPECT_EQ(C::parseInt(text), value) << text;

    // Unlike parseInt, hex floats are read (0x1p3 is 1 × 2^3 = 8) and "inf" is accepted; trailing
    // characters or white space still reject the whole value.
    const std::pair<const char*, std::optional<float>> numbers[] = {
        {"1e1", 10.0f},       {"+2.5", 2.5f},         {"-.5", -0.5f},       {"0x1p3", 8.0f},
        {"inf", INFINITY},    {"1.5x", std::nullopt}, {" 1", std::nullopt}, {"\t1", std::nullopt},
        {"1 ", std::nullopt}, {"", std::nullopt},     {"x", std::nullopt}};
    for (const auto& [text, value] : numbers) EXPECT_EQ(C::parseFloat(text), value) << text;
    // NaN never compares equal, so it is checked with isnan.
    EXPECT_TRUE(std::isnan(*C::parseFloat("nan")));

    // Words match regardless of case, 1 and 0 count too, and an unknown word or a leading space
    // gives no value.
    const std::pair<const char*, std::optional<bool>> switches[] = {{"OFF", false},
                                                                    {"Yes", true},
                                                                    {"1", true},
                                                                    {"TRUE", true},
                                                                    {"no", false},
                                                                    {"0", false},
                                                                    {"disabled", std::nullopt},
                                                                    {" on", std::nullopt},
                                                                    {"", std::nullopt}};
    for (const auto& [text, value] : switches) EXPECT_EQ(C::parseBool(text), value) << text;
}

TEST(ContextBiasingConstantsTest, DefaultsFollowTheEnvironmentAtEveryAccess) {
    {
        // With every variable unset, each accessor returns its built-in default.
        ScopedEnvironment pivot("SONVEX_CBW_TAPER_PIVOT", std::nullopt);
        ScopedEnvironment exponent("SONVEX_CBW_TAPER_EXP", std::nullopt);
        ScopedEnvironment single("SONVEX_SPOTTER_MIN_SIM", std::nullopt);
        ScopedEnvironment multi("SONVEX_SPOTTER_MIN_SIM_MULTI", std::nullopt);
        ScopedEnvironment rescue("SONVEX_SPOTTER_RESCUE", std::nullopt);
        EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), 1);
        EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), 2.0f);
        EXPECT_EQ(C::defaultSpotterRescueMinSimilarity(), 0.3f);
        EXPECT_EQ(C::defaultSpotterRescueMultiWordMinSimilarity(), 0.5f);
        EXPECT_TRUE(C::defaultSpotterRescueEnabled());
    }
    {
        ScopedEnvironment pivot("SONVEX_CBW_TAPER_PIVOT", "+3");
        ScopedEnvironment exponent("SONVEX_CBW_TAPER_EXP", "1e1");
        ScopedEnvironment single("SONVEX_SPOTTER_MIN_SIM", "0.45");
        // "1.5x" does not parse, so only this accessor falls back to its default 0.5 while the
        // other four take their set values.
        ScopedEnvironment multi("SONVEX_SPOTTER_MIN_SIM_MULTI", "1.5x");
        ScopedEnvironment rescue("SONVEX_SPOTTER_RESCUE", "OFF");
        EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), 3);
        EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), 10.0f);
        EXPECT_EQ(C::defaultSpotterRescueMinSimilarity(), 0.45f);
        EXPECT_EQ(C::defaultSpotterRescueMultiWordMinSimilarity(), 0.5f);
        EXPECT_FALSE(C::defaultSpotterRescueEnabled());
        // Replacing the value in the same block changes the next read, so nothing is cached; "3.0"
        // is not an integer, so the default 1 comes back instead of the earlier 3.
        ScopedEnvironment changed("SONVEX_CBW_TAPER_PIVOT", "3.0");
        EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), 1);
    }
}

TEST(ContextBiasingConstantsTest, VocabularySizeTiers) {
    // The checked sizes show 10 and 100 staying in the lower tier, negative sizes falling in the
    // first, and the second field being 4.5 in every tier.
    const std::pair<int, float> tiers[] = {{-5, 0.5f}, {0, 0.5f}, {10, 0.5f}, {11, 0.55f}, {100, 0.55f}, {101, 0.6f}};
    for (const auto& [size, similarity] : tiers) {
        EXPECT_EQ(C::rescorerConfig(size), (C::VocabSizeConfig{similarity, 4.5f})) << size;
    }
    // These thresholds match the sizes at which the tiers above change.
    EXPECT_EQ(C::largeVocabThreshold, 10);
    EXPECT_EQ(C::extraLargeVocabThreshold, 100);
    EXPECT_EQ(C::defaultCbw, 3.0f);
}

}  // namespace
}  // namespace sonvex
