// Vocabulary boosting of the unified streaming recogniser: the unified set
// speaks the CTC set's pieces on the same tones, so the keyword spotter
// hears what the recogniser decoded, and a vocabulary term takes the place
// of the word written in lower case.
#include <gtest/gtest.h>

#include "CacheAwareToneSpeech.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingUnifiedAsrManager.hpp"
#include "SonvexAudio/Vocabulary/CtcModels.hpp"
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"
#include "Tools/CtcModels/CtcModelSet.hpp"
#include "UnifiedToneSpeech.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using cache_aware_test::feed;
using korvane::tools::CtcModelSet;

class StreamingUnifiedBoostingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch = new platform::ml::testing::ScratchFolder();
        testing::ServedRegistry registry;
        registry.serveFolder(Repo::parakeetCtc110m, testing::builtTransducerRoot() / folderName(Repo::parakeetCtc110m));
        testing::ScopedOfflineMode online(false);
        ctc = new CtcModels(CtcModels::downloadAndLoad(scratch->path() / "ctc" / folderName(Repo::parakeetCtc110m)));
    }
    static void TearDownTestSuite() {
        delete ctc;
        delete scratch;
    }

    static std::unique_ptr<StreamingUnifiedAsrManager> loaded() {
        const auto family = UnifiedModelFamily::parakeetEnglish();
        auto manager = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, UnifiedConfig::live(family, 13, 13),
                                                                    UnifiedEncoderPrecision::int8);
        manager->loadModels(unified_test::builtRoot() / folderName(family.repo()));
        return manager;
    }

    // Tone speech of words as the CTC tokenizer writes them, words 0.3 s
    // apart, between `lead` and `trail` seconds of silence, the whole moved
    // `startOffset` samples off the frame grid.
    static std::vector<float> speech(const std::vector<std::string>& words, double lead = 0.5, double trail = 0.32,
                                     std::int64_t startOffset = 0) {
        const CtcTokenizer tokenizer = CtcTokenizer::load(*ctc->directory);
        std::vector<int> ids;
        for (const auto& word : words) {
            const auto pieces = tokenizer.encode(word);
            ids.insert(ids.end(), pieces.begin(), pieces.end());
        }
        korvane::tone::ToneSpeechOptions options;
        options.leadingSilence = lead;
        options.trailingSilence = trail;
        options.wordPause = 0.3;
        options.startOffset = startOffset;
        return CtcModelSet::speakIds(ids, options).samples;
    }

    static CustomVocabularyContext vocabulary() {
        CustomVocabularyContext context;
        context.terms.emplace_back("Kubernetes");
        return context;
    }

    static void append(StreamingUnifiedAsrManager& manager, std::span<const float> samples, bool process = true) {
        feed(samples, 16000, [&](const platform::PCMBuffer& buffer) {
            manager.appendAudio(buffer);
            if (process) manager.processBufferedAudio();
        });
    }

    static platform::ml::testing::ScratchFolder* scratch;
    static CtcModels* ctc;
    testing::LogCapture log;
};

platform::ml::testing::ScratchFolder* StreamingUnifiedBoostingTest::scratch = nullptr;
CtcModels* StreamingUnifiedBoostingTest::ctc = nullptr;

// "kubernets" is heard as said; the spotter finds the term in its audio.
TEST_F(StreamingUnifiedBoostingTest, ATermReplacesTheDecodedWordWhenTheStreamEnds) {
    const auto manager = loaded();
    manager->configureVocabularyBoosting(vocabulary(), *ctc);
    EXPECT_TRUE(log.contains("Vocabulary boosting configured with 1 terms", "UnifiedStreaming"));
    const auto samples = speech({"we", "use", "kubernets", "and", "the", "other", "one"});
    for (int run = 0; run < 2; ++run) {
        append(*manager, samples);
        // Under 15 s of audio nothing is rescored: the decoded text shows.
        EXPECT_TRUE(manager->getPartialTranscript().starts_with("we use kubernets and the"));
        EXPECT_EQ(manager->finish(), "we use Kubernetes and the other one");
        const auto replacements = manager->consumeVocabularyReplacements();
        ASSERT_EQ(replacements.size(), 1u);
        EXPECT_EQ(replacements[0].originalWord, "kubernets");
        EXPECT_EQ(replacements[0].replacementWord, "Kubernetes");
        EXPECT_TRUE(replacements[0].shouldReplace);
        EXPECT_TRUE(manager->consumeVocabularyReplacements().empty());
        // A reset keeps the session.
        manager->reset();
    }
}

TEST_F(StreamingUnifiedBoostingTest, FinishedWordsAreRescoredOnceFifteenSecondsGathered) {
    const auto manager = loaded();
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    manager->configureVocabularyBoosting(vocabulary(), *ctc);
    std::vector<std::string> words{"we", "use", "kubernets", "and"};
    for (int round = 0; round < 9; ++round)
        for (const char* word : {"the", "other", "one"}) words.emplace_back(word);
    const auto samples = speech(words);
    ASSERT_GT(samples.size(), 17u * 16000u);
    append(*manager, samples);
    // Rescored while streaming; the word that may still grow waits.
    const std::string partial = manager->getPartialTranscript();
    EXPECT_TRUE(partial.starts_with("we use Kubernetes and the other one")) << partial;
    ASSERT_FALSE(partials.empty());
    EXPECT_TRUE(partials.back().starts_with("we use Kubernetes")) << partials.back();
    EXPECT_EQ(manager->consumeVocabularyReplacements().size(), 1u);
    std::string expected = "we use Kubernetes and";
    for (int round = 0; round < 9; ++round) expected += " the other one";
    EXPECT_EQ(manager->finish(), expected);
    EXPECT_TRUE(manager->consumeVocabularyReplacements().empty());
}

// A stream that ends on a word and then keeps silent past 15 s: the pass
// rescores the words before it, but the last word, though decoded, waits
// for finish(). The speech lies a quarter frame off the grid: the audio kept
// after the pass starts 1 s (12.5 frames) before the last word, and the tone
// spotter cannot hear a burst that lies exactly half a frame off.
TEST_F(StreamingUnifiedBoostingTest, TheLastWordWaitsForFinish) {
    const auto manager = loaded();
    manager->configureVocabularyBoosting(vocabulary(), *ctc);
    std::vector<std::string> words{"we", "use", "kubernets", "and"};
    for (int round = 0; round < 2; ++round)
        for (const char* word : {"the", "other", "one"}) words.emplace_back(word);
    words.emplace_back("kubernets");
    const auto samples = speech(words, 0.5, 10.0, 320);
    ASSERT_GT(samples.size(), 16u * 16000u);
    append(*manager, samples);
    EXPECT_EQ(manager->getPartialTranscript(), "we use Kubernetes and the other one the other one kubernets");
    EXPECT_EQ(manager->consumeVocabularyReplacements().size(), 1u);
    EXPECT_EQ(manager->finish(), "we use Kubernetes and the other one the other one Kubernetes");
    EXPECT_EQ(manager->consumeVocabularyReplacements().size(), 1u);
}

TEST_F(StreamingUnifiedBoostingTest, TextDecodedBeforeConfiguringStaysAsDecoded) {
    const auto second = speech({"and", "kubernets", "again"}, 0.3);
    struct Case {
        double trail;
        const char* text;
        std::size_t replacements;
    };
    // With 2 s of silence every token said before is decoded when boosting
    // begins; with less, the tokens held back then are decoded later, start
    // before the kept audio, and the segment holding them passes unrescored.
    for (const Case c : {Case{2.0, "we use kubernets and Kubernetes again", 1},
                         Case{0.32, "we use kubernets and kubernets again", 0}}) {
        const auto manager = loaded();
        append(*manager, speech({"we", "use", "kubernets"}, 0.5, c.trail));
        manager->configureVocabularyBoosting(vocabulary(), *ctc);
        append(*manager, second);
        EXPECT_EQ(manager->finish(), c.text);
        EXPECT_EQ(manager->consumeVocabularyReplacements().size(), c.replacements);
    }
}

}  // namespace
}  // namespace sonvex
