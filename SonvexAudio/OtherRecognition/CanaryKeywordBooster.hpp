#pragma once

#include <cstddef>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "SonvexAudio/Vocabulary/CtcKeywordSpotter.hpp"
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"
#include "SonvexAudio/Vocabulary/CustomVocabularyContext.hpp"

namespace sonvex {

// Corrects a finished transcript with the vocabulary terms a CTC keyword
// spotter hears in the same audio: a heard term the transcript lacks
// replaces the most similar run of as many words, or, with insertOnMiss, is
// inserted where it was heard. Works on any transcript of the audio; holds
// no mutable state, so any number of boosts may run at once.
struct CanaryKeywordBooster {
    struct Result {
        std::string text;
        // The text of every term heard (one per lower-cased text), in
        // ascending order of Unicode scalars after canonical composition.
        std::vector<std::string> detected;
        // The text of every term written into the transcript, in order.
        std::vector<std::string> applied;

        bool operator==(const Result&) const = default;
    };

    // The best hearing of one term.
    struct Hearing {
        CustomVocabularyTerm term;
        float score = 0.0f;
        double startTime = 0.0;
    };

    CtcKeywordSpotter spotter;
    CtcTokenizer tokenizer;
    // Least spotter score for a hearing to count.
    float minScore = 0.0f;
    // Least similarity of a run of words to be replaced.
    float minSimilarity = 0.0f;
    // Similarity at or above which the run already says the term.
    float maxSimilarity = 0.97f;
    bool insertOnMiss = false;
    // Least spotter score for an insertion.
    float insertScoreFloor = 0.0f;

    // A booster over the CTC 110M set of the default models folder
    // (downloaded when missing), its tokenizer and a spotter with blank id
    // 1024; maxSimilarity 0.97. The model hub's, the CTC loader's and the
    // tokenizer's errors pass through.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor,
                                     std::stop_token stopToken = {});

    // Spots the vocabulary's terms (each without CTC token ids gets them
    // from the tokenizer) in the audio and applies the hearings. Throws the
    // spotter's errors, and ASRError::processingFailed for a transcript that
    // is not UTF-8.
    Result boost(const std::string& transcript, std::span<const float> audioSamples,
                 const CustomVocabularyContext& vocabulary, std::stop_token stopToken = {}) const;

    // The vocabulary as it is spotted: terms without CTC token ids, or with
    // one below 0 or at or past the spotter's blank id, get the tokenizer's
    // (the latter with a warning naming the term), and lose their own
    // minimum similarity.
    CustomVocabularyContext preparedVocabulary(const CustomVocabularyContext& vocabulary) const;

    // The steps after spotting: the best hearing per term of the detections
    // that reach minScore, applied to the transcript of `sampleCount`
    // samples. Never throws but for memory and for text that is not UTF-8.
    Result apply(const std::string& transcript, std::size_t sampleCount,
                 const std::vector<CtcKeywordSpotter::KeywordDetection>& detections) const;
};

}  // namespace sonvex
