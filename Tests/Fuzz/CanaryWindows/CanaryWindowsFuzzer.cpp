// Speech segments come from callers and detectors: any times (not numbers,
// infinite, huge, out of order) over audio of any length. They are either
// refused with ASRError or become ranges inside the audio, in ascending
// order without overlap, packed into windows that hold every range, none wider than a
// model window unless one range alone is. Token lists of any content join
// at a seam into the first list followed by a tail of the second.
//
// Input: the sample count, then segments (two doubles each) while bytes
// last; the two token lists are drawn from the same bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/CanaryDecoding.hpp"

namespace {

using namespace sonvex;

double anyTime(FuzzedDataProvider& input) {
    return input.ConsumeBool() ? input.ConsumeFloatingPoint<double>()
                               : input.ConsumeFloatingPointInRange<double>(-2.0, 120.0);
}

std::vector<std::int32_t> tokens(FuzzedDataProvider& input) {
    std::vector<std::int32_t> list(input.ConsumeIntegralInRange<std::size_t>(0, 60));
    for (auto& token : list) token = input.ConsumeIntegralInRange<std::int32_t>(0, 5);
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    constexpr std::int64_t window = 240000;
    const auto samples = input.ConsumeIntegralInRange<std::int64_t>(0, 16000 * 120);

    const auto running = tokens(input);
    const auto next = tokens(input);
    const auto merged = CanaryDecoding::mergeAtSeam(running, next);
    if (merged.size() < running.size() || merged.size() > running.size() + next.size()) std::abort();
    if (!std::equal(running.begin(), running.end(), merged.begin())) std::abort();
    if (!std::equal(merged.begin() + static_cast<std::ptrdiff_t>(running.size()), merged.end(),
                    next.end() - static_cast<std::ptrdiff_t>(merged.size() - running.size())))
        std::abort();

    std::vector<VadSegment> segments;
    while (input.remaining_bytes() > 0 && segments.size() < 40) segments.push_back({anyTime(input), anyTime(input)});
    std::vector<CanaryDecoding::SampleRange> ranges;
    try {
        ranges = CanaryDecoding::speechRanges(segments, samples);
    } catch (const ASRError& error) {
        if (error.kind() != ASRError::Kind::processingFailed) std::abort();
        return 0;
    }
    for (std::size_t index = 0; index < ranges.size(); ++index) {
        if (ranges[index].start < 0 || ranges[index].start >= ranges[index].end || ranges[index].end > samples)
            std::abort();
        if (index > 0 && ranges[index].start < ranges[index - 1].end) std::abort();
    }
    const auto windows = CanaryDecoding::packRanges(ranges, window);
    std::size_t nextRange = 0;
    for (const auto& packed : windows) {
        bool alone = false;
        const std::size_t first = nextRange;
        while (nextRange < ranges.size() && ranges[nextRange].start >= packed.start &&
               ranges[nextRange].end <= packed.end)
            ++nextRange;
        if (nextRange == first) std::abort();
        alone = nextRange - first == 1 && ranges[first].length() > window;
        if (packed.length() > window && !alone) std::abort();
        for (const auto& plan : CanaryDecoding::overlappingWindows(packed.length(), window, 48000))
            if (plan.length() > window || plan.end > packed.length()) std::abort();
    }
    if (nextRange != ranges.size()) std::abort();
    return 0;
}
