// The rescorer's configuration, word timings, records and text forms.
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace sonvex {
namespace {

using Config = VocabularyRescorer::Config;
using testing::ScopedEnvironment;

// Fixes the fifth to eighth arguments at 0.3, 0.5, true and true, so each case varies only
// adaptivity, reference count, taper pivot and taper exponent.
Config configWith(bool adaptive, std::int64_t reference, std::int64_t pivot, float exponent) {
    return Config(adaptive, reference, pivot, exponent, 0.3f, 0.5f, true, true);
}

TEST(VocabularyRescorerConfigTest, AdaptiveWeightTapersShortTermsAndBoostsLongOnes) {
    struct Case {
        Config config;
        int tokenCount;
        float factor;
    };
    const Config defaults = configWith(true, 3, 1, 2.0f);
    const Config taper = configWith(true, 3, 4, 2.0f);
    // Above the reference count the expected factors follow 1 + 0.3·log2(count / reference), so 6
    // tokens with reference 3 give 1 + 0.3·1 = 1.3 and 24 give 1.9. Below the pivot they are
    // (count / pivot)^exponent, so 3 tokens with pivot 4 give (3/4)² = 0.5625. Between the two the
    // factor is 1. Counts under 1 read as 1, which is why 0 and -3 match 1 token.
    const Case cases[] = {
        {defaults, 0, 1.0f},
        {defaults, 1, 1.0f},
        {defaults, 3, 1.0f},
        {defaults, 4, 1.1245f},
        {defaults, 6, 1.3f},
        {defaults, 10, 1.5211f},
        {defaults, 12, 1.6f},
        {defaults, 24, 1.9f},
        {taper, 0, 0.0625f},
        {taper, 1, 0.0625f},
        {taper, 2, 0.25f},
        {taper, 3, 0.5625f},
        {taper, 4, 1.1245f},
        {taper, -3, 0.0625f},
        // Off: the base weight whatever the count.
        {configWith(false, 3, 4, 2.0f), 1, 1.0f},
        {configWith(false, 3, 1, 2.0f), 24, 1.0f},
        // A reference count below 1 reads as 1 instead of dividing by zero.
        {configWith(true, 0, 1, 2.0f), 2, 1.3f},
        {configWith(true, -5, 1, 2.0f), 1, 1.0f},
    };
    for (const auto& [config, count, factor] : cases) {
        // The base weight is 4, so the expected weight is 4 times the factor; the 4e-4 tolerance
        // absorbs the rounding of the four-digit factors.
        const float weight = config.adaptiveCbw(4.0f, count);
        EXPECT_NEAR(weight, 4.0f * factor, 4e-4f) << count << " tokens, pivot " << config.shortTermCbwTaperPivot
                                                  << ", reference " << config.referenceTokenCount;
        // A count or reference at or below zero is clamped, and the weight must still come out
        // finite.
        EXPECT_TRUE(std::isfinite(weight));
    }
}

// The default configuration reads the environment once per process: each
// case runs in a fresh process of this test program.
void expectDefaultConfig(std::optional<std::string> pivot, std::optional<std::string> exponent,
                         std::optional<std::string> rescue, const Config& expected) {
    // Threadsafe style re-executes the test binary for the child, so the once-per-process cached
    // configuration starts empty on every call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScopedEnvironment pivotVariable("SONVEX_CBW_TAPER_PIVOT", pivot);
            ScopedEnvironment exponentVariable("SONVEX_CBW_TAPER_EXP", exponent);
            ScopedEnvironment single("SONVEX_SPOTTER_MIN_SIM", "0.4");
            ScopedEnvironment multi("SONVEX_SPOTTER_MIN_SIM_MULTI", "x");
            ScopedEnvironment rescueVariable("SONVEX_SPOTTER_RESCUE", rescue);
            const Config first = Config::defaultConfig();
            // Later changes of the environment do not reach it.
            ScopedEnvironment changed("SONVEX_CBW_TAPER_PIVOT", "9");
            const bool same = Config::defaultConfig() == first && first == expected;
            std::exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VocabularyRescorerConfigTest, DefaultsComeFromTheEnvironmentOncePerProcess) {
    // With nothing set, the pivot is 1, the exponent is 2 and spotter rescue is on.
    // SONVEX_SPOTTER_MIN_SIM at 0.4 lands in the fifth argument, while the unparseable "x" for the
    // multi-word minimum leaves 0.5.
    expectDefaultConfig(std::nullopt, std::nullopt, std::nullopt, Config(true, 3, 1, 2.0f, 0.4f, 0.5f, true, true));
    // "maybe" is not a recognised switch value, so rescue keeps its default true, while the pivot
    // 4 is read.
    expectDefaultConfig("4", "2", "maybe", Config(true, 3, 4, 2.0f, 0.4f, 0.5f, true, true));
    // The unparseable pivot "x" keeps the default 1, the exponent 3.5 is taken, and "off" turns
    // rescue to false.
    expectDefaultConfig("x", "3.5", "off", Config(true, 3, 1, 3.5f, 0.4f, 0.5f, false, true));
}

TEST(VocabularyRescorerConfigTest, TaperFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScopedEnvironment pivot("SONVEX_CBW_TAPER_PIVOT", "4");
            ScopedEnvironment exponent("SONVEX_CBW_TAPER_EXP", "2");
            const auto& config = Config::defaultConfig();
            const bool ok =
                config.adaptiveCbw(4.0f, 2) == 1.0f && std::abs(config.adaptiveCbw(4.0f, 4) - 4.0f * 1.1245f) < 4e-4f;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Puts 0 in the second field and uses confidence 0.9 unless one is given, so cases spell out
// confidence only where it is under test.
TokenTiming token(std::string text, double start, double end, float confidence = 0.9f) {
    return TokenTiming{std::move(text), 0, start, end, confidence};
}

TEST(VocabularyRescorerTest, WordTimingsFromTokenTimings) {
    using Word = VocabularyRescorer::WordTiming;
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<Word> words;
    };
    // A word starts at a token led by "▁" or a space. Its IndexRange is the half-open span of
    // token indices it came from, and empty and "<pad>" pieces still take up indices. A "<blank>"
    // inside a word leaves the range nullopt. Confidence is the lowest over tokens that carry
    // letters, and nullopt when none do.
    const Case cases[] = {
        {"empty", {}, {}},
        {"two words",
         {token("\u2581hel", 0.0, 0.1), token("lo", 0.1, 0.2), token("\u2581world", 0.3, 0.5)},
         {{"hello", 0.0, 0.2, IndexRange{0, 2}, 0.9f}, {"world", 0.3, 0.5, IndexRange{2, 3}, 0.9f}}},
        {"a blank inside a word",
         {token("\u2581hel", 0.0, 0.1), token("<blank>", 0.1, 0.2), token("lo", 0.2, 0.3)},
         {{"hello", 0.0, 0.3, std::nullopt, 0.9f}}},
        {"a blank between words",
         {token("\u2581hel", 0.0, 0.1), token("<blank>", 0.1, 0.2), token("\u2581lo", 0.2, 0.3)},
         {{"hel", 0.0, 0.1, IndexRange{0, 1}, 0.9f}, {"lo", 0.2, 0.3, IndexRange{2, 3}, 0.9f}}},
        {"padding and empty pieces skipped",
         {token("", 0.0, 0.1), token("<pad>", 0.1, 0.2), token("\u2581a", 0.2, 0.3)},
         {{"a", 0.2, 0.3, IndexRange{2, 3}, 0.9f}}},
        {"a marker-only token",
         {token("\u2581", 0.0, 0.1), token("abc", 0.2, 0.3)},
         {{"abc", 0.2, 0.3, IndexRange{1, 2}, 0.9f}}},
        {"space-led pieces start words",
         {token(" big", 0.0, 0.1), token(" cat", 0.2, 0.3, 0.5f)},
         {{"big", 0.0, 0.1, IndexRange{0, 1}, 0.9f}, {"cat", 0.2, 0.3, IndexRange{1, 2}, 0.5f}}},
        {"punctuation does not lower the confidence",
         {token("\u2581hello", 0.0, 0.1, 0.9f), token(",", 0.1, 0.2, 0.1f)},
         {{"hello,", 0.0, 0.2, IndexRange{0, 2}, 0.9f}}},
        {"a punctuation-only word has no confidence",
         {token("\u2581hi", 0.0, 0.1, 0.7f), token("\u2581...", 0.2, 0.3, 0.2f)},
         {{"hi", 0.0, 0.1, IndexRange{0, 1}, 0.7f}, {"...", 0.2, 0.3, IndexRange{1, 2}, std::nullopt}}},
        {"the lowest letter confidence",
         {token("\u2581ku", 0.0, 0.1, 0.8f), token("be", 0.1, 0.2, 0.6f), token("s", 0.2, 0.3, 0.95f)},
         {{"kubes", 0.0, 0.3, IndexRange{0, 3}, 0.6f}}},
        {"blanks trimmed, empty words dropped",
         {token(" ", 0.0, 0.1), token("\u2581 x\t", 0.1, 0.2)},
         {{"x", 0.1, 0.2, IndexRange{1, 2}, 0.9f}}},
    };
    for (const auto& [name, tokens, words] : cases) {
        // Whole WordTiming vectors are compared, so text, times, range and confidence must all
        // match.
        EXPECT_EQ(VocabularyRescorer::makeWordTimings(tokens), words) << name;
    }
}

TEST(VocabularyRescorerTest, EnumerationRawValues) {
    // There are four origins. Each raw string round-trips through fromRaw, which is case-sensitive
    // and does not trim, so "WordCentric" and "applied " are rejected.
    EXPECT_EQ(allCases<CandidateOrigin>().size(), 4u);
    for (const auto origin : allCases<CandidateOrigin>()) EXPECT_EQ(fromRaw<CandidateOrigin>(toString(origin)), origin);
    EXPECT_EQ(toString(CandidateOrigin::termCentricMultiWord), "termCentricMultiWord");
    EXPECT_EQ(toString(CandidateOrigin::spotterRescue), "spotterRescue");
    EXPECT_EQ(fromRaw<CandidateOrigin>("WordCentric"), std::nullopt);
    EXPECT_EQ(fromRaw<CandidateOrigin>("wordCentric"), CandidateOrigin::wordCentric);
    for (const auto outcome : allCases<LegacyApplicationOutcome>())
        EXPECT_EQ(fromRaw<LegacyApplicationOutcome>(toString(outcome)), outcome);
    EXPECT_EQ(toString(LegacyApplicationOutcome::supersededByOverlap), "supersededByOverlap");
    EXPECT_EQ(fromRaw<LegacyApplicationOutcome>("applied "), std::nullopt);
}

TEST(VocabularyRescorerTest, WordBoundaries) {
    EXPECT_TRUE(isWordBoundary("\u2581hello"));
    EXPECT_TRUE(isWordBoundary(" hello"));
    EXPECT_FALSE(isWordBoundary("hello"));
    EXPECT_FALSE(isWordBoundary(""));
    // Only one leading marker is removed, whether "▁" or a space, so a second marker stays.
    EXPECT_EQ(stripWordBoundaryPrefix("\u2581\u2581x"), "\u2581x");
    EXPECT_EQ(stripWordBoundaryPrefix(" \u2581x"), "\u2581x");
    EXPECT_EQ(stripWordBoundaryPrefix("x"), "x");
}

TEST(VocabularyRescorerTest, NormalizeKeepsLettersApostrophesAndHyphens) {
    // Normalizing lower-cases and keeps letters, combining marks, digits of any script, the ASCII
    // apostrophe and the hyphen. It drops other punctuation, including the curly apostrophe. Runs
    // of ASCII whitespace collapse to one space, with none left at either end.
    const std::pair<const char*, const char*> cases[] = {
        {"  Hello,   World!  ", "hello world"},
        {"Don't stop-it", "don't stop-it"},
        {"don\u2019t", "dont"},
        {"a.b", "ab"},
        {"x\r\ny", "x y"},
        {"x\ty\n\nz", "x y z"},
        {"x\u00A0y", "xy"},  // a no-break space separates nothing
        {"?!...", ""},
        {"Caf\u00C9 \u00DCber", "caf\u00E9 \u00FCber"},
        {"e\u0301 \u0661\u0662", "e\u0301 \u0661\u0662"},  // marks and other digits are kept
        {"Dr. Smith", "dr smith"},
        {"", ""},
    };
    for (const auto& [text, normalized] : cases) EXPECT_EQ(VocabularyRescorer::normalize(text), normalized) << text;
    // A string that is not valid UTF-8 throws UnicodeError instead of being normalized.
    EXPECT_THROW(VocabularyRescorer::normalize("a\xFF"), platform::unicode::UnicodeError);
}

TEST(VocabularyRescorerTest, SimilarityAndLeadingCapital) {
    struct Case {
        const char* a;
        const char* b;
        float similarity;
    };
    // Similarity is 1 minus the edit distance over the longer length, ignoring case.
    // "kitten"/"sitting" need 3 edits over 7, and "flaw"/"lawn" need 2 over 4, giving 0.5. A
    // precomposed and a decomposed é compare equal, and two empty strings give 1.
    const Case cases[] = {{"", "", 1.0f},
                          {"Flaw", "lawn", 0.5f},
                          {"ABC", "abc", 1.0f},
                          {"abc", "", 0.0f},
                          {"kitten", "sitting", 1.0f - 3.0f / 7.0f},
                          {"caf\u00E9", "cafe\u0301", 1.0f}};
    // Each pair is checked both ways, so the measure must be symmetric.
    for (const auto& [a, b, similarity] : cases) {
        EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity(a, b), similarity) << a << " / " << b;
        EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity(b, a), similarity) << b << " / " << a;
    }

    // An uppercase first letter in the source upper-cases the replacement's first letter by full
    // case mapping, so "ß" becomes "SS". A lowercase or empty source, an empty replacement, or a
    // replacement that starts with a digit comes back unchanged.
    const std::tuple<const char*, const char*, const char*> capitals[] = {
        {"Paris", "paris", "Paris"},
        {"paris", "paris", "paris"},
        {"Apple", "iPhone", "IPhone"},
        {"Bob", "bobby", "Bobby"},
        {"", "x", "x"},
        {"X", "", ""},
        {"Anna", "Anna", "Anna"},
        {"Zoo", "1st", "1st"},
        {"\u00C9cole", "\u00E9cole", "\u00C9cole"},
        {"Strasse", "\u00DFtrasse", "SStrasse"},
    };
    for (const auto& [source, replacement, result] : capitals)
        EXPECT_EQ(VocabularyRescorer::matchLeadingCapitalization(source, replacement), result)
            << source << " / " << replacement;
}

// Keeps only the normalized texts, so cases can compare form lists without word counts or alias
// fields.
std::vector<std::string> normalizedTexts(const std::vector<NormalizedForm>& forms) {
    std::vector<std::string> texts;
    for (const auto& form : forms) texts.push_back(form.normalized);
    return texts;
}

TEST(VocabularyRescorerTest, NormalizedFormsOfTermsAndAliases) {
    // Each form carries its normalized text, its word count and the alias it came from, with
    // nullopt for the term itself. The alias "dr smith" normalizes to the term's own form and is
    // not added again.
    EXPECT_EQ(VocabularyRescorer::buildNormalizedForms("Dr. Smith", {"dr smith", "Doctor Smith"}),
              (std::vector<NormalizedForm>{{"dr smith", 2, std::nullopt}, {"doctor smith", 2, "Doctor Smith"}}));
    // Punctuation only: the aliases alone, or nothing at all.
    EXPECT_EQ(VocabularyRescorer::buildNormalizedForms("?!", {"Bang"}),
              (std::vector<NormalizedForm>{{"bang", 1, "Bang"}}));
    // A term that normalizes to nothing and has no aliases yields no forms.
    EXPECT_TRUE(VocabularyRescorer::buildNormalizedForms("...", {}).empty());

    const std::vector<CustomVocabularyTerm> terms = {
        CustomVocabularyTerm("Dr. Smith", std::nullopt, std::vector<std::string>{"Doctor Smith"}),
        CustomVocabularyTerm("dr. smith", std::nullopt, std::vector<std::string>{"Doc Smith"}),
        CustomVocabularyTerm("Kubernetes"),
    };
    // Forms are keyed by term text plus aliases. "Dr. Smith" and "dr. smith" lower-case alike, so
    // both keys list the union of their forms in the same order.
    const auto forms = VocabularyRescorer::buildNormalizedTermForms(terms);
    ASSERT_EQ(forms.size(), 3u);
    const std::vector<std::string> smith = {"dr smith", "doctor smith", "doc smith"};
    EXPECT_EQ(normalizedTexts(*forms.at({"Dr. Smith", {"Doctor Smith"}})), smith);
    EXPECT_EQ(normalizedTexts(*forms.at({"dr. smith", {"Doc Smith"}})), smith);
    EXPECT_EQ(*forms.at({"Kubernetes", {}}), (std::vector<NormalizedForm>{{"kubernetes", 1, std::nullopt}}));

    // The spotter is built from empty models; only the text forms are exercised here.
    const VocabularyRescorer rescorer(CtcKeywordSpotter(CtcModels{}, 1), CustomVocabularyContext{terms}, std::nullopt,
                                      Config::defaultConfig());
    ASSERT_EQ(rescorer.normalizedTermForms().size(), forms.size());
    for (const auto& [key, expected] : forms) EXPECT_EQ(*rescorer.normalizedTermForms().at(key), *expected);
    // The set holds every normalized text across all terms, each once.
    EXPECT_EQ(rescorer.vocabularyNormalizedSet(),
              (std::unordered_set<std::string>{"dr smith", "doctor smith", "doc smith", "kubernetes"}));
    EXPECT_EQ(normalizedTexts(rescorer.normalizedForms(terms[1])), smith);
    // A term outside the vocabulary is built on the fly, with the aliases of
    // the vocabulary's terms of the same lower-cased text.
    const CustomVocabularyTerm other("DR. SMITH", std::nullopt, std::vector<std::string>{"Smithy"});
    EXPECT_EQ(normalizedTexts(rescorer.normalizedForms(other)),
              (std::vector<std::string>{"dr smith", "doctor smith", "doc smith", "smithy"}));

    const VocabularyRescorer empty(CtcKeywordSpotter(CtcModels{}, 1), CustomVocabularyContext{}, std::nullopt,
                                   Config::defaultConfig());
    EXPECT_TRUE(empty.normalizedTermForms().empty());
    EXPECT_TRUE(empty.vocabularyNormalizedSet().empty());
    // With an empty vocabulary, a term's forms come from its own text and aliases alone.
    EXPECT_EQ(normalizedTexts(empty.normalizedForms(terms[2])), (std::vector<std::string>{"kubernetes"}));
}

}  // namespace
}  // namespace sonvex
