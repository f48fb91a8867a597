/*
 * Corrects a Canary transcript using keyword hearings from a CTC keyword spotter on the 110M
 * model. boost checks the transcript, fills in token ids for vocabulary terms that lack usable
 * ones, spots the terms in the audio and passes the detections to apply. apply keeps the best
 * hearing per term. For each term it then leaves the transcript alone, replaces the most similar
 * run of words with the term, or inserts the term at the position its start time suggests.
 */
#include "SonvexAudio/OtherRecognition/CanaryKeywordBooster.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Vocabulary/CtcModels.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

namespace sonvex {

namespace unicode = platform::unicode;

namespace {

// The CTC head's blank column of the 110M set.
constexpr int blankId = 1024;

const AppLogger& boosterLogger() {
    static const AppLogger logger("CanaryKeywordBooster");
    return logger;
}

// Words of text split at U+0020, empty pieces dropped.
std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    // The loop runs up to at == size so a trailing piece is taken, and npos is clamped to the end;
    // "a  b " gives "a" and "b".
    while (at <= text.size()) {
        const std::size_t blank = std::min(text.find(' ', at), text.size());
        if (blank > at) words.emplace_back(text.substr(at, blank - at));
        at = blank + 1;
    }
    return words;
}

std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t index = from; index < from + count; ++index) {
        if (index > from) text += ' ';
        text += words[index];
    }
    return text;
}

// Lower-cased with every punctuation character dropped.
std::string withoutPunctuation(std::string_view text) {
    std::string kept;
    for (const char32_t scalar : unicode::scalars(unicode::lowercased(text)))
        if (!unicode::isPunctuation(scalar)) unicode::appendUtf8(kept, scalar);
    return kept;
}

// Where a hearing at `startTime` goes among `wordCount` words of audio of
// `sampleCount` samples: its share of the audio's length, rounded half away
// from zero.
std::size_t insertionIndex(double startTime, std::size_t sampleCount, std::size_t wordCount) {
    // The 0.001 s floor keeps empty audio from dividing by zero.
    const double seconds = std::max(static_cast<double>(sampleCount) / 16000.0, 0.001);
    double ratio = startTime / seconds;
    // Negative and NaN ratios go to the start of the transcript.
    if (!(ratio > 0.0)) ratio = 0.0;
    ratio = std::min(ratio, 1.0);
    // A hearing at 3 s in 160000 samples (10 s) among 8 words gives 0.3 x 8 = 2.4, which rounds to
    // index 2.
    const double index = std::round(ratio * static_cast<double>(wordCount));
    return std::min(static_cast<std::size_t>(index), wordCount);
}

}  // namespace

// Loads the 110M CTC models from their default cache and the tokenizer from its default directory,
// with blankId as the spotter's blank column; the stop token reaches only the model loading.
CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor, std::stop_token stopToken) {
    auto models = CtcModels::load(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m), CtcModelVariant::ctc110m,
                                  {}, std::move(stopToken));
    auto tokenizer = CtcTokenizer::load(CtcTokenizer::defaultTokenizerDirectory());
    return CanaryKeywordBooster{CtcKeywordSpotter(std::move(models), blankId),
                                std::move(tokenizer),
                                minScore,
                                minSimilarity,
                                0.97f,
                                insertOnMiss,
                                insertScoreFloor};
}

CustomVocabularyContext CanaryKeywordBooster::preparedVocabulary(const CustomVocabularyContext& vocabulary) const {
    // Ids that came with a term must name tokens of the model: -1 would be
    // taken for the spotter's wildcard, which matches any audio, and an id at
    // or past the blank (the column after the last token) names nothing.
    const int tokens = spotter.blankId();
    const auto fitsModel = [tokens](int id) { return id >= 0 && id < tokens; };
    // A copy is edited, so the caller's vocabulary is unchanged. A term with no ids, an empty list
    // or any id out of range gets its ids from tokenizing its text.
    CustomVocabularyContext prepared = vocabulary;
    for (auto& term : prepared.terms) {
        const auto& ids = term.ctcTokenIds();
        if (ids && !ids->empty()) {
            if (std::all_of(ids->begin(), ids->end(), fitsModel)) continue;
            boosterLogger().warning("Term '" + term.text() + "' has CTC token ids outside the model's " +
                                    std::to_string(tokens) + "-token vocabulary; tokenizing its text instead");
        }
        term = CustomVocabularyTerm(term.text(), term.weight(), term.aliases(), term.tokenIds(),
                                    tokenizer.encode(term.text()), std::nullopt);
    }
    return prepared;
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript,
                                                         std::span<const float> audioSamples,
                                                         const CustomVocabularyContext& vocabulary,
                                                         std::stop_token stopToken) const {
    // Checked before spotting, so no model runs on a transcript that is not UTF-8.
    if (!unicode::isValidUtf8(transcript))
        throw ASRError::processingFailed("Canary keyword booster: the transcript is not UTF-8");
    const auto spotted =
        spotter.spotKeywordsWithLogProbs(audioSamples, preparedVocabulary(vocabulary), minScore, std::move(stopToken));
    return apply(transcript, audioSamples.size(), spotted.detections);
}

CanaryKeywordBooster::Result CanaryKeywordBooster::apply(
    const std::string& transcript, std::size_t sampleCount,
    const std::vector<CtcKeywordSpotter::KeywordDetection>& detections) const {
    // The best hearing per lower-cased text; the first of equal scores stays.
    std::map<std::string, Hearing> best;
    for (const auto& detection : detections) {
        // The negated test also drops NaN scores.
        if (!(detection.score >= minScore)) continue;
        const auto& key = detection.term.textLowercased();
        const auto found = best.find(key);
        if (found == best.end()) {
            best.emplace(key, Hearing{detection.term, detection.score, detection.startTime});
        } else if (detection.score > found->second.score) {
            found->second = Hearing{detection.term, detection.score, detection.startTime};
        }
    }

    Result result;
    for (const auto& [key, hearing] : best) result.detected.push_back(hearing.term.text());
    std::vector<std::pair<std::string, std::size_t>> byForm;
    // detected keeps each term's own text but is ordered by its NFC form; ties keep the map's
    // lower-cased key order.
    for (std::size_t index = 0; index < result.detected.size(); ++index)
        byForm.emplace_back(unicode::nfc(result.detected[index]), index);
    // UTF-8 bytes sort as their scalars do.
    std::stable_sort(byForm.begin(), byForm.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    std::vector<std::string> sorted;
    for (const auto& [form, index] : byForm) sorted.push_back(result.detected[index]);
    result.detected = std::move(sorted);
    if (best.empty()) {
        // Without hearings the transcript is returned exactly as given. Otherwise it is rejoined
        // from its words with single spaces, so runs of blanks collapse.
        result.text = transcript;
        return result;
    }

    // Longer terms first, then the better heard.
    std::vector<const Hearing*> order;
    // Pointers into best stay valid because the map is not changed after this point.
    for (const auto& [key, hearing] : best) order.push_back(&hearing);
    // A term of three words sorts before a term of two whatever their scores; equal lengths and
    // equal scores keep the key order.
    std::stable_sort(order.begin(), order.end(), [](const Hearing* left, const Hearing* right) {
        const auto leftWords = wordsOf(left->term.text()).size();
        const auto rightWords = wordsOf(right->term.text()).size();
        if (leftWords != rightWords) return leftWords > rightWords;
        return left->score > right->score;
    });

    auto words = wordsOf(transcript);
    for (const Hearing* hearing : order) {
        const auto& term = hearing->term;
        // The test runs against the words as already edited, so a term that an earlier, longer
        // term wrote in is skipped.
        if (unicode::lowercased(joined(words, 0, words.size())).find(term.textLowercased()) != std::string::npos)
            continue;
        const auto termWords = wordsOf(term.text());
        // A term of blanks alone has nothing to write.
        if (termWords.empty()) continue;
        // span is the term's word count. Each candidate window is that many consecutive transcript
        // words, with punctuation stripped, compared with the lower-cased term.
        const std::size_t span = termWords.size();
        float bestSimilarity = 0.0f;
        std::optional<std::size_t> bestWindow;
        // No window fits when the term has more words than the transcript, which sends the term to
        // the insertion branch.
        for (std::size_t from = 0; from + span <= words.size(); ++from) {
            const float similarity = VocabularyRescorer::stringSimilarity(withoutPunctuation(joined(words, from, span)),
                                                                          term.textLowercased());
            // Strictly greater keeps the earliest of equally similar windows, and a similarity of
            // 0 chooses no window.
            if (similarity > bestSimilarity) {
                bestSimilarity = similarity;
                bestWindow = from;
            }
        }
        // A run this similar already says the term (punctuation inside it,
        // which the substring test misses): nothing to write.
        if (bestWindow && bestSimilarity >= maxSimilarity) continue;
        if (bestWindow && bestSimilarity >= minSimilarity) {
            const auto at = words.begin() + static_cast<std::ptrdiff_t>(*bestWindow);
            // The window's words are replaced by the term's words as the term spells them.
            words.erase(at, at + static_cast<std::ptrdiff_t>(span));
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(*bestWindow), termWords.begin(), termWords.end());
            result.applied.push_back(term.text());
        } else if (insertOnMiss && hearing->score >= insertScoreFloor && !words.empty()) {
            const auto index = insertionIndex(hearing->startTime, sampleCount, words.size());
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(index), termWords.begin(), termWords.end());
            result.applied.push_back(term.text());
        }
    }
    result.text = joined(words, 0, words.size());
    return result;
}

}  // namespace sonvex
