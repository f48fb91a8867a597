// The Canary keyword booster over the 1024-entry CTC tone set, served by a
// loopback registry into an empty models root: terms the spotter hears
// replace similar words or are inserted where they were heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>

#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/CanaryKeywordBooster.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/CtcModels/CtcModelSet.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::CtcModelSet;
using Result = CanaryKeywordBooster::Result;

// Every test starts from an empty data folder, with the CTC model set served by a loopback
// registry, in online mode.
class CanaryKeywordBoosterTest : public ::testing::Test {
protected:
    CanaryKeywordBoosterTest() {
        registry.serveFolder(Repo::parakeetCtc110m,
                             fs::path(KORVANE_CTC_WIDE_MODELS_ROOT) / folderName(Repo::parakeetCtc110m));
    }

    // `phrase` spoken from `start` seconds in audio of `seconds`; silence
    // alone for an empty phrase.
    std::vector<float> speech(const CtcTokenizer& tokenizer, const std::string& phrase, double start,
                              double seconds) const {
        // Samples at 16 kHz: 4.0 s gives 64000 samples and 40.0 s gives 640000.
        const auto total = static_cast<std::int64_t>(seconds * 16000);
        // An empty phrase yields pure silence of the full length, so the spotter has nothing to
        // hear.
        if (phrase.empty()) return std::vector<float>(static_cast<std::size_t>(total), 0.0f);
        korvane::tone::ToneSpeechOptions options;
        options.leadingSilence = start;
        options.totalSamples = total;
        // The phrase's token ids are rendered as tones after `start` seconds of silence, in audio
        // of `total` samples.
        return CtcModelSet::speakIds(tokenizer.encode(phrase), options).samples;
    }

    // Members are built in this order. The registry exists before the constructor body serves the
    // folder into it.
    testing::ServedRegistry registry;
    platform::ml::testing::ScratchFolder scratch;
    // Offline mode is off for the fixture's lifetime, so the booster's load can download.
    testing::ScopedOfflineMode online{false};
    // Points XDG_DATA_HOME into the scratch folder, so downloads go to a fresh location for each
    // test.
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
};

// Builds text-only terms; their CTC ids are left for the booster to derive.
CustomVocabularyContext vocabularyOf(const std::vector<std::string>& terms) {
    CustomVocabularyContext vocabulary;
    for (const auto& term : terms) vocabulary.terms.emplace_back(term);
    return vocabulary;
}

TEST_F(CanaryKeywordBoosterTest, HeardTermsCorrectTheTranscript) {
    // The booster is loaded once. The case defaults below, false and -3.0f, match its last two
    // load arguments.
    const auto loaded = CanaryKeywordBooster::load(-6.0f, 0.25f, false, -3.0f);
    EXPECT_EQ(loaded.maxSimilarity, 0.97f);
    // The blank is id 1024, one past the last id of the 1024-entry vocabulary.
    EXPECT_EQ(loaded.spotter.blankId(), 1024);
    struct Case {
        const char* what;
        std::vector<std::string> terms;
        std::string phrase;
        double start;
        double seconds;
        std::string transcript;
        Result result;
        bool insertOnMiss = false;
        float insertScoreFloor = -3.0f;
    };
    // Each Result holds the text, the terms heard, and the terms written into the text. When no
    // term is heard, the transcript comes back byte for byte, spaces included. Otherwise it is
    // re-joined with single spaces. In the insertion cases, "cat" spoken at 10 s of 40 s lands
    // after 2 of 8 words, and at 38 s it lands at the end.
    const std::vector<Case> table = {
        {"no terms: byte for byte", {}, "kubernetes", 0.5, 4.0, " we  use it ", {" we  use it ", {}, {}}},
        {"nothing heard: byte for byte", {"Kubernetes"}, "", 0.0, 4.0, " we  use it ", {" we  use it ", {}, {}}},
        {"present in any case: re-joined",
         {"Kubernetes"},
         "kubernetes",
         0.5,
         4.0,
         "we deployed  kubernetes today ",
         {"we deployed kubernetes today", {"Kubernetes"}, {}}},
        {"most similar word replaced",
         {"Kubernetes"},
         "kubernetes",
         0.5,
         4.0,
         "we use cooper netties daily",
         {"we use cooper Kubernetes daily", {"Kubernetes"}, {"Kubernetes"}}},
        // Punctuation inside the word hides it from the substring test, but
        // the run says the term: nothing is written, not even beside it.
        {"a run at maxSimilarity says the term",
         {"Kubernetes"},
         "kubernetes",
         0.5,
         4.0,
         "we deployed kuber-netes today",
         {"we deployed kuber-netes today", {"Kubernetes"}, {}},
         true},
        {"inserted where heard",
         {"cat"},
         "cat",
         10.0,
         40.0,
         "1 2 3 4 5 6 7 8",
         {"1 2 cat 3 4 5 6 7 8", {"cat"}, {"cat"}},
         true},
        {"inserted at the end",
         {"cat"},
         "cat",
         38.0,
         40.0,
         "1 2 3 4 5 6 7 8",
         {"1 2 3 4 5 6 7 8 cat", {"cat"}, {"cat"}},
         true},
        {"below the insertion floor", {"cat"}, "cat", 10.0, 40.0, "1 2 3 4", {"1 2 3 4", {"cat"}, {}}, true, 1.0f},
        {"without insertOnMiss", {"cat"}, "cat", 10.0, 40.0, "1 2 3 4", {"1 2 3 4", {"cat"}, {}}},
        {"empty transcript stays empty", {"cat"}, "cat", 1.0, 4.0, "", {"", {"cat"}, {}}, true},
        {"letter case shares one key",
         {"iPhone", "iphone"},
         "iphone",
         0.5,
         4.0,
         "i like my phone",
         {"i like my iPhone", {"iPhone"}, {"iPhone"}}},
        {"longer terms first",
         {"dog", "big red dog"},
         "big red dog",
         0.5,
         6.0,
         "we saw a big red bog",
         {"we saw a big red dog", {"big red dog", "dog"}, {"big red dog"}}},
    };
    // Audio for every case is rendered with the loaded booster's own tokenizer.
    CtcTokenizer tokenizer = loaded.tokenizer;
    for (const auto& test : table) {
        SCOPED_TRACE(test.what);
        // Each case works on a copy, so its insertion settings do not leak into later cases.
        auto booster = loaded;
        booster.insertOnMiss = test.insertOnMiss;
        booster.insertScoreFloor = test.insertScoreFloor;
        const auto audio = speech(tokenizer, test.phrase, test.start, test.seconds);
        EXPECT_EQ(booster.boost(test.transcript, audio, vocabularyOf(test.terms)), test.result);
    }
    // In the last case the one-word term was heard better, yet went second.
    std::map<std::string, float> best;
    // Keeps the best score per term, using -1e9 as the starting value for a term not seen yet.
    for (const auto& detection :
         loaded.spotter
             .spotKeywordsWithLogProbs(speech(tokenizer, "big red dog", 0.5, 6.0),
                                       loaded.preparedVocabulary(vocabularyOf({"dog", "big red dog"})), loaded.minScore)
             .detections)
        best[detection.term.text()] =
            std::max(best.count(detection.term.text()) ? best[detection.term.text()] : -1e9f, detection.score);
    // Both terms must be detected, or the comparison below would read a missing entry as a new map
    // element.
    ASSERT_EQ(best.size(), 2u);
    // "dog" scores higher, yet the last case lists "big red dog" first. That shows the order
    // follows term length, not score.
    EXPECT_GT(best["dog"], best["big red dog"]);
}

TEST_F(CanaryKeywordBoosterTest, TermsKeepTheirOwnCtcIdsAndBadTextIsRefused) {
    const auto booster = CanaryKeywordBooster::load(-6.0f, 0.25f, false, 0.0f);
    // Given CTC ids are spotted as they are: these say "cat", whatever the text.
    CustomVocabularyContext vocabulary;
    // The term's text is "feline", but its CTC ids are those of "cat".
    vocabulary.terms.emplace_back("feline", std::nullopt, std::nullopt, std::nullopt, booster.tokenizer.encode("cat"));
    const auto prepared = booster.preparedVocabulary(vocabulary);
    // Ids given with the term survive preparation unchanged.
    EXPECT_EQ(prepared.terms.front().ctcTokenIds(), booster.tokenizer.encode("cat"));
    CustomVocabularyContext plain = vocabularyOf({"Dog"});
    // A term with every field set, so the comparison below shows which fields preparation keeps
    // and which it replaces.
    plain.terms.front() =
        CustomVocabularyTerm("Dog", 2.0f, std::vector<std::string>{"doggo"}, std::vector<int>{7}, std::nullopt, 0.5f);
    const auto rebuilt = booster.preparedVocabulary(plain).terms.front();
    // Preparation keeps the text, weight, aliases and the fourth field. It fills the CTC ids from
    // the text "Dog" and empties the last field.
    EXPECT_EQ(rebuilt, CustomVocabularyTerm("Dog", 2.0f, std::vector<std::string>{"doggo"}, std::vector<int>{7},
                                            booster.tokenizer.encode("Dog"), std::nullopt));
    const auto audio = CtcModelSet::speakIds(booster.tokenizer.encode("cat")).samples;
    // The "cat" audio is heard as "feline", but the transcript already contains "feline", so
    // nothing is written.
    EXPECT_EQ(booster.boost("a feline sat", audio, vocabulary), (Result{"a feline sat", {"feline"}, {}}));
    // Byte 0xff cannot occur in valid UTF-8, so this transcript is refused with an ASRError.
    EXPECT_THROW(booster.boost("bad \xff text", audio, vocabulary), ASRError);
}

// Ids that name no token of the model are not trusted: -1 (the spotter's
// wildcard, which hears any audio) or one past the vocabulary make the term
// tokenized from its text, with a warning naming it.
TEST_F(CanaryKeywordBoosterTest, CtcIdsOutsideTheModelAreTokenizedInstead) {
    auto booster = CanaryKeywordBooster::load(-6.0f, 0.25f, false, 0.0f);
    const auto cat = booster.tokenizer.encode("cat");
    // Both clips start at 1.5 s in 4 s of audio and differ only in the word spoken.
    const auto dogAudio = speech(booster.tokenizer, "dog", 1.5, 4.0);
    const auto catAudio = speech(booster.tokenizer, "cat", 1.5, 4.0);
    struct Case {
        std::vector<int> ids;
        std::vector<float> audio;
        Result result;
    };
    // Id 1024 equals the vocabulary size, so it is one past the last id. With dog audio, nothing
    // is heard, which shows the -1 wildcard was not kept. With cat audio, the tokenized "cat"
    // replaces "cap".
    const std::vector<Case> table = {
        {{-1}, dogAudio, {"one two cap", {}, {}}},
        {{cat.front(), -1}, dogAudio, {"one two cap", {}, {}}},
        {{1024}, catAudio, {"one two cat", {"cat"}, {"cat"}}},
        {{cat.front(), 5000}, catAudio, {"one two cat", {"cat"}, {"cat"}}},
        {{std::numeric_limits<int>::min()}, dogAudio, {"one two cap", {}, {}}},
    };
    for (const auto& test : table) {
        // A fresh capture per case, so the warnings counted belong to this case alone.
        testing::LogCapture log;
        CustomVocabularyContext vocabulary;
        vocabulary.terms.emplace_back("cat", std::nullopt, std::nullopt, std::nullopt, test.ids);
        // Whatever ids were given, the prepared term carries the tokenization of its text.
        EXPECT_EQ(booster.preparedVocabulary(vocabulary).terms.front().ctcTokenIds(), cat);
        EXPECT_EQ(booster.boost("one two cap", test.audio, vocabulary), test.result) << test.ids.front();
        const auto warnings = log.messages("CanaryKeywordBooster");
        // Two warnings per case, matching the two calls above that take the vocabulary.
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_EQ(
            warnings.front(),
            "Term 'cat' has CTC token ids outside the model's 1024-token vocabulary; tokenizing its text instead");
    }
    // Ids within the vocabulary are kept as they are.
    CustomVocabularyContext kept;
    // 0 and 1023 are the first and last valid ids, so both boundaries are kept and produce no
    // warning.
    kept.terms.emplace_back("cat", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{0, 1023});
    testing::LogCapture log;
    EXPECT_EQ(booster.preparedVocabulary(kept).terms.front().ctcTokenIds(), (std::vector<int>{0, 1023}));
    EXPECT_TRUE(log.messages("CanaryKeywordBooster").empty());
}

}  // namespace
}  // namespace sonvex
