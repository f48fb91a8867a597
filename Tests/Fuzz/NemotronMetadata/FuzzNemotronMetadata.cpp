// Reads arbitrary text as an English Nemotron model folder's
// "metadata.json", as loading a downloaded model does. Only the parser's
// and the reader's own errors may come out; a geometry that passes must
// give sizes the recogniser can allocate and index.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronStreamingConfig.hpp"
#include "Tests/Fuzz/ArrayShapes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    sonvex::NemotronStreamingConfig config;
    try {
        config = sonvex::NemotronStreamingConfig::parse(text);
    } catch (const platform::json::DecodingError&) {
        return 0;
    } catch (const sonvex::ASRError& error) {
        if (error.kind() != sonvex::ASRError::Kind::processingFailed) std::abort();
        return 0;
    }
    constexpr std::int64_t limit = platform::ml::maximumElementCount;
    if (config.melFeatures < 1 || config.chunkMelFrames < 1 || config.totalMelFrames < 1 || config.decoderLayers < 1 ||
        config.decoderHidden < 1 || config.blankIdx < 0)
        std::abort();
    // The carried frames leave room for the whole chunk in the encoder input.
    if (config.preEncodeCache < 0 || config.preEncodeCache >= config.totalMelFrames) std::abort();
    if (config.chunkMelFrames > config.totalMelFrames - config.preEncodeCache) std::abort();
    if (config.melFeatures > sonvex::NemotronMelExtractor::maximumMelFeatures) std::abort();
    if (std::int64_t{config.melFeatures} * config.totalMelFrames > limit) std::abort();
    for (const auto* shape : {&config.cacheChannelShape, &config.cacheTimeShape})
        if (!korvane::fuzz::allocatable(*shape)) std::abort();
    return 0;
}
