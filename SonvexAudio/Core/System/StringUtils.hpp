#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace sonvex {

struct StringUtils {
    // Edit distance counted in user-perceived characters (extended grapheme
    // clusters); canonically equivalent characters are equal, so a
    // precomposed letter matches its decomposed spelling.
    static int levenshteinDistance(std::string_view a, std::string_view b);

    // Edit distance over elements with unit costs for insertion, deletion
    // and substitution. Meant for words, short phrases and token sequences.
    template <class T>
    static int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
        const auto m = a.size();
        const auto n = b.size();
        if (m == 0) return static_cast<int>(n);
        if (n == 0) return static_cast<int>(m);
        // Two rows of the (m + 1) × (n + 1) table are enough.
        std::vector<int> previous(n + 1), current(n + 1);
        for (std::size_t j = 0; j <= n; ++j) previous[j] = static_cast<int>(j);
        for (std::size_t i = 1; i <= m; ++i) {
            current[0] = static_cast<int>(i);
            for (std::size_t j = 1; j <= n; ++j) {
                const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
                current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            }
            std::swap(previous, current);
        }
        return previous[n];
    }
};

}  // namespace sonvex
