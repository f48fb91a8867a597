/*
 * Finds the tag tokens of a vocabulary and turns one row of encoder logits into tag probabilities.
 * candidates maps every "<|name|>" piece to its id, then picks emotion and event tags in the order
 * of the fixed lists and language tags by a lower-case test. scores takes one row and the
 * candidates of one kind and runs a softmax over those logits only. No state is kept between calls
 * beyond the read-only static lists and the shared empty scores.
 */
#include "SonvexAudio/OtherRecognition/SenseVoiceTagScoring.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"

namespace sonvex {

// One static instance, so callers can hand out a reference without building three lists each time.
const SenseVoiceTagScores& SenseVoiceTagScores::empty() {
    static const SenseVoiceTagScores none;
    return none;
}

namespace SenseVoiceTagScoring {

namespace {

constexpr std::string_view open = "<|";
constexpr std::string_view close = "|>";

// Text that is not UTF-8 has no lower-case form to equal.
bool isLowerCase(const std::string& name) {
    try {
        // A name with no letters at all also equals its lower-cased form, so it counts as lower
        // case.
        return platform::unicode::lowercased(name) == name;
    } catch (const platform::unicode::UnicodeError&) {
        return false;
    }
}

// Keeps the order of names, not ids, and drops names the map lacks: the emotion list with only
// "SAD" present in the vocabulary gives one candidate.
std::vector<Candidate> fixed(const std::vector<std::string>& names, const std::map<std::string, int>& idByTag) {
    std::vector<Candidate> list;
    for (const auto& name : names) {
        const auto found = idByTag.find(name);
        if (found != idByTag.end()) list.push_back({found->second, name});
    }
    return list;
}

}  // namespace

const std::vector<std::string>& emotionTags() {
    static const std::vector<std::string> tags = {"HAPPY",     "SAD",       "ANGRY", "NEUTRAL",    "FEARFUL",
                                                  "DISGUSTED", "SURPRISED", "OTHER", "EMO_UNKNOWN"};
    return tags;
}

const std::vector<std::string>& eventTags() {
    static const std::vector<std::string> tags = {"Speech", "BGM",   "Laughter", "Applause",     "Cry",      "Sneeze",
                                                  "Breath", "Cough", "Sing",     "Speech_Noise", "Event_UNK"};
    return tags;
}

Candidates candidates(const TokenVocabulary& vocabulary) {
    // Visited by id, so the same vocabulary always gives the same map: of two
    // pieces with one name the larger id stays.
    std::map<int, const std::string*> byId;
    for (const auto& [id, piece] : vocabulary) byId.emplace(id, &piece);
    std::map<std::string, int> idByTag;
    for (const auto& [id, piece] : byId) {
        // "Longer than four characters": a name of at least one character.
        if (piece->size() > open.size() + close.size() && piece->starts_with(open) && piece->ends_with(close))
            idByTag[piece->substr(open.size(), piece->size() - open.size() - close.size())] = id;
    }
    Candidates result;
    result.emotion = fixed(emotionTags(), idByTag);
    result.event = fixed(eventTags(), idByTag);
    for (const auto& [name, id] : idByTag) {
        // The test excludes any name that holds "itn" anywhere in it.
        if (isLowerCase(name) && name.find("itn") == std::string::npos) result.language.push_back({id, name});
    }
    // idByTag is ordered by name, so this sort is what puts the language candidates in id order.
    std::sort(result.language.begin(), result.language.end(),
              [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
    return result;
}

std::vector<SenseVoiceTagScore> scores(std::span<const float> logits, const std::vector<Candidate>& candidates) {
    std::vector<const Candidate*> kept;
    std::vector<float> values;
    for (const auto& candidate : candidates) {
        // Ids outside the row and non-finite logits are skipped, so they reach neither the maximum
        // nor the sum.
        if (candidate.id < 0 || static_cast<std::size_t>(candidate.id) >= logits.size()) continue;
        const float logit = logits[static_cast<std::size_t>(candidate.id)];
        if (!std::isfinite(logit)) continue;
        kept.push_back(&candidate);
        values.push_back(logit);
    }
    if (kept.empty()) return {};
    // Subtracting the largest logit keeps every exp at most 1; logits 2 and 1 give 1 and 0.368,
    // sum 1.368, probabilities 0.731 and 0.269.
    const float largest = *std::max_element(values.begin(), values.end());
    float sum = 0.0f;
    for (float& value : values) {
        value = std::exp(value - largest);
        sum += value;
    }
    // The negated test refuses a NaN sum as well as zero.
    if (!(sum > 0.0f)) return {};
    std::vector<SenseVoiceTagScore> result;
    for (std::size_t index = 0; index < kept.size(); ++index) result.push_back({kept[index]->tag, values[index] / sum});
    // A stable sort keeps candidate order among equal probabilities.
    std::stable_sort(result.begin(), result.end(), [](const SenseVoiceTagScore& a, const SenseVoiceTagScore& b) {
        return a.probability > b.probability;
    });
    return result;
}

}  // namespace SenseVoiceTagScoring
}  // namespace sonvex
