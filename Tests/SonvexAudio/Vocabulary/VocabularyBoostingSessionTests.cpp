// The vocabulary boosting session: its thresholds and creation on a folder
// that holds only the tone set's tokenizer, and whole utterances of tone
// speech rescored through the CTC tone set served by a loopback registry,
// with the caller's token timings taken from the synthesiser's truth.
#include "SonvexAudio/Vocabulary/VocabularyBoostingSession.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/CtcModels/CtcModelSet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::CtcModelSet;
using Session = VocabularyBoostingSession;

// Keeps, in logged order, the "VocabBoosting" records whose system log type matches the level.
std::vector<std::string> messagesAt(const testing::LogCapture& log, AppLogger::Level level) {
    std::vector<std::string> messages;
    for (const auto& record : log.records())
        if (record.category == "VocabBoosting" && record.type == AppLogger::systemLogType(level))
            messages.push_back(record.message);
    return messages;
}

// Passing std::nullopt as ids leaves the term without ids, so the session tokenizes its text. The
// default {2, 3} lies inside the tone set's range and is kept.
CustomVocabularyTerm withIds(const std::string& text, std::optional<std::vector<int>> ids = std::vector<int>{2, 3}) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
}

// A model folder with the tone set's tokenizer and no models: enough to
// make a session, not to run one.
class SessionCreationTest : public ::testing::Test {
protected:
    // Only the tokenizer is written and no models are loaded. Sessions can be built here, but any
    // rescore that reaches a model fails.
    SessionCreationTest() {
        testing::writeFile(scratch / "tokenizer" / "tokenizer.json", CtcModelSet::tokenizerJson());
        models.directory = scratch / "tokenizer";
    }

    CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, float minSimilarity = 0.52f) {
        CustomVocabularyContext context;
        context.terms = std::move(terms);
        context.minSimilarity = minSimilarity;
        return context;
    }

    platform::ml::testing::ScratchFolder scratch;
    CtcModels models;
    testing::LogCapture log;
};

// With no caller value, the minimum similarity comes from the term count: up to 10 terms gives
// 0.5, 11 to 100 gives 0.55, above 100 gives 0.6. The vocabulary's 0.4 is lower, so the tier
// shows. cbw stays 4.5 in every case.
TEST_F(SessionCreationTest, ThresholdsFollowTheVocabularySize) {
    struct Case {
        int terms;
        float minSimilarity;
    };
    for (const Case c : {Case{0, 0.5f}, Case{10, 0.5f}, Case{11, 0.55f}, Case{100, 0.55f}, Case{101, 0.6f}}) {
        std::vector<CustomVocabularyTerm> terms;
        for (int i = 0; i < c.terms; ++i) terms.push_back(withIds("term" + std::to_string(i)));
        const Session session(vocabularyOf(std::move(terms), 0.4f), models);
        EXPECT_FLOAT_EQ(session.effectiveMinSimilarity(), c.minSimilarity) << c.terms;
        EXPECT_FLOAT_EQ(session.effectiveCbw(), 4.5f) << c.terms;
        EXPECT_EQ(session.vocabSizeConfig(), ContextBiasingConstants::rescorerConfig(c.terms));
    }

    // The caller's similarity never goes below the vocabulary's own.
    const auto effective = [&](std::optional<float> asked, float own) {
        Session::Thresholds thresholds;
        thresholds.minSimilarity = asked;
        return Session(vocabularyOf({withIds("Anna")}, own), models, std::nullopt, thresholds).effectiveMinSimilarity();
    };
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // With one term, the effective value is the higher of the caller's and the vocabulary's: 0.4
    // against 0.52 gives 0.52, and 0.7 gives 0.7. A NaN from the vocabulary yields the caller's
    // 0.4, while a NaN from the caller comes through as NaN.
    EXPECT_FLOAT_EQ(effective(0.4f, 0.52f), 0.52f);
    EXPECT_FLOAT_EQ(effective(0.7f, 0.52f), 0.7f);
    EXPECT_FLOAT_EQ(effective(std::nullopt, 0.52f), 0.52f);
    EXPECT_FLOAT_EQ(effective(0.4f, nan), 0.4f);
    EXPECT_TRUE(std::isnan(effective(nan, 0.52f)));

    Session::Thresholds given;
    // A caller's cbw replaces the derived 4.5, and thresholds() returns the given set unchanged.
    given.cbw = 2.0f;
    given.marginSeconds = 0.25;
    const Session custom(vocabularyOf({withIds("Anna")}), models, std::nullopt, given);
    EXPECT_FLOAT_EQ(custom.effectiveCbw(), 2.0f);
    EXPECT_EQ(custom.thresholds(), given);

    // cbw and minSimilarity are unset by default, so the session derives them from the vocabulary.
    const Session::Thresholds defaults = Session::Thresholds::defaultThresholds();
    EXPECT_EQ(defaults.cbw, std::nullopt);
    EXPECT_EQ(defaults.minSimilarity, std::nullopt);
    EXPECT_EQ(defaults.marginSeconds, 0.5);
    EXPECT_EQ(defaults.detectionMinScore, -6.5f);
    EXPECT_NE(defaults, given);
}

// The model vocabulary here holds ids 0 to 34. Any term id outside that range, including -1 and
// 35, makes the session replace all of the term's ids with the tokenizer's encoding of its text.
// Each such term logs one warning, and one info line counts them. In-range ids are kept as given,
// even 0.
TEST_F(SessionCreationTest, TermIdsThatNameNoTokenOfTheModelAreReplacedByTheTextsTokens) {
    const CtcTokenizer tokenizer = CtcTokenizer::load(*models.directory);
    // Fills 35 entries, so 35 is the size the warnings name.
    for (int id = 0; id < 35; ++id) models.vocabulary[id] = "t" + std::to_string(id);
    // -1 would be the spotter's wildcard, which matches any audio.
    const Session session(
        vocabularyOf({withIds("portal", std::vector<int>{-1}), withIds("Anna", std::vector<int>{2, 35}),
                      withIds("Bob", std::vector<int>{0, 34})}),
        models);
    const auto& terms = session.vocabulary().terms;
    ASSERT_EQ(terms.size(), 3u);
    EXPECT_EQ(terms[0].ctcTokenIds(), tokenizer.encode("portal"));
    EXPECT_EQ(terms[1].ctcTokenIds(), tokenizer.encode("Anna"));
    EXPECT_EQ(terms[2], withIds("Bob", std::vector<int>{0, 34}));
    EXPECT_EQ(
        messagesAt(log, AppLogger::Level::warning),
        (std::vector<std::string>{
            "Term 'portal' has CTC token ids outside the model's 35-token vocabulary; tokenizing its text instead",
            "Term 'Anna' has CTC token ids outside the model's 35-token vocabulary; tokenizing its text instead"}));
    EXPECT_EQ(messagesAt(log, AppLogger::Level::info),
              (std::vector<std::string>{"Tokenized 2 vocabulary term(s) with the CTC tokenizer"}));
}

// Both missing ids and an empty id list are tokenized and counted. The rescorer gets the same
// terms, the default config, and blank id 0.
TEST_F(SessionCreationTest, TermsWithoutCtcIdsAreTokenized) {
    const CtcTokenizer tokenizer = CtcTokenizer::load(*models.directory);
    const Session session(
        vocabularyOf({withIds("Anna"), withIds("cat", std::nullopt), withIds("Bob", std::vector<int>{})}), models);
    const auto& terms = session.vocabulary().terms;
    ASSERT_EQ(terms.size(), 3u);
    EXPECT_EQ(terms[0], withIds("Anna"));
    EXPECT_EQ(terms[1].text(), "cat");
    EXPECT_EQ(terms[1].ctcTokenIds(), tokenizer.encode("cat"));
    EXPECT_EQ(terms[2].ctcTokenIds(), tokenizer.encode("Bob"));
    EXPECT_EQ(messagesAt(log, AppLogger::Level::info),
              (std::vector<std::string>{"Tokenized 2 vocabulary term(s) with the CTC tokenizer"}));
    EXPECT_EQ(session.rescorer().vocabulary().terms, terms);
    EXPECT_EQ(session.rescorer().config(), VocabularyRescorer::Config::defaultConfig());
    EXPECT_EQ(session.rescorer().spotter().blankId(), 0);

    // Every term with ids: no tokenizing, no line.
    const testing::LogCapture quiet;
    // When every term already has ids, no tokenizer runs and nothing is logged. A given config
    // reaches the rescorer unchanged.
    const Session tokenized(vocabularyOf({withIds("Anna")}), models, Session::itnDefaultConfig());
    EXPECT_TRUE(quiet.messages("VocabBoosting").empty());
    EXPECT_EQ(tokenized.rescorer().config(), Session::itnDefaultConfig());
}

// The folder holds no tokenizer. A term without ids fails in the session's own tokenizing. When
// every term has ids, the rescorer's own tokenizer load still fails with the same kind.
TEST_F(SessionCreationTest, AFolderWithoutTokenizerFailsCreation) {
    models.directory = scratch / "empty";
    fs::create_directories(*models.directory);
    const auto kindOfFailure = [&](const CustomVocabularyContext& vocabulary) {
        try {
            Session session(vocabulary, models);
        } catch (const CtcTokenizer::Error& error) {
            return std::optional(error.kind());
        }
        return std::optional<CtcTokenizer::Error::Kind>();
    };
    // The session's own tokenizing, and the rescorer's load.
    EXPECT_EQ(kindOfFailure(vocabularyOf({withIds("cat", std::nullopt)})),
              CtcTokenizer::Error::Kind::tokenizerNotFound);
    EXPECT_EQ(kindOfFailure(vocabularyOf({withIds("cat")})), CtcTokenizer::Error::Kind::tokenizerNotFound);
}

// rescore returns nothing, without logging, when either the tokens or the samples are empty. With
// both given, it reaches the unloaded models, logs one warning with the cause, and still returns
// nothing.
TEST_F(SessionCreationTest, NothingToRescoreRunsNoModel) {
    const Session session(vocabularyOf({withIds("Anna")}), models);
    // Text with its ▁ marker, 0, start and end in seconds, and confidence, as speak() builds them
    // below.
    const std::vector<TokenTiming> tokens = {{"\u2581ana", 0, 0.0, 0.5, 0.9f}};
    const std::vector<float> samples(16000, 0.0f);
    // The set holds no models: running one would fail.
    EXPECT_EQ(session.rescore("ana", {}, samples), std::nullopt);
    EXPECT_EQ(session.rescore("ana", tokens, {}), std::nullopt);
    EXPECT_TRUE(log.messages("VocabBoosting").empty());
    EXPECT_EQ(session.rescore("ana", tokens, samples), std::nullopt);
    EXPECT_EQ(
        messagesAt(log, AppLogger::Level::warning),
        (std::vector<std::string>{"Vocabulary rescoring failed: ASR processing failed: CTC models are not loaded"}));
}

// An empty vocabulary warns once at construction. Its size config for 0 terms is {0.5, 4.5}, and
// it reports no candidates.
TEST_F(SessionCreationTest, AnEmptyVocabularyWarnsOnce) {
    const Session session(vocabularyOf({}), models);
    EXPECT_EQ(
        messagesAt(log, AppLogger::Level::warning),
        (std::vector<std::string>{"Vocabulary boosting configured with no usable terms; rescoring will be a no-op"}));
    EXPECT_TRUE(session.vocabulary().terms.empty());
    EXPECT_EQ(session.vocabSizeConfig(), (ContextBiasingConstants::VocabSizeConfig{0.5f, 4.5f}));
    EXPECT_FALSE(session.hasCTCRescoringCandidates("ana", std::vector<TokenTiming>{{"\u2581ana", 0, 0, 1, 1}}));
}

TEST(SessionPresetTest, TheUnifiedRecognisersPreset) {
    // Read on first use, once per process: the taper from the environment,
    // the rescue similarities not. A fresh process of this program sees the
    // environment set here whatever ran before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process whose exit code carries the result. The config is cached
    // after the first read, so only a fresh process sees these variables. The address check proves
    // later calls return the same cached object.
    EXPECT_EXIT(
        {
            const testing::ScopedEnvironment pivot("SONVEX_CBW_TAPER_PIVOT", "4");
            const testing::ScopedEnvironment similarity("SONVEX_SPOTTER_MIN_SIM", "0.9");
            const testing::ScopedEnvironment rescue("SONVEX_SPOTTER_RESCUE", "off");
            const auto& preset = Session::itnDefaultConfig();
            const bool expected = preset == VocabularyRescorer::Config(true, 3, 4, 2.0f, 0.3f, 0.5f, false, false) &&
                                  &preset == &Session::itnDefaultConfig();
            std::exit(expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same built tone set the tokenizer tests read, found through its repository's folder name.
fs::path builtFolder() { return fs::path(KORVANE_CTC_MODELS_ROOT) / folderName(Repo::parakeetCtc110m); }

// A spoken word and how the caller wrote it: the written words split the
// spoken word's pieces at `cuts` (piece counts from its start).
struct Said {
    std::string spoken;
    std::vector<std::string> written;
    std::vector<std::size_t> cuts{};
};

// Synthesised audio with its per-piece truth, plus the caller's word timings and the words joined
// by spaces.
struct Utterance {
    korvane::tone::ToneUtterance audio;
    std::vector<TokenTiming> tokens;
    std::string text;
};

class SessionOnAudioTest : public ::testing::Test {
protected:
    // The tone set through the hub into the (empty) default models folder;
    // everything after that works offline from the cache.
    SessionOnAudioTest() {
        // Members construct before this body runs, so the data folder and offline mode are already
        // set. Offline mode is lifted only while the tone set is fetched from the loopback
        // registry into that folder. Later loads use the cache.
        registry.serveFolder(Repo::parakeetCtc110m, builtFolder());
        {
            const testing::ScopedOfflineMode online(false);
            CtcModels::downloadAndLoad();
        }
        // The "#" line is skipped, and "PayPal: pay pal" gives the alias. The JSON file states the
        // same terms, and even its explicit [1] for Grafana ends up as the tokenizer's ids.
        testing::writeFile(scratch / "vocabulary.txt", "# what we use\nKubernetes\nPayPal: pay pal\nGrafana\n");
        testing::writeFile(scratch / "vocabulary.json",
                           R"({"terms": [{"text": "Kubernetes"}, {"text": "PayPal", "aliases": ["pay pal"]},)"
                           R"( {"text": "Grafana", "ctcTokenIds": [1]}]})");
        loaded = CustomVocabularyContext::loadWithCtcTokens(scratch / "vocabulary.txt");
        // Loads from the folder the vocabulary's models point at, the downloaded set, so the test
        // and the session share one tokenizer.
        tokenizer.emplace(CtcTokenizer::load(*loaded.models.directory));
    }

    // Speaks the words; the caller's timings put each written word over
    // its pieces, with confidence 0.9.
    Utterance speak(const std::vector<Said>& said) const {
        std::vector<int> ids;
        std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> pieces;
        // Piece ranges are offset by the ids already spoken, so they index the whole utterance's
        // truth.
        for (const auto& word : said) {
            const auto wordIds = tokenizer->encode(word.spoken);
            std::vector<std::size_t> cuts = {0};
            cuts.insert(cuts.end(), word.cuts.begin(), word.cuts.end());
            cuts.push_back(wordIds.size());
            for (std::size_t w = 0; w < word.written.size(); ++w)
                pieces.push_back({word.written[w], {ids.size() + cuts[w], ids.size() + cuts[w + 1]}});
            ids.insert(ids.end(), wordIds.begin(), wordIds.end());
        }
        Utterance utterance{CtcModelSet::speakIds(ids), {}, {}};
        const auto& truth = utterance.audio.truth;
        for (const auto& [text, range] : pieces) {
            // Each truth frame lasts 0.08 s. A word starts at its first piece's frame and ends at
            // its last piece's frame plus that piece's length.
            const double start = static_cast<double>(truth[range.first].frame) * 0.08;
            const auto& last = truth[range.second - 1];
            const double end = static_cast<double>(last.frame + last.frames) * 0.08;
            utterance.tokens.push_back({"\u2581" + text, 0, start, end, 0.9f});
            utterance.text += (utterance.text.empty() ? "" : " ") + text;
        }
        return utterance;
    }

    testing::ServedRegistry registry;
    platform::ml::testing::ScratchFolder scratch;
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
    testing::ScopedOfflineMode offline{true};
    CustomVocabularyWithModels loaded;
    std::optional<CtcTokenizer> tokenizer;
    testing::LogCapture log;
};

// "kubernetes" is heard as two words split after four pieces, and "paypal" as "pay pal", also
// after four.
const std::vector<Said> misheard = {{"we", {"we"}},
                                    {"use", {"use"}},
                                    {"kubernetes", {"cube", "ernetes,"}, {4}},
                                    {"and", {"and"}},
                                    {"paypal", {"pay", "pal"}, {4}}};

TEST_F(SessionOnAudioTest, MisheardTermsAreWrittenAsTheVocabularySaysThem) {
    // Both vocabulary files give the same terms, with ids from the set.
    const auto fromJson = CustomVocabularyContext::loadWithCtcTokens(scratch / "vocabulary.json").vocab;
    EXPECT_EQ(fromJson.terms.size(), 3u);
    for (std::size_t i = 0; i < fromJson.terms.size(); ++i) {
        EXPECT_EQ(fromJson.terms[i].text(), loaded.vocab.terms[i].text());
        EXPECT_EQ(fromJson.terms[i].ctcTokenIds(), tokenizer->encode(fromJson.terms[i].text()));
    }
    EXPECT_EQ(loaded.vocab.terms[1].aliases(), (std::vector<std::string>{"pay pal"}));

    const Session session(loaded.vocab, loaded.models);
    const Utterance utterance = speak(misheard);
    ASSERT_EQ(utterance.text, "we use cube ernetes, and pay pal");
    // The caller's timings alone already show candidates, before any audio is spotted.
    EXPECT_TRUE(session.hasCTCRescoringCandidates(utterance.text, utterance.tokens));

    const auto output = session.rescore(utterance.text, utterance.tokens, utterance.audio.samples);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->text, "we use Kubernetes, and PayPal");
    EXPECT_TRUE(output->wasModified);
    EXPECT_EQ(output->detectedTerms, (std::vector<std::string>{"Kubernetes", "PayPal"}));
    // The closer spelling first: "pay pal" is an alias of the term.
    ASSERT_EQ(output->replacements.size(), 2u);
    const auto& paypal = output->replacements[0];
    EXPECT_EQ(paypal.originalWord, "pay pal");
    EXPECT_EQ(paypal.replacementWord, "PayPal");
    EXPECT_TRUE(paypal.shouldReplace);
    // rfind(prefix, 0) == 0 checks that the reason starts with that prefix.
    EXPECT_EQ(paypal.reason.rfind("CTC-vs-CTC (multi-word): 'PayPal'=", 0), 0u) << paypal.reason;
    const auto& kubernetes = output->replacements[1];
    EXPECT_EQ(kubernetes.originalWord, "cube ernetes,");
    EXPECT_EQ(kubernetes.replacementWord, "Kubernetes");
    EXPECT_EQ(kubernetes.reason.rfind("CTC-vs-CTC (multi-word): 'Kubernetes'=", 0), 0u) << kubernetes.reason;
    for (const auto& replacement : output->replacements) {
        ASSERT_TRUE(replacement.replacementScore.has_value());
        EXPECT_GT(*replacement.replacementScore, replacement.originalScore);
    }

    EXPECT_EQ(messagesAt(log, AppLogger::Level::info),
              (std::vector<std::string>{"Vocabulary rescoring applied 2 replacement(s)"}));
    // One debug line per replacement, in the same order as the replacements.
    EXPECT_EQ(messagesAt(log, AppLogger::Level::debug),
              (std::vector<std::string>{"  'pay pal' \u2192 'PayPal'", "  'cube ernetes,' \u2192 'Kubernetes'"}));
    EXPECT_TRUE(messagesAt(log, AppLogger::Level::warning).empty());

    // What the rescorer compared on the same audio: the term-centric
    // candidates, then the rescue's of the same words, which lose them.
    const auto spot = session.rescorer().spotter().computeLogProbsForChunk(utterance.audio.samples);
    const auto evidence = session.rescorer().ctcTokenEvaluateCandidates(
        utterance.text, utterance.tokens, spot.logProbs, spot.frameDuration, session.effectiveCbw(),
        session.thresholds().marginSeconds, session.effectiveMinSimilarity());
    int applied = 0;
    for (const auto& candidate : evidence.candidates) {
        if (candidate.legacyOutcome == LegacyApplicationOutcome::applied) {
            ++applied;
            EXPECT_NE(candidate.origin, CandidateOrigin::spotterRescue);
            ASSERT_TRUE(candidate.baseTextUTF8Range.has_value());
            const auto bytes = *candidate.baseTextUTF8Range;
            EXPECT_EQ(utterance.text.substr(static_cast<std::size_t>(bytes.lowerBound),
                                            static_cast<std::size_t>(bytes.count())),
                      candidate.basePhrase == "pay pal" ? "pay pal" : "cube ernetes");
        }
    }
    EXPECT_EQ(applied, 2);
    EXPECT_TRUE(std::any_of(evidence.candidates.begin(), evidence.candidates.end(), [](const auto& candidate) {
        return candidate.origin == CandidateOrigin::spotterRescue &&
               candidate.legacyOutcome == LegacyApplicationOutcome::supersededByOverlap;
    }));
}

TEST_F(SessionOnAudioTest, ACorrectTranscriptKeepsTheCallersText) {
    const Session session(loaded.vocab, loaded.models);
    const Utterance utterance = speak(
        {{"we", {"we"}}, {"use", {"use"}}, {"kubernetes", {"kubernetes"}}, {"and", {"and"}}, {"paypal", {"paypal"}}});
    // The casing and final stop differ from the spoken words, yet the text must come back
    // unchanged.
    const std::string callersText = "We use Kubernetes and PayPal.";

    const auto output = session.rescore(callersText, utterance.tokens, utterance.audio.samples);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->text, callersText);
    EXPECT_FALSE(output->wasModified);
    EXPECT_TRUE(output->replacements.empty());
    EXPECT_EQ(output->detectedTerms, (std::vector<std::string>{"Kubernetes", "PayPal"}));
    EXPECT_TRUE(messagesAt(log, AppLogger::Level::info).empty());

    // Heard, but not well enough to count: nothing to report.
    Session::Thresholds strict;
    // 0.5 is far above the default -6.5, so no detection counts and rescore returns nothing.
    strict.detectionMinScore = 0.5f;
    EXPECT_EQ(Session(loaded.vocab, loaded.models, std::nullopt, strict)
                  .rescore(callersText, utterance.tokens, utterance.audio.samples),
              std::nullopt);

    // A stop before the spot ends the call quietly, with a warning.
    std::stop_source stop;
    // The stop is requested before the call, so rescore ends before spotting, with one warning.
    stop.request_stop();
    EXPECT_EQ(session.rescore(callersText, utterance.tokens, utterance.audio.samples, stop.get_token()), std::nullopt);
    EXPECT_EQ(messagesAt(log, AppLogger::Level::warning).size(), 1u);
}

TEST_F(SessionOnAudioTest, AVocabularyWithoutTermsNeverRescores) {
    const Session session(CustomVocabularyContext{}, loaded.models);
    // The warning comes from construction. Rescoring afterwards adds no second one.
    EXPECT_EQ(messagesAt(log, AppLogger::Level::warning).size(), 1u);
    const Utterance utterance = speak(misheard);
    EXPECT_EQ(session.rescore(utterance.text, utterance.tokens, utterance.audio.samples), std::nullopt);
    EXPECT_EQ(messagesAt(log, AppLogger::Level::warning).size(), 1u);
}

TEST_F(SessionOnAudioTest, ATermWrittenQuiteDifferentlyIsRescuedFromTheAudio) {
    // "cuban" is 3/10 like "kubernetes": only the rescue proposes it.
    const Session session(loaded.vocab, loaded.models);
    // Only "cuban" is written where "kubernetes" was spoken.
    const Utterance utterance = speak({{"we", {"we"}}, {"use", {"use"}}, {"kubernetes", {"cuban"}}});
    const auto output = session.rescore(utterance.text, utterance.tokens, utterance.audio.samples);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->text, "we use Kubernetes");
    ASSERT_EQ(output->replacements.size(), 1u);
    // A rescued single word gives the reason without "(multi-word)".
    EXPECT_EQ(output->replacements[0].reason.rfind("CTC-vs-CTC: 'Kubernetes'=", 0), 0u);

    VocabularyRescorer::Config noRescue = VocabularyRescorer::Config::defaultConfig();
    noRescue.spotterRescueEnabled = false;
    // With the rescue off, output still comes back and reports Kubernetes as detected, but leaves
    // the text unchanged.
    const auto without = Session(loaded.vocab, loaded.models, noRescue)
                             .rescore(utterance.text, utterance.tokens, utterance.audio.samples);
    ASSERT_TRUE(without.has_value());
    EXPECT_FALSE(without->wasModified);
    EXPECT_EQ(without->text, "we use cuban");
    EXPECT_EQ(without->detectedTerms, (std::vector<std::string>{"Kubernetes"}));
}

}  // namespace
}  // namespace sonvex
