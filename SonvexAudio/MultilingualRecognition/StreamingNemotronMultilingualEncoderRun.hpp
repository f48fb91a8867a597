#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::ml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
class MLState;
}  // namespace platform::ml

// What the multilingual recogniser's chunk pipeline and its prefetch share
// about one run of the encoder. Internal to the module.
namespace sonvex::multilingualencoder {

// One encoder frame, also the rescue's loudness window: 1280 samples, 80 ms.
inline constexpr std::int64_t samplesPerWindow = 1280;
inline constexpr double secondsPerWindow = 0.08;

// A new int32 array [1] holding the value ("mel_length", "prompt_id").
std::shared_ptr<platform::ml::MLMultiArray> int32Scalar(std::int64_t value);

// The outputs of one encoder run that the stream keeps. Cache outputs the
// encoder did not give stay null.
struct Outputs {
    std::shared_ptr<platform::ml::MLMultiArray> encoded;
    std::shared_ptr<platform::ml::MLMultiArray> projection;
    std::shared_ptr<platform::ml::MLMultiArray> cacheChannel, cacheTime, cacheLen;
    // T, the encoder frames of the chunk.
    std::int64_t frames = 0;
};

// Reads and checks the outputs: "encoded" must be there with at least
// three dimensions, "encoder_proj" (when there) frame-major with T frames,
// "cache_len_out" (when there) int32. Anything else fails with ASRError
// processingFailed, before the caller keeps any of it.
Outputs read(const platform::ml::MLFeatureProvider& output);

// The root mean square of the samples is below `threshold`; an empty run
// is quiet and a level that is not a number is loud.
bool isQuiet(std::span<const float> samples, float threshold);

// The root mean square of each whole window of `windowSize` samples, the
// same value isQuiet() compares for that window alone (a partial last
// window is left out). The windows are summed side by side, each in its own
// order, so the work is not one long chain of dependent additions.
std::vector<float> windowLevels(std::span<const float> samples, std::size_t windowSize);

// A new state of the model holding a copy of every buffer of `source`, so
// that a failed run leaves the stream's own state as it was.
std::shared_ptr<platform::ml::MLState> copyState(const platform::ml::MLModel& model, platform::ml::MLState& source);

}  // namespace sonvex::multilingualencoder
