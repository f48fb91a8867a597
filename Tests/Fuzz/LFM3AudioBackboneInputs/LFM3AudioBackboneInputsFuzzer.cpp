// The backbone's chunk planner and its mask and rotary writers take sizes
// from a downloaded pack (buckets, cache and window lengths, array shapes):
// for any of them the chunks must cover the rows exactly once, in order,
// and a writer must fill its rows inside the array it is given or refuse
// an array too small, never writing past it.

#include "SonvexAudio/AudioLanguageModel/LFM3AudioCoreMLBackbone.hpp"
#include "Tests/Fuzz/FuzzInput.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

using korvane::fuzz::FuzzInput;

// A number in [low, high] from two bytes.
std::int64_t between(FuzzInput& in, std::int64_t low, std::int64_t high) {
    std::uint32_t value = 0;
    for (int i = 0; i < 2; ++i) value = (value << 8) | in.byte();
    return low + static_cast<std::int64_t>(value % static_cast<std::uint32_t>(high - low + 1));
}

constexpr std::uint16_t guard = 0xABCD;

// An array of `count` values between guards; the guards must survive.
struct Guarded {
    explicit Guarded(std::int64_t count) : values(static_cast<std::size_t>(count) + 2, guard) {}
    std::span<std::uint16_t> inner() { return std::span<std::uint16_t>(values).subspan(1, values.size() - 2); }
    void check() const {
        if (values.front() != guard || values.back() != guard) std::abort();
    }
    std::vector<std::uint16_t> values;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonvex;
    FuzzInput in(data, size);

    std::vector<std::int64_t> buckets(static_cast<std::size_t>(between(in, 0, 5)));
    for (auto& bucket : buckets) bucket = between(in, -2, 300);
    const std::int64_t count = between(in, -3, 3000);
    const bool padFirst = between(in, 0, 1) == 1;
    const std::int64_t slot = between(in, 0, 2000);
    std::vector<LFM3AudioChunk> plan;
    LFM3AudioBackboneInputs::planChunks(count, buckets, padFirst, slot, plan);
    bool usable = false;
    for (const auto bucket : buckets) usable = usable || bucket >= 1;
    if (count <= 0 || !usable) {
        if (!plan.empty()) std::abort();
    } else {
        std::int64_t rows = 0;
        std::int64_t next = plan.front().slotStart;
        if (next != (padFirst && slot == 0 ? 0 : slot)) std::abort();
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const auto& chunk = plan[i];
            if (chunk.slotStart != next || chunk.q < 1 || chunk.nPad < 0 || chunk.nPad >= chunk.q) std::abort();
            if (chunk.nPad > 0 && (i != 0 || chunk.slotStart != 0)) std::abort();
            rows += chunk.q - chunk.nPad;
            next += chunk.q;
        }
        if (rows != count) std::abort();
    }

    const std::int64_t q = between(in, 0, 40);
    const std::int64_t keys = between(in, 0, 80);
    const std::int64_t start = between(in, 0, 100);
    const std::int64_t nPad = between(in, 0, 40);
    {
        Guarded mask(between(in, 0, 4000));
        try {
            LFM3AudioBackboneInputs::writeGlobalMask(mask.inner(), q, keys, start, nPad);
            if (static_cast<std::int64_t>(mask.inner().size()) < q * keys) std::abort();
        } catch (const std::invalid_argument&) {}
        mask.check();
    }
    {
        Guarded mask(between(in, 0, 4000));
        const std::int64_t fifo = between(in, -1, 40);
        try {
            LFM3AudioBackboneInputs::writeSlidingMask(mask.inner(), q, fifo, between(in, -1, 40), start, nPad);
            if (static_cast<std::int64_t>(mask.inner().size()) < q * (fifo + q)) std::abort();
        } catch (const std::invalid_argument&) {}
        mask.check();
    }
    {
        const LFM3AudioRope rope = LFM3AudioRope::make({10000, between(in, 0, 8)}, between(in, 0, 16));
        Guarded cosines(between(in, 0, 800));
        Guarded sines(between(in, 0, 800));
        try {
            LFM3AudioBackboneInputs::writeRotary(cosines.inner(), sines.inner(), rope, q, start, nPad);
        } catch (const std::invalid_argument&) {}
        cosines.check();
        sines.check();
    }
    return 0;
}
