// The rescorer on the CTC tone set served by a loopback registry: creation
// loads the set's tokenizer, and the CTC-vs-CTC comparison decides on tone
// speech whose word timings come from the synthesiser's truth.
//
// The tone head: in a spoken piece's two-frame burst its column stands far
// above every other, in the gaps the blank does, so a piece that is spoken
// where the alignment needs it costs almost nothing and every frame the
// alignment must read as another piece costs that frame's margin.
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/CtcModels/CtcModelSet.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::CtcModelSet;

fs::path builtFolder() { return fs::path(KORVANE_CTC_MODELS_ROOT) / folderName(Repo::parakeetCtc110m); }

class RescorerOnAudioTest : public ::testing::Test {
protected:
    // The tone set through the hub into the (empty) default models folder,
    // then loaded once more from that cache with the hub offline.
    RescorerOnAudioTest() {
        registry.serveFolder(Repo::parakeetCtc110m, builtFolder());
        {
            const testing::ScopedOfflineMode online(false);
            CtcModels::downloadAndLoad();
        }
        const testing::ScopedOfflineMode offline(true);
        models = CtcModels::downloadAndLoad();
    }

    CtcKeywordSpotter spotter() const { return CtcKeywordSpotter(models, static_cast<int>(models.vocabulary.size())); }
    const fs::path& folder() const { return *models.directory; }

    testing::ServedRegistry registry;
    platform::ml::testing::ScratchFolder scratch;
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
    CtcModels models;
};

CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
    CustomVocabularyContext context;
    context.terms = std::move(terms);
    return context;
}

std::vector<std::string> normalizedTexts(const std::vector<NormalizedForm>& forms) {
    std::vector<std::string> texts;
    for (const auto& form : forms) texts.push_back(form.normalized);
    return texts;
}

TEST_F(RescorerOnAudioTest, CreationLoadsTheSetsTokenizerAndBuildsTheTermForms) {
    // Every term already has CTC ids; the tokenizer is loaded all the same.
    const auto vocabulary =
        vocabularyOf({CustomVocabularyTerm("Dr. Smith", std::nullopt, std::vector<std::string>{"Doctor Smith"},
                                           std::nullopt, std::vector<int>{1, 5}),
                      CustomVocabularyTerm("dr. smith", std::nullopt, std::vector<std::string>{"Doc Smith"},
                                           std::nullopt, std::vector<int>{1, 5})});
    const VocabularyRescorer::Config config(true, 3, 1, 2.0f, 0.3f, 0.5f, true, true);
    for (const auto& directory : {std::optional<fs::path>(folder()), std::optional<fs::path>()}) {
        const auto rescorer = VocabularyRescorer::create(spotter(), vocabulary, config, directory);
        ASSERT_TRUE(rescorer.ctcTokenizer().has_value());
        EXPECT_EQ(rescorer.ctcTokenizer()->encode("cat"), (std::vector<int>{33, 34}));
        EXPECT_EQ(rescorer.config(), config);
        EXPECT_EQ(rescorer.vocabulary().terms, vocabulary.terms);
        EXPECT_EQ(rescorer.spotter().blankId(), 35);
        const std::vector<std::string> smith = {"dr smith", "doctor smith", "doc smith"};
        ASSERT_EQ(rescorer.normalizedTermForms().size(), 2u);
        for (const auto& term : vocabulary.terms) EXPECT_EQ(normalizedTexts(rescorer.normalizedForms(term)), smith);
        EXPECT_EQ(rescorer.vocabularyNormalizedSet().size(), 3u);
    }
    const auto empty = VocabularyRescorer::create(spotter(), CustomVocabularyContext{}, config, folder());
    EXPECT_TRUE(empty.ctcTokenizer().has_value());
    EXPECT_TRUE(empty.normalizedTermForms().empty());

    // A folder without "tokenizer.json", and one whose file does not load.
    const auto kindOfFailure = [&](const fs::path& directory) {
        try {
            VocabularyRescorer::create(spotter(), vocabulary, config, directory);
        } catch (const CtcTokenizer::Error& error) {
            return std::optional(error.kind());
        }
        return std::optional<CtcTokenizer::Error::Kind>();
    };
    fs::create_directories(scratch / "none");
    EXPECT_EQ(kindOfFailure(scratch / "none"), CtcTokenizer::Error::Kind::tokenizerNotFound);
    testing::writeFile(scratch / "bad" / "tokenizer.json", "{\"model\": []}");
    EXPECT_EQ(kindOfFailure(scratch / "bad"), CtcTokenizer::Error::Kind::initializationFailed);
}

// Token timings for transcript words built from the synthesiser's truth:
// word w covers the spoken pieces [cuts[w], cuts[w + 1]); its text is given;
// a trailing comma token sits at the end of the last word.
std::vector<TokenTiming> tokenTimings(const korvane::tone::ToneUtterance& utterance,
                                      const std::vector<std::string>& texts, const std::vector<std::size_t>& cuts,
                                      float confidence) {
    const auto startOf = [&](std::size_t piece) { return static_cast<double>(utterance.truth[piece].frame) * 0.08; };
    const auto endOf = [&](std::size_t piece) {
        const auto& spoken = utterance.truth[piece];
        return static_cast<double>(spoken.frame + spoken.frames) * 0.08;
    };
    std::vector<TokenTiming> tokens;
    for (std::size_t w = 0; w < texts.size(); ++w)
        tokens.push_back({"\u2581" + texts[w], 0, startOf(cuts[w]), endOf(cuts[w + 1] - 1), confidence});
    const double end = endOf(cuts.back() - 1);
    tokens.push_back({",", 0, end, end, 0.2f});
    return tokens;
}

CTCMatchCandidate candidateOver(const std::vector<RescorerWordTiming>& words, std::size_t first, std::size_t end,
                                const std::string& term, std::vector<int> termTokens, float similarity) {
    CTCMatchCandidate candidate;
    candidate.origin = CandidateOrigin::termCentricMultiWord;
    candidate.vocabTerm = term;
    candidate.vocabTokens = std::move(termTokens);
    candidate.similarity = similarity;
    candidate.spanLength = static_cast<int>(end - first);
    for (std::size_t i = first; i < end; ++i) {
        candidate.spanIndices.push_back(static_cast<int>(i));
        candidate.originalPhrase += (i > first ? " " : "") + words[i].word;
    }
    candidate.spanStartTime = words[first].startTime;
    candidate.spanEndTime = words[end - 1].endTime;
    return candidate;
}

// The two scores of a comparison reason, as written.
std::pair<float, float> scoresOf(const std::string& reason, const std::string& relation) {
    const std::regex pattern("CTC-vs-CTC \\(multi-word\\): 'Kubernetes'=(-?[0-9]+\\.[0-9]{2}) " + relation +
                             " 'cube ernetes,'=(-?[0-9]+\\.[0-9]{2})");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(reason, match, pattern)) << reason;
    if (match.size() != 3) return {0.0f, 0.0f};
    return {std::stof(match[1]), std::stof(match[2])};
}

// The defaults: adaptive weight without taper, the confident-word gate on.
const VocabularyRescorer::Config gated(true, 3, 1, 2.0f, 0.3f, 0.5f, true, true);
constexpr float cbw = 3.0f;
constexpr double margin = 0.1;

TEST_F(RescorerOnAudioTest, TheBoostedTermWinsWhereItWasSpoken) {
    const auto rescorer =
        VocabularyRescorer::create(spotter(), vocabularyOf({CustomVocabularyTerm("Kubernetes")}), gated, folder());
    const auto& tokenizer = *rescorer.ctcTokenizer();
    const auto termTokens = tokenizer.encode("Kubernetes");
    ASSERT_EQ(termTokens.size(), 10u);  // ▁ k u b er n e t e s

    const auto utterance = CtcModelSet::speakIds(termTokens);
    const auto logProbs = rescorer.spotter().computeLogProbsForChunk(utterance.samples);
    // "cube" over ▁ k u b, "ernetes," over er n e t e s and the comma.
    const auto words =
        VocabularyRescorer::makeWordTimings(tokenTimings(utterance, {"cube", "ernetes"}, {0, 4, 10}, 0.9f));
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1].word, "ernetes,");
    EXPECT_EQ(words[1].minConfidence, 0.9f);

    const auto candidate = candidateOver(words, 0, 2, "Kubernetes", termTokens, 0.75f);
    const auto result =
        rescorer.compareCTCScores(candidate, words, {}, logProbs.logProbs, logProbs.frameDuration, cbw, margin);
    EXPECT_TRUE(result.shouldReplace);
    EXPECT_TRUE(result.comparisonWasPerformed);
    EXPECT_EQ(result.replacement, "Kubernetes");
    // The term is spoken: its nine tokens without the marker (k u b er n e
    // t e s) score -0.0003, a shade better than the ten with it, and get the
    // weight 3 × (1 + 0.3 log2(9 / 3)) = 4.4265: 4.43. The words' tokens
    // (▁c u b e ▁ er n e t e s, and with the comma) must read the spoken ▁
    // and k as ▁c and find an e and a ▁ where none was spoken: -10.15.
    EXPECT_NEAR(*result.effectiveBoost, 4.4265f, 1e-3f);
    EXPECT_NEAR(*result.rawVocabularyCTCScore, 0.0f, 0.01f);
    EXPECT_NEAR(*result.rawOriginalCTCScore, -10.15f, 0.05f);
    const auto [boosted, original] = scoresOf(result.reason, ">");
    EXPECT_NEAR(boosted, 4.43f, 0.011f);
    EXPECT_NEAR(original, -10.15f, 0.051f);
    ASSERT_TRUE(result.acousticFrameRange.has_value());
    EXPECT_EQ(result.acousticFrameRange->lowerBound, utterance.truth[1].frame);
    EXPECT_GT(result.acousticFrameRange->upperBound, utterance.truth.back().frame);
    EXPECT_LE(result.acousticFrameRange->upperBound, utterance.truth.back().frame + 2);

    // Confidently heard words spelled far from the term: the gate takes the
    // boost away, and the term must win on its own.
    auto confident = words;
    for (auto& word : confident) word.minConfidence = 0.995f;
    const auto far = candidateOver(confident, 0, 2, "Kubernetes", termTokens, 0.6f);
    const auto gatedResult =
        rescorer.compareCTCScores(far, confident, {}, logProbs.logProbs, logProbs.frameDuration, cbw, margin);
    EXPECT_EQ(gatedResult.effectiveBoost, 0.0f);
    EXPECT_EQ(gatedResult.boostedVocabScore, *gatedResult.rawVocabularyCTCScore);

    // The term already spelled right inside the span: nothing to score.
    const auto occupied = rescorer.compareCTCScores(candidate, words, {{"kubernetes", {{1, 2}}}}, logProbs.logProbs,
                                                    logProbs.frameDuration, cbw, margin);
    EXPECT_FALSE(occupied.shouldReplace);
    EXPECT_EQ(occupied.rawVocabularyCTCScore, std::nullopt);
    EXPECT_EQ(occupied.acousticFrameRange, std::nullopt);
}

TEST_F(RescorerOnAudioTest, TheBoostCannotMakeTheTermBeatWhatWasSpoken) {
    const auto rescorer =
        VocabularyRescorer::create(spotter(), vocabularyOf({CustomVocabularyTerm("Kubernetes")}), gated, folder());
    const auto& tokenizer = *rescorer.ctcTokenizer();
    const auto termTokens = tokenizer.encode("Kubernetes");
    const auto spokenTokens = tokenizer.encode("cube ernetes");
    ASSERT_EQ(spokenTokens.size(), 11u);  // ▁c u b e ▁ er n e t e s

    const auto utterance = CtcModelSet::speakIds(spokenTokens);
    const auto logProbs = rescorer.spotter().computeLogProbsForChunk(utterance.samples);
    const auto words =
        VocabularyRescorer::makeWordTimings(tokenTimings(utterance, {"cube", "ernetes"}, {0, 4, 11}, 0.995f));
    // Similarity 0.8 keeps the confident-word gate open: the full weight
    // applies and still loses.
    const auto candidate = candidateOver(words, 0, 2, "Kubernetes", termTokens, 0.8f);
    const auto result =
        rescorer.compareCTCScores(candidate, words, {}, logProbs.logProbs, logProbs.frameDuration, cbw, margin);
    // The words are spoken: -0.0007, "-0.00". The term's ten tokens (the
    // marker helps here) must read ▁c as ▁ and k, skip the spoken e and ▁:
    // -17.09; the weight 3 × (1 + 0.3 log2(10 / 3)) = 4.5633 lifts it to
    // only -12.53.
    EXPECT_FALSE(result.shouldReplace);
    EXPECT_TRUE(result.comparisonWasPerformed);
    EXPECT_NEAR(*result.effectiveBoost, 4.5633f, 1e-3f);
    EXPECT_NEAR(*result.rawVocabularyCTCScore, -17.09f, 0.05f);
    EXPECT_NEAR(*result.rawOriginalCTCScore, 0.0f, 0.01f);
    const auto [boosted, original] = scoresOf(result.reason, "<=");
    EXPECT_NEAR(boosted, -12.53f, 0.051f);
    EXPECT_NEAR(original, 0.0f, 0.011f);
}

TEST_F(RescorerOnAudioTest, ACorrectNeighbourKeepsTheTermOutOfItsAudio) {
    const auto rescorer =
        VocabularyRescorer::create(spotter(), vocabularyOf({CustomVocabularyTerm("Kubernetes")}), gated, folder());
    const auto& tokenizer = *rescorer.ctcTokenizer();
    const auto termTokens = tokenizer.encode("Kubernetes");
    // "cube ernetes" then the term spoken right: words "cube", "ernetes",
    // "kubernetes".
    std::vector<int> spoken = tokenizer.encode("cube ernetes");
    spoken.insert(spoken.end(), termTokens.begin(), termTokens.end());
    const auto utterance = CtcModelSet::speakIds(spoken);
    const auto logProbs = rescorer.spotter().computeLogProbsForChunk(utterance.samples);
    const auto words = VocabularyRescorer::makeWordTimings(
        tokenTimings(utterance, {"cube", "ernetes", "kubernetes"}, {0, 4, 11, 21}, 0.9f));
    ASSERT_EQ(words.size(), 3u);
    const auto candidate = candidateOver(words, 0, 2, "Kubernetes", termTokens, 0.8f);
    // A margin wide enough to reach over the whole neighbour.
    const double wide = 3.0;

    const auto unguarded =
        rescorer.compareCTCScores(candidate, words, {}, logProbs.logProbs, logProbs.frameDuration, cbw, wide);
    ASSERT_TRUE(unguarded.acousticFrameRange.has_value());
    EXPECT_GE(unguarded.acousticFrameRange->lowerBound, utterance.truth[11].frame);  // the neighbour's audio
    EXPECT_TRUE(unguarded.shouldReplace);

    const auto guarded = rescorer.compareCTCScores(candidate, words, {{"kubernetes", {{2, 3}}}}, logProbs.logProbs,
                                                   logProbs.frameDuration, cbw, wide);
    // Kept out of the neighbour's audio the term scores what it scores on
    // "cube ernetes" alone, and a correct neighbour right next to words more
    // than one edit from the term takes the boost away.
    EXPECT_FALSE(guarded.shouldReplace);
    EXPECT_EQ(guarded.effectiveBoost, 0.0f);
    EXPECT_NEAR(*guarded.rawVocabularyCTCScore, -17.09f, 0.05f);
    ASSERT_TRUE(guarded.acousticFrameRange.has_value());
    EXPECT_LE(guarded.acousticFrameRange->upperBound, utterance.truth[11].frame);
}

}  // namespace
}  // namespace sonvex
