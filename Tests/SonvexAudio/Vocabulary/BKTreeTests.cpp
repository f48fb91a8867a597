/*
 * Checks a BK-tree of vocabulary terms: it reports its size and emptiness, and search(query, k)
 * returns each stored term whose lowercased text is within edit distance k of the query, with that
 * text and the distance. The last test checks every answer against a brute-force scan that uses
 * the same distance function.
 */
#include "SonvexAudio/Core/System/StringUtils.hpp"
#include "SonvexAudio/Vocabulary/BKTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace sonvex {
namespace {

std::vector<CustomVocabularyTerm> terms(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> all;
    for (const auto& text : texts) all.emplace_back(text);
    return all;
}

// (text, normalizedText, distance) of every result, sorted.
std::vector<std::tuple<std::string, std::string, int>> found(const BKTree& tree, const std::string& query, int k) {
    std::vector<std::tuple<std::string, std::string, int>> rows;
    for (const auto& result : tree.search(query, k))
        rows.emplace_back(result.term.text(), result.normalizedText, result.distance);
    // Tuples sort by text first, so "Cat" comes before "cat" because 'C' sorts below 'c'; this
    // makes the comparison independent of the order search returns.
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST(BKTreeTest, AnEmptyTreeFindsNothing) {
    const BKTree tree({});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 0);
    EXPECT_TRUE(tree.search("cat", 5).empty());
}

TEST(BKTreeTest, FindsTermsWithinTheDistance) {
    const BKTree tree(terms({"cat", "hat", "cart", "Cat", "Dr. Smith"}));
    EXPECT_FALSE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 5);
    using Row = std::tuple<std::string, std::string, int>;
    // The query is matched case-insensitively, and both terms sharing the normalized text "cat"
    // are returned.
    EXPECT_EQ(found(tree, "CAT", 0), (std::vector<Row>{{"Cat", "cat", 0}, {"cat", "cat", 0}}));
    // "cart" is left out: from "bat" it needs a substitution and an insertion, which is distance
    // 2.
    EXPECT_EQ(found(tree, "bat", 1), (std::vector<Row>{{"Cat", "cat", 1}, {"cat", "cat", 1}, {"hat", "hat", 1}}));
    // Punctuation stays in the normalized text, so the missing period costs one edit.
    EXPECT_EQ(found(tree, "dr smith", 1), (std::vector<Row>{{"Dr. Smith", "dr. smith", 1}}));
    // A negative bound returns nothing, not even exact matches.
    EXPECT_TRUE(found(tree, "cat", -1).empty());
    // No bound is too wide: every term lies within INT_MAX.
    for (const int k : {std::numeric_limits<int>::max() - 1, std::numeric_limits<int>::max()})
        EXPECT_EQ(found(tree, "cat", k).size(), 5u) << k;
}

TEST(BKTreeTest, AgreesWithAFullScanOnManyTerms) {
    std::vector<std::string> texts;
    // 4 × 4 × 5 = 80 generated texts, one of the vowels being a two-byte UTF-8 letter, plus the
    // duplicate below.
    for (const char* a : {"k", "c", "ch", "q"})
        for (const char* b : {"a", "e", "o", "ä"})
            for (const char* c : {"t", "rt", "ts", "st", ""}) texts.push_back(std::string(a) + b + c);
    texts.push_back("cat");  // a duplicate
    const BKTree tree(terms(texts));
    EXPECT_EQ(tree.count(), static_cast<int>(texts.size()));
    for (const std::string query : {"cat", "kärt", "xyz", "ch", ""}) {
        for (int k = 0; k <= 3; ++k) {
            std::vector<std::tuple<std::string, std::string, int>> expected;
            for (const auto& text : texts) {
                const CustomVocabularyTerm term(text);
                // The reference applies the same distance function to the same lowercased text, so
                // the tree must agree with it however that function counts multi-byte letters.
                const int d = StringUtils::levenshteinDistance(query, term.textLowercased());
                if (d <= k) expected.emplace_back(text, term.textLowercased(), d);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(found(tree, query, k), expected) << query << " " << k;
        }
    }
}

}  // namespace
}  // namespace sonvex
