#include "SonvexAudio/Vocabulary/BKTree.hpp"

#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/System/StringUtils.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace sonvex {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
    if (terms.empty()) return;
    // Inserting in order gives the same tree as grouping by distance to each
    // node's first member. A term whose text a node already holds joins that
    // node, so duplicates cost one comparison per level, not a chain.
    auto root = std::make_unique<Node>(Node{{terms.front()}, terms.front().textLowercased(), {}});
    for (std::size_t i = 1; i < terms.size(); ++i) {
        const std::string& text = terms[i].textLowercased();
        Node* node = root.get();
        while (true) {
            if (text == node->normalizedText) {
                node->terms.push_back(terms[i]);
                break;
            }
            const int distance = StringUtils::levenshteinDistance(text, node->normalizedText);
            auto& child = node->children[distance];
            if (!child) {
                child = std::make_unique<Node>(Node{{terms[i]}, text, {}});
                break;
            }
            node = child.get();
        }
    }
    root_ = std::move(root);
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_ || maxDistance < 0) return results;
    std::string lowered;
    try {
        lowered = platform::unicode::lowercased(query);
    } catch (const platform::unicode::UnicodeError&) {
        lowered = std::string(query);  // compared as it is; never a failure
    }
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const int distance = StringUtils::levenshteinDistance(lowered, node->normalizedText);
        if (distance <= maxDistance) {
            for (const CustomVocabularyTerm& term : node->terms)
                results.push_back({term, node->normalizedText, distance});
        }
        // The triangle inequality rules out every other child. The window is
        // computed wide: a distance bound near INT_MAX must not wrap.
        const std::int64_t low = std::int64_t{distance} - maxDistance;
        const std::int64_t high = std::int64_t{distance} + maxDistance;
        const auto first = node->children.lower_bound(static_cast<int>(std::max<std::int64_t>(low, 0)));
        const auto last = high >= std::numeric_limits<int>::max() ? node->children.end()
                                                                  : node->children.upper_bound(static_cast<int>(high));
        for (auto child = first; child != last; ++child) stack.push_back(child->second.get());
    }
    return results;
}

}  // namespace sonvex
