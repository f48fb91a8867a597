/*
 * Turns a length-policy flag set into a readable label, and supplies the fixed five-entry sequence
 * of policies that recovery steps through.
 */
#include "SonvexAudio/BatchTranscription/LengthPolicy.hpp"

namespace sonvex {

std::string LengthPolicy::description() const {
    static constexpr std::pair<std::uint8_t, const char*> words[] = {
        {encoderFull, "encoderFull"}, {preprocessorFull, "preprocessorFull"}, {trimmedTail, "trimmedTail"}};
    std::string text;
    // Walking the table in its own order keeps the label independent of how the flags were
    // combined; rawValue 5 (1|4) gives "encoderFull+trimmedTail".
    for (const auto& [flag, word] : words) {
        if (!contains(flag)) continue;
        if (!text.empty()) text += '+';
        text += word;
    }
    return text.empty() ? "actual" : text;
}

const std::array<LengthPolicy, 5>& LengthPolicy::recoveryOrder() {
    // Single flags come first, then trimmedTail paired with each of the other two; the empty
    // policy is not in the sequence.
    static constexpr std::array<LengthPolicy, 5> order = {
        LengthPolicy{encoderFull}, LengthPolicy{preprocessorFull}, LengthPolicy{trimmedTail},
        LengthPolicy{encoderFull | trimmedTail}, LengthPolicy{preprocessorFull | trimmedTail}};
    return order;
}

}  // namespace sonvex
