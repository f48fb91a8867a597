#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "SonvexAudio/Core/Results/TokenTiming.hpp"

// How the unified recognisers turn emitted pieces into text and timings.
namespace sonvex::UnifiedText {

// The piece with every word mark "▁" replaced by a blank.
std::string tokenText(std::string_view piece);

// Appends `timing` to `timings`; when it starts before the last entry ends,
// that entry ends where the new one starts (never before its own start).
void appendClipped(std::vector<TokenTiming>& timings, const TokenTiming& timing);

// `text` without the horizontal white space (blanks, tabs, no-break and
// other Unicode spaces) at both ends; line breaks stay.
std::string trimHorizontalSpace(std::string_view text);

}  // namespace sonvex::UnifiedText
