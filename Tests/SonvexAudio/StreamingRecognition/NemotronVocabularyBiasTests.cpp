// The multilingual recogniser's vocabulary bias: term forms and boosts, the
// candidates at the start of a term and in its middle, and the tail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "SonvexAudio/StreamingRecognition/NemotronVocabularyBias.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

namespace sonvex {
namespace {

using Bias = NemotronVocabularyBias;
using Boosts = std::map<std::int64_t, float>;

// Pieces for the walks: several spellings of "new york" and "the".
const std::map<std::int64_t, std::string> vocabulary{
    {0, "▁new"}, {1, "▁ne"},   {2, "▁n"},   {3, "▁york"}, {4, "▁The"},  {5, "▁the"},  {6, "<en>"},
    {7, "▁cat"}, {8, "▁yo"},   {9, "rk"},   {10, "▁"},    {11, "▁bo"},  {12, "ston"}, {13, "<blank>"},
    {14, "se"},  {15, "東京"}, {16, "▁東"}, {17, "京"},   {18, "▁são"},
};

CustomVocabularyTerm term(std::string text, std::optional<float> weight = std::nullopt,
                          std::optional<std::vector<std::string>> aliases = std::nullopt) {
    return CustomVocabularyTerm(std::move(text), weight, std::move(aliases));
}

Boosts boosts(Bias& bias) {
    Boosts result;
    for (const Bias::Candidate& candidate : bias.candidates()) {
        EXPECT_TRUE(result.emplace(candidate.tokenId, candidate.boost).second) << "twice: " << candidate.tokenId;
    }
    return result;
}

std::unique_ptr<Bias> make(std::vector<CustomVocabularyTerm> terms) { return Bias::make(terms, vocabulary, 4.5f); }

TEST(NemotronVocabularyBias, TermsGiveEntriesByWeightAndLength) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        CustomVocabularyTerm term;
        std::vector<Bias::Entry> entries;
    };
    const Case cases[] = {
        {"weight above the ceiling", term("New York", 10.0f), {{U"▁new▁york", 4.5f}}},
        {"weight at the ceiling", term("New York", 6.0f), {{U"▁new▁york", 6.0f}}},
        {"small weight", term("New York", 0.5f), {{U"▁new▁york", 0.5f}}},
        {"no weight", term("New York"), {{U"▁new▁york", 4.5f}}},
        {"NaN weight", term("New York", nan), {{U"▁new▁york", 4.5f}}},
        {"infinite weight", term("New York", infinity), {{U"▁new▁york", 4.5f}}},
        {"zero weight", term("New York", 0.0f), {}},
        {"negative weight", term("New York", -2.0f), {}},
        {"minus infinity", term("New York", -infinity), {}},
        {"two Latin letters", term("ny"), {}},
        {"three Latin letters", term("Nyc"), {{U"▁nyc", 4.5f}}},
        {"letters counted without blanks", term(" a b\tc "), {{U"▁a▁b▁c", 4.5f}}},
        {"two spaced letters", term("a  b"), {}},
        {"two Japanese characters", term("東京"), {{U"東京", 4.5f}}},
        {"two Korean characters", term("서울"), {{U"서울", 4.5f}}},
        {"Han first means no marks", term("東京 Tower"), {{U"東京tower", 4.5f}}},
        {"Latin first marks the Han word too", term("Tokyo 東京"), {{U"▁tokyo▁東京", 4.5f}}},
        {"decomposed letters are composed", term("Sa\u0303o Paulo"), {{U"▁s\u00e3o▁paulo", 4.5f}}},
        {"empty", term(""), {}},
        {"white space only", term(" \t\u3000\n"), {}},
        {"text before aliases, short ones dropped",
         term("New York", 3.0f, std::vector<std::string>{"NYC", "ny", "", "Big Apple"}),
         {{U"▁new▁york", 3.0f}, {U"▁nyc", 3.0f}, {U"▁big▁apple", 3.0f}}},
        {"an alias that is not UTF-8", term("cat", 2.0f, std::vector<std::string>{"\xff\xfe\xfd"}), {{U"▁cat", 2.0f}}},
    };
    for (const Case& item : cases) {
        const auto bias = make({item.term});
        if (item.entries.empty()) {
            EXPECT_EQ(bias, nullptr) << item.name;
            continue;
        }
        ASSERT_NE(bias, nullptr) << item.name;
        EXPECT_EQ(bias->entries(), item.entries) << item.name;
    }

    // Entries follow the terms' order; the cap is the longest form.
    const auto two = make({term("ab"), term("cat", 1.0f), term("New York", 2.0f)});
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->entries(), (std::vector<Bias::Entry>{{U"▁cat", 1.0f}, {U"▁new▁york", 2.0f}}));
    EXPECT_EQ(two->tailCap(), 9u);
}

TEST(NemotronVocabularyBias, CandidatesStartTermsAndContinueWhatTheTailBegan) {
    const auto bias = make({term("New York")});
    ASSERT_NE(bias, nullptr);
    // ▁n alone would start every word with an n; ▁york only continues.
    const Boosts fresh{{0, 4.5f}, {1, 4.5f}};
    EXPECT_EQ(boosts(*bias), fresh);

    bias->advance(0);  // ▁new
    EXPECT_EQ(bias->tail(), U"▁new");
    EXPECT_EQ(boosts(*bias), (Boosts{{0, 4.5f}, {1, 4.5f}, {3, 4.5f}, {8, 4.5f}}));
    bias->advance(8);  // ▁yo: a piece without a mark continues the word
    EXPECT_EQ(boosts(*bias), (Boosts{{0, 4.5f}, {1, 4.5f}, {9, 4.5f}}));
    bias->advance(9);  // rk: the term is complete
    EXPECT_EQ(bias->tail(), U"▁new▁york");
    EXPECT_EQ(boosts(*bias), fresh);

    // The tail keeps only the last tailCap scalars, so an old match is gone.
    bias->advance(1);
    bias->advance(7);
    EXPECT_EQ(bias->tail(), U"rk▁ne▁cat");
    EXPECT_LE(bias->tail().size(), bias->tailCap());
    EXPECT_EQ(boosts(*bias), fresh);

    // Special pieces and unknown ids leave the tail and the candidates as
    // they are; an emitted ▁ne makes its continuations candidates.
    bias->reset();
    bias->advance(1);
    const Boosts afterNe = boosts(*bias);
    EXPECT_EQ(afterNe, (Boosts{{0, 4.5f}, {1, 4.5f}}));  // "w▁york" is no piece
    const auto* list = &bias->candidates();
    for (const std::int64_t id : {6, 13, 999, -1}) {
        bias->advance(id);
        EXPECT_EQ(bias->tail(), U"▁ne") << id;
        EXPECT_EQ(&bias->candidates(), list) << id;
    }
    bias->reset();
    EXPECT_TRUE(bias->tail().empty());
    EXPECT_EQ(boosts(*bias), fresh);
}

TEST(NemotronVocabularyBias, CasesAndEntriesMeetingOnOnePiece) {
    // ▁The and ▁the are one key; both ids get the boost.
    const auto the = make({term("the cat")});
    ASSERT_NE(the, nullptr);
    EXPECT_EQ(boosts(*the), (Boosts{{4, 4.5f}, {5, 4.5f}}));
    the->advance(4);
    EXPECT_EQ(boosts(*the), (Boosts{{4, 4.5f}, {5, 4.5f}, {7, 4.5f}}));

    // Two entries reaching one piece keep the larger boost, in either order.
    for (const auto& terms : {std::vector{term("Boston", 2.0f), term("Bose", 5.0f)},
                              std::vector{term("Bose", 5.0f), term("Boston", 2.0f)}}) {
        const auto bias = make(terms);
        ASSERT_NE(bias, nullptr);
        EXPECT_EQ(boosts(*bias), (Boosts{{11, 5.0f}}));
        bias->advance(11);
        EXPECT_EQ(boosts(*bias), (Boosts{{11, 5.0f}, {12, 2.0f}, {14, 5.0f}}));
    }

    // Without marks a term may start on any piece that spells its head.
    const auto tokyo = make({term("東京")});
    ASSERT_NE(tokyo, nullptr);
    EXPECT_EQ(boosts(*tokyo), (Boosts{{15, 4.5f}}));
    const auto saoPaulo = make({term("São Paulo")});
    ASSERT_NE(saoPaulo, nullptr);
    EXPECT_EQ(boosts(*saoPaulo), (Boosts{{18, 4.5f}}));
}

TEST(NemotronVocabularyBias, HostileTermsNeverBreakConstruction) {
    // A form far longer than any piece: walks stop at the longest piece.
    const std::string longAlias(20000, 'a');
    const auto bias = make({term("cat", std::numeric_limits<float>::max(), std::vector<std::string>{longAlias}),
                            term("   "), term("", 3.0f)});
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(bias->tailCap(), longAlias.size() + 1);
    EXPECT_EQ(boosts(*bias), (Boosts{{7, 4.5f}}));
    for (int step = 0; step < 50; ++step) bias->advance(7);
    EXPECT_EQ(boosts(*bias), (Boosts{{7, 4.5f}}));

    EXPECT_EQ(Bias::make({}, vocabulary, 4.5f), nullptr);
    // A default boost that is not positive drops the terms that use it.
    EXPECT_EQ(Bias::make({term("New York")}, vocabulary, 0.0f), nullptr);
    EXPECT_EQ(Bias::make({term("New York")}, vocabulary, std::numeric_limits<float>::quiet_NaN()), nullptr);
    // An empty vocabulary gives entries but no candidates.
    const auto bare = Bias::make({term("New York")}, {}, 4.5f);
    ASSERT_NE(bare, nullptr);
    EXPECT_TRUE(bare->candidates().empty());
}

void expectBiasLog(std::optional<std::string> value, bool enabled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing::ScopedEnvironment variable("SONVEXAUDIO_BIAS_LOG", value);
            const bool first = biasLogEnabled();
            // Read once: a later change does not reach it.
            testing::ScopedEnvironment changed("SONVEXAUDIO_BIAS_LOG", enabled ? "0" : "1");
            std::exit(first == enabled && biasLogEnabled() == enabled ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << value.value_or("(unset)");
}

TEST(NemotronVocabularyBias, BiasLogSwitchIsReadOncePerProcess) {
    for (const char* off : {"FALSE", "0", ""}) expectBiasLog(off, false);
    expectBiasLog(std::nullopt, false);
    for (const char* on : {"1", "yes", "true", "00"}) expectBiasLog(on, true);
}

}  // namespace
}  // namespace sonvex
