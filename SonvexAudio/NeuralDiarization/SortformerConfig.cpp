/*
 * Builds and checks the streaming Sortformer settings. The Arguments constructor copies the
 * caller's values and lifts chunkLen, spkcacheLen and spkcacheUpdatePeriod to workable floors. The
 * presets fill a default configuration with per-variant geometry. check() rejects out-of-range
 * values with a configuration error, and defaultConfiguration maps each variant to its preset.
 */
#include "SonvexAudio/NeuralDiarization/SortformerConfig.hpp"

#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sonvex {

// Only three fields are adjusted here; negative contexts or FIFO lengths and non-finite rates are
// copied as given and left for check() to reject.
SortformerConfig::SortformerConfig(const Arguments& arguments)
    : modelVariant(arguments.modelVariant),
      precision(arguments.precision),
      chunkLen(std::max<std::int64_t>(arguments.chunkLen, 1)),
      chunkLeftContext(arguments.chunkLeftContext),
      chunkRightContext(arguments.chunkRightContext),
      fifoLen(arguments.fifoLen),
      spkcacheLen(std::max(arguments.spkcacheLen, (arguments.spkcacheSilFramesPerSpk + 1) * numSpeakers)),
      spkcacheUpdatePeriod(std::max(chunkLen, std::min(arguments.spkcacheUpdatePeriod, arguments.fifoLen + chunkLen))),
      spkcacheSilFramesPerSpk(arguments.spkcacheSilFramesPerSpk),
      debugMode(arguments.debugMode),
      silenceThreshold(arguments.silenceThreshold),
      predScoreThreshold(arguments.predScoreThreshold),
      scoresBoostLatest(arguments.scoresBoostLatest),
      strongBoostRate(arguments.strongBoostRate),
      weakBoostRate(arguments.weakBoostRate),
      minPosScoresRate(arguments.minPosScoresRate) {}

namespace {

SortformerConfig preset(ModelNames::Sortformer::Variant variant, std::int64_t chunkLen, std::int64_t right,
                        std::int64_t fifoLen, std::int64_t updatePeriod) {
    // Starts from a default-constructed configuration, so precision, thresholds and boost rates
    // keep their defaults. Every preset uses a left context of 1 and a cache of 188 frames.
    SortformerConfig config;
    config.modelVariant = variant;
    config.chunkLen = chunkLen;
    config.chunkLeftContext = 1;
    config.chunkRightContext = right;
    config.fifoLen = fifoLen;
    config.spkcacheLen = 188;
    config.spkcacheUpdatePeriod = updatePeriod;
    return config;
}

using V = ModelNames::Sortformer::Variant;

}  // namespace

// The default is the fastV2_1 preset.
const SortformerConfig& SortformerConfig::defaultPreset() { return fastV2_1(); }
const SortformerConfig& SortformerConfig::fastV2() {
    // Each preset is a function-local static, built once on its first call; the returned reference
    // stays valid for the rest of the program.
    static const SortformerConfig config = preset(V::fastV2, 6, 7, 40, 31);
    return config;
}
const SortformerConfig& SortformerConfig::fastV2_1() {
    static const SortformerConfig config = preset(V::fastV2_1, 6, 7, 40, 31);
    return config;
}
const SortformerConfig& SortformerConfig::balancedV2() {
    static const SortformerConfig config = preset(V::balancedV2, 6, 7, 188, 144);
    return config;
}
const SortformerConfig& SortformerConfig::balancedV2_1() {
    static const SortformerConfig config = preset(V::balancedV2_1, 6, 7, 188, 144);
    return config;
}
const SortformerConfig& SortformerConfig::highContextV2() {
    // The high-context presets use chunks of 340 with a right context of 40 and an update period
    // equal to the chunk length.
    static const SortformerConfig config = preset(V::highContextV2, 340, 40, 40, 340);
    return config;
}
const SortformerConfig& SortformerConfig::highContextV2_1() {
    static const SortformerConfig config = preset(V::highContextV2_1, 340, 40, 40, 340);
    return config;
}
const SortformerConfig& SortformerConfig::efficientV2_1() {
    static const SortformerConfig config = preset(V::efficientV2_1, 25, 7, 40, 31);
    return config;
}

void SortformerConfig::check() const {
    // fail always throws, so check() stops at the first broken rule. A message reads, for example,
    // "chunkLen must be at least 1 (got 0)".
    const auto fail = [](const std::string& field, const std::string& rule, const std::string& value) {
        throw SortformerError::configurationError(field + " must be " + rule + " (got " + value + ")");
    };
    // Larger than any model geometry; keeps every array size and every
    // length written into a 32-bit model input far from overflow.
    constexpr std::int64_t largest = std::int64_t{1} << 20;
    // Every integer field is tested against the upper bound of 1048576 first; negative values pass
    // this loop and are caught by the rules below.
    for (const auto& [field, value] :
         {std::pair{"chunkLen", chunkLen}, std::pair{"chunkLeftContext", chunkLeftContext},
          std::pair{"chunkRightContext", chunkRightContext}, std::pair{"fifoLen", fifoLen},
          std::pair{"spkcacheLen", spkcacheLen}, std::pair{"spkcacheUpdatePeriod", spkcacheUpdatePeriod},
          std::pair{"spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk}}) {
        if (value > largest) fail(field, "at most " + std::to_string(largest), std::to_string(value));
    }
    if (chunkLen < 1) {
        fail("chunkLen", "at least 1", std::to_string(chunkLen));
    }
    if (chunkLeftContext < 0) {
        fail("chunkLeftContext", "at least 0", std::to_string(chunkLeftContext));
    }
    if (chunkRightContext < 0) {
        fail("chunkRightContext", "at least 0", std::to_string(chunkRightContext));
    }
    if (fifoLen < 0) {
        fail("fifoLen", "at least 0", std::to_string(fifoLen));
    }
    if (spkcacheSilFramesPerSpk < 0) {
        fail("spkcacheSilFramesPerSpk", "at least 0", std::to_string(spkcacheSilFramesPerSpk));
    }
    // The same floor the Arguments constructor applies is checked again here for configurations
    // built from presets or set field by field. With spkcacheSilFramesPerSpk 3, spkcacheLen must
    // be at least 4 × numSpeakers.
    const std::int64_t leastCache = (spkcacheSilFramesPerSpk + 1) * numSpeakers;
    if (spkcacheLen < leastCache) {
        fail("spkcacheLen", "at least " + std::to_string(leastCache), std::to_string(spkcacheLen));
    }
    if (spkcacheUpdatePeriod < 0) {
        fail("spkcacheUpdatePeriod", "at least 0", std::to_string(spkcacheUpdatePeriod));
    }
    // The range test is negated so that a NaN, for which both comparisons are false, fails as
    // well.
    if (!(predScoreThreshold >= 0.0f && predScoreThreshold <= 1.0f)) {
        fail("predScoreThreshold", "within [0, 1]", std::to_string(predScoreThreshold));
    }
    // A NaN or an infinity here would decide silence and the cache's choice
    // of frames by comparisons that always, or never, hold.
    for (const auto& [field, value] :
         {std::pair{"silenceThreshold", silenceThreshold}, std::pair{"scoresBoostLatest", scoresBoostLatest},
          std::pair{"strongBoostRate", strongBoostRate}, std::pair{"weakBoostRate", weakBoostRate},
          std::pair{"minPosScoresRate", minPosScoresRate}}) {
        if (!std::isfinite(value)) fail(field, "finite", std::to_string(value));
    }
    // The speaker cache, the FIFO and the feature buffer are reserved from
    // the lengths together when a diarizer is built: each within its own
    // bound, they could still ask for gigabytes between them.
    const std::int64_t total =
        chunkLen + chunkLeftContext + chunkRightContext + fifoLen + spkcacheLen + spkcacheUpdatePeriod;
    // By this point each term lies between 0 and 2^20, so the 64-bit sum cannot overflow.
    if (total > largestTotal) {
        fail("chunkLen + chunkLeftContext + chunkRightContext + fifoLen + spkcacheLen + spkcacheUpdatePeriod",
             "at most " + std::to_string(largestTotal), std::to_string(total));
    }
}

namespace ModelNames::Sortformer {

const SortformerConfig& defaultConfiguration(Variant variant) {
    // Every listed enumerator returns its own preset; any other value falls through to the default
    // preset.
    switch (variant) {
        case Variant::fastV2:
            return SortformerConfig::fastV2();
        case Variant::fastV2_1:
            return SortformerConfig::fastV2_1();
        case Variant::balancedV2:
            return SortformerConfig::balancedV2();
        case Variant::balancedV2_1:
            return SortformerConfig::balancedV2_1();
        case Variant::highContextV2:
            return SortformerConfig::highContextV2();
        case Variant::highContextV2_1:
            return SortformerConfig::highContextV2_1();
        case Variant::efficientV2_1:
            return SortformerConfig::efficientV2_1();
    }
    return SortformerConfig::defaultPreset();
}

}  // namespace ModelNames::Sortformer

}  // namespace sonvex
