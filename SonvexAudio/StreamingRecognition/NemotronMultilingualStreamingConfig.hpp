#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

// The geometry and language prompts of one multilingual Nemotron
// cache-aware streaming model, read from its folder's "metadata.json". The
// default record is what a file holding an empty object gives.
struct NemotronMultilingualStreamingConfig {
    int sampleRate = 16000;
    int melFeatures = 128;
    int chunkMelFrames = 112;
    int chunkMs = 1120;
    int preEncodeCache = 9;
    int totalMelFrames = 121;
    int vocabSize = 13087;
    int blankIdx = 13087;
    int encoderDim = 1024;
    int decoderHidden = 640;
    int decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
    int numPrompts = 128;
    int defaultPromptId = 101;
    // Prompt id by language code, as the encoder's "prompt_id" input takes it.
    std::map<std::string, int> promptDictionary{{"auto", 101}};
    // Token ids whose pieces are language tags ("<de>").
    std::set<std::int64_t> langTagTokenIds;

    // 16 kHz samples of new audio per chunk.
    std::int64_t chunkSamples() const noexcept { return std::int64_t{chunkMelFrames} * 160; }

    // The prompt id for a language code: the code as given, then with "_" as
    // "-", then as language-REGION ("en_us" tries "en-US"), then its language
    // alone lower-cased ("pt-BR" tries "pt"); defaultPromptId when none of
    // them is known or there is no code.
    int promptId(const std::optional<std::string>& language) const;

    // Reads a "metadata.json" file: an unreadable file passes the file
    // system's error on, anything else as parse() says.
    static NemotronMultilingualStreamingConfig from(const std::filesystem::path& url);
    // The same for the file's bytes. Text that is not JSON, or a bare scalar,
    // throws the JSON reader's DecodingError; an array throws
    // ASRError::processingFailed ("Invalid multilingual metadata.json
    // format"). A key that is missing or not of its type takes its default
    // ("chunk_ms", "total_mel_frames" and "blank_idx" follow the keys they
    // derive from); unknown keys are ignored. A value the recogniser could
    // not use (a size below 1, an id or derived size past 32 bits, a cache
    // shape with a dimension below 1 or past the runtime's element limit, a
    // mel geometry whose tensors pass that limit) fails with
    // ASRError::processingFailed ("Invalid multilingual metadata.json
    // format: " + the key).
    static NemotronMultilingualStreamingConfig parse(std::string_view text);

    // The rules parse() holds a file to, on the record as it stands, for a
    // record that did not come from parse() or was changed after: the first
    // value the recogniser could not use fails as parse() says, naming its
    // key.
    void validate() const;

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

}  // namespace sonvex
