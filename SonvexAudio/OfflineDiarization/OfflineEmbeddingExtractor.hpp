#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Math/Matrix.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerConfig.hpp"
#include "SonvexAudio/OfflineDiarization/PLDATransform.hpp"
#include "SonvexAudio/OfflineDiarization/Span.hpp"
#include "SonvexAudio/OfflineDiarization/TimedEmbedding.hpp"

namespace platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

class ANEMemoryOptimizer;
class AudioSampleSource;
class SegmentationChunkStream;
struct SegmentationOutput;

// A half-open range [first, end) of sample indices.
struct SampleIndexRange {
    std::int64_t first = 0;
    std::int64_t end = 0;
    bool operator==(const SampleIndexRange&) const = default;
};

// One model window's worth of a recording: the samples [first, end) and the
// index of the span (owner) whose embedding it contributes to.
struct WindowPiece {
    std::int64_t owner = 0;
    std::int64_t first = 0;
    std::int64_t end = 0;
    bool operator==(const WindowPiece&) const = default;
};

// One flag per filter-bank frame (400 samples every 160), true when every
// sample of the frame is exactly zero. Frames that start at or past the end
// of the samples count as zero frames; a NaN sample counts as sounding.
std::vector<bool> zeroFrameMask(const float* samples, std::int64_t count, std::int64_t frameCount);

// Runs the filter-bank model ("audio" -> "fbank_features") and the
// speaker-embedding model ("fbank_features" + "weights" -> "embedding") of
// the offline diarizer's model set. Built once from the loaded models, whose
// input shapes it discovers; it never changes afterwards and only reads its
// models, so copies may be used on any thread.
class OfflineEmbeddingExtractor {
public:
    using ArrayPointer = std::shared_ptr<platform::ml::MLMultiArray>;

    // Checks that the models have the expected inputs and outputs; a bundle
    // without them is logged and reported as processingFailed carrying the
    // logged message.
    OfflineEmbeddingExtractor(std::shared_ptr<platform::ml::MLModel> fbankModel,
                              std::shared_ptr<platform::ml::MLModel> embeddingModel,
                              std::optional<PLDATransform> pldaTransform, OfflineDiarizerConfig config);

    const std::shared_ptr<platform::ml::MLModel>& fbankModel() const noexcept { return fbankModel_; }
    const std::shared_ptr<platform::ml::MLModel>& embeddingModel() const noexcept { return embeddingModel_; }
    const std::optional<PLDATransform>& pldaTransform() const noexcept { return pldaTransform_; }
    const OfflineDiarizerConfig& config() const noexcept { return config_; }

    static constexpr std::string_view fbankInputName = "audio";
    static constexpr std::string_view fbankOutputName = "fbank_features";
    static constexpr std::string_view fbankFeatureName = "fbank_features";
    static constexpr std::string_view weightInputName = "weights";
    static constexpr std::string_view embeddingOutputName = "embedding";

    const std::vector<std::int64_t>& fbankInputShape() const noexcept { return fbankInputShape_; }
    const std::vector<std::int64_t>& weightInputShape() const noexcept { return weightInputShape_; }
    std::int64_t audioSampleCount() const noexcept { return audioSampleCount_; }
    std::int64_t weightFrameCount() const noexcept { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const noexcept { return modelBatchLimit_; }
    // The model window W in samples.
    std::int64_t windowSamples() const noexcept { return windowSamples_; }

    // --- Building blocks ---------------------------------------------------
    // A zero-filled filter-bank input holding the leading samples.
    ArrayPointer makeAudioArray(const float* samples, std::int64_t count) const;
    // A zero-filled weights array holding the leading weights.
    ArrayPointer makeWeightArray(const std::vector<float>& weights) const;
    // The filter-bank input of a piece, filled out to the window by repetition.
    ArrayPointer loadWindowAudio(const WindowPiece& piece, const AudioSampleSource& audioSource) const;
    // Re-centred filter-bank outputs, one per input, in order (one batch).
    std::vector<ArrayPointer> fbankFeatures(const std::vector<ArrayPointer>& inputs) const;
    ArrayPointer fbankFeatures(const ArrayPointer& input) const;
    // Embedding vectors, one row per filter-bank output, all with the same
    // weights.
    Matrix<float> embeddings(const std::vector<ArrayPointer>& fbanks, const ArrayPointer& weights) const;
    std::vector<float> embedding(const ArrayPointer& fbank, const ArrayPointer& weights) const;
    // Runs both models once on silence.
    void warmUp() const;

    // --- Span road -------------------------------------------------------
    // Embeds the pieces in batches (every frame weight 1) and averages the
    // vectors of each owner; one row per owner in owner order, zeros for an
    // owner without pieces, and no columns when there are no pieces. A stop
    // request is noticed before each batch.
    Matrix<float> embedWindowBatches(const std::vector<WindowPiece>& pieces, std::int64_t spanCount,
                                     const AudioSampleSource& audioSource, std::stop_token stopToken = {}) const;
    // One row per span, in span order: each span is cut into the fewest
    // near-equal pieces of at most one window and their vectors averaged.
    // Any bad span, or a span over samples requireUsableSamples() refuses,
    // fails the whole call before a model runs.
    Matrix<float> embedSpanWindows(const AudioSampleSource& audioSource, const std::vector<Span>& spans,
                                   std::stop_token stopToken = {}) const;
    // The first window of one span only.
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double start, double end,
                                 std::stop_token stopToken = {}) const;
    // embedSpan, or nothing on any error.
    std::optional<std::vector<float>> embedSpanIfPossible(const AudioSampleSource& audioSource, double start,
                                                          double end) const noexcept;

    // The sample range of a span; throws invalidSpan (not finite, reversed,
    // starting at or after the end) or processingFailed (empty once rounded).
    static SampleIndexRange sampleRange(int sampleRate, std::int64_t sampleCount, double start, double end);
    // Reads samples [first, end) of the source in blocks and throws
    // processingFailed naming the first one that allSamplesUsable() refuses
    // (NaN, an infinity, or a magnitude beyond kMaximumSampleMagnitude).
    static void requireUsableSamples(const AudioSampleSource& audioSource, std::int64_t first, std::int64_t end);
    // Whether sampleRange takes the span without an error: the one rule for
    // which spans of a recording can be embedded.
    static bool isEmbeddable(int sampleRate, std::int64_t sampleCount, const Span& span) noexcept;
    // [first, end) cut into ceil(L / W) contiguous parts differing in length
    // by at most one sample; empty for an empty range or W < 1.
    static std::vector<SampleIndexRange> splitIntoWindows(std::int64_t first, std::int64_t end,
                                                          std::int64_t windowSamples);

    // --- Whole-recording road ---------------------------------------------
    // One timed embedding per local speaker of every chunk read from the
    // stream whose mask holds enough clean speech, in chunk and speaker
    // order, each with its PLDA projection. Ends with the stream's error,
    // or platform::CancellationError when `stopToken` asks to stop.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource, SegmentationChunkStream& chunks,
                                                  std::stop_token stopToken = {}) const;
    // The same over the windows of a finished segmentation.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const SegmentationOutput& segmentation,
                                                  std::stop_token stopToken = {}) const;

    // --- Helpers ---------------------------------------------------------
    // Per-owner sums (rows) divided by max(count, 1); rows without a count
    // are dropped.
    static Matrix<float> averageSpanEmbeddings(Matrix<float> sums, const std::vector<std::int64_t>& counts);
    // The samples repeated (and cut) to exactly `windowSamples`; zeros for
    // no samples.
    static std::vector<float> tileToWindowLength(const std::vector<float>& samples, std::int64_t windowSamples);
    // Subtracts, per bin, the mean over the sounding frames of the input from
    // every frame, when some but not all frames are silent. Only 4-D float32
    // outputs of float32 inputs are touched.
    static void recenterFbankFeatures(platform::ml::MLMultiArray& features, const platform::ml::MLMultiArray& audio);
    static void storeRow(const std::vector<float>& vector, float* buffer, std::int64_t row);
    static void loadRange(const float* buffer, std::int64_t offset, std::int64_t count, float* destination);
    // "[Profiling] " + message + "\n" on standard error; a failed write is
    // only logged.
    static void writeProfilingLine(std::string_view message);

private:
    std::shared_ptr<platform::ml::MLModel> fbankModel_;
    std::shared_ptr<platform::ml::MLModel> embeddingModel_;
    std::optional<PLDATransform> pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<std::int64_t> fbankInputShape_;
    std::vector<std::int64_t> weightInputShape_;
    std::int64_t audioSampleCount_ = 1;
    std::int64_t weightFrameCount_ = 1;
    std::int64_t modelBatchLimit_ = 1;
    std::int64_t windowSamples_ = 0;
};

}  // namespace sonvex
