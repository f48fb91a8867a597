#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tone {

// How tone speech is rendered. Silences are given in seconds and rounded up
// to whole encoder frames, so bursts stay on the 1280-sample grid unless
// `startOffset` moves the whole utterance off it.
struct ToneSpeechOptions {
    double leadingSilence = 0.32;
    double trailingSilence = 0.32;
    // Extra silence between words, on top of the silent frames after a burst.
    double wordPause = 0.0;
    // Silent encoder frames after every burst (at least one, so equal tokens
    // in a row stay apart).
    std::int64_t gapFrames = 1;
    // Peak of a burst; the evidence bundles are made for 0.02 to 0.5.
    double amplitude = 0.1;
    // Seeded white noise over the whole utterance at this ratio (dB) to a
    // burst's power; none when absent.
    std::optional<double> snrDb;
    std::uint64_t noiseSeed = 1;
    // Samples of silence before everything else, to move bursts off the
    // frame grid. An offset of exactly half a frame (640) is ambiguous: the
    // burst then covers two frames by half.
    std::int64_t startOffset = 0;
    // Pad the utterance with silence (and noise) to this many samples;
    // ToneSpeechError when it is longer.
    std::optional<std::int64_t> totalSamples;
};

// One spoken token: its slot (and piece, when spoken from pieces), its first
// sample, and the first of the `frames` encoder frames it fills: the frame in
// which more than half of the burst's first 1280 samples lie.
struct SpokenToken {
    int slot = 0;
    std::string piece;
    std::int64_t startSample = 0;
    std::int64_t frame = 0;
    std::int64_t frames = 2;
};

struct ToneUtterance {
    std::vector<float> samples;
    std::vector<SpokenToken> truth;

    double seconds() const { return static_cast<double>(samples.size()) / sampleRate; }
};

// Renders token speech: each token is a tone burst of burstFrames encoder
// frames at its slot's frequency with raised-cosine edges, followed by
// `gapFrames` silent frames. Same inputs, same samples, bit for bit. Bad
// input (a slot outside the table, a negative or non-finite silence or
// pause, a non-finite or non-positive amplitude, a non-finite SNR, fewer
// than one gap frame, a negative offset, an utterance longer than
// `totalSamples`) throws ToneSpeechError naming it.
class ToneSynthesiser {
public:
    static constexpr std::int64_t burstFrames = 2;
    static constexpr std::int64_t burstSamples = burstFrames * frameSamples;
    // Length of each raised-cosine edge (25 ms).
    static constexpr std::int64_t edgeSamples = 400;

    // Words of slots; `options.wordPause` goes between words.
    static ToneUtterance speakWords(const std::vector<std::vector<int>>& words, const ToneSpeechOptions& options = {});
    // One word of slots.
    static ToneUtterance speakSlots(const std::vector<int>& slots, const ToneSpeechOptions& options = {});
    // A family's pieces; a piece that begins with "\u2581" or a space starts a
    // new word.
    static ToneUtterance speakPieces(const ToneVocabulary& vocabulary, const std::vector<std::string>& pieces,
                                     const ToneSpeechOptions& options = {});

    // A voice-like sound that speaks no token: seeded broadband noise under a
    // syllable-rate (4 Hz) loudness swing, RMS about `amplitude` at its peaks.
    // For energy tests: it has the level of speech but no slot's tone.
    static std::vector<float> voiceLikeNoise(double seconds, double amplitude = 0.05, std::uint64_t seed = 7);

    // The burst envelope at sample n of a burst (0 <= n < burstSamples).
    static double envelope(std::int64_t n);
};

}  // namespace korvane::tone
