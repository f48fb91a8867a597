/*
 * Builds and checks the unified geometry. make copies every field as given. live fills in the
 * ready-made values (70 left frames, 1280-sample frames at 16 kHz, 128 mel bands, a 2 × 640
 * prediction network, 10 symbols a frame, no explicit blank, seam realignment on) around the
 * chosen chunk and right frames. validate checks the lower and upper bounds first, then recomputes
 * each size the recognisers derive with overflow-checked sums and products. Every refusal is one
 * ASRError::processingFailed that names the field at fault.
 */
#include "SonvexAudio/StreamingRecognition/UnifiedConfig.hpp"

#include <initializer_list>

#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"

namespace sonvex {

namespace {

// Every refusal reads "Invalid UnifiedConfig.<field>: <why>", for instance "Invalid
// UnifiedConfig.chunkFrames: must be at least 1, got 0".
[[noreturn]] void refuse(const std::string& field, const std::string& why) {
    throw ASRError::processingFailed("Invalid UnifiedConfig." + field + ": " + why);
}

// The bound is inclusive: a value equal to least passes, and requireAtMost treats its limit the
// same way.
void requireAtLeast(const char* field, std::int64_t value, std::int64_t least) {
    if (value < least) refuse(field, "must be at least " + std::to_string(least) + ", got " + std::to_string(value));
}

void requireAtMost(const char* field, std::int64_t value, std::int64_t most) {
    if (value > most) refuse(field, "must be at most " + std::to_string(most) + ", got " + std::to_string(value));
}

// The product of the factors, or a refusal naming `field` when it leaves 64 bits.
std::int64_t product(const char* field, std::initializer_list<std::int64_t> factors) {
    // Starts at 1. On overflow the builtin returns true and the refusal throws, so the wrapped
    // total is never used; sum below does the same from 0.
    std::int64_t total = 1;
    for (const std::int64_t factor : factors) {
        if (__builtin_mul_overflow(total, factor, &total)) refuse(field, "makes the window too large");
    }
    return total;
}

std::int64_t sum(const char* field, std::initializer_list<std::int64_t> terms) {
    std::int64_t total = 0;
    for (const std::int64_t term : terms) {
        if (__builtin_add_overflow(total, term, &total)) refuse(field, "makes the window too large");
    }
    return total;
}

}  // namespace

UnifiedConfig UnifiedConfig::make(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames,
                                  std::int64_t sampleRate, std::int64_t frameSamples, std::int64_t melFeatures,
                                  std::int64_t decoderLayers, std::int64_t decoderHidden,
                                  std::optional<std::int32_t> blankIdx, std::int64_t maxSymbolsPerFrame,
                                  bool seamTimingRealignment, UnifiedModelFamily family) {
    UnifiedConfig config;
    config.family = family;
    config.leftFrames = leftFrames;
    config.chunkFrames = chunkFrames;
    config.rightFrames = rightFrames;
    config.sampleRate = sampleRate;
    config.frameSamples = frameSamples;
    config.melFeatures = melFeatures;
    config.decoderLayers = decoderLayers;
    config.decoderHidden = decoderHidden;
    // An absent blank stays absent: the family decides when it is read, so a
    // configuration given another family afterwards decodes with that one's.
    config.blankIdx = blankIdx;
    config.maxSymbolsPerFrame = maxSymbolsPerFrame;
    config.seamTimingRealignment = seamTimingRealignment;
    return config;
}

UnifiedConfig UnifiedConfig::live(UnifiedModelFamily family, std::int64_t chunkFrames, std::int64_t rightFrames) {
    return make(70, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, std::nullopt, 10, true, family);
}

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

void UnifiedConfig::validate() const {
    // The lower bounds come first, so the checks below see non-negative counts and nonzero
    // divisors (sampleRate in latencyMs, frameSamples in the batch layout).
    requireAtLeast("chunkFrames", chunkFrames, 1);
    requireAtLeast("frameSamples", frameSamples, 1);
    requireAtLeast("sampleRate", sampleRate, 1);
    requireAtLeast("leftFrames", leftFrames, 0);
    requireAtLeast("rightFrames", rightFrames, 0);
    requireAtLeast("melFeatures", melFeatures, 1);
    // The front end is built from this count before any model runs: held to
    // what its FFT can tell apart, as the model folders' metadata is.
    requireAtMost("melFeatures", melFeatures, NemotronMelExtractor::maximumMelFeatures);
    requireAtLeast("decoderLayers", decoderLayers, 1);
    requireAtLeast("decoderHidden", decoderHidden, 1);
    requireAtLeast("maxSymbolsPerFrame", maxSymbolsPerFrame, 0);
    const std::int64_t offlineWindow = product("sampleRate", {15, sampleRate});
    // A frame longer than 15 s would give the batch layout a window of frameSamples × (block /
    // frameSamples) = 0 samples. For example, 240001-sample frames at 16 kHz do that.
    if (frameSamples > offlineWindow) {
        refuse("frameSamples", "leaves the offline window of 15 s empty (" + std::to_string(frameSamples) +
                                   " samples a frame at " + std::to_string(sampleRate) + " Hz)");
    }
    // With the defaults, 70 + 13 + 13 = 96 frames, times 1280, gives a streaming window of 122880
    // samples.
    const std::int64_t windowFrames = sum("leftFrames", {leftFrames, chunkFrames, rightFrames});
    const std::int64_t window = product("frameSamples", {windowFrames, frameSamples});
    // The result is unused. It guards latencyMs's (chunk + right) × frameSamples × 1000, which
    // with the defaults is 26 × 1280 × 1000 = 33280000, before the division by 16000 gives 2080
    // ms.
    product("frameSamples", {sum("chunkFrames", {chunkFrames, rightFrames}), frameSamples, 1000});
    // Room for a stream index past a whole window and the mel array it makes.
    sum("frameSamples", {window, window, offlineWindow});
    // With the defaults, 122880 / 160 + 2 = 770 here and 240000 / 160 + 2 = 1502 on the next line,
    // each times 128 bands.
    product("melFeatures", {melFeatures, window / 160 + 2});
    product("melFeatures", {melFeatures, offlineWindow / 160 + 2});
    product("decoderHidden", {decoderLayers, decoderHidden});
}

}  // namespace sonvex
