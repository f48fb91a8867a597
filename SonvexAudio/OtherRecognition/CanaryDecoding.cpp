/*
 * Implements the Canary decoding steps that need no model. It cuts audio into fixed overlapping
 * windows or packs speech segments into windows, joins the token lists decoded from consecutive
 * windows, and picks the arg-max token from a logits array. speechRanges turns segment times into
 * ordered, non-overlapping sample ranges that packRanges then groups, and mergeAtSeam drops the
 * tokens a new window repeats before it appends the rest.
 */
#include "SonvexAudio/OtherRecognition/CanaryDecoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/SeamOverlapRun.hpp"
#include "SonvexAudio/OtherRecognition/StackedFeatureArrays.hpp"

namespace sonvex::CanaryDecoding {

std::vector<SampleRange> overlappingWindows(std::int64_t samples, std::int64_t windowSamples,
                                            std::int64_t overlapSamples) {
    // An overlap as long as the window would never advance.
    if (windowSamples < 1 || overlapSamples < 0 || overlapSamples >= windowSamples) {
        throw ASRError::processingFailed("Canary windows of " + std::to_string(windowSamples) +
                                         " samples cannot overlap by " + std::to_string(overlapSamples));
    }
    // A negative sample count is treated as empty audio, which gives the single window [0, 0).
    samples = std::max<std::int64_t>(samples, 0);
    if (samples <= windowSamples) return {{0, samples}};
    const std::int64_t hop = windowSamples - overlapSamples;
    std::vector<SampleRange> windows;
    // With 500000 samples, a 240000-sample window and a 48000 overlap, the hop is 192000 and the
    // windows are [0, 240000), [192000, 432000) and [384000, 500000); the last is cut short at the
    // end.
    for (std::int64_t start = 0;; start += hop) {
        const std::int64_t end = std::min(samples, start + windowSamples);
        windows.push_back({start, end});
        if (end == samples) break;
    }
    return windows;
}

std::vector<std::int32_t> mergeAtSeam(const std::vector<std::int32_t>& running, const std::vector<std::int32_t>& next,
                                      const std::optional<std::vector<std::int32_t>>& heardInOverlap) {
    if (running.empty()) return next;
    if (next.empty()) return running;
    std::vector<std::int32_t> merged = running;
    // heardOverlap gives the position in next where the tokens after the shared audio begin, and
    // the tokens before it are skipped.
    if (const auto repeated = heardInOverlap ? heardOverlap(running, next, *heardInOverlap) : std::nullopt) {
        merged.insert(merged.end(), next.begin() + static_cast<std::ptrdiff_t>(*repeated), next.end());
        return merged;
    }
    constexpr std::size_t excerpt = 32;
    constexpr std::size_t shortestRun = 4;
    const std::span<const std::int32_t> all(running);
    const auto tail = all.subspan(running.size() - std::min(excerpt, running.size()));
    const auto head = std::span<const std::int32_t>(next).first(std::min(excerpt, next.size()));
    const auto run = seamOverlapRun(tail, head, shortestRun);
    // head starts at next's first token, so the run's end in head is also its end in next; with no
    // run, next is appended whole.
    const std::size_t from = run ? run->headEnd : 0;
    merged.insert(merged.end(), next.begin() + static_cast<std::ptrdiff_t>(from), next.end());
    return merged;
}

namespace {

std::string segmentText(std::size_t index, const VadSegment& segment) {
    std::ostringstream text;
    text << "Canary speech segment " << index << " (" << segment.startTime << " s to " << segment.endTime << " s)";
    return text.str();
}

// Seconds as a sample index, or nothing when the product does not fit.
std::optional<std::int64_t> sampleOf(double seconds) {
    const double samples = seconds * 16000.0;
    // 2^63 is the first double past the int64 range.
    constexpr double limit = 9223372036854775808.0;
    // The range test keeps the conversion to int64, which truncates toward zero, well defined.
    if (!std::isfinite(samples) || samples >= limit || samples < -limit) return std::nullopt;
    return static_cast<std::int64_t>(samples);
}

}  // namespace

std::vector<SampleRange> speechRanges(const std::vector<VadSegment>& segments, std::int64_t sampleCount) {
    std::vector<SampleRange> ranges;
    std::optional<std::size_t> lastKept;
    SampleRange previous;
    for (std::size_t index = 0; index < segments.size(); ++index) {
        const auto& segment = segments[index];
        const auto start = sampleOf(segment.startTime);
        const auto end = sampleOf(segment.endTime);
        if (!start || !end) {
            throw ASRError::processingFailed(segmentText(index, segment) +
                                             " has a time that is not a finite sample position");
        }
        // Clamped into [0, sampleCount]. A segment that ends before it starts, or lies wholly
        // outside the audio, becomes empty and is skipped before the order check, so it never
        // counts as kept.
        SampleRange range{std::max<std::int64_t>(0, std::min(sampleCount, *start)), std::min(sampleCount, *end)};
        if (range.start >= range.end) continue;
        // Order is checked against the last kept range as clamped, before the trim below changes
        // it.
        if (lastKept && (range.start < previous.start || range.end < previous.end)) {
            throw ASRError::processingFailed(segmentText(index, segment) + " comes before segment " +
                                             std::to_string(*lastKept) + "; segments must be in ascending order");
        }
        lastKept = index;
        previous = range;
        // Audio that overlapping segments share is decoded once, with the
        // earlier one.
        if (!ranges.empty()) range.start = std::max(range.start, ranges.back().end);
        if (range.start < range.end) ranges.push_back(range);
    }
    return ranges;
}

std::vector<SampleRange> packRanges(const std::vector<SampleRange>& ranges, std::int64_t windowSamples) {
    std::vector<SampleRange> windows;
    for (const auto& range : ranges) {
        if (range.length() <= 0) continue;
        // With 240000-sample windows, ranges [0, 100000), [150000, 200000) and [260000, 300000)
        // give [0, 200000) and then [260000, 300000), because 300000 from the first window's start
        // exceeds the limit.
        if (!windows.empty() && range.end - windows.back().start <= windowSamples) {
            windows.back().end = std::max(windows.back().end, range.end);
        } else {
            windows.push_back(range);
        }
    }
    return windows;
}

std::int32_t argmax(const platform::ml::MLMultiArray& logits) {
    float best = -std::numeric_limits<float>::max();
    std::int64_t bestIndex = 0;
    std::int64_t index = 0;
    // Rows of the last dimension, widened a run at a time: the scan runs
    // once per decoded token over the whole vocabulary.
    std::vector<float> row;
    platform::ml::forEachRow(logits.shape(), logits.strides(),
                             [&](std::int64_t offset, std::int64_t length, std::int64_t stride) {
                                 const float* values = nullptr;
                                 // Contiguous float32 rows are read in place; other data types or
                                 // strides are copied into row by readRun.
                                 if (logits.dataType() == platform::ml::MLMultiArrayDataType::float32 && stride == 1) {
                                     values = logits.data<float>() + offset;
                                 } else {
                                     row.resize(static_cast<std::size_t>(length));
                                     StackedFeatureArrays::readRun(logits, offset, length, stride, row.data());
                                     values = row.data();
                                 }
                                 // The row's largest value first (a loop the compiler turns into
                                 // vector max instructions; NaN never wins), then where it stands.
                                 float largest = best;
                                 for (std::int64_t k = 0; k < length; ++k)
                                     largest = values[k] > largest ? values[k] : largest;
                                 if (largest > best) {
                                     std::int64_t at = 0;
                                     while (!(values[at] == largest)) ++at;
                                     best = largest;
                                     bestIndex = index + at;
                                 }
                                 // index counts elements in row-major order, so bestIndex is the
                                 // flat position in the whole array.
                                 index += length;
                             });
    return static_cast<std::int32_t>(bestIndex);
}

}  // namespace sonvex::CanaryDecoding
