// Transcripts and token timings reach the rescorer from recognisers and
// from SDK users: any text (also not UTF-8), any pieces, times out of order,
// past the audio or not numbers, any confidences. Over a fixed vocabulary
// and made-up log-probabilities, rescoring must never throw, never apply two
// replacements to one word, and write only the words with the replacements
// in place of theirs.
//
// Input: a byte choosing the frame duration, the transcript, then tokens
// (piece, then a byte choosing each of start, end and confidence).

#include "Platform/Unicode/UnicodeForms.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace sonvex;

constexpr int blankId = 30;

std::vector<int> encode(std::string_view text, bool withBoundary) {
    std::vector<int> ids;
    if (withBoundary) ids.push_back(26);
    for (const char c : text) {
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        ids.push_back(lower >= 'a' && lower <= 'z' ? lower - 'a' : lower == ' ' ? 26 : lower == '\'' ? 27 : 29);
    }
    return ids;
}

// "we use kubernetes and new york", each character in a frame of its own.
Matrix<float> spokenLogProbs() {
    const std::vector<int> ids = encode("we use kubernetes and new york", true);
    Matrix<float> logits(2 * ids.size() + 4, blankId + 1, 0.0f);
    for (std::size_t t = 0; t < logits.rows(); ++t) logits(t, blankId) = 30.0f;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        logits(2 + 2 * k, static_cast<std::size_t>(ids[k])) = 30.0f;
        logits(2 + 2 * k, blankId) = 20.0f;
    }
    return CtcKeywordSpotter::applyLogSoftmax(logits, blankId);
}

const VocabularyRescorer& rescorer() {
    static const VocabularyRescorer instance = [] {
        CustomVocabularyContext vocabulary;
        for (const char* text : {"Kubernetes", "PayPal", "New York", "O'Neil"})
            vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, encode(text, true));
        vocabulary.terms.emplace_back("Anna", std::nullopt, std::vector<std::string>{"ana banana"}, std::nullopt,
                                      encode("Anna", true), 0.4f);
        return VocabularyRescorer(CtcKeywordSpotter(CtcModels{}, blankId), vocabulary,
                                  CtcTokenizer::withEncoding(encode), VocabularyRescorer::Config::defaultConfig());
    }();
    return instance;
}

double time(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return std::numeric_limits<double>::quiet_NaN();
        case 1:
            return std::numeric_limits<double>::infinity();
        case 2:
            return -1.0;
        case 3:
            return 1e300;
        default:
            return input.ConsumeIntegralInRange<int>(0, 80) * 0.04;
    }
}

std::vector<RescorerWordTiming> repairedWords(const std::vector<TokenTiming>& tokens) {
    std::vector<TokenTiming> repaired = tokens;
    for (auto& token : repaired) token.token = platform::unicode::repairingUtf8(token.token);
    return VocabularyRescorer::makeWordTimings(repaired);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Matrix<float> logProbs = spokenLogProbs();
    FuzzedDataProvider input(data, size);
    const double durations[] = {0.08, 0.04, 0.0, -0.08, std::numeric_limits<double>::quiet_NaN(), 1e-300};
    const double frameDuration = durations[input.ConsumeIntegralInRange<std::size_t>(0, 5)];
    const std::string transcript = input.ConsumeRandomLengthString(200);
    std::vector<TokenTiming> tokens;
    while (input.remaining_bytes() > 0 && tokens.size() < 48) {
        TokenTiming token;
        token.token = input.ConsumeRandomLengthString(24);
        token.startTime = time(input);
        token.endTime = time(input);
        token.confidence = static_cast<float>(time(input));
        tokens.push_back(std::move(token));
    }

    const VocabularyRescorer& r = rescorer();
    try {
        const auto output = r.ctcTokenRescore(transcript, tokens, logProbs, frameDuration, 4.5f, 0.5, 0.5f);
        const auto evidence =
            r.ctcTokenEvaluateCandidates(transcript, tokens, logProbs, frameDuration, 4.5f, 0.5, 0.5f);
        r.hasCTCRescoringCandidates(transcript, tokens, 0.5f);

        const std::vector<RescorerWordTiming> words = repairedWords(tokens);
        if (words.empty()) {
            if (output.text != transcript || output.wasModified) std::abort();
            return 0;
        }
        // The applied candidates: never sharing a word, one per replacement.
        std::vector<int> owner(words.size(), -1);
        std::size_t applied = 0;
        for (const auto& candidate : evidence.candidates) {
            if (candidate.legacyOutcome != LegacyApplicationOutcome::applied) continue;
            ++applied;
            if (candidate.wordRange.isEmpty() || candidate.wordRange.lowerBound < 0 ||
                static_cast<std::size_t>(candidate.wordRange.upperBound) > words.size())
                std::abort();
            for (int i = candidate.wordRange.lowerBound; i < candidate.wordRange.upperBound; ++i) {
                if (owner[static_cast<std::size_t>(i)] != -1) std::abort();
                owner[static_cast<std::size_t>(i)] = candidate.candidateID;
            }
        }
        if (applied != output.replacements.size() || output.wasModified != (applied > 0)) std::abort();

        // The replacements come in the order of application: the applied
        // candidates in comparison order, sorted as the selection sorts.
        std::vector<const CandidateEvidence*> order;
        for (const auto& candidate : evidence.candidates)
            if (candidate.legacyOutcome == LegacyApplicationOutcome::applied) order.push_back(&candidate);
        std::stable_sort(order.begin(), order.end(), [](const CandidateEvidence* a, const CandidateEvidence* b) {
            const float bucketA = std::round(a->similarity / 0.05f);
            const float bucketB = std::round(b->similarity / 0.05f);
            if (bucketA != bucketB) return bucketA > bucketB;
            if (a->wordRange.count() != b->wordRange.count()) return a->wordRange.count() < b->wordRange.count();
            return a->similarity > b->similarity;
        });
        std::vector<std::string> written(evidence.candidates.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            const auto& replacement = output.replacements[k];
            if (replacement.originalWord != order[k]->basePhrase || !replacement.replacementWord ||
                !replacement.shouldReplace)
                std::abort();
            std::vector<std::string> replaced;
            for (int i = order[k]->wordRange.lowerBound; i < order[k]->wordRange.upperBound; ++i)
                replaced.push_back(words[static_cast<std::size_t>(i)].word);
            written[static_cast<std::size_t>(order[k]->candidateID)] =
                VocabularyRescorer::transferPunctuation(*replacement.replacementWord, replaced);
        }

        // The text: the words, each applied span written as its replacement.
        std::string expected;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (owner[i] != -1 && i > 0 && owner[i - 1] == owner[i]) continue;
            const std::string& text = owner[i] == -1 ? words[i].word : written[static_cast<std::size_t>(owner[i])];
            if (text.empty()) continue;
            if (!expected.empty()) expected += ' ';
            expected += text;
        }
        if (output.text != expected) std::abort();
    } catch (...) {
        std::abort();
    }
    return 0;
}
