#pragma once

#include "SonvexAudio/NeuralDiarization/LSEENDMetadata.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace platform::ml {
class MLMultiArray;
}

namespace sonvex {

// The recurrent state of an LS-EEND model: six aligned float32 arrays.
// Copying the value shares the arrays; copy() duplicates them.
struct LSEENDState {
    using Array = std::shared_ptr<platform::ml::MLMultiArray>;

    // A zero state with the shapes the metadata gives.
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(Array encRetKv, Array encRetScale, Array encConvCache, Array cnnWindow, Array decRetKv,
                Array decRetScale);

    // Shapes of the six arrays, in field order.
    static std::vector<std::vector<std::int64_t>> shapes(const LSEENDMetadata& metadata);
    // Input feature names, in field order ("enc_kv", ..., "dec_scale"); the
    // outputs add "_new".
    static const std::vector<std::string_view>& featureNames();

    // Fills every array with zeros.
    void reset();
    // Six new arrays holding copies of the contents.
    LSEENDState copy() const;
    // Copies the contents into another state's arrays.
    void copy(LSEENDState& destination) const;

    std::vector<Array> arrays() const {
        return {encRetKv, encRetScale, encConvCache, cnnWindow, decRetKv, decRetScale};
    }

    Array encRetKv;
    Array encRetScale;
    Array encConvCache;
    Array cnnWindow;
    Array decRetKv;
    Array decRetScale;
};

}  // namespace sonvex
