// Window transcription for streaming callers that keep their own running
// transcript: the caller's trailing word is decoded again from a fresh state,
// and the window is reconciled with the caller's tokens at the seam. Also the
// trailing-word operations such callers use to hold back an unfinished word.
#include <algorithm>
#include <vector>

#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/TrailingWords.hpp"
#include "SonvexAudio/BatchTranscription/WindowSeam.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

namespace sonvex {

// Decodes one window against the caller's running transcript and returns the tokens that are new
// to it. The count returned as droppedPreviousCount tells the caller how many of its own trailing
// tokens to withdraw before appending them. decoderState is updated in place, and it is replaced
// outright when the state is reset.
WindowTranscription AsrManager::transcribeWindow(std::span<const float> samples, TdtDecoderState& decoderState,
                                                 std::span<const std::int64_t> previousTokens,
                                                 std::optional<std::span<const std::int64_t>> previousTimestamps,
                                                 std::int64_t globalFrameOffset, bool isLastChunk,
                                                 std::optional<Language> language, std::int64_t stableTokenCount,
                                                 std::int64_t lastWindowTokenStart, std::stop_token stopToken) {
    requireFiniteSamples(samples);
    const auto models = this->models();
    const auto vocabulary = this->vocabulary();
    const auto punctuation = punctuationTokenIds();
    // The Japanese flag is false when no model set is loaded, and it steers both the cut search
    // and the seam deduplication below.
    const bool isTdtJa = models && models->version == AsrModelVersion::tdtJa;

    // Only a stream's first window is rounded to whole frames; a window of
    // more than 240000 samples stays as it is and fails in the models.
    std::vector<float> window(samples.begin(), samples.end());
    // validLength is taken before the zero fill below, so the decode is told how much of the
    // window is real audio rather than padding.
    const std::int64_t validLength = padToEncoderFrames(window, previousTokens.empty());
    if (window.size() < static_cast<std::size_t>(ASRConstants::maxModelSamples))
        window.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);

    const std::span<const std::int64_t> previousFrames =
        previousTimestamps ? *previousTimestamps : std::span<const std::int64_t>();
    // A cut is looked for only when the caller supplies timestamps; without them there is no cut
    // and the decoder state is not reset.
    const std::optional<std::size_t> cut =
        previousTimestamps ? WindowSeam::trailingWordCut({.previousTokens = previousTokens,
                                                          .previousTimestamps = previousFrames,
                                                          .vocabulary = vocabulary.get(),
                                                          .isTdtJa = isTdtJa,
                                                          .globalFrameOffset = globalFrameOffset,
                                                          .stableTokenCount = stableTokenCount,
                                                          .lastWindowTokenStart = lastWindowTokenStart})
                           : std::nullopt;

    TdtDecodeOptions options;
    options.isLastChunk = isLastChunk;
    options.language = language;
    options.stopToken = std::move(stopToken);
    // With the caller's frames the state starts afresh, so that the trailing
    // word is decoded again whole; what the decoder hears before it (bar 5
    // frames) comes back suppressed.
    const bool reset = !previousTokens.empty() && previousTimestamps.has_value();
    if (reset) {
        decoderState = TdtDecoderState::make(decoderLayerCount());
        // The acceptance bound is anchored on the caller's frame at the cut, or else on its last
        // frame, or else on 0. For example, with previous frames {10, 12, 15, 18} and a cut at
        // index 2 the reference is 15; with no cut it is 18.
        const std::int64_t reference = cut ? previousFrames[*cut] : previousFrames.empty() ? 0 : previousFrames.back();
        // Decoding starts from the window's first frame instead of resuming where the old state
        // stopped.
        options.startFrameOverride = 0;
        options.acceptanceBound = WindowSeam::acceptanceBound(reference, globalFrameOffset);
    }

    WindowDecodeResult decoded = decodeWindowWithRecovery(window, validLength, std::nullopt, decoderState, options);
    TdtHypothesis& hypothesis = decoded.hypothesis;

    // The seam result says how many leading tokens of this window repeat the caller's
    // (droppedCurrentCount) and how many of the caller's trailing tokens this window replaces
    // (droppedPreviousCount).
    const WindowSeam::SeamResult seam =
        WindowSeam::deduplicate({.previousTokens = previousTokens,
                                 .previousTimestamps = previousTimestamps,
                                 .cutIndex = cut,
                                 .decoderStateReset = reset,
                                 .globalFrameOffset = globalFrameOffset,
                                 .stableTokenCount = stableTokenCount,
                                 .isTdtJa = isTdtJa,
                                 .tokens = hypothesis.ySequence,
                                 .timestamps = hypothesis.timestamps,
                                 .suppressedTokens = hypothesis.suppressedTokens,
                                 .suppressedTimestamps = hypothesis.suppressedTimestamps,
                                 .vocabulary = vocabulary.get(),
                                 .punctuationTokenIds = punctuation.get(),
                                 .boundarySearchFrames = config().tdtConfig().boundarySearchFrames},
                                logger());

    // The count is clamped to each list's size so that erase never runs past the end. For example,
    // a count of 4 against 3 confidences removes all 3.
    const auto dropLeading = [&seam](auto& list) {
        list.erase(list.begin(),
                   list.begin() + static_cast<std::ptrdiff_t>(std::min(seam.droppedCurrentCount, list.size())));
    };
    // The same count is erased from tokens, timestamps and confidences so that the three lists
    // stay aligned index by index.
    dropLeading(hypothesis.ySequence);
    dropLeading(hypothesis.timestamps);
    dropLeading(hypothesis.tokenConfidences);
    // The window re-decoded tokens the caller withdraws: where it heard one
    // only from its first frames, the caller's copy has the truer frame.
    const std::size_t withdrawnFrom =
        previousTokens.size() - std::min(seam.droppedPreviousCount, previousTokens.size());
    // Frames are compared token for token, so this step runs only when the caller gave exactly one
    // frame per token.
    if (previousFrames.size() == previousTokens.size())
        WindowSeam::keepEarlierFrames(previousTokens.subspan(withdrawnFrom), previousFrames.subspan(withdrawnFrom),
                                      hypothesis.ySequence, hypothesis.timestamps, globalFrameOffset);
    return {.tokens = std::move(hypothesis.ySequence),
            .timestamps = std::move(hypothesis.timestamps),
            .confidences = std::move(hypothesis.tokenConfidences),
            .encoderSequenceLength = decoded.encoderSequenceLength,
            .droppedPreviousCount = static_cast<std::int64_t>(seam.droppedPreviousCount)};
}

// Needs no recogniser state and forwards the word pieces unchanged.
std::optional<std::size_t> AsrManager::lastWordStartIndex(std::span<const std::string> pieces) {
    return TrailingWords::lastWordStartIndex(pieces);
}

std::size_t AsrManager::trailingWordStartIndex(std::span<const std::int64_t> tokenIds,
                                               std::span<const std::int64_t> timestamps) const {
    const auto models = this->models();
    // The trailing-word boundary is found from the token ids and their frames, with the same
    // Japanese-model distinction the window decode uses.
    return TrailingWords::trailingWordStartIndex(tokenIds, timestamps, *vocabulary(),
                                                 models && models->version == AsrModelVersion::tdtJa);
}

std::string AsrManager::trailingWordText(std::span<const std::int64_t> tokenIds) const {
    // Without timestamps the boundary is found from the token ids alone; the text covers tokens
    // from that index to the end.
    const std::size_t start = trailingWordStartIndex(tokenIds, {});
    return convertTokensToText(
        std::vector<std::int64_t>(tokenIds.begin() + static_cast<std::ptrdiff_t>(start), tokenIds.end()));
}

bool AsrManager::beginsMidWord(std::span<const std::int64_t> tokenIds) const {
    const auto models = this->models();
    // Uses the same vocabulary and Japanese-model flag as trailingWordStartIndex, so both agree on
    // what counts as a word boundary.
    return TrailingWords::beginsMidWord(tokenIds, *vocabulary(), models && models->version == AsrModelVersion::tdtJa);
}

}  // namespace sonvex
