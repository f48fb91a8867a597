#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace korvane::test {

// What a seeded random script may hold. Every token is drawn from the given
// slots; a script ends once it holds `maxTokens` tokens or the next word
// would not fit in `maxSamples`.
struct ToneScriptOptions {
    std::size_t minTokens = 1;
    std::size_t maxTokens = 200;
    std::int64_t maxSamples = 240000;
    // Silence (or room tone) pads a shorter script up to this length.
    std::int64_t minSamples = 4800;
    // Chance that a token repeats the one before it.
    double repeatChance = 0.25;
    // A repeat follows after 1 to this many silent frames, at any offset
    // within the frame (clear of the ambiguous ones); at 1 it keeps the
    // run's one silent frame.
    std::int64_t maxRepeatGapFrames = 1;
    // A run of one token repeated is cut at this length (0: no cut).
    std::size_t maxRepeatRun = 0;
    // Peak amplitude range of a script's bursts.
    double minAmplitude = 0.05;
    double maxAmplitude = 0.3;
    // Chance of a pause (minPause to maxPause seconds, off the frame grid)
    // after a token; otherwise the next burst follows one silent frame on.
    double pauseChance = 0.2;
    double minPause = 0.1;
    double maxPause = 7.0;
    // Chance that the script is spoken in white noise at 20 dB SNR.
    double noiseChance = 0.3;
    // Offsets within a frame (samples) that a run of words keeps at least
    // 40 samples clear of: half a frame reads either way. A reader whose
    // windows lie half a frame off each other's grid adds 0.
    std::vector<std::int64_t> ambiguousOffsets = {640};
    // Chance that faint room tone (far below the evidence floor) follows
    // the last word; otherwise the script ends in digital silence.
    double roomToneChance = 0.5;
};

// One script: the rendered speech with its truth, and what was drawn.
struct ToneScript {
    std::uint64_t seed = 0;
    tone::ToneUtterance utterance;
    double amplitude = 0;
    bool noisy = false;
    bool roomTone = false;

    // "seed 7: 42 tokens, 31.2 s, noisy, room tone" for failure messages.
    std::string description() const;
};

// Renders a seeded random script: runs of bursts one silent frame apart
// (ToneSynthesiser), separated by pauses whose length moves each run to
// another offset off the frame grid (clear of the ambiguous offsets),
// amplitudes within the options' range, a random lead-in and
// a clean or room-tone ending. Same seed, same script, bit for bit.
ToneScript randomToneScript(std::uint64_t seed, const std::vector<int>& slots, const ToneScriptOptions& options = {});

// What a script of phrases, some said softly, holds.
struct SoftPhraseScriptOptions {
    // The script's length is drawn between these.
    std::int64_t minSamples = 40 * 16000;
    std::int64_t maxSamples = 150 * 16000;
    // The loudest peak of a script is drawn in this range; loud phrases lie
    // within 3 dB of it.
    double minLoudest = 0.23;
    double maxLoudest = 0.5;
    // Chance that a phrase is said softDb below the loudest peak, softDb
    // drawn in [minSoftDb, maxSoftDb].
    double softChance = 0.3;
    double minSoftDb = 15.0;
    double maxSoftDb = 21.0;
    // Tokens of one phrase, one silent frame apart.
    std::int64_t maxPhraseTokens = 8;
    // Chance that a token of a phrase repeats the one before it.
    double repeatChance = 0.25;
    // Chance of a pause (minPause to maxPause seconds) between phrases;
    // otherwise the next phrase follows after 1 to 3 silent frames.
    double pauseChance = 0.2;
    double minPause = 0.3;
    double maxPause = 3.0;
    double noiseChance = 0.2;
    std::vector<std::int64_t> ambiguousOffsets = {640};
};

// Renders a seeded script of phrases close together, each at its own
// offset in the frame (clear of the ambiguous ones): most loud, some
// 15 to 21 dB below the loudest, which a cut looking for quiet can take for
// a pause; on some seeds white noise 20 dB below the quietest burst. Same
// seed, same script, bit for bit.
ToneScript softPhraseToneScript(std::uint64_t seed, const std::vector<int>& slots,
                                const SoftPhraseScriptOptions& options = {});

// What a script crowded around window edges holds.
struct SeamScriptOptions {
    std::int64_t totalSamples = 0;
    // Every sample at which a window of the reader under test starts or ends.
    std::vector<std::int64_t> edges;
    // How far (frames) a crowd of words reaches before and after an edge.
    std::int64_t reachFrames = 12;
    // Longest pause between the words spoken away from the edges.
    double maxPause = 4.0;
    double noiseChance = 0.0;
    std::vector<std::int64_t> ambiguousOffsets = {640};
};

// Renders a seeded script that crowds most edges (some stay quiet): runs of
// up to 8 tokens, most of one token said again 1 to 8 silent frames apart,
// some mixed, that straddle, end at and begin at the edge (some right after
// silence), each run at its own amplitude
// (0.02 to 0.5) and offset in the frame (clear of the ambiguous ones); a few
// words with pauses between the crowds; on some seeds white noise 20 dB
// below the quietest burst. Same seed, same script, bit for bit.
ToneScript seamToneScript(std::uint64_t seed, const std::vector<int>& slots, const SeamScriptOptions& options);

// What a script of phrases (runs of tokens one silent frame apart, pauses
// between them) holds.
struct PhraseScriptOptions {
    // The script's length is drawn between these.
    std::int64_t minSamples = 40 * 16000;
    std::int64_t maxSamples = 150 * 16000;
    // Each phrase has its own peak amplitude in this range.
    double minAmplitude = 0.02;
    double maxAmplitude = 0.5;
    std::int64_t maxPhraseTokens = 12;
    // Chance that a token repeats the one before it (also across a pause).
    double repeatChance = 0.15;
    // Chance that a phrase begins with a sentence mark (when marks are given).
    double markStartChance = 0.3;
    // Pause between two phrases, in seconds, off the frame grid.
    double minPause = 0.1;
    double maxPause = 3.0;
    double noiseChance = 0.2;
    std::vector<std::int64_t> ambiguousOffsets = {640};
};

// Renders a seeded script of phrases over `slots`, some of which begin with
// one of `markSlots` (a sentence mark said after a pause), each phrase at
// its own amplitude and offset in the frame (clear of the ambiguous ones);
// on some seeds white noise 20 dB below the quietest burst. Same seed, same
// script, bit for bit.
ToneScript phraseToneScript(std::uint64_t seed, const std::vector<int>& slots, const std::vector<int>& markSlots,
                            const PhraseScriptOptions& options = {});

}  // namespace korvane::test
