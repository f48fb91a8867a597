#include "SonvexAudio/Vocabulary/BKTree.hpp"

#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/System/StringUtils.hpp"

namespace sonvex {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
    if (terms.empty()) return;
    // Inserting in order gives the same tree as grouping by distance to each
    // node's first member.
    auto root = std::make_unique<Node>(Node{terms.front(), terms.front().textLowercased(), {}});
    for (std::size_t i = 1; i < terms.size(); ++i) {
        const std::string& text = terms[i].textLowercased();
        Node* node = root.get();
        while (true) {
            const int distance = StringUtils::levenshteinDistance(text, node->normalizedText);
            auto& child = node->children[distance];
            if (!child) {
                child = std::make_unique<Node>(Node{terms[i], text, {}});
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
        if (distance <= maxDistance) results.push_back({node->term, node->normalizedText, distance});
        // The triangle inequality rules out every other child.
        const auto first = node->children.lower_bound(std::max(distance - maxDistance, 0));
        const auto last = node->children.upper_bound(distance + maxDistance);
        for (auto child = first; child != last; ++child) stack.push_back(child->second.get());
    }
    return results;
}

}  // namespace sonvex
