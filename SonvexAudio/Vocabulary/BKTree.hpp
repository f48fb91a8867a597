#pragma once

#include "SonvexAudio/Vocabulary/CustomVocabularyTerm.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

// A Burkhard-Keller tree over vocabulary terms (Burkhard and Keller, 1973):
// finds every term whose lower-cased text lies within an edit distance of a
// query without comparing the query with every term. Distances are
// Levenshtein distances over characters (StringUtils); the terms' lower-cased
// texts are compared as they are, punctuation and spaces included. A tree
// never changes once built and may be searched from several threads; copies
// share the nodes.
class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;  // the term's textLowercased
        int distance = 0;
    };

    // Every term becomes a node, duplicates included, in the given order.
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // The terms within `maxDistance` of the lower-cased query, in visiting
    // order (which carries no meaning). A negative distance finds nothing.
    std::vector<SearchResult> search(std::string_view query, int maxDistance) const;

    bool isEmpty() const noexcept { return root_ == nullptr; }
    int count() const noexcept { return termCount_; }

private:
    struct Node {
        // Every term of this lower-cased text, in the given order.
        std::vector<CustomVocabularyTerm> terms;
        std::string normalizedText;
        // Each child under its distance to this node's text.
        std::map<int, std::unique_ptr<Node>> children;
    };

    std::shared_ptr<const Node> root_;
    int termCount_ = 0;
};

}  // namespace sonvex
