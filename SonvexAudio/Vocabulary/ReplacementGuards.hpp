#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sonvex {

// The textual guards of vocabulary rescoring and the small text rules they
// share. Lengths count user-perceived characters; the right single quotation
// mark (U+2019) counts as an apostrophe wherever a possessive is tested.
// VocabularyRescorer::stopwordGuard and ::shortWordThreshold use these.

// Common English words no single-word replacement may turn into a term
// (122, lower case, matched exactly).
const std::unordered_set<std::string>& singleWordStopwords();
// The same without the common verbs and adverbs (83): a span holding one
// needs a higher similarity.
const std::unordered_set<std::string>& spanStopwords();

// Equal, or equal once a possessive "'s" or "'" is dropped from `a`.
bool matchesIgnoringPossessive(std::string_view a, std::string_view b);
// The replacement with the possessive ("'s" or "'") that the replaced text
// carried, as written there, unless the replacement already ends in one or
// does not cover the word that carried it.
std::string applyingPossessive(std::string_view replacement, std::string_view replaced);
// The words at the indices, in the order given, empty ones dropped, joined
// with single spaces. Throws std::out_of_range for an index outside the list.
std::string phrase(const std::vector<std::string>& words, const std::vector<int>& indices);
// No index is in the set.
bool isDisjoint(const std::vector<int>& indices, const std::set<int>& from);
// The text cut at every space and hyphen, empty pieces dropped.
std::vector<std::string> splitWords(std::string_view text);

}  // namespace sonvex
