/*
 * Checks SortformerConfig's presets, its clamping constructor, check() validation, shape
 * compatibility and the SortformerError messages. Each test builds configurations from a preset or
 * from Arguments through the arguments() helper, then compares fields or exact error text. Every
 * preset is expected to equal both ModelNames::Sortformer::defaultConfiguration for its variant
 * and a fresh construction from its own arguments. That means the constructor's clamps must leave
 * the presets unchanged. check() is exercised on presets changed by direct field assignment,
 * because assignment bypasses the clamps that construction applies.
 */
#include "SonvexAudio/NeuralDiarization/SortformerConfig.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace sonvex {
namespace {

using Variant = ModelNames::Sortformer::Variant;
using Arguments = SortformerConfig::Arguments;

// The declared defaults with some arguments changed.
Arguments arguments(const std::function<void(Arguments&)>& change) {
    // Starting from default-constructed Arguments lets each caller name only the fields it
    // changes; change runs before the copy is returned.
    Arguments result;
    change(result);
    return result;
}

TEST(SortformerConfigTests, PresetsHoldTheirGeometry) {
    // config is a reference to the object each preset factory returns, so the rows compare against
    // the presets themselves.
    struct Row {
        const SortformerConfig& config;
        Variant variant;
        // The expected chunkMelFrames is (chunkLen + 1 + right) * 8 in every row: 6+1+7 = 14 gives
        // 112, 340+1+40 = 381 gives 3048, and 25+1+7 = 33 gives 264.
        std::int64_t chunkLen, right, fifoLen, period, chunkMelFrames;
    };
    const std::vector<Row> rows = {
        {SortformerConfig::defaultPreset(), Variant::fastV2_1, 6, 7, 40, 31, 112},
        {SortformerConfig::fastV2(), Variant::fastV2, 6, 7, 40, 31, 112},
        {SortformerConfig::fastV2_1(), Variant::fastV2_1, 6, 7, 40, 31, 112},
        {SortformerConfig::balancedV2(), Variant::balancedV2, 6, 7, 188, 144, 112},
        {SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 7, 188, 144, 112},
        {SortformerConfig::highContextV2(), Variant::highContextV2, 340, 40, 40, 340, 3048},
        {SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 340, 40, 40, 340, 3048},
        {SortformerConfig::efficientV2_1(), Variant::efficientV2_1, 25, 7, 40, 31, 264},
    };
    for (const auto& row : rows) {
        // Failures are labelled with the variant's name, so a mismatch shows which row broke.
        SCOPED_TRACE(ModelNames::Sortformer::name(row.variant));
        const auto& config = row.config;
        EXPECT_EQ(config.modelVariant, row.variant);
        EXPECT_EQ(config.precision, ModelNames::Sortformer::ModelPrecision::fp16);
        EXPECT_EQ(config.chunkLen, row.chunkLen);
        // Left context 1, cache length 188 and 3 silence frames per speaker are the same in every
        // preset, so they are literals rather than columns.
        EXPECT_EQ(config.chunkLeftContext, 1);
        EXPECT_EQ(config.chunkRightContext, row.right);
        EXPECT_EQ(config.fifoLen, row.fifoLen);
        EXPECT_EQ(config.spkcacheLen, 188);
        EXPECT_EQ(config.spkcacheUpdatePeriod, row.period);
        EXPECT_EQ(config.spkcacheSilFramesPerSpk, 3);
        EXPECT_EQ(config.chunkMelFrames(), row.chunkMelFrames);
        // Each output frame lasts 0.08 s, and each one spans 8 mel frames by the chunkMelFrames
        // column.
        EXPECT_EQ(config.frameDurationSeconds(), 0.08f);
        EXPECT_FALSE(config.debugMode);
        EXPECT_EQ(config.silenceThreshold, 0.2f);
        EXPECT_EQ(config.predScoreThreshold, 0.25f);
        EXPECT_EQ(config.scoresBoostLatest, 0.05f);
        EXPECT_EQ(config.strongBoostRate, 0.75f);
        EXPECT_EQ(config.weakBoostRate, 1.5f);
        EXPECT_EQ(config.minPosScoresRate, 0.5f);
        // Every preset passes check(), so the bounds tested further down hold for all of them.
        EXPECT_NO_THROW(config.check());
        // The preset is the variant's default configuration, and the
        // constructor with the same arguments changes nothing.
        EXPECT_EQ(ModelNames::Sortformer::defaultConfiguration(row.variant), config);
        // Rebuilding from the row's own arguments must give an equal config, so no clamp may move
        // a preset. For example, period 31 lies in [6, 6+40], 144 in [6, 6+188] and 340 in [340,
        // 340+40].
        EXPECT_EQ(SortformerConfig(arguments([&](Arguments& a) {
                      a.modelVariant = row.variant;
                      a.chunkLen = row.chunkLen;
                      a.chunkRightContext = row.right;
                      a.fifoLen = row.fifoLen;
                      a.spkcacheUpdatePeriod = row.period;
                  })),
                  config);
    }
    // coreFrames is chunkLen times 8 mel frames: 6*8 = 48 and 340*8 = 2720.
    EXPECT_EQ(SortformerConfig::fastV2().coreFrames(), 48);
    EXPECT_EQ(SortformerConfig::highContextV2().coreFrames(), 2720);
    EXPECT_EQ(SortformerConfig::maxIndex, 99999);
    // Only the product of the two constants is pinned, so either constant can change as long as
    // the product stays 65536.
    EXPECT_EQ(SortformerConfig::melFeatures * SortformerConfig::preEncoderDims, 65536);
}

TEST(SortformerConfigTests, ConstructorClampsTheGeometry) {
    struct Row {
        SortformerConfig::Arguments arguments;
        std::int64_t chunkLen, spkcacheLen, period;
    };
    const std::vector<Row> rows = {
        {arguments([](Arguments& a) { a.chunkLen = 0; }), 1, 188, 31},
        {arguments([](Arguments& a) { a.chunkLen = -5; }), 1, 188, 31},
        {arguments([](Arguments& a) {
             // spkcacheLen is raised to (1 + spkcacheSilFramesPerSpk) * 4 speakers. Here that is
             // (1+3)*4 = 16, and in the next row it is (1+0)*4 = 4.
             a.spkcacheLen = 10;
             a.spkcacheSilFramesPerSpk = 3;
         }),
         6, 16, 31},
        {arguments([](Arguments& a) {
             a.spkcacheLen = 0;
             a.spkcacheSilFramesPerSpk = 0;
         }),
         6, 4, 31},
        {arguments([](Arguments& a) {
             // The period is clamped into [chunkLen, chunkLen + fifoLen]. With fifoLen 0 the range
             // is [6, 6], so 31 becomes 6.
             a.chunkLen = 6;
             a.fifoLen = 0;
             a.spkcacheUpdatePeriod = 31;
         }),
         6, 188, 6},
        {arguments([](Arguments& a) {
             // A period of 2 is below chunkLen 6, so it is raised to 6.
             a.chunkLen = 6;
             a.fifoLen = 40;
             a.spkcacheUpdatePeriod = 2;
         }),
         6, 188, 6},
        {arguments([](Arguments& a) {
             // A period of 100 is above 6 + 40 = 46, so it is lowered to 46.
             a.chunkLen = 6;
             a.fifoLen = 40;
             a.spkcacheUpdatePeriod = 100;
         }),
         6, 188, 46},
        // The period clamp uses the clamped chunk length.
        {arguments([](Arguments& a) {
             // chunkLen 0 becomes 1 first, so the period range is [1, 1] and a period of 0 becomes
             // 1.
             a.chunkLen = 0;
             a.fifoLen = 0;
             a.spkcacheUpdatePeriod = 0;
         }),
         1, 188, 1},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const SortformerConfig config(rows[i].arguments);
        EXPECT_EQ(config.chunkLen, rows[i].chunkLen);
        EXPECT_EQ(config.spkcacheLen, rows[i].spkcacheLen);
        EXPECT_EQ(config.spkcacheUpdatePeriod, rows[i].period);
    }
    // Other values are stored as given, unchecked.
    const SortformerConfig loose(arguments([](Arguments& a) {
        a.chunkLeftContext = -3;
        a.silenceThreshold = 3.5f;
        a.predScoreThreshold = 2.0f;
    }));
    EXPECT_EQ(loose.chunkLeftContext, -3);
    EXPECT_EQ(loose.silenceThreshold, 3.5f);
    EXPECT_EQ(loose.predScoreThreshold, 2.0f);
    // Assigning a field skips the clamps.
    SortformerConfig assigned = SortformerConfig::fastV2();
    // Assigning directly is how the next test reaches values the constructor would have clamped.
    assigned.chunkLen = 0;
    EXPECT_EQ(assigned.chunkLen, 0);
}

TEST(SortformerConfigTests, CheckNamesTheFieldTheStreamCannotRunWith) {
    struct Row {
        std::function<void(SortformerConfig&)> change;
        const char* message;  // empty when the configuration passes
    };
    // Each count has a lower bound: 1 for chunkLen, 0 for the others, and 16 for spkcacheLen given
    // fastV2's 3 silence frames per speaker, the same (1+3)*4 the constructor clamps to. Floats
    // are printed with six decimals, so 1.5 appears as 1.500000. Only predScoreThreshold is
    // range-checked among the thresholds shown, so silenceThreshold 3.0 passes. The sum row gives
    // 1048576+1+7+1048576+188+31 = 2097379. fastV2's other lengths add to 85, so spkcacheLen 65451
    // sums to exactly 65536 and passes.
    const std::vector<Row> rows = {
        {[](SortformerConfig& c) { c.chunkLen = 0; }, "Configuration error: chunkLen must be at least 1 (got 0)"},
        {[](SortformerConfig& c) { c.chunkLeftContext = -1; },
         "Configuration error: chunkLeftContext must be at least 0 (got -1)"},
        {[](SortformerConfig& c) { c.chunkRightContext = -2; },
         "Configuration error: chunkRightContext must be at least 0 (got -2)"},
        {[](SortformerConfig& c) { c.fifoLen = -1; }, "Configuration error: fifoLen must be at least 0 (got -1)"},
        {[](SortformerConfig& c) { c.spkcacheLen = 15; },
         "Configuration error: spkcacheLen must be at least 16 (got 15)"},
        {[](SortformerConfig& c) { c.spkcacheSilFramesPerSpk = -1; },
         "Configuration error: spkcacheSilFramesPerSpk must be at least 0 (got -1)"},
        {[](SortformerConfig& c) { c.spkcacheUpdatePeriod = -1; },
         "Configuration error: spkcacheUpdatePeriod must be at least 0 (got -1)"},
        {[](SortformerConfig& c) { c.predScoreThreshold = 1.5f; },
         "Configuration error: predScoreThreshold must be within [0, 1] (got 1.500000)"},
        {[](SortformerConfig& c) { c.predScoreThreshold = -0.1f; },
         "Configuration error: predScoreThreshold must be within [0, 1] (got -0.100000)"},
        {[](SortformerConfig& c) { c.chunkLeftContext = 0, c.chunkRightContext = 0, c.fifoLen = 0; }, ""},
        {[](SortformerConfig& c) { c.predScoreThreshold = 1.0f, c.silenceThreshold = 3.0f; }, ""},
        {[](SortformerConfig& c) { c.spkcacheLen = 16; }, ""},
        // Counts are bounded where arrays could no longer be allocated.
        {[](SortformerConfig& c) { c.chunkLen = std::int64_t{1} << 40; },
         "Configuration error: chunkLen must be at most 1048576 (got 1099511627776)"},
        {[](SortformerConfig& c) { c.spkcacheLen = (1 << 20) + 1; },
         "Configuration error: spkcacheLen must be at most 1048576 (got 1048577)"},
        {[](SortformerConfig& c) { c.spkcacheUpdatePeriod = (1 << 20) + 1; },
         "Configuration error: spkcacheUpdatePeriod must be at most 1048576 (got 1048577)"},
        // Each length within its bound, together they are not.
        {[](SortformerConfig& c) { c.chunkLen = 1 << 20, c.fifoLen = 1 << 20; },
         "Configuration error: chunkLen + chunkLeftContext + chunkRightContext + fifoLen + spkcacheLen + "
         "spkcacheUpdatePeriod must be at most 65536 (got 2097379)"},
        {[](SortformerConfig& c) { c.spkcacheLen = 65536 - 85; }, ""},
        {[](SortformerConfig& c) { c.spkcacheLen = 65536 - 85 + 1; },
         "Configuration error: chunkLen + chunkLeftContext + chunkRightContext + fifoLen + spkcacheLen + "
         "spkcacheUpdatePeriod must be at most 65536 (got 65537)"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // Every row starts from a fresh copy of fastV2, so changes from earlier rows never
        // accumulate.
        SortformerConfig config = SortformerConfig::fastV2();
        rows[i].change(config);
        // An empty message marks a row that must pass check().
        if (std::string(rows[i].message).empty()) {
            EXPECT_NO_THROW(config.check());
            continue;
        }
        // ADD_FAILURE records a check() that returned normally. Any exception other than
        // SortformerError escapes the catch and fails the test.
        try {
            config.check();
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
            EXPECT_STREQ(error.what(), rows[i].message);
        }
    }
}

TEST(SortformerConfigTests, CompatibilityComparesOnlyTheInputShapes) {
    using C = SortformerConfig;
    // fastV2 and fastV2_1 share every length, so their input shapes match.
    EXPECT_TRUE(C::fastV2().isCompatible(C::fastV2_1()));
    // balancedV2's FIFO is 188 frames against fastV2's 40.
    EXPECT_FALSE(C::fastV2().isCompatible(C::balancedV2()));
    // efficientV2_1's chunkLen of 25 gives 264 mel frames against 112.
    EXPECT_FALSE(C::fastV2().isCompatible(C::efficientV2_1()));
    // A split of 5+2+7 = 14 frames gives the same 112 mel frames as 6+1+7, so a different chunk
    // split still has a compatible shape.
    EXPECT_TRUE(C(arguments([](Arguments& a) {
                    a.chunkLen = 5;
                    a.chunkLeftContext = 2;
                    a.chunkRightContext = 7;
                })).isCompatible(C::fastV2()));
    // Precision, variant, update period and silence threshold are all changed, and none of them
    // changes an input shape.
    C tuned = C::fastV2();
    tuned.precision = ModelNames::Sortformer::ModelPrecision::palettized;
    tuned.modelVariant = Variant::efficientV2_1;
    tuned.spkcacheUpdatePeriod = 7;
    tuned.silenceThreshold = 0.9f;
    EXPECT_TRUE(tuned.isCompatible(C::fastV2()));
    // The cache length is part of the cache input's shape, so 187 against 188 breaks
    // compatibility.
    tuned.spkcacheLen = 187;
    EXPECT_FALSE(tuned.isCompatible(C::fastV2()));

    EXPECT_EQ(ModelNames::Sortformer::defaultConfiguration(Variant::highContextV2_1), C::highContextV2_1());
    // highContextV2 shares highContextV2_1's lengths, so the V2_1 variant accepts it; fastV2's
    // shapes differ.
    EXPECT_TRUE(ModelNames::Sortformer::isCompatible(Variant::highContextV2_1, C::highContextV2()));
    EXPECT_FALSE(ModelNames::Sortformer::isCompatible(Variant::highContextV2_1, C::fastV2()));
}

TEST(SortformerConfigTests, ErrorDescriptions) {
    // what() prefixes the kind's description to the detail verbatim, keeping its leading and
    // trailing spaces.
    EXPECT_STREQ(SortformerError::insufficientChunkLength("  x < 3 ").what(), "Insufficient chunk length:   x < 3 ");
    // detail() returns the argument exactly as given, without the prefix.
    EXPECT_EQ(SortformerError::insufficientChunkLength("  x < 3 ").detail(), "  x < 3 ");
    EXPECT_STREQ(SortformerError::notInitialized().what(),
                 "Sortformer diarizer not initialized. Call initialize() first.");
    EXPECT_STREQ(SortformerError::invalidAudioData().what(), "Invalid audio data provided.");
    EXPECT_STREQ(SortformerError::modelLoadFailed("m").what(), "Failed to load Sortformer model: m");
    EXPECT_STREQ(SortformerError::preprocessorFailed("p").what(), "Preprocessor failed: p");
    EXPECT_STREQ(SortformerError::inferenceFailed("i").what(), "Inference failed: i");
    EXPECT_STREQ(SortformerError::invalidState("s").what(), "Invalid state: s");
    EXPECT_STREQ(SortformerError::configurationError("c").what(), "Configuration error: c");
    EXPECT_STREQ(SortformerError::insufficientPredsLength("q").what(), "Insufficient preds length: q");
}

}  // namespace
}  // namespace sonvex
