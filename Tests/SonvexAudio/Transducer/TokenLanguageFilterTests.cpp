/*
 * Tests language and script handling for decoded tokens. Language codes round-trip, and text is
 * classed as Latin, Cyrillic or Greek. The filter picks the best top-K candidate of a script, with
 * a softmax over the candidates' logits. apply swaps a token whose script clashes with the chosen
 * language, and replaceOverrideToken swaps tokens in the fixed Latin override set. The last test
 * checks which tokens count as continuing a word. One small vocabulary of mixed-script pieces
 * serves most tests.
 */
#include "SonvexAudio/Transducer/TokenLanguageFilter.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace sonvex {
namespace {

// The id passed as the blank and placed among the candidates, so the tests can check that blank is
// never chosen as a replacement.
constexpr std::int64_t blank = 8192;

TEST(Language, CodesAndScripts) {
    // Checks 28 languages, English first and Greek last, each surviving a round trip through its
    // raw code.
    EXPECT_EQ(Languages::allCases().size(), 28u);
    EXPECT_EQ(Languages::allCases().front(), Language::english);
    EXPECT_EQ(Languages::allCases().back(), Language::greek);
    for (const Language language : Languages::allCases())
        EXPECT_EQ(Languages::fromRawValue(Languages::rawValue(language)), language);
    EXPECT_EQ(Languages::rawValue(Language::ukrainian), "uk");
    EXPECT_EQ(Languages::script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(Languages::script(Language::greek), Script::greek);
    EXPECT_EQ(Languages::script(Language::maltese), Script::latin);
    // Codes are case-sensitive: uppercase "EN" is rejected just like an unknown code.
    EXPECT_FALSE(Languages::fromRawValue("EN"));
    EXPECT_FALSE(Languages::fromRawValue("xx"));
}

TEST(TokenLanguageFilter, ScriptTest) {
    struct Row {
        const char* text;
        bool latin, cyrillic, greek;
    };
    // Empty text and text made only of symbols or digits, such as "€" or "5 ₽", match every
    // script. Mixing Cyrillic with a Latin "a" matches none. Control characters, CJK text and
    // invalid UTF-8 match nothing.
    const Row rows[] = {
        {"", true, true, true},
        {"hello, 42!", true, false, false},
        {"\u00E9t\u00E9 \u0142\u0105ka \u1E9E", true, false, false},
        {"\u041F\u0440\u0438\u0432\u0435\u0442", false, true, false},
        {"\u041F\u0440\u0438, 42", false, true, false},
        {"\u041F\u0440a", false, false, false},
        {"\u03B1\u03B2\u03B3 \u1F00", false, false, true},
        {"\u20AC", true, true, true},
        {"5 \u20BD", true, true, true},
        {"tab\there", false, false, false},
        {"\u0085", false, false, false},
        {"\u4E2D", false, false, false},
        {"\xFF", false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(TokenLanguageFilter::matches(row.text, Script::latin), row.latin);
        EXPECT_EQ(TokenLanguageFilter::matches(row.text, Script::cyrillic), row.cyrillic);
        EXPECT_EQ(TokenLanguageFilter::matches(row.text, Script::greek), row.greek);
    }
}

// Ids 1 and 5 are Cyrillic, ids 2, 3, 7, 506 and 575 are Latin, and id 4 holds only word marks;
// ids 99, 42 and the blank have no piece.
const TokenVocabulary& vocabulary() {
    static const TokenVocabulary table = {
        {1, "\u2581\u041F\u0440\u0438\u0432\u0435\u0442"},  // ▁Привет
        {2, "\u2581Privet"},
        {3, "\u2581hola"},
        {4, "\u2581\u2581"},
        {5, "\u0434\u0430"},  // да
        {506, "\u2581de"},
        {575, "\u2581la"},
        {7, "\u2581le"},
    };
    return table;
}

TEST(TokenLanguageFilter, BestCandidate) {
    const std::vector<std::int64_t> ids = {1, 2, 3, 99};
    const std::vector<float> equal = {1, 1, 1, 1};
    // Ties keep the earlier candidate; the probability is a softmax over the K logits only.
    const auto tied = TokenLanguageFilter::bestCandidate(ids, equal, vocabulary(), Script::latin);
    ASSERT_TRUE(tied);
    EXPECT_EQ(tied->tokenId, 2);
    EXPECT_FLOAT_EQ(tied->probability, 0.25f);
    const std::vector<float> logits = {5, 1, 2, 9};
    // Id 99 has the top logit, 9, but no piece. Of the Latin ids, 3 (logit 2) beats 2 (logit 1).
    // Its probability is exp(2 − 9) over the sum of all four logits shifted by 9.
    const auto best = TokenLanguageFilter::bestCandidate(ids, logits, vocabulary(), Script::latin);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->tokenId, 3);
    const float sum = std::exp(-4.0f) + std::exp(-8.0f) + std::exp(-7.0f) + 1.0f;
    EXPECT_FLOAT_EQ(best->probability, std::exp(-7.0f) / sum);
    // Only the first min(ids, logits) pairs count.
    EXPECT_EQ(TokenLanguageFilter::bestCandidate(ids, std::vector<float>{5, 1}, vocabulary(), Script::latin)->tokenId,
              2);
    EXPECT_FALSE(TokenLanguageFilter::bestCandidate(ids, {}, vocabulary(), Script::latin));
    // Neither candidate is Greek, so there is no result.
    EXPECT_FALSE(TokenLanguageFilter::bestCandidate(std::vector<std::int64_t>{1, 5}, std::vector<float>{1, 2},
                                                    vocabulary(), Script::greek));
    // A non-finite largest logit gives probability 0.
    const auto infinite =
        TokenLanguageFilter::bestCandidate(ids, std::vector<float>{1, INFINITY, 1, 1}, vocabulary(), Script::latin);
    ASSERT_TRUE(infinite);
    EXPECT_EQ(infinite->probability, 0.0f);
}

TEST(TokenLanguageFilter, ApplyAndOverrideCases) {
    const std::vector<std::int64_t> ids = {1, 2, 5, blank};
    const std::vector<float> logits = {4, 3, 2, 1};
    // Softmax share of the second candidate, logit 3, against the maximum of 4: exp(−1) over 1 +
    // exp(−1) + exp(−2) + exp(−3).
    const float second = std::exp(-1.0f) / (1.0f + std::exp(-1.0f) + std::exp(-2.0f) + std::exp(-3.0f));
    struct Row {
        const char* name;
        std::int64_t token;
        std::optional<Language> language;
        bool withTopK;
        std::int64_t expected;
        float probability;
    };
    // A token is replaced only when a language is given, the token has a piece with letters in the
    // wrong script, top-K data is present, and a candidate of the right script exists; otherwise
    // the token and the 0.7 probability stay. Under Russian, Latin id 3 becomes 1 (logit 4, above
    // 5's 2), with softmax share 1 over that same sum.
    const Row rows[] = {
        {"Cyrillic under Polish", 1, Language::polish, true, 2, second},
        {"Cyrillic under Russian", 1, Language::russian, true, 1, 0.7f},
        {"Latin under Russian takes the best Cyrillic", 3, Language::russian, true, 1,
         1.0f / (1.0f + std::exp(-1.0f) + std::exp(-2.0f) + std::exp(-3.0f))},
        {"no language", 1, std::nullopt, true, 1, 0.7f},
        {"the blank", blank, Language::polish, true, blank, 0.7f},
        {"word marks only", 4, Language::greek, true, 4, 0.7f},
        {"an id without a piece", 42, Language::polish, true, 42, 0.7f},
        {"no top-K", 1, Language::polish, false, 1, 0.7f},
        {"no candidate of the script", 1, Language::greek, true, 1, 0.7f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::int64_t token = row.token;
        float probability = 0.7f;
        std::optional<std::span<const std::int64_t>> topIds;
        std::optional<std::span<const float>> topLogits;
        if (row.withTopK) {
            topIds = ids;
            topLogits = logits;
        }
        TokenLanguageFilter::apply(token, probability, topIds, topLogits, row.language, &vocabulary(), blank);
        EXPECT_EQ(token, row.expected);
        EXPECT_FLOAT_EQ(probability, row.probability);
    }

    // Checks that the Latin override set holds 44 token ids.
    EXPECT_EQ(TokenLanguageFilter::latinOverrideTokenIds().size(), 44u);
    struct OverrideRow {
        const char* name;
        std::int64_t token;
        std::vector<std::int64_t> ids;
        std::int64_t expected;
    };
    // The replacement skips override-set members (506, 575), the blank, and non-Latin pieces (1).
    // In the first row, 7 at logit 2 is chosen, with probability exp(−2) over the shared sum.
    const OverrideRow overrides[] = {
        {"506 with a Latin candidate", 506, {506, 1, 7, blank}, 7},
        {"506 when the others are in the set or blank", 506, {506, 575, blank, 1}, 506},
        {"a token outside the set", 3, {3, 7, 1, blank}, 3},
    };
    for (const OverrideRow& row : overrides) {
        SCOPED_TRACE(row.name);
        std::int64_t token = row.token;
        float probability = 0.7f;
        TokenLanguageFilter::replaceOverrideToken(token, probability, row.ids, logits, vocabulary(), blank);
        EXPECT_EQ(token, row.expected);
        // The probability changes only when the token is actually replaced.
        if (row.expected != row.token) {
            EXPECT_FLOAT_EQ(probability,
                            std::exp(-2.0f) / (1.0f + std::exp(-1.0f) + std::exp(-2.0f) + std::exp(-3.0f)));
        } else {
            EXPECT_EQ(probability, 0.7f);
        }
    }
}

TEST(TokenLanguageFilter, WordContinuation) {
    // The piece for 12 starts with a plain space, not the word mark, and the test treats it like a
    // word start.
    const TokenVocabulary table = {{10, "\u2581the"}, {11, "s"}, {12, " x"}, {13, ","}};
    const std::unordered_set<int> punctuation = {13};
    EXPECT_FALSE(isWordContinuation(10, &table, &punctuation));
    EXPECT_TRUE(isWordContinuation(11, &table, &punctuation));
    EXPECT_FALSE(isWordContinuation(12, &table, &punctuation));
    EXPECT_TRUE(isWordContinuation(13, &table, &punctuation));
    // An id in the punctuation set continues a word even with no vocabulary, and the vocabulary
    // alone is enough for a piece like "s".
    EXPECT_TRUE(isWordContinuation(13, nullptr, &punctuation));
    EXPECT_TRUE(isWordContinuation(13, &table, nullptr));
    EXPECT_FALSE(isWordContinuation(99, &table, nullptr));
    EXPECT_FALSE(isWordContinuation(11, nullptr, nullptr));
    // An id far too large for the int punctuation set, and absent from the table, is not a
    // continuation.
    EXPECT_FALSE(isWordContinuation(std::int64_t{1} << 40, &table, &punctuation));
}

}  // namespace
}  // namespace sonvex
