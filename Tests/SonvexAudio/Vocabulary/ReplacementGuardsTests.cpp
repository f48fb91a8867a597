// The textual guards of vocabulary rescoring: stopwords, short words and
// possessives, and the small phrase helpers.
#include "SonvexAudio/Vocabulary/ReplacementGuards.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"
#include "SonvexAudio/Vocabulary/WordPunctuation.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

using R = VocabularyRescorer;

// The span list is a subset of the single-word list. Lookups are exact, so "The" misses even
// though "the" may be listed.
TEST(ReplacementGuardsTest, StopwordListsAndGuard) {
    EXPECT_EQ(singleWordStopwords().size(), 122u);
    EXPECT_EQ(spanStopwords().size(), 83u);
    for (const auto& word : spanStopwords()) EXPECT_TRUE(singleWordStopwords().contains(word)) << word;
    EXPECT_TRUE(singleWordStopwords().contains("got"));
    EXPECT_FALSE(spanStopwords().contains("got"));
    EXPECT_TRUE(singleWordStopwords().contains("last"));
    EXPECT_FALSE(spanStopwords().contains("new"));
    EXPECT_FALSE(singleWordStopwords().contains("The"));  // exact and case-sensitive

    struct Case {
        const char* name;
        std::string word;
        int spanLength;
        std::vector<std::string> spanWords;
        std::unordered_set<std::string> termForms;
        float threshold;
        bool skip;
        float result;
    };
    const Case cases[] = {
        {"a stopword that is the term", "the", 1, {"the"}, {"the"}, 0.6f, false, 0.6f},
        {"a stopword", "the", 1, {"the"}, {}, 0.6f, true, 0.6f},
        {"an ordinary word", "kuber", 1, {"kuber"}, {}, 0.6f, false, 0.6f},
        {"a span without stopwords", "new york", 2, {"new", "york"}, {}, 0.6f, false, 0.6f},
        {"a span stopword keeps a higher threshold", "of york", 2, {"of", "york"}, {}, 0.9f, false, 0.9f},
        {"a span stopword raises a lower one", "of york", 2, {"of", "york"}, {}, 0.6f, false, 0.85f},
        {"a verb is fine in a span", "got milk", 2, {"got", "milk"}, {}, 0.6f, false, 0.6f},
        {"no span", "the", 0, {"the"}, {}, 0.6f, false, 0.6f},
    };
    for (const auto& c : cases) {
        // The decision gives whether to skip the candidate and the threshold to use. A stopword
        // that is itself a term form is not skipped. In a span, a stopword lifts the threshold to
        // 0.85 only when it is lower, and a span length of 0 leaves everything alone.
        const auto decision = R::stopwordGuard(c.word, c.spanLength, c.spanWords, "X", c.termForms, c.threshold);
        EXPECT_EQ(decision.skip, c.skip) << c.name;
        EXPECT_FLOAT_EQ(decision.threshold, c.result) << c.name;
    }
}

TEST(ReplacementGuardsTest, ShortWordsNeedCloserSpellings) {
    // "ab" against "abcd" is a length ratio of 0.5, which is no more than the 0.5 limit, so 0.6 is
    // raised to 0.8; a threshold of 0.9 stays as it is.
    EXPECT_FLOAT_EQ(R::shortWordThreshold("ab", "abcd", 0.5f, 0.6f), 0.8f);
    EXPECT_FLOAT_EQ(R::shortWordThreshold("ab", "abcd", 0.5f, 0.9f), 0.9f);
    EXPECT_FLOAT_EQ(R::shortWordThreshold("abcde", std::string(20, 'x'), 0.5f, 0.6f), 0.6f);      // not short
    EXPECT_FLOAT_EQ(R::shortWordThreshold("abc", "abcd", 0.5f, 0.6f), 0.6f);                      // ratio 0.75
    // Lengths are counted in characters: 3 against 4 gives 0.75, which is not short.
    EXPECT_FLOAT_EQ(R::shortWordThreshold("\u00E9t\u00E9", "\u00E9t\u00E9s", 0.5f, 0.6f), 0.6f);  // characters
}

TEST(ReplacementGuardsTest, PossessiveMatchAndTransfer) {
    const std::tuple<const char*, const char*, bool> matches[] = {
        {"anna's", "anna", true},  {"anna's", "anna's", true},    {"james'", "james", true},  {"james'", "jame", false},
        {"anna", "anna's", false}, {"anna\u2019s", "anna", true}, {"anna's", "annas", false},
    };
    // Only the first argument loses its possessive ("'s", a bare trailing apostrophe, or the
    // typographic apostrophe). So "anna" against "anna's" fails, and "annas" is not a possessive
    // form.
    for (const auto& [a, b, result] : matches) EXPECT_EQ(matchesIgnoringPossessive(a, b), result) << a << " / " << b;

    const std::tuple<const char*, const char*, const char*> transfers[] = {
        {"Annas", "anna's", "Annas"},  // dropping the s brings it closer
        {"Kubernetes", "kubernetes's", "Kubernetes's"},
        {"Anna", "ana's,", "Anna's"},
        {"Anna", "Ana\u2019S", "Anna\u2019S"},  // copied as written
        {"Paris", "parises'", "Paris'"},
        {"Rome", "romes'", "Rome"},
        {"Anna", "'s", "Anna"},  // fewer than three characters
        {"Anna's", "ana's", "Anna's"},
        {"Anna", "ana", "Anna"},
        // Two words: only when the replacement covers the word that carried
        // the possessive.
        {"New York", "new york's", "New York's"},
        {"New", "new york's", "New"},
        {"Kubernetes", "(kubernetes's)", "Kubernetes's"},
    };
    for (const auto& [replacement, replaced, result] : transfers)
        EXPECT_EQ(applyingPossessive(replacement, replaced), result) << replacement << " from " << replaced;
}

TEST(ReplacementGuardsTest, PhraseSplitAndDisjoint) {
    EXPECT_EQ(phrase({"a", "", "b"}, {0, 1, 2}), "a b");
    EXPECT_EQ(phrase({"a", "b", "c"}, {2, 0}), "c a");
    EXPECT_EQ(phrase({"a"}, {}), "");
    // Index 2 is past the end of two words.
    EXPECT_THROW(phrase({"a", "b"}, {0, 2}), std::out_of_range);
    // std::out_of_range derives from std::logic_error, so this check accepts either exception for
    // a negative index.
    EXPECT_THROW(phrase({"a", "b"}, {-1}), std::logic_error);

    // Spaces and hyphens both split, and empty pieces are dropped.
    EXPECT_EQ(splitWords("  new-york  city-"), (std::vector<std::string>{"new", "york", "city"}));
    EXPECT_TRUE(splitWords(" - ").empty());
    EXPECT_TRUE(isDisjoint({1, 2}, {3, 4}));
    EXPECT_FALSE(isDisjoint({1, 4}, {3, 4}));
    EXPECT_TRUE(isDisjoint({}, {1}));

    // Marks are stripped from both ends of each word, and the words are rejoined with single
    // spaces.
    EXPECT_EQ(strippingWordPunctuation("  \u00BFhola?  (world), \"x\u201D ..."), "hola world x");
    EXPECT_EQ(strippingWordPunctuation("ernetes,"), "ernetes");
    EXPECT_EQ(strippingWordPunctuation("\u2014ana"), "\u2014ana");  // a dash is in neither set
}

}  // namespace
}  // namespace sonvex
