/*
 * Text helpers over sentence pieces and sample-to-frame arithmetic, built on the header's
 * constants. punctuationTokenIds chains droppingWordStart and isSentenceFinalPunctuation to pick
 * vocabulary ids.
 */
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex {

bool ASRConstants::isSentenceFinalPunctuation(std::string_view piece) {
    // Linear search needing an exact match, so a combined piece such as "?!" is not counted as
    // final punctuation.
    return std::find(sentenceFinalPunctuation.begin(), sentenceFinalPunctuation.end(), piece) !=
           sentenceFinalPunctuation.end();
}

bool ASRConstants::startsWord(std::string_view piece) {
    return piece.starts_with(sentencePieceWordBoundary) || piece.starts_with(' ');
}

std::string_view ASRConstants::droppingWordStart(std::string_view piece) {
    // Removes only one leading marker or space; a piece that starts with two markers keeps the
    // second.
    if (piece.starts_with(sentencePieceWordBoundary)) return piece.substr(sentencePieceWordBoundary.size());
    if (piece.starts_with(' ')) return piece.substr(1);
    return piece;
}

std::string ASRConstants::spacingWordMarkers(std::string_view text) {
    std::string spaced;
    spaced.reserve(text.size());
    // Each pass appends the text before the next marker, then one space, then drops the marker.
    // Two adjacent markers therefore give two spaces, and a leading marker gives a leading space.
    for (std::size_t at = text.find(sentencePieceWordBoundary); at != std::string_view::npos;
         at = text.find(sentencePieceWordBoundary)) {
        spaced.append(text.substr(0, at));
        spaced.push_back(' ');
        text.remove_prefix(at + sentencePieceWordBoundary.size());
    }
    spaced.append(text);
    return spaced;
}

std::int64_t ASRConstants::calculateEncoderFrames(std::int64_t samples) {
    // Rounds up with 1280 samples per frame: 1281 samples need 2 frames, 1280 need 1, and 0 need
    // 0.
    return static_cast<std::int64_t>(
        std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

std::int64_t ASRConstants::minimumRequiredSamples(int sampleRate) {
    // Truncates the product, so 16000 Hz gives 4800 samples and 22050 Hz gives 6615.
    return static_cast<std::int64_t>(static_cast<double>(sampleRate) * minimumAudioDurationSeconds);
}

std::unordered_set<int> ASRConstants::punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary) {
    std::unordered_set<int> ids;
    for (const auto& [id, piece] : vocabulary) {
        if (isSentenceFinalPunctuation(droppingWordStart(piece))) ids.insert(id);
    }
    return ids;
}

}  // namespace sonvex
