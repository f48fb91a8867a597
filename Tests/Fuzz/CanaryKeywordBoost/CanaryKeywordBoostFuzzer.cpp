// The booster applies what the spotter heard to a transcript a recogniser
// or a caller wrote: any Unicode text, terms of any text, any scores (not
// numbers included) and any start times. Applying must never throw, list
// every term once at most, and keep every word of the transcript that no
// applied term replaced, in order.
//
// Input: a byte of flags, three threshold floats, the sample count, the
// transcript, then hearings (term text, score, start time).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/OtherRecognition/CanaryKeywordBooster.hpp"

namespace {

using namespace sonvex;

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t blank = std::min(text.find(' ', at), text.size());
        if (blank > at) words.push_back(text.substr(at, blank - at));
        at = blank + 1;
    }
    return words;
}

// Length of the longest common subsequence of two word lists.
std::size_t commonWords(const std::vector<std::string>& left, const std::vector<std::string>& right) {
    std::vector<std::size_t> row(right.size() + 1, 0);
    for (const auto& word : left) {
        std::size_t diagonal = 0;
        for (std::size_t j = 1; j <= right.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = word == right[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
            diagonal = above;
        }
    }
    return row.back();
}

float anyFloat(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return input.ConsumeFloatingPointInRange<float>(-20.0f, 2.0f);
        case 1:
            return input.ConsumeFloatingPoint<float>();
        case 2:
            return std::numeric_limits<float>::quiet_NaN();
        default:
            return input.ConsumeProbability<float>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    CanaryKeywordBooster booster{CtcKeywordSpotter(CtcModels{}, 1024),
                                 CtcTokenizer::withEncoding([](std::string_view, bool) { return std::vector<int>{1}; }),
                                 anyFloat(input),
                                 anyFloat(input),
                                 anyFloat(input),
                                 input.ConsumeBool(),
                                 anyFloat(input)};
    const auto sampleCount = input.ConsumeIntegralInRange<std::size_t>(0, 16000 * 120);
    const std::string transcript = input.ConsumeRandomLengthString(400);
    if (!platform::unicode::isValidUtf8(transcript)) return 0;
    std::vector<CtcKeywordSpotter::KeywordDetection> detections;
    while (input.remaining_bytes() > 0 && detections.size() < 12) {
        const std::string text = input.ConsumeRandomLengthString(40);
        if (!platform::unicode::isValidUtf8(text)) continue;
        CtcKeywordSpotter::KeywordDetection detection{CustomVocabularyTerm(text), 0.0f, 0, 0, 0, 0.0, 0.0};
        detection.score = anyFloat(input);
        detection.startTime = input.ConsumeBool() ? input.ConsumeFloatingPoint<double>()
                                                  : input.ConsumeFloatingPointInRange<double>(-5.0, 130.0);
        detections.push_back(std::move(detection));
    }

    const auto result = booster.apply(transcript, sampleCount, detections);

    // Each heard term once, each applied term heard and applied once.
    std::set<std::string> keys;
    for (const auto& text : result.detected)
        if (!keys.insert(platform::unicode::lowercased(text)).second) std::abort();
    std::set<std::string> applied;
    std::size_t appliedWords = 0;
    for (const auto& text : result.applied) {
        if (!applied.insert(text).second) std::abort();
        if (std::find(result.detected.begin(), result.detected.end(), text) == result.detected.end()) std::abort();
        appliedWords += wordsOf(text).size();
    }
    if (result.detected.empty() && result.text != transcript) std::abort();
    if (result.applied.empty() && !result.detected.empty() && wordsOf(result.text) != wordsOf(transcript)) std::abort();
    // Only a replacement takes words away, and at most as many as its term has.
    const auto before = wordsOf(transcript);
    if (commonWords(before, wordsOf(result.text)) + appliedWords < before.size()) std::abort();
    return 0;
}
