#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"

namespace sonvex {

class Tokenizer;

// The geometry of one English Nemotron cache-aware streaming model. The
// default record is the 2240 ms model's; a "metadata.json" that leaves a
// key out gets the 1120 ms model's chunk geometry instead.
struct NemotronStreamingConfig {
    int sampleRate = 16000;
    int melFeatures = 128;
    int chunkMelFrames = 224;
    int chunkMs = 2240;
    int preEncodeCache = 9;
    int totalMelFrames = 233;
    int vocabSize = 1024;
    int blankIdx = 1024;
    int encoderDim = 1024;
    int decoderHidden = 640;
    int decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

    // 16 kHz samples of new audio per chunk.
    std::int64_t chunkSamples() const noexcept { return std::int64_t{chunkMelFrames} * 160; }

    // Reads a "metadata.json" file: an unreadable file passes the file
    // system's error on, text that is not JSON the parser's, anything else
    // as parse() says.
    static NemotronStreamingConfig from(const std::filesystem::path& url);
    // The same for the file's bytes. A key that is missing or not of its
    // type (a whole number, or a list of whole numbers) takes its default;
    // unknown keys are ignored. A top level that is not an object, a size
    // below 1 (the carried mel frames below 0 or not below the encoder
    // input, the chunk's frames more than the input leaves after them), a
    // shape with a dimension below 1 or past the runtime's element limit,
    // or a blank id outside 0 ... 2^31 - 1 fails with
    // ASRError::processingFailed ("Invalid metadata.json format", naming the
    // key), so a bad file fails before any model loads.
    static NemotronStreamingConfig parse(std::string_view text);

    // Refuses a blank index that is not the vocabulary's blank: past
    // vocabSize (the joint has no logit for it, the prediction network no
    // row), or one the vocabulary rules out (Tokenizer::contradictsBlank).
    // ASRError::processingFailed ("Invalid metadata.json format", naming
    // "blank_idx").
    void requireBlank(const Tokenizer& vocabulary) const;

    bool operator==(const NemotronStreamingConfig&) const = default;
};

// Marker of the English Nemotron encoder; it has no members.
struct NemotronEncoder {
    NemotronEncoder() = delete;
};

// The chunk lengths in which the English streaming model is published.
enum class NemotronChunkSize : int { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::NemotronChunkSize> {
    static constexpr std::array values{sonvex::NemotronChunkSize::ms2240, sonvex::NemotronChunkSize::ms1120,
                                       sonvex::NemotronChunkSize::ms560};
};

namespace sonvex {

constexpr int rawValue(NemotronChunkSize size) noexcept { return static_cast<int>(size); }
// The catalogue repository of the chunk length.
Repo repo(NemotronChunkSize size) noexcept;
// "nemotron_coreml_" + the milliseconds + "ms".
std::string subdirectory(NemotronChunkSize size);

}  // namespace sonvex
