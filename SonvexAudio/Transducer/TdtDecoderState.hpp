#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace platform::ml {
class MLMultiArray;
class MLFeatureProvider;
}  // namespace platform::ml

namespace sonvex {

// What the token-and-duration decoder carries from one audio window to the
// next: the prediction network's recurrent state (hidden and cell arrays of
// [layers, 1, 640] float32), the last token fed to that network, the
// network's projection for that token, and how far the last window's final
// duration jump ran past its end.
//
// The arrays are shared objects: a plain copy of a state shares them, and the
// decoder writes new hidden and cell values into them in place. Use
// deepCopy() for an independent state. One state (and its plain copies)
// serves one decode at a time.
struct TdtDecoderState {
    static constexpr std::int64_t hiddenSize = 640;

    std::shared_ptr<platform::ml::MLMultiArray> hiddenState;
    std::shared_ptr<platform::ml::MLMultiArray> cellState;
    // The last token emitted (recorded or suppressed) and fed to the network.
    std::optional<std::int64_t> lastToken;
    // The network's "decoder" output for `lastToken` (for the blank when the
    // state was primed and nothing was fed since), so the next joint step
    // need not run the network; absent in a fresh state.
    std::shared_ptr<platform::ml::MLMultiArray> predictorOutput;
    // Final frame index minus the frames decoded, at the end of a window that
    // was not the last.
    std::optional<std::int64_t> timeJump;

    // A zero state of [layers, 1, 640]: 64-byte aligned, zero-cleared arrays.
    // Throws the allocation error of the aligned arrays
    // (ANEMemoryUtils::ANEMemoryError) when memory cannot be had.
    explicit TdtDecoderState(int decoderLayers);
    // The same; the caller gets the allocation error rather than a stopped
    // process.
    static TdtDecoderState make(int decoderLayers);

    // An independent copy: its own hidden, cell and projection arrays with
    // the source's values, the same last token and time jump. Throws the
    // runtime's array error when an array cannot be made.
    static TdtDecoderState deepCopy(const TdtDecoderState& source);

    // Takes "h_out" and "c_out" of a prediction-network result when present
    // as arrays; the other fields stay. Never fails.
    void update(const platform::ml::MLFeatureProvider& result);

    // Neither a last token nor a cached projection: the decoder primes it.
    bool isFresh() const noexcept { return !lastToken && !predictorOutput; }
};

}  // namespace sonvex
