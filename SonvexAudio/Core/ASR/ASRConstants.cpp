#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex {

bool ASRConstants::isSentenceFinalPunctuation(std::string_view piece) {
    return std::find(sentenceFinalPunctuation.begin(), sentenceFinalPunctuation.end(), piece) !=
           sentenceFinalPunctuation.end();
}

std::int64_t ASRConstants::calculateEncoderFrames(std::int64_t samples) {
    return static_cast<std::int64_t>(
        std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

std::int64_t ASRConstants::minimumRequiredSamples(int sampleRate) {
    return static_cast<std::int64_t>(static_cast<double>(sampleRate) * minimumAudioDurationSeconds);
}

std::unordered_set<int> ASRConstants::punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary) {
    std::unordered_set<int> ids;
    for (const auto& [id, piece] : vocabulary) {
        std::string_view rest = piece;
        if (rest.starts_with(sentencePieceWordBoundary))
            rest.remove_prefix(sentencePieceWordBoundary.size());
        else if (rest.starts_with(' '))
            rest.remove_prefix(1);
        if (isSentenceFinalPunctuation(rest)) ids.insert(id);
    }
    return ids;
}

}  // namespace sonvex
