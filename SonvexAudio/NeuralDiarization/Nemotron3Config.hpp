#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex {

// Geometry and tuning of the Nemotron 3 streaming diarizer. Lengths count
// encoder frames of subsamplingFactor mel frames (80 ms). The geometry is
// stored as given; problem() says whether the streaming code can run with it.
struct Nemotron3Config {
    Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                    std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                    std::string modelFileName, bool splitGraph = false);

    static const Nemotron3Config& offline();
    static const Nemotron3Config& low();
    static const Nemotron3Config& veryLow();
    static const Nemotron3Config& oxlenLow();
    static const Nemotron3Config& fast();
    static const Nemotron3Config& efficient();
    static const Nemotron3Config& fast24();
    static const Nemotron3Config& fast32();
    static const Nemotron3Config& fast128();

    // The preset of a name (exact spelling), the split-graph entries and the
    // "-int8" forms of every named preset; none for any other name.
    static std::optional<Nemotron3Config> preset(std::string_view name);

    static constexpr std::int64_t numSpeakers = 8;
    static constexpr std::int64_t preEncoderDims = 512;
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t upsampleFactor = 8;

    std::int64_t chunkLen;
    std::int64_t chunkLeftContext;
    std::int64_t chunkRightContext;
    std::int64_t fifoLen;
    std::int64_t spkcacheLen;
    std::int64_t spkcacheUpdatePeriod;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    std::int64_t spkcacheSilFramesPerSpk = 1;
    static constexpr std::int64_t maxIndex = 99999;
    bool debugMode = false;
    std::string modelFileName;
    bool splitGraph = false;

    static constexpr float outputFrameSeconds = 0.01f;

    std::int64_t chunkEncFrames() const { return chunkLen + chunkLeftContext + chunkRightContext; }
    std::int64_t chunkMelFrames() const { return chunkEncFrames() * subsamplingFactor; }
    std::int64_t packedFrames() const { return spkcacheLen + fifoLen + chunkEncFrames(); }
    std::string hubSubdirectory() const { return splitGraph ? "split" : "monolithic/v2"; }
    double chunkSeconds() const { return static_cast<double>(chunkLen * subsamplingFactor) * 0.01; }
    double latencySeconds() const {
        return static_cast<double>((chunkLen + chunkRightContext) * subsamplingFactor) * 0.01;
    }

    // What makes the geometry unusable, or none: a chunk without a core
    // (which would make the chunk walk stand still), a negative length,
    // a cache without room for one frame per speaker beyond its silence
    // frames, or sizes whose arrays could not be addressed.
    std::optional<std::string> problem() const;
    // Same array shapes as `other` (chunk, cache and FIFO lengths).
    bool hasSameGeometry(const Nemotron3Config& other) const;

    bool operator==(const Nemotron3Config&) const = default;
};

}  // namespace sonvex
