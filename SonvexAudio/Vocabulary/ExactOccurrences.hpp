#pragma once

#include "SonvexAudio/Vocabulary/CustomVocabularyTerm.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorerRecords.hpp"

#include <map>
#include <string>
#include <vector>

namespace sonvex {

// A run of transcript words [start, end), start < end.
struct WordRange {
    int start = 0;
    int end = 0;
    auto operator<=>(const WordRange&) const = default;
};

// Normalised term form -> the word ranges that spell it, ascending by start.
using OccurrencesByForm = std::map<std::string, std::vector<WordRange>>;

// The runs of transcript words that already spell a vocabulary term right.
struct ExactOccurrences {
    // Every range that matched some term, by start then end.
    std::vector<WordRange> ranges;
    // Each matched form's ranges; a range is listed under every form it
    // matched.
    OccurrencesByForm rangesByForm;
};

// Every run of words whose normalised text (apostrophes unified) equals a
// term's normalised canonical text (aliases are not searched), also with a
// possessive "'s" or "'" at its end.
ExactOccurrences findExactTermOccurrences(const std::vector<RescorerWordTiming>& words,
                                          const std::vector<CustomVocabularyTerm>& terms);

}  // namespace sonvex
