/*
 * Renders tone speech: each public entry turns its input into a list of slot, piece and word-start
 * triples, and the shared render() checks the options, lays the bursts out on the frame grid and
 * records each one as truth. Samples are mixed in double precision, then given seeded white noise
 * when an SNR is set, and converted to float only at the end. Silences go through silenceFrames(),
 * so they always lie on whole frames. voiceLikeNoise() stands apart and makes toneless broadband
 * sound.
 */
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

#include <cmath>
#include <numbers>

#include "Tools/ModelWeights/ModelWeights.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"

namespace korvane::tone {

namespace {

constexpr double pi = std::numbers::pi;

// Rounds seconds up to whole frames. The 1e-9 keeps a duration that is an exact frame multiple,
// but comes out a hair above it in floating point, from rounding up one frame too many.
std::int64_t silenceFrames(double seconds, const char* what) {
    if (!std::isfinite(seconds) || seconds < 0.0)
        throw ToneSpeechError(std::string(what) + " must be a finite number of seconds not below 0, got " +
                              std::to_string(seconds));
    return static_cast<std::int64_t>(std::ceil(seconds * sampleRate / static_cast<double>(frameSamples) - 1e-9));
}

// Compares only at position 0, so it is a prefix test for the word marker or a space.
bool startsWord(const std::string& piece) { return piece.rfind("\u2581", 0) == 0 || piece.rfind(" ", 0) == 0; }

struct Spoken {
    int slot;
    std::string piece;
    bool wordStart;
};

ToneUtterance render(const std::vector<Spoken>& tokens, const ToneSpeechOptions& options) {
    if (!std::isfinite(options.amplitude) || options.amplitude <= 0.0)
        throw ToneSpeechError("amplitude must be finite and above 0, got " + std::to_string(options.amplitude));
    if (options.snrDb && !std::isfinite(*options.snrDb))
        throw ToneSpeechError("SNR must be finite, got " + std::to_string(*options.snrDb));
    if (options.gapFrames < 1)
        throw ToneSpeechError("gap must be at least one frame, got " + std::to_string(options.gapFrames));
    if (options.startOffset < 0)
        throw ToneSpeechError("start offset must not be negative, got " + std::to_string(options.startOffset));
    const std::int64_t leading = silenceFrames(options.leadingSilence, "leading silence");
    const std::int64_t trailing = silenceFrames(options.trailingSilence, "trailing silence");
    const std::int64_t pause = silenceFrames(options.wordPause, "word pause");

    ToneUtterance utterance;
    // The write cursor, in samples. The offset comes first and is not rounded, so it shifts every
    // burst off the grid by the same amount.
    std::int64_t at = options.startOffset + leading * frameSamples;
    for (std::size_t index = 0; index < tokens.size(); ++index) {
        ToneAlphabet::check(tokens[index].slot);
        // The pause goes before a word's first token, but never before the first token of the
        // utterance.
        if (index > 0 && tokens[index].wordStart) at += pause * frameSamples;
        // The truth frame rounds the start to the nearest frame, with ties going up. A start at k
        // frames plus exactly half a frame is recorded as frame k + 1.
        utterance.truth.push_back({tokens[index].slot, tokens[index].piece, at, (at + frameSamples / 2) / frameSamples,
                                   ToneSynthesiser::burstFrames});
        at += ToneSynthesiser::burstSamples + options.gapFrames * frameSamples;
    }
    // The loop added a gap after the last burst. Taking it back means trailing silence alone
    // follows the final burst.
    if (!tokens.empty()) at -= options.gapFrames * frameSamples;
    at += trailing * frameSamples;
    if (options.totalSamples) {
        if (*options.totalSamples < at)
            throw ToneSpeechError("utterance of " + std::to_string(at) + " samples does not fit in " +
                                  std::to_string(*options.totalSamples));
        at = *options.totalSamples;
    }

    std::vector<double> mix(static_cast<std::size_t>(at), 0.0);
    for (const SpokenToken& token : utterance.truth) {
        const double step = 2.0 * pi * ToneAlphabet::frequency(token.slot) / sampleRate;
        // Assigns rather than adds, which is sound because gapFrames >= 1 keeps bursts apart. Each
        // burst starts at phase 0.
        for (std::int64_t n = 0; n < ToneSynthesiser::burstSamples; ++n)
            mix[static_cast<std::size_t>(token.startSample + n)] =
                options.amplitude * ToneSynthesiser::envelope(n) * std::sin(step * static_cast<double>(n));
    }
    if (options.snrDb) {
        // Relative to a burst's power (amplitude^2 / 2).
        const double noiseRms = options.amplitude / std::sqrt(2.0) * std::pow(10.0, -*options.snrDb / 20.0);
        tools::SeededRandom random(options.noiseSeed);
        for (double& value : mix) value += noiseRms * random.normal();
    }
    utterance.samples.assign(mix.begin(), mix.end());
    return utterance;
}

}  // namespace

double ToneSynthesiser::envelope(std::int64_t n) {
    // Distance to the nearer end, so both edges fade the same way.
    const std::int64_t fromEdge = std::min(n, burstSamples - 1 - n);
    if (fromEdge >= edgeSamples) return 1.0;
    // The +0.5 samples the cosine at half-sample centres, so neither end is exactly 0 and the
    // rising and falling edges mirror each other.
    return 0.5 - 0.5 * std::cos(pi * (static_cast<double>(fromEdge) + 0.5) / static_cast<double>(edgeSamples));
}

ToneUtterance ToneSynthesiser::speakWords(const std::vector<std::vector<int>>& words,
                                          const ToneSpeechOptions& options) {
    std::vector<Spoken> tokens;
    for (const auto& word : words) {
        // Only a word's first token starts a word, so an empty word adds nothing and no pause.
        for (std::size_t index = 0; index < word.size(); ++index) tokens.push_back({word[index], {}, index == 0});
    }
    return render(tokens, options);
}

ToneUtterance ToneSynthesiser::speakSlots(const std::vector<int>& slots, const ToneSpeechOptions& options) {
    // A single word, so wordPause never applies.
    return speakWords({slots}, options);
}

ToneUtterance ToneSynthesiser::speakPieces(const ToneVocabulary& vocabulary, const std::vector<std::string>& pieces,
                                           const ToneSpeechOptions& options) {
    std::vector<Spoken> tokens;
    for (const std::string& piece : pieces) tokens.push_back({vocabulary.slotOf(piece), piece, startsWord(piece)});
    return render(tokens, options);
}

std::vector<float> ToneSynthesiser::voiceLikeNoise(double seconds, double amplitude, std::uint64_t seed) {
    if (!std::isfinite(seconds) || seconds < 0.0)
        throw ToneSpeechError("duration must be a finite number of seconds not below 0, got " +
                              std::to_string(seconds));
    if (!std::isfinite(amplitude) || amplitude < 0.0)
        throw ToneSpeechError("amplitude must be finite and not below 0, got " + std::to_string(amplitude));
    const auto count = static_cast<std::size_t>(std::llround(seconds * sampleRate));
    std::vector<float> samples(count);
    tools::SeededRandom random(seed);
    for (std::size_t index = 0; index < count; ++index) {
        const double time = static_cast<double>(index) / sampleRate;
        // The loudness swings between 0.4 and 1.0 four times a second, so the peaks reach
        // `amplitude` times a unit normal.
        const double loudness = 0.7 + 0.3 * std::sin(2.0 * pi * 4.0 * time);
        samples[index] = static_cast<float>(amplitude * loudness * random.normal());
    }
    return samples;
}

}  // namespace korvane::tone
