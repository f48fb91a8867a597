// Feeds the timeline arbitrary configurations and blocks (probabilities from
// bytes, including NaN and values on the thresholds) cut at arbitrary points.
// With non-negative settings the streamed segments must equal one rebuild of
// the whole matrix, bit for bit in activity; with any settings nothing may
// read out of bounds or overflow.

#include "SonvexAudio/StreamingDiarization/DiarizerTimeline.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimelineError.hpp"
#include "Tests/Fuzz/FuzzInput.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

// Aborting is how a broken expectation becomes a crash that the fuzzer records and keeps.
void require(bool condition) {
    if (!condition) std::abort();
}

// Bytes 255, 254 and 253 give NaN and values exactly on the two thresholds, so the equality edges
// of the on/off rules run; the rest map onto [0, 1], e.g. 126 gives 0.5.
float probability(std::uint8_t byte, const sonvex::DiarizerTimelineConfig& config) {
    if (byte == 255) return NAN;
    if (byte == 254) return config.onsetThreshold;
    if (byte == 253) return config.offsetThreshold;
    return static_cast<float>(byte) / 252.0f;
}

// Speakers without finalized segments are left out, so a timeline that made an empty entry for a
// slot still compares equal to one that made none.
std::map<std::int64_t, std::vector<sonvex::DiarizerSegment>> finalizedBySlot(const sonvex::DiarizerTimeline& t) {
    std::map<std::int64_t, std::vector<sonvex::DiarizerSegment>> out;
    for (const auto& [slot, speaker] : t.speakers()) {
        auto list = speaker->finalizedSegments();
        if (!list.empty()) out[slot] = std::move(list);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
    korvane::fuzz::FuzzInput in(data, length);
    const bool anySigns = in.byte() & 1;
    // Each setting is 0 to 7, or -4 to 3 when the first byte is odd.
    const auto setting = [&] {
        const auto raw = static_cast<std::int64_t>(in.byte() % 8);
        return anySigns ? raw - 4 : raw;
    };
    sonvex::DiarizerTimelineConfig config(1 + in.byte() % 4, 0.08f, in.byte() / 255.0f, in.byte() / 255.0f);
    config.onsetPadFrames = setting();
    config.offsetPadFrames = setting();
    config.minFramesOn = setting();
    config.minFramesOff = setting();
    config.activityType = in.byte() & 1 ? sonvex::DiarizerActivityType::logits : sonvex::DiarizerActivityType::sigmoids;
    const auto limit = in.byte();
    // Bytes 200 and up leave the stored-frame limit unset; the rest give a limit of 0 to 7 frames.
    if (limit < 200) config.maxStoredFrames = limit % 8;
    const auto slots = config.numSpeakers;

    sonvex::DiarizerTimeline streamed(config);
    std::vector<float> all;
    std::vector<float> tentative;
    while (in.more()) {
        const auto finalizedFrames = in.byte() % 12;
        const auto tentativeFrames = in.byte() % 6;
        std::vector<float> block;
        for (int i = 0; i < finalizedFrames * slots; ++i) block.push_back(probability(in.byte(), config));
        // Tentative frames are replaced on every block, so after the loop this holds only the last
        // block's, which is what the rebuild receives.
        tentative.clear();
        for (int i = 0; i < tentativeFrames * slots; ++i) tentative.push_back(probability(in.byte(), config));
        all.insert(all.end(), block.begin(), block.end());
        streamed.addPredictions(block, tentative);
        // Lookups anywhere stay inside the arrays.
        (void)streamed.probability(in.byte() % 5, static_cast<std::int64_t>(in.byte()) - 20);
        (void)streamed.tentativeProbability(in.byte() % 5, static_cast<std::int64_t>(in.byte()) - 20);
    }
    streamed.finalize();

    auto reference = config;
    // The rebuild keeps the whole matrix, so a match shows the streamed limit does not change the
    // finalized segments.
    reference.maxStoredFrames.reset();
    sonvex::DiarizerTimeline rebuilt(all, tentative, reference, true);
    if (anySigns) return 0;  // negative settings: only safety is checked

    const auto expected = finalizedBySlot(rebuilt);
    const auto actual = finalizedBySlot(streamed);
    // Float equality cannot tell NaN or signed zeros apart by bit, so the loop below also compares
    // each activity's bytes.
    require(actual == expected);
    for (const auto& [slot, list] : expected) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            require(std::memcmp(&list[i].activity, &actual.at(slot)[i].activity, sizeof(float)) == 0);
        }
    }
    return 0;
}
