#include "SonvexAudio/StreamingRecognition/NemotronMultilingualStreamingConfig.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/System/FileContents.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/MetadataNumbers.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"

namespace sonvex {
namespace {

constexpr std::string_view invalidFormat = "Invalid multilingual metadata.json format";
constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void refuse(std::string_view key) {
    throw ASRError::processingFailed(std::string(invalidFormat) + ": " + std::string(key));
}

int checked(std::string_view key, std::int64_t value, std::int64_t minimum) {
    if (value < minimum || value > int32Max) refuse(key);
    return static_cast<int>(value);
}

int readInt(const nlohmann::json& object, std::string_view key, int fallback, std::int64_t minimum) {
    const auto value = wholeNumber(object, key);
    return value ? checked(key, *value, minimum) : fallback;
}

std::vector<std::int64_t> readShape(const nlohmann::json& object, std::string_view key,
                                    std::vector<std::int64_t> fallback) {
    auto shape = wholeNumberList(object, key);
    if (!shape) return fallback;
    if (shapeFault(*shape) != ShapeFault::none) refuse(key);
    return std::move(*shape);
}

std::optional<std::map<std::string, int>> readPrompts(const nlohmann::json& object) {
    const auto found = object.find("prompt_dictionary");
    if (found == object.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> read;
    for (const auto& [code, value] : found->items()) {
        const auto id = wholeNumber(value);
        if (!id) return std::nullopt;
        read.emplace(code, *id);
    }
    std::map<std::string, int> prompts;
    for (const auto& [code, id] : read) prompts.emplace(code, checked("prompt_dictionary", id, 0));
    return prompts;
}

void requireElements(std::string_view key, std::int64_t first, std::int64_t second) {
    if (!withinElementLimit(first, second)) refuse(key);
}

std::string lowercased(std::string_view text) {
    // Codes come from callers; text that is not UTF-8 is left as it is.
    if (!platform::unicode::isValidUtf8(text)) return std::string(text);
    return platform::unicode::lowercased(text);
}

std::string uppercased(std::string_view text) {
    if (!platform::unicode::isValidUtf8(text)) return std::string(text);
    return platform::unicode::uppercased(text);
}

}  // namespace

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::from(const std::filesystem::path& url) {
    return parse(platform::readFileContents(url));
}

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::parse(std::string_view text) {
    const nlohmann::json document = platform::json::parse(text);
    if (document.is_array()) throw ASRError::processingFailed(std::string(invalidFormat));
    if (!document.is_object())
        throw platform::json::DecodingError(platform::json::DecodingError::Kind::dataCorrupted, {},
                                            "The top level of the JSON text is neither an object nor an array.");
    NemotronMultilingualStreamingConfig config;
    config.chunkMelFrames = readInt(document, "chunk_mel_frames", 112, 1);
    config.sampleRate = readInt(document, "sample_rate", 16000, 1);
    config.melFeatures = readInt(document, "mel_features", 128, 1);
    // The front end is built before any model loads: its band count is
    // held to what its FFT can tell apart.
    if (config.melFeatures > NemotronMelExtractor::maximumMelFeatures) refuse("mel_features");
    const auto chunkMs = wholeNumber(document, "chunk_ms");
    config.chunkMs = chunkMs ? checked("chunk_ms", *chunkMs, 1)
                             : checked("chunk_mel_frames", std::int64_t{config.chunkMelFrames} * 10, 1);
    config.preEncodeCache = readInt(document, "pre_encode_cache", 9, 0);
    const auto totalMelFrames = wholeNumber(document, "total_mel_frames");
    config.totalMelFrames = totalMelFrames ? checked("total_mel_frames", *totalMelFrames, 1)
                                           : checked("chunk_mel_frames", config.chunkMelFrames + std::int64_t{9}, 1);
    // The carried frames sit in front of the chunk inside the encoder input
    // and leave room there for the whole chunk: frames past it would be cut
    // from every chunk unheard.
    if (config.preEncodeCache >= config.totalMelFrames) refuse("pre_encode_cache");
    if (config.chunkMelFrames > config.totalMelFrames - config.preEncodeCache) refuse("chunk_mel_frames");
    const auto vocabSize = wholeNumber(document, "vocab_size");
    config.vocabSize = vocabSize ? checked("vocab_size", *vocabSize, 1) : 13087;
    config.blankIdx = readInt(document, "blank_idx", config.vocabSize, 0);
    config.encoderDim = readInt(document, "encoder_dim", 1024, 1);
    config.decoderHidden = readInt(document, "decoder_hidden", 640, 1);
    config.decoderLayers = readInt(document, "decoder_layers", 2, 1);
    config.cacheChannelShape = readShape(document, "cache_channel_shape", {1, 24, 56, 1024});
    config.cacheTimeShape = readShape(document, "cache_time_shape", {1, 24, 1024, 8});
    config.numPrompts = readInt(document, "num_prompts", 128, 1);
    config.defaultPromptId = readInt(document, "default_prompt_id", 101, 0);
    if (auto prompts = readPrompts(document)) config.promptDictionary = std::move(*prompts);
    if (const auto tags = wholeNumberList(document, "lang_tag_token_ids")) {
        for (const std::int64_t id : *tags) config.langTagTokenIds.insert(checked("lang_tag_token_ids", id, 0));
    }
    requireElements("total_mel_frames", config.melFeatures, config.totalMelFrames);
    requireElements("chunk_mel_frames", config.melFeatures, config.chunkMelFrames + std::int64_t{1});
    requireElements("decoder_hidden", config.decoderLayers, config.decoderHidden);
    return config;
}

int NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    if (!language || language->empty()) return defaultPromptId;
    const auto lookUp = [this](const std::string& code) -> std::optional<int> {
        const auto found = promptDictionary.find(code);
        if (found == promptDictionary.end()) return std::nullopt;
        return found->second;
    };
    if (const auto id = lookUp(*language)) return *id;
    std::string replaced = *language;
    std::replace(replaced.begin(), replaced.end(), '_', '-');
    if (const auto id = lookUp(replaced)) return *id;
    // Split once at the first "-" after the leading ones; empty parts drop.
    const std::size_t start = replaced.find_first_not_of('-');
    if (start == std::string::npos) return defaultPromptId;
    const std::size_t dash = replaced.find('-', start);
    const std::string first = replaced.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    const std::string second = dash == std::string::npos ? std::string() : replaced.substr(dash + 1);
    if (!second.empty()) {
        if (const auto id = lookUp(lowercased(first) + "-" + uppercased(second))) return *id;
    }
    if (const auto id = lookUp(lowercased(first))) return *id;
    return defaultPromptId;
}

}  // namespace sonvex
