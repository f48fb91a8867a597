#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "SonvexAudio/BatchTranscription/WindowToken.hpp"
#include "SonvexAudio/Core/Audio/AudioSampleSource.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Transducer/AsrModelVersion.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

namespace sonvex {

// Transcribes audio longer than one model window: plans overlapping windows
// from the audio's energy, decodes them and joins their tokens at the seams.
// A plain value; every operation is per call and leaves it unchanged.
//
// Positions are sample offsets at 16 kHz; one encoder frame is 1280 samples
// (0.08 s). Every operation that reads audio fails with the sample source's
// error on the first failed read.
class ChunkProcessor {
public:
    static constexpr std::int64_t frameSamples = 1280;

    // One chosen window start.
    struct ChunkStartDecision {
        // First sample of the window's own audio.
        std::int64_t start = 0;
        // The window may decode a warm-up prefix before `start` (speech
        // follows the cut closely).
        bool useWarmupPrefix = false;
        // `start` was placed in a detected pause.
        bool pauseCut = false;

        bool operator==(const ChunkStartDecision&) const = default;
    };

    // One window as the pool decodes it. It reads [readStart(), audioEnd).
    struct PlannedWindow {
        std::int64_t index = 0;
        std::int64_t start = 0;
        // Samples before `start` decoded as warm-up; their tokens are dropped.
        std::int64_t warmupSamples = 0;
        // Samples before `start` read as mel context.
        std::int64_t contextSamples = 0;
        // `start` + window body, capped at the audio's end.
        std::int64_t chunkEnd = 0;
        // End of the audio the window reads; never after `chunkEnd`.
        std::int64_t audioEnd = 0;
        bool isLastChunk = false;

        std::int64_t readStart() const { return start - std::max(warmupSamples, contextSamples); }
        bool operator==(const PlannedWindow&) const = default;
    };

    // A planned window in encoder frames of the recording's timeline.
    struct WindowFrames {
        std::int64_t decodeStart = 0;
        std::int64_t end = 0;

        bool operator==(const WindowFrames&) const = default;
    };

    // Window length, stride, mel context and warm-up prefix, in samples.
    struct WindowGeometry {
        std::int64_t window = 0;
        std::int64_t stride = 0;
        std::int64_t context = 0;
        std::int64_t warmupPrefix = 0;

        bool operator==(const WindowGeometry&) const = default;
    };

    // The planned windows and their frames, one entry each, in window order.
    struct WindowPlan {
        std::vector<PlannedWindow> windows;
        std::vector<WindowFrames> frames;
    };

    // The frames of the two windows either side of a seam.
    struct SeamFrames {
        WindowFrames left;
        WindowFrames right;
    };

    using TokenIdSet = std::unordered_set<int>;
    // Id to the representative id of its case group.
    using CaseGroups = std::unordered_map<int, int>;

    // Over the whole of `sampleSource`, with the recogniser's settings
    // (2.0 s overlap, 1280 samples of mel context, no warm-up frames).
    explicit ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource);

    std::shared_ptr<const AudioSampleSource> sampleSource;
    std::int64_t totalSamples = 0;
    AppLogger logger{"ChunkProcessor"};
    // Nominal overlap of neighbouring windows.
    double overlapSeconds = 2.0;
    // Samples of left context read before a window when the model set uses
    // mel chunk context.
    std::int64_t melContextSamples = 1280;
    // Warm-up prefix allowed for model sets without mel chunk context.
    std::int64_t noMelWarmupPrefixFrames = 0;

    // --- Window planning ---------------------------------------------------

    WindowGeometry windowGeometry(bool usesMelChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    std::int64_t overlapSamples(std::int64_t window) const;
    // The end of the last 1280-sample block (walking back) whose RMS is at
    // least 0.0005; the whole length when every block is quieter.
    std::int64_t trimmedSpeechEnd() const;
    // A quarter below the loud end of the non-silent blocks' RMS values,
    // scaled by 0.3, within [0.0005, 0.008]; 0.008 for digital silence.
    float speechRmsThreshold() const;
    std::vector<ChunkStartDecision> fixedChunkStarts(std::int64_t stride) const;
    // Starts placed in pauses near the nominal grid, for model sets without
    // mel chunk context.
    std::vector<ChunkStartDecision> pauseAwareChunkStarts(std::int64_t window, std::int64_t stride, bool warmupEnabled,
                                                          bool useEncoderLadder) const;
    // Sum of squares of every 1280-sample block (the last may be shorter).
    std::vector<float> blockEnergies() const;
    // The middle of the latest quiet run of three or more hops in the last
    // 5 s a window from `previousStart` can reach.
    std::optional<std::int64_t> ladderPauseStart(std::int64_t previousStart, std::int64_t window,
                                                 const std::vector<float>& blockEnergies) const;
    // Whether some 320-sample block in the 0.2 s after `position` reaches
    // 0.003 RMS (true too when that stretch runs past the audio).
    bool speechFollows(std::int64_t position) const;
    // Mean square of [position − halfWidth, position + halfWidth) within the
    // audio; 0 when that is empty.
    float meanSquareEnergy(std::int64_t position, std::int64_t halfWidth) const;
    // Turns start decisions into windows. `trimmedSpeechEnd` is the length of
    // the audio when the trimmed-end policy is off.
    WindowPlan planWindows(const std::vector<ChunkStartDecision>& decisions, const WindowGeometry& geometry,
                           std::int64_t trimmedSpeechEnd, bool trimmedEndPolicy, bool useEncoderLadder) const;
    static WindowFrames windowFrames(const PlannedWindow& window);

    // `count` samples from `offset` in a zero-filled buffer of exactly that
    // size (empty for a count below 1).
    std::vector<float> readSamples(std::int64_t offset, std::int64_t count) const;

    // --- Seam join ---------------------------------------------------------

    // Joins the token lists of two neighbouring windows without the words
    // both heard and without losing words only one heard. Every table and
    // the seam frames are optional.
    std::vector<WindowToken> mergeWindowTokens(const std::vector<WindowToken>& left,
                                               const std::vector<WindowToken>& right,
                                               const std::optional<TokenIdSet>& wordStartIds,
                                               const std::optional<CaseGroups>& caseGroups,
                                               const std::optional<TokenIdSet>& punctuationOnlyIds,
                                               const std::optional<SeamFrames>& seamFrames) const;
    // Ids whose piece starts a word ("▁" or a space first) or is
    // punctuation-only; none for an empty vocabulary.
    static std::optional<TokenIdSet> wordStartTokenIds(const TokenVocabulary& vocabulary);
    // Every id that shares its lower-cased piece with another id, mapped to
    // one representative of that group; none when no group has two members.
    static std::optional<CaseGroups> caseInsensitiveTokenGroups(const TokenVocabulary& vocabulary);
    // Ids whose non-empty piece holds only punctuation and symbol scalars;
    // none for an empty vocabulary.
    static std::optional<TokenIdSet> punctuationOnlyTokenIds(const TokenVocabulary& vocabulary);
    // Each timestamp raised to the largest one before it.
    static std::vector<WindowToken> enforceMonotonicTimestamps(std::vector<WindowToken> tokens);

    // --- Duplicate words ---------------------------------------------------

    // Drops the capitalised one of two neighbouring words that differ only in
    // letter case and start within the overlap of each other.
    std::vector<WindowToken> removeDuplicateWords(const std::vector<WindowToken>& tokens,
                                                  const TokenVocabulary& vocabulary) const;
};

}  // namespace sonvex
