#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace sonvex {

// The fixed audio and model geometry the transducer recognisers agree on.
struct ASRConstants {
    static constexpr int sampleRate = 16000;
    static constexpr double maxDurationSeconds = 15.0;
    static constexpr int maxModelSamples = 240000;
    static constexpr double minimumAudioDurationSeconds = 0.3;
    static constexpr int melHopSize = 160;
    static constexpr int encoderSubsampling = 8;
    static constexpr int encoderHiddenSize = 1024;
    static constexpr int decoderHiddenSize = 640;
    static constexpr int samplesPerEncoderFrame = melHopSize * encoderSubsampling;
    static constexpr double secondsPerEncoderFrame = 0.08;
    static constexpr double highWERThreshold = 0.15;
    // U+2581 LOWER ONE EIGHTH BLOCK: marks a piece that begins a new word.
    static constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81";
    static constexpr std::string_view sentencePieceUnknownToken = "<unk>";
    static constexpr int standardOverlapFrames = 25;
    static constexpr int duplicateFrameTolerance = 25;
    static constexpr float minConfidence = 0.1f;
    static constexpr float maxConfidence = 1.0f;
    static constexpr std::array<int, 3> punctuationTokens = {7883, 7956, 8020};
    // ASCII and the ideographic / full-width sentence ends.
    static constexpr std::array<std::string_view, 6> sentenceFinalPunctuation = {
        ".", "?", "!", "\xE3\x80\x82", "\xEF\xBC\x9F", "\xEF\xBC\x81"};

    static bool isSentenceFinalPunctuation(std::string_view piece);
    // A piece that begins with the word marker or a space starts a word.
    static bool startsWord(std::string_view piece);
    // The piece without the one word marker or space it starts with.
    static std::string_view droppingWordStart(std::string_view piece);
    // The text with every word marker replaced by a single space.
    static std::string spacingWordMarkers(std::string_view text);

    // Encoder frames needed for this many samples (rounded up).
    static std::int64_t calculateEncoderFrames(std::int64_t samples);
    // The shortest accepted input at this rate: rate × 0.3, truncated.
    static std::int64_t minimumRequiredSamples(int sampleRate);
    // Ids whose piece, after dropping one leading word marker or blank, is a
    // sentence-final punctuation mark.
    static std::unordered_set<int> punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary);
};

}  // namespace sonvex
