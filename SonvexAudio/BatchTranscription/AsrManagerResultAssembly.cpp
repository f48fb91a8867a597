// Token lists to the parts of an ASRResult: text, per-token timings and one
// confidence.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

namespace sonvex {

namespace {

// Seconds per encoder frame; token starts and ends below are counted in frames and then scaled by
// this.
constexpr double secondsPerFrame = ASRConstants::secondsPerEncoderFrame;
// Frames taken off each token's emission frame when the environment gives no usable override.
constexpr std::int64_t defaultEmissionDelay = 1;

// Looks up the piece for a token id. Ids outside int range, which the vocabulary's int keys cannot
// hold, and ids with no entry both give null, and callers then fall back or skip.
const std::string* pieceOf(const TokenVocabulary& vocabulary, std::int64_t id) {
    if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) return nullptr;
    const auto found = vocabulary.find(static_cast<int>(id));
    return found == vocabulary.end() ? nullptr : &found->second;
}

// Text trimmed of blanks (spaces and tabs); malformed UTF-8, which a
// caller-made vocabulary may hold, is trimmed of ASCII blanks only.
std::string trimmedOfBlanks(const std::string& text) {
    if (platform::unicode::isValidUtf8(text)) return platform::unicode::trimmingBlanks(text);
    const auto first = text.find_first_not_of(" \t");
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// True only for valid UTF-8 that is all whitespace or newlines, the empty string included.
// Malformed text never counts as blank, so it keeps the mean confidence.
bool isBlankText(const std::string& text) {
    if (platform::unicode::isValidUtf8(text)) return platform::unicode::trimmingWhitespaceAndNewlines(text).empty();
    return false;
}

// Takes the entries at the kept positions from one parallel list. A list whose length differs from
// the token count, such as an empty durations list, passes through unchanged instead of being
// indexed.
template <class T>
std::vector<T> keptAt(const std::vector<T>& values, const std::vector<std::size_t>& positions, std::size_t tokenCount) {
    if (values.size() != tokenCount) return values;
    std::vector<T> kept;
    kept.reserve(positions.size());
    for (const std::size_t position : positions) kept.push_back(values[position]);
    return kept;
}

}  // namespace

// Returns the mean token confidence, clamped to the constants' minimum and maximum. Blank text
// gives the minimum, and a missing or mismatched confidence list gives 0.5 with a warning.
// Example: confidences 0.9 and 0.6 for two tokens give 0.75 before clamping.
float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
    if (isEmpty) return ASRConstants::minConfidence;
    if (tokenConfidences.empty() || static_cast<std::int64_t>(tokenConfidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (const float confidence : tokenConfidences) sum += confidence;
    const float mean = sum / static_cast<float>(tokenCount);
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

// Read on every call, so a change to the variable applies to the next result. Unset or unparsable
// text gives the default of one frame.
std::int64_t AsrManager::emissionDelayFrames() {
    const char* text = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (text == nullptr) return defaultEmissionDelay;
    return IdToPieceJson::parseWideTokenId(text).value_or(defaultEmissionDelay);
}

// Builds one timing per token in timestamp order, with each start moved back by the emission
// delay. Returns nothing when there are no tokens, or when the timestamp or confidence list has a
// different length. When durations are given but are shorter, tokens past their end are dropped.
std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                                        const std::vector<std::int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<std::int64_t>& durations) const {
    const std::size_t count = tokenIds.size();
    if (count == 0 || timestamps.size() != count || confidences.size() != count) return {};
    const bool durationsGiven = !durations.empty();
    const std::size_t records = durationsGiven ? std::min(count, durations.size()) : count;

    // The stable sort by frame keeps tokens emitted on the same frame in their emission order.
    std::vector<std::size_t> order(records);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&timestamps](std::size_t a, std::size_t b) { return timestamps[a] < timestamps[b]; });

    std::int64_t delay = emissionDelayFrames();
    // A delay whose subtraction would overflow for some frame reads as the default.
    for (std::size_t index = 0; index < records; ++index) {
        std::int64_t shifted = 0;
        if (__builtin_sub_overflow(timestamps[index], delay, &shifted)) {
            // A single frame that would overflow makes every token use the default delay, so all
            // starts stay on one scale.
            delay = defaultEmissionDelay;
            break;
        }
    }
    // Starts never go below zero: with a delay of 1, frames 0 and 1 both start at 0 s.
    const auto startOf = [delay](std::int64_t frame) {
        return static_cast<double>(std::max<std::int64_t>(0, frame - delay)) * secondsPerFrame;
    };

    const auto vocabularyNow = vocabulary();
    std::vector<TokenTiming> timings;
    timings.reserve(records);
    for (std::size_t rank = 0; rank < records; ++rank) {
        const std::size_t index = order[rank];
        const std::int64_t duration = durationsGiven ? durations[index] : 0;
        const double start = startOf(timestamps[index]);
        double end = 0;
        // The end comes from the token's own duration, at least one frame long. Without one, it
        // comes from the next token's start, at least one frame on, and the last token gets one
        // frame. Example with delay 1, frames 2 then 4 and no durations: the first token runs from
        // 1 frame to 3 frames, and the second from 3 frames to 4.
        if (durationsGiven && duration > 0) {
            end = start + std::max(static_cast<double>(duration) * secondsPerFrame, secondsPerFrame);
        } else if (rank + 1 < records) {
            end = std::max(startOf(timestamps[order[rank + 1]]), start + secondsPerFrame);
        } else {
            end = start + secondsPerFrame;
        }
        // Keeps every token at least a millisecond long.
        end = std::max(end, start + 0.001);
        const std::int64_t id = tokenIds[index];
        const std::string* piece = pieceOf(*vocabularyNow, id);
        TokenTiming timing;
        // An id with no piece is shown as token_ plus the id, so the timings keep every token even
        // where the text drops it.
        timing.token = ASRConstants::spacingWordMarkers(piece ? *piece : "token_" + std::to_string(id));
        timing.tokenId = static_cast<int>(id);
        timing.startTime = start;
        timing.endTime = end;
        timing.confidence = confidences[index];
        timings.push_back(std::move(timing));
    }
    return timings;
}

// Drops every token whose id maps to the unknown piece, from all four lists at once so they stay
// aligned. The input comes back untouched when the vocabulary has no unknown piece or no token
// uses it.
TokenLists AsrManager::removeUnknownTokens(TokenLists tokens) const {
    const auto vocabularyNow = vocabulary();
    std::unordered_set<std::int64_t> unknown;
    for (const auto& [id, piece] : *vocabularyNow) {
        if (piece == ASRConstants::sentencePieceUnknownToken) unknown.insert(id);
    }
    if (unknown.empty()) return tokens;
    const auto isUnknown = [&unknown](std::int64_t id) { return unknown.contains(id); };
    if (std::none_of(tokens.tokenIds.begin(), tokens.tokenIds.end(), isUnknown)) return tokens;

    const std::size_t count = tokens.tokenIds.size();
    std::vector<std::size_t> kept;
    for (std::size_t index = 0; index < count; ++index) {
        if (!isUnknown(tokens.tokenIds[index])) kept.push_back(index);
    }
    TokenLists result;
    result.tokenIds = keptAt(tokens.tokenIds, kept, count);
    result.timestamps = keptAt(tokens.timestamps, kept, count);
    result.confidences = keptAt(tokens.confidences, kept, count);
    result.durations = keptAt(tokens.durations, kept, count);
    return result;
}

// Joins the pieces in order, skipping ids without a piece, empty pieces and the unknown piece.
// spacingWordMarkers then converts the word markers, and blanks are trimmed from both ends.
std::string AsrManager::convertTokensToText(const std::vector<std::int64_t>& tokenIds) const {
    if (tokenIds.empty()) return "";
    const auto vocabularyNow = vocabulary();
    std::string joined;
    for (const std::int64_t id : tokenIds) {
        const std::string* piece = pieceOf(*vocabularyNow, id);
        if (!piece || piece->empty() || *piece == ASRConstants::sentencePieceUnknownToken) continue;
        joined += *piece;
    }
    return trimmedOfBlanks(ASRConstants::spacingWordMarkers(joined));
}

// Unknown tokens are removed first, so the text, timings and confidence all describe the same kept
// tokens. The confidence is the minimum when the text is blank, even if tokens remain.
ASRResult AsrManager::assembleResult(TokenLists tokens, double duration, double processingTime) const {
    const TokenLists kept = removeUnknownTokens(std::move(tokens));
    ASRResult result;
    result.text = convertTokensToText(kept.tokenIds);
    result.tokenTimings = createTokenTimings(kept.tokenIds, kept.timestamps, kept.confidences, kept.durations);
    const bool isEmpty = isBlankText(result.text);
    result.confidence = calculateConfidence(static_cast<std::int64_t>(kept.tokenIds.size()), isEmpty, kept.confidences);
    result.duration = duration;
    result.processingTime = processingTime;
    return result;
}

}  // namespace sonvex
