/*
 * Checks AudioValidation's verdicts on sample collections, read as 16 kHz audio that must last at
 * least one second and reach a minimum level. It also checks verdicts on embeddings, which must be
 * finite and exceed a minimum magnitude.
 */
#include "SonvexAudio/Core/Audio/AudioValidation.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

namespace sonvex {
namespace {

TEST(AudioValidation, AudioVerdicts) {
    using Issues = std::vector<std::string>;
    const std::string tooShort = "Audio too short (minimum 1 second)";
    const std::string quiet = "Audio too quiet or silent";
    struct Case {
        std::size_t count;
        float value;
        bool valid;
        float duration;
        Issues issues;
    };
    // Duration is count / 16000, so 15999 samples fall short of a second. The level limit lies
    // between 0.005 and 0.02, a negative level counts by its size, and empty input reports three
    // issues in this order.
    const Case cases[] = {
        {0, 0.0f, false, 0.0f, {tooShort, "No audio data", quiet}},
        {16000, 0.5f, true, 1.0f, {}},
        {15999, 0.5f, false, 15999 / 16000.0f, {tooShort}},
        {32000, 0.005f, false, 2.0f, {quiet}},
        {32000, 0.02f, true, 2.0f, {}},
        {8000, 0.0f, false, 0.5f, {tooShort, quiet}},
        {16000, -0.5f, true, 1.0f, {}},
    };
    const AudioValidation validation;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " x " << c.value);
        const auto result = validation.validateAudio(std::vector<float>(c.count, c.value));
        // Compares validity, duration and the ordered issue list in one check.
        EXPECT_EQ(result, (AudioValidationResult{c.valid, c.duration, c.issues}));
    }
    // Any collection of floats will do.
    EXPECT_TRUE(validation.validateAudio(std::deque<float>(16000, 0.5f)).isValid);
}

TEST(AudioValidation, EmbeddingVerdicts) {
    const AudioValidation validation;
    EXPECT_FALSE(validation.validateEmbedding({}));
    // Magnitude is the vector length: √256 × 0.005 = 0.08 is rejected, and √256 × 0.007 = 0.112 is
    // accepted.
    EXPECT_FALSE(validation.validateEmbedding(std::vector<float>(256, 0.005f)));  // magnitude 0.08
    EXPECT_TRUE(validation.validateEmbedding(std::vector<float>(256, 0.007f)));   // about 0.112
    // A single NaN or infinite value fails an otherwise large vector.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        std::vector<float> embedding(256, 0.5f);
        embedding[100] = bad;
        EXPECT_FALSE(validation.validateEmbedding(embedding)) << bad;
    }
}

}  // namespace
}  // namespace sonvex
