// Reads arbitrary text as a multilingual model folder's "metadata.json", as
// loading a downloaded model does. Only the parser's and the reader's own
// errors may come out; a record that passes must give sizes and ids the
// recogniser can allocate and hold in 32 bits, and a prompt for any code.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualStreamingConfig.hpp"
#include "Tests/Fuzz/ArrayShapes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    sonvex::NemotronMultilingualStreamingConfig config;
    try {
        config = sonvex::NemotronMultilingualStreamingConfig::parse(text);
    } catch (const platform::json::DecodingError&) {
        return 0;
    } catch (const sonvex::ASRError& error) {
        if (error.kind() != sonvex::ASRError::Kind::processingFailed) std::abort();
        return 0;
    }
    constexpr std::int64_t limit = platform::ml::maximumElementCount;
    for (const int size :
         {config.sampleRate, config.melFeatures, config.chunkMelFrames, config.chunkMs, config.totalMelFrames,
          config.vocabSize, config.encoderDim, config.decoderHidden, config.decoderLayers, config.numPrompts})
        if (size < 1) std::abort();
    if (config.blankIdx < 0 || config.defaultPromptId < 0) std::abort();
    // The carried frames leave room for the whole chunk in the encoder input.
    if (config.preEncodeCache < 0 || config.preEncodeCache >= config.totalMelFrames) std::abort();
    if (config.chunkMelFrames > config.totalMelFrames - config.preEncodeCache) std::abort();
    if (config.melFeatures > sonvex::NemotronMelExtractor::maximumMelFeatures) std::abort();
    if (std::int64_t{config.melFeatures} * config.totalMelFrames > limit) std::abort();
    if (std::int64_t{config.decoderLayers} * config.decoderHidden > limit) std::abort();
    for (const auto* shape : {&config.cacheChannelShape, &config.cacheTimeShape})
        if (!korvane::fuzz::allocatable(*shape)) std::abort();
    for (const std::int64_t id : config.langTagTokenIds)
        if (id < 0 || id > std::numeric_limits<std::int32_t>::max()) std::abort();
    for (const auto& [code, id] : config.promptDictionary) {
        if (id < 0) std::abort();
        // An empty code always means "no language", even when the file names one.
        const int expected = code.empty() ? config.defaultPromptId : id;
        if (config.promptId(code) != expected) std::abort();
    }
    // Codes come from callers: any bytes pick a prompt without failing.
    (void)config.promptId(std::string(text.substr(0, 32)));
    return 0;
}
