/*
 * Reads a streaming model's metadata.json into NemotronStreamingConfig, refusing out-of-range
 * values with one ASRError that names the key. parse requires a JSON object and fills each field
 * through readInt and readShape. These fall back to a default for a missing or ill-typed key and
 * throw through refuse for a value out of range. Later checks lean on earlier fields, so the
 * reading order matters: total_mel_frames bounds pre_encode_cache, and both bound
 * chunk_mel_frames. The file also maps each published chunk length to its catalogue repository and
 * sub-folder.
 */
#include "SonvexAudio/StreamingRecognition/NemotronStreamingConfig.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/System/FileContents.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/MetadataNumbers.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex {
namespace {

constexpr std::string_view invalidFormat = "Invalid metadata.json format";

// Never returns, and the message reads, for example, Invalid metadata.json format: "chunk_ms" must
// be at least 1.
[[noreturn]] void refuse(std::string_view key, std::string_view rule) {
    throw ASRError::processingFailed(std::string(invalidFormat) + ": \"" + std::string(key) + "\" " +
                                     std::string(rule));
}

// The key's whole number, checked against [minimum, maximum]; the default
// when absent or not a whole number.
int readInt(const nlohmann::json& object, std::string_view key, int fallback, std::int64_t minimum,
            std::int64_t maximum = std::numeric_limits<int>::max()) {
    // A present whole number outside the range throws rather than falling back. The default
    // maximum keeps the cast to int below lossless.
    const auto number = wholeNumber(object, key);
    if (!number) return fallback;
    if (*number < minimum) refuse(key, "must be at least " + std::to_string(minimum));
    if (*number > maximum) refuse(key, "must be at most " + std::to_string(maximum));
    return static_cast<int>(*number);
}

std::vector<std::int64_t> readShape(const nlohmann::json& object, std::string_view key,
                                    std::vector<std::int64_t> fallback) {
    auto shape = wholeNumberList(object, key);
    if (!shape) return fallback;
    // Each fault case throws through the noreturn refuse, so none falls through to the next case.
    switch (shapeFault(*shape)) {
        case ShapeFault::dimensionBelowOne:
            refuse(key, "needs every dimension at least 1");
        case ShapeFault::tooManyElements:
            refuse(key, "holds too many elements");
        case ShapeFault::none:
            break;
    }
    return std::move(*shape);
}

// Refuses when withinElementLimit rejects a tensor of first by second elements.
void requireElements(std::string_view key, std::int64_t first, std::int64_t second) {
    if (!withinElementLimit(first, second)) refuse(key, "makes a tensor of too many elements");
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::from(const std::filesystem::path& url) {
    return parse(platform::readFileContents(url));
}

NemotronStreamingConfig NemotronStreamingConfig::parse(std::string_view text) {
    const nlohmann::json document = platform::json::parse(text);
    if (!document.is_object()) throw ASRError::processingFailed(std::string(invalidFormat));
    NemotronStreamingConfig config;
    config.sampleRate = readInt(document, "sample_rate", 16000, 1);
    config.melFeatures = readInt(document, "mel_features", 128, 1, NemotronMelExtractor::maximumMelFeatures);
    config.chunkMelFrames = readInt(document, "chunk_mel_frames", 112, 1);
    config.chunkMs = readInt(document, "chunk_ms", 1120, 1);
    // total_mel_frames is read before pre_encode_cache because it sets that key's upper bound.
    config.totalMelFrames = readInt(document, "total_mel_frames", 121, 1);
    // The carried frames sit in front of the chunk inside the encoder input,
    // and leave room there for the whole chunk: frames past it would be cut
    // from every chunk unheard.
    config.preEncodeCache = readInt(document, "pre_encode_cache", 9, 0, config.totalMelFrames - 1);
    // With the fallback 121 total frames and 9 carried frames, a chunk may hold at most 112
    // frames, which is exactly the fallback chunk_mel_frames; 113 would be refused.
    if (config.chunkMelFrames > config.totalMelFrames - config.preEncodeCache)
        refuse("chunk_mel_frames", "must be at most total_mel_frames - pre_encode_cache (" +
                                       std::to_string(config.totalMelFrames - config.preEncodeCache) + ")");
    config.vocabSize = readInt(document, "vocab_size", 1024, 1);
    // Only the lower bound is checked here. Whether the id fits the vocabulary is left to
    // requireBlank once a tokenizer exists.
    config.blankIdx = readInt(document, "blank_idx", 1024, 0);
    config.encoderDim = readInt(document, "encoder_dim", 1024, 1);
    config.decoderHidden = readInt(document, "decoder_hidden", 640, 1);
    config.decoderLayers = readInt(document, "decoder_layers", 2, 1);
    config.cacheChannelShape = readShape(document, "cache_channel_shape", {1, 24, 70, 1024});
    config.cacheTimeShape = readShape(document, "cache_time_shape", {1, 24, 1024, 8});
    // These checks run after every size is read, since each one multiplies two fields.
    requireElements("total_mel_frames", config.melFeatures, config.totalMelFrames);
    requireElements("chunk_mel_frames", config.melFeatures, config.chunkMelFrames + std::int64_t{1});
    requireElements("decoder_hidden", config.decoderLayers, config.decoderHidden);
    return config;
}

void NemotronStreamingConfig::requireBlank(const Tokenizer& vocabulary) const {
    // A blank equal to vocabSize passes, so the fallback 1024 sits just past ids 0 to 1023.
    if (blankIdx > vocabSize || vocabulary.contradictsBlank(blankIdx))
        refuse("blank_idx", "must be the vocabulary's blank: at most \"vocab_size\" (" + std::to_string(vocabSize) +
                                ") and no other token's id");
}

Repo repo(NemotronChunkSize size) noexcept {
    // ms560 leaves the switch to reach the final return, as does any value outside the three
    // enumerators.
    switch (size) {
        case NemotronChunkSize::ms2240:
            return Repo::nemotronStreaming2240;
        case NemotronChunkSize::ms1120:
            return Repo::nemotronStreaming1120;
        case NemotronChunkSize::ms560:
            break;
    }
    return Repo::nemotronStreaming560;
}

// For example, ms1120 gives "nemotron_coreml_1120ms".
std::string subdirectory(NemotronChunkSize size) { return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms"; }

}  // namespace sonvex
