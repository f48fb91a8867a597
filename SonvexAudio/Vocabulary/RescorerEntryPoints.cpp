/*
 * Public entry points of the CTC rescoring. Each one turns token timings into word timings and
 * runs rescoreTermCentric once. ctcTokenRescore returns the rewritten text.
 * ctcTokenEvaluateCandidates records candidate evidence and discards the pass's output.
 * hasCTCRescoringCandidates only asks whether any candidate exists.
 */
#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Vocabulary/CandidateEvidenceRecorder.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include <algorithm>

namespace sonvex {

namespace {

// The caller's words as the passes see them. Token pieces are caller input;
// bytes that are not UTF-8 read as U+FFFD, so that no text operation of the
// passes meets them.
std::vector<RescorerWordTiming> wordTimingsOf(std::span<const TokenTiming> tokenTimings) {
    // When every token is valid, the caller's span passes straight through; only otherwise are the
    // tokens copied and repaired.
    const bool readable = std::all_of(tokenTimings.begin(), tokenTimings.end(), [](const TokenTiming& token) {
        return platform::unicode::isValidUtf8(token.token);
    });
    if (readable) return VocabularyRescorer::makeWordTimings(tokenTimings);
    std::vector<TokenTiming> repaired(tokenTimings.begin(), tokenTimings.end());
    for (auto& token : repaired) token.token = platform::unicode::repairingUtf8(token.token);
    return VocabularyRescorer::makeWordTimings(repaired);
}

}  // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(std::string_view transcript,
                                                                      std::span<const TokenTiming> tokenTimings,
                                                                      MatrixView<const float> logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
    const std::vector<WordTiming> words = wordTimingsOf(tokenTimings);
    return rescoreTermCentric(transcript, words, logProbs, nullptr, nullptr, frameDuration, cbw, marginSeconds,
                              minSimilarity);
}

VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    std::string_view transcript, std::span<const TokenTiming> tokenTimings, MatrixView<const float> logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    const std::vector<WordTiming> words = wordTimingsOf(tokenTimings);
    CandidateEvidenceRecorder recorder;
    // The recorder gets the base text, the base words and their aligned ranges before the pass
    // that is handed the recorder.
    recorder.baseText = std::string(transcript);
    for (const auto& word : words) recorder.baseWords.push_back(word.word);
    recorder.baseWordUTF8Ranges = alignWords(recorder.baseWords, transcript);
    rescoreTermCentric(transcript, words, logProbs, &recorder, nullptr, frameDuration, cbw, marginSeconds,
                       minSimilarity);
    // The transcript is returned unchanged, beside the words and the recorded candidates.
    return {std::string(transcript), std::move(recorder.baseWords), std::move(recorder.candidates)};
}

bool VocabularyRescorer::hasCTCRescoringCandidates(std::string_view transcript,
                                                   std::span<const TokenTiming> tokenTimings,
                                                   float minSimilarity) const {
    // With no terms or no tokens, this returns false without running the pass.
    if (vocabulary_.terms.empty() || tokenTimings.empty()) return false;
    // The spotter rescue needs no written candidate, only audio.
    if (config_.spotterRescueEnabled &&
        vocabulary_.terms.size() <= static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold))
        return true;
    const std::vector<WordTiming> words = wordTimingsOf(tokenTimings);
    bool found = false;
    // Empty log-probabilities and zero for the three numeric arguments are passed; `found` is the
    // flag the pass reports through.
    rescoreTermCentric(transcript, words, {}, nullptr, &found, 0, 0, 0, minSimilarity);
    return found;
}

}  // namespace sonvex
