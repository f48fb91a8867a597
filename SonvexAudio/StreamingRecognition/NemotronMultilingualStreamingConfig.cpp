/*
 * Reads a multilingual model's metadata.json into NemotronMultilingualStreamingConfig and checks
 * the result. parse() reads each key with its default through the wholeNumber helpers. When
 * chunk_ms, total_mel_frames or blank_idx are absent, it derives them from values read earlier. It
 * then calls validate(), which refuses the first unusable value and names its key. fitted() guards
 * only the narrowing to 32 bits and leaves ranges to validate(). promptId() maps a caller's
 * language code onto promptDictionary by trying a fixed sequence of spellings.
 */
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
constexpr std::int64_t int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();

// Every refusal carries the same prefix with the key appended, for example "Invalid multilingual
// metadata.json format: pre_encode_cache".
[[noreturn]] void refuse(std::string_view key) {
    throw ASRError::processingFailed(std::string(invalidFormat) + ": " + std::string(key));
}

// A number of the file, or one derived from it, as the record's 32-bit
// field holds it; what it must be beyond that is validate()'s to say.
int fitted(std::string_view key, std::int64_t value) {
    // A value such as 3000000000 lies past int32Max. It is refused under its own key rather than
    // wrapping when cast.
    if (value < int32Min || value > int32Max) refuse(key);
    return static_cast<int>(value);
}

// A key that is missing or not a whole number takes the fallback. A whole number that does not fit
// 32 bits is refused instead of falling back.
int readInt(const nlohmann::json& object, std::string_view key, int fallback) {
    const auto value = wholeNumber(object, key);
    return value ? fitted(key, *value) : fallback;
}

void requireAtLeast(std::string_view key, std::int64_t value, std::int64_t minimum) {
    if (value < minimum) refuse(key);
}

// A list that is not all whole numbers counts as absent; its sizes are
// validate()'s.
std::vector<std::int64_t> readShape(const nlohmann::json& object, std::string_view key,
                                    std::vector<std::int64_t> fallback) {
    auto shape = wholeNumberList(object, key);
    return shape ? std::move(*shape) : fallback;
}

// The dictionary is taken all or nothing. If it is absent, not an object, or has any entry whose
// value is not a whole number, the caller's default {"auto": 101} stays in place.
std::optional<std::map<std::string, int>> readPrompts(const nlohmann::json& object) {
    const auto found = object.find("prompt_dictionary");
    if (found == object.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> read;
    for (const auto& [code, value] : found->items()) {
        const auto id = wholeNumber(value);
        if (!id) return std::nullopt;
        read.emplace(code, *id);
    }
    // Fitting runs only after every entry has been read as a number. A non-number anywhere
    // therefore falls back silently, while an oversized id refuses the file.
    std::map<std::string, int> prompts;
    for (const auto& [code, id] : read) prompts.emplace(code, fitted("prompt_dictionary", id));
    return prompts;
}

void requireShape(std::string_view key, const std::vector<std::int64_t>& shape) {
    if (shapeFault(shape) != ShapeFault::none) refuse(key);
}

void requireElements(std::string_view key, std::int64_t first, std::int64_t second) {
    if (!withinElementLimit(first, second)) refuse(key);
}

// Unicode case mapping is used only on valid UTF-8; other bytes pass through so that a lookup can
// still try them.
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
    // chunk_mel_frames is read first because chunk_ms and total_mel_frames derive from it when
    // they are absent.
    config.chunkMelFrames = readInt(document, "chunk_mel_frames", 112);
    config.sampleRate = readInt(document, "sample_rate", 16000);
    config.melFeatures = readInt(document, "mel_features", 128);
    const auto chunkMs = wholeNumber(document, "chunk_ms");
    // Without chunk_ms, the value is 10 ms per mel frame, so 112 frames give 1120. The product is
    // formed in 64 bits, so an oversized frame count is refused under chunk_mel_frames instead of
    // overflowing.
    config.chunkMs =
        chunkMs ? fitted("chunk_ms", *chunkMs) : fitted("chunk_mel_frames", std::int64_t{config.chunkMelFrames} * 10);
    config.preEncodeCache = readInt(document, "pre_encode_cache", 9);
    const auto totalMelFrames = wholeNumber(document, "total_mel_frames");
    // Without total_mel_frames, the value is the chunk plus 9 frames, so 112 gives 121, the
    // default record's value. The sum is again formed in 64 bits before fitting.
    config.totalMelFrames = totalMelFrames ? fitted("total_mel_frames", *totalMelFrames)
                                           : fitted("chunk_mel_frames", config.chunkMelFrames + std::int64_t{9});
    const auto vocabSize = wholeNumber(document, "vocab_size");
    // vocab_size must be read before blank_idx, whose fallback is this value.
    config.vocabSize = vocabSize ? fitted("vocab_size", *vocabSize) : 13087;
    // blank_idx defaults to vocab_size, which puts the blank one past the last regular id (13087
    // by default).
    config.blankIdx = readInt(document, "blank_idx", config.vocabSize);
    config.encoderDim = readInt(document, "encoder_dim", 1024);
    config.decoderHidden = readInt(document, "decoder_hidden", 640);
    config.decoderLayers = readInt(document, "decoder_layers", 2);
    config.cacheChannelShape = readShape(document, "cache_channel_shape", {1, 24, 56, 1024});
    config.cacheTimeShape = readShape(document, "cache_time_shape", {1, 24, 1024, 8});
    config.numPrompts = readInt(document, "num_prompts", 128);
    config.defaultPromptId = readInt(document, "default_prompt_id", 101);
    if (auto prompts = readPrompts(document)) config.promptDictionary = std::move(*prompts);
    // Tag ids go into a set, so duplicates collapse. A list that is not all whole numbers adds
    // nothing.
    if (const auto tags = wholeNumberList(document, "lang_tag_token_ids"))
        config.langTagTokenIds.insert(tags->begin(), tags->end());
    config.validate();
    return config;
}

// The checks are ordered by key so that a record with several faults always reports the same one
// first.
void NemotronMultilingualStreamingConfig::validate() const {
    // In the order the file's keys are read, so the first fault is named.
    requireAtLeast("chunk_mel_frames", chunkMelFrames, 1);
    requireAtLeast("sample_rate", sampleRate, 1);
    requireAtLeast("mel_features", melFeatures, 1);
    // The front end is built before any model runs: its band count is held
    // to what its FFT can tell apart.
    if (melFeatures > NemotronMelExtractor::maximumMelFeatures) refuse("mel_features");
    requireAtLeast("chunk_ms", chunkMs, 1);
    requireAtLeast("pre_encode_cache", preEncodeCache, 0);
    requireAtLeast("total_mel_frames", totalMelFrames, 1);
    // The carried frames sit in front of the chunk inside the encoder input
    // and leave room there for the whole chunk: frames past it would be cut
    // from every chunk unheard.
    if (preEncodeCache >= totalMelFrames) refuse("pre_encode_cache");
    if (chunkMelFrames > totalMelFrames - preEncodeCache) refuse("chunk_mel_frames");
    requireAtLeast("vocab_size", vocabSize, 1);
    // A blank index of 0 is allowed here. Whether the vocabulary agrees is checked by the
    // tokenizer's requireBlank().
    requireAtLeast("blank_idx", blankIdx, 0);
    requireAtLeast("encoder_dim", encoderDim, 1);
    requireAtLeast("decoder_hidden", decoderHidden, 1);
    requireAtLeast("decoder_layers", decoderLayers, 1);
    requireShape("cache_channel_shape", cacheChannelShape);
    requireShape("cache_time_shape", cacheTimeShape);
    requireAtLeast("num_prompts", numPrompts, 1);
    requireAtLeast("default_prompt_id", defaultPromptId, 0);
    // Only the ids are checked. Codes may be any string, since promptId() looks them up as given.
    for (const auto& entry : promptDictionary) requireAtLeast("prompt_dictionary", entry.second, 0);
    // Tag ids are held as 64-bit values but must be non-negative and fit in 32 bits, like every
    // other id of the record.
    for (const std::int64_t id : langTagTokenIds) {
        if (id < 0 || id > int32Max) refuse("lang_tag_token_ids");
    }
    // Each pair's product must pass withinElementLimit. The products are mel features by total
    // frames, mel features by chunk frames plus one, and decoder layers by hidden size.
    requireElements("total_mel_frames", melFeatures, totalMelFrames);
    requireElements("chunk_mel_frames", melFeatures, chunkMelFrames + std::int64_t{1});
    requireElements("decoder_hidden", decoderLayers, decoderHidden);
}

// Each lookup is exact and case-sensitive, and a later spelling is tried only when every earlier
// one found nothing.
int NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    // No code and an empty code both give the default, without any lookup.
    if (!language || language->empty()) return defaultPromptId;
    const auto lookUp = [this](const std::string& code) -> std::optional<int> {
        const auto found = promptDictionary.find(code);
        if (found == promptDictionary.end()) return std::nullopt;
        return found->second;
    };
    if (const auto id = lookUp(*language)) return *id;
    std::string replaced = *language;
    // "en_us" becomes "en-us", which is tried as written before any case is changed.
    std::replace(replaced.begin(), replaced.end(), '_', '-');
    if (const auto id = lookUp(replaced)) return *id;
    // Split once at the first "-" after the leading ones; empty parts drop.
    const std::size_t start = replaced.find_first_not_of('-');
    if (start == std::string::npos) return defaultPromptId;
    const std::size_t dash = replaced.find('-', start);
    const std::string first = replaced.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    // Everything after the first dash stays in second, so "zh-Hant-TW" tries "zh-HANT-TW" and then
    // "zh".
    const std::string second = dash == std::string::npos ? std::string() : replaced.substr(dash + 1);
    // A trailing dash, as in "en-", leaves second empty, so only the language alone is tried.
    if (!second.empty()) {
        if (const auto id = lookUp(lowercased(first) + "-" + uppercased(second))) return *id;
    }
    // A code with no dash also lands here, so "EN" tries "en" once "EN" itself fails.
    if (const auto id = lookUp(lowercased(first))) return *id;
    return defaultPromptId;
}

}  // namespace sonvex
