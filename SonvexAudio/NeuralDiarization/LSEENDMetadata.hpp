#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonvex {

// The geometry of one LS-EEND model, read from its creator metadata "config"
// (a JSON object with the field names in snake case).
struct LSEENDMetadata {
    // Upper bound of every count, far beyond any published model; together
    // with kMaxStateElements it keeps the arrays a downloaded model asks for
    // within memory.
    static constexpr std::int64_t kMaxCount = std::int64_t{1} << 20;
    static constexpr std::int64_t kMaxStateElements = std::int64_t{1} << 26;

    std::int64_t chunkSize = 0;
    float frameDurationSeconds = 0;
    std::int64_t maxSpeakers = 0;
    std::int64_t sampleRate = 0;
    std::int64_t maxNspks = 0;
    std::int64_t hopLength = 0;
    std::int64_t winLength = 0;
    std::int64_t nMels = 0;
    std::int64_t contextSize = 0;
    std::int64_t subsampling = 0;
    std::int64_t convDelay = 0;
    std::int64_t nUnits = 0;
    std::int64_t nHeads = 0;
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;

    // Mel frames in one model input.
    std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    // The smallest power of two at least winLength.
    std::int64_t nFFT() const;
    std::int64_t headDim() const { return nUnits / nHeads; }

    // Decodes the JSON text; every one of the sixteen keys is required.
    // Throws platform::json::DecodingError for text that is not such an
    // object. Does not validate.
    static LSEENDMetadata decode(std::string_view json);
    // The sixteen keys in snake case.
    std::string encode() const;

    // Throws LSEENDError::initializationFailed naming the first field that
    // the front end and the state arrays cannot be built from: counts below
    // 1 (conv_delay and context_size below 0), a frame duration that is not
    // a positive finite number, counts beyond kMaxCount, state arrays beyond
    // kMaxStateElements, more heads than units, or a chunk of either queue
    // (audio and mel) that would not be positive.
    void validate() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

}  // namespace sonvex
