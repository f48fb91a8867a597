#pragma once

#include "SonvexAudio/Vocabulary/VocabularyRescorerRecords.hpp"

#include <string>
#include <vector>

namespace sonvex {

// The texts of the working words at the indices, in the order given. An
// index outside the list is a fault of the caller: std::out_of_range.
std::vector<std::string> words(const std::vector<int>& indices, const std::vector<RescorerWorkingWord>& in);

}  // namespace sonvex
