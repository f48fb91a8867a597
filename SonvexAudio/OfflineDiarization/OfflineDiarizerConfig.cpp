/*
 * Implements the diarizer settings: presets, the two constructors (one taking each group of
 * settings and one taking the flat legacy parameters), window and hop lengths in samples, copies
 * with speaker-count limits, validation and a one-line text form. Each preset is a function-local
 * static built on first call and shared for the rest of the process. Every community() preset is
 * the default-constructed struct, so the in-class defaults are the presets. Construction never
 * checks values; a config can hold out-of-range settings until validate() is called.
 */
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerConfig.hpp"

#include <cmath>
#include <limits>

#include "Platform/Json/FloatFormat.hpp"
#include "SonvexAudio/Core/System/FieldText.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"

namespace sonvex {
namespace {

// Truncation toward zero, clamped to the signed 64-bit range; NaN gives 0.
std::int64_t truncatedCount(double value) noexcept {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double limit = 9223372036854775808.0;
    // +infinity lands here and -infinity in the next test; -2^63 itself maps to the minimum
    // exactly.
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

using platform::formatDouble;
using platform::formatFloat;

}  // namespace

const OfflineDiarizerConfig::Segmentation& OfflineDiarizerConfig::Segmentation::community() {
    // A function-local static is initialised once, on first call, and C++11 makes that
    // initialisation thread-safe.
    static const Segmentation preset{};
    return preset;
}

const OfflineDiarizerConfig::Embedding& OfflineDiarizerConfig::Embedding::community() {
    static const Embedding preset{};
    return preset;
}

const OfflineDiarizerConfig::Clustering& OfflineDiarizerConfig::Clustering::community() {
    static const Clustering preset{};
    return preset;
}

const OfflineDiarizerConfig::VBx& OfflineDiarizerConfig::VBx::community() {
    static const VBx preset{};
    return preset;
}

const OfflineDiarizerConfig::PostProcessing& OfflineDiarizerConfig::PostProcessing::community() {
    static const PostProcessing preset{};
    return preset;
}

const OfflineDiarizerConfig::ZeroVoteReembed& OfflineDiarizerConfig::ZeroVoteReembed::disabled() {
    // Spells out the same values as the in-class defaults, so disabled() equals a default
    // ZeroVoteReembed.
    static const ZeroVoteReembed preset{false, 0.4};
    return preset;
}

const OfflineDiarizerConfig::Export& OfflineDiarizerConfig::Export::none() {
    static const Export preset{};
    return preset;
}

OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentationSettings, Embedding embeddingSettings,
                                             Clustering clusteringSettings, VBx vbxSettings,
                                             PostProcessing postProcessingSettings,
                                             ZeroVoteReembed zeroVoteReembedSettings, Export exportSettings,
                                             bool exposeChunks)
    : segmentation(std::move(segmentationSettings)),
      embedding(std::move(embeddingSettings)),
      clustering(std::move(clusteringSettings)),
      vbx(vbxSettings),
      postProcessing(postProcessingSettings),
      zeroVoteReembed(zeroVoteReembedSettings),
      export_(std::move(exportSettings)),
      exposeChunkEmbeddings(exposeChunks) {}

// The braced lists fill fields by their declaration order in the header. Reordering fields in
// Segmentation, Embedding or Clustering would silently assign legacy values to the wrong settings.
// In Clustering, the three nullopts are minSpeakers, maxSpeakers and numSpeakers.
OfflineDiarizerConfig::OfflineDiarizerConfig(const LegacyParameters& legacy)
    : segmentation{legacy.windowDuration,
                   legacy.sampleRate,
                   legacy.segmentationMinDurationOn,
                   legacy.segmentationMinDurationOff,
                   legacy.segmentationStepRatio,
                   legacy.speechOnsetThreshold,
                   legacy.speechOffsetThreshold,
                   32},
      embedding{legacy.embeddingBatchSize, legacy.embeddingExcludeOverlap, legacy.minSegmentDuration,
                legacy.embeddingSkipStrategy},
      clustering{legacy.clusteringThreshold, legacy.Fa, legacy.Fb, std::nullopt, std::nullopt, std::nullopt, true},
      vbx{legacy.maxVBxIterations, legacy.convergenceTolerance},
      postProcessing{legacy.minGapDuration, legacy.exclusiveSegments},
      zeroVoteReembed(ZeroVoteReembed::disabled()),
      export_{legacy.embeddingExportPath},
      exposeChunkEmbeddings(false) {}

// Every part is its default, so this preset compares equal to a default-constructed
// OfflineDiarizerConfig.
const OfflineDiarizerConfig& OfflineDiarizerConfig::defaultConfig() {
    static const OfflineDiarizerConfig preset(Segmentation::community(), Embedding::community(),
                                              Clustering::community(), VBx::community(), PostProcessing::community(),
                                              ZeroVoteReembed::disabled(), Export::none(), false);
    return preset;
}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const noexcept {
    // Example: 10.0 s at 16000 Hz gives 160000 samples. A fractional product is truncated toward
    // zero.
    return truncatedCount(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const noexcept {
    // Built from the already truncated window, so the defaults give 160000 × 0.2 = 32000. A zero,
    // negative or NaN ratio truncates to 0 or below and is raised to 1.
    const std::int64_t step = truncatedCount(static_cast<double>(samplesPerWindow()) * segmentation.stepRatio);
    return step < 1 ? 1 : step;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int> min, std::optional<int> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    // The exact count is cleared because resolveSpeakerCountConstraints lets a set numSpeakers
    // override both bounds, which would hide the new limits.
    copy.clustering.numSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    // Clearing the bounds keeps the copy from carrying stale limits next to the exact count.
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

void OfflineDiarizerConfig::validate() const {
    using Error = OfflineDiarizationError;
    const double threshold = clustering.threshold;
    // The upper bound is inclusive: 2.0 passes and 0 fails.
    if (!(threshold > 0.0 && threshold <= 2.0))
        throw Error::invalidConfiguration("clustering.threshold must be within (0, 2], got " + formatDouble(threshold));
    if (!(clustering.warmStartFa > 0.0 && clustering.warmStartFb > 0.0))
        throw Error::invalidConfiguration(
            "clustering warm-start Fa/Fb must be positive (Fa=" + formatDouble(clustering.warmStartFa) +
            ", Fb=" + formatDouble(clustering.warmStartFb) + ")");
    if (!(segmentation.windowDurationSeconds > 0.0))
        throw Error::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                          formatDouble(segmentation.windowDurationSeconds));
    // sampleRate is an int, so this test can only fail for zero or negative values.
    if (!(segmentation.sampleRate >= 1)) throw Error::invalidConfiguration("sampleRate must be positive");
    if (!(segmentation.stepRatio > 0.0 && segmentation.stepRatio <= 1.0))
        throw Error::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                          formatDouble(segmentation.stepRatio));
    // Batch-size failures use the invalidBatchSize kind rather than invalidConfiguration, so
    // callers can tell them apart through kind().
    if (!(segmentation.batchSize >= 1 && segmentation.batchSize <= 32))
        throw Error::invalidBatchSize(
            "segmentation.batchSize must be within 1...32 (the segmentation model's batch range), got " +
            std::to_string(segmentation.batchSize));
    if (!(embedding.batchSize >= 1)) throw Error::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32))
        throw Error::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1))
        throw Error::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0.0)) throw Error::invalidConfiguration("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0.0))
        throw Error::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0.0))
        throw Error::invalidConfiguration("minGapDuration must be >= 0");
    if (!(zeroVoteReembed.minDurationSeconds >= 0.0))
        throw Error::invalidConfiguration("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                                          formatDouble(zeroVoteReembed.minDurationSeconds));
    if (!(segmentation.minDurationOn >= 0.0))
        throw Error::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0.0))
        throw Error::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    const float offset = segmentation.speechOffsetThreshold;
    // Onset is checked first because it is the upper bound for offset. With onset 0.5, any offset
    // from 0 to 0.5 passes.
    if (!(onset >= 0.0f && onset <= 1.0f))
        throw Error::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " + formatFloat(onset));
    if (!(offset >= 0.0f && offset <= onset))
        throw Error::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                          formatFloat(offset));
}

std::string OfflineDiarizerConfig::toString() const {
    // Only the MaskSimilarity case prints its threshold; None prints as "none".
    const auto* similarity = std::get_if<MaskSimilarity>(&embedding.skipStrategy);
    const std::string skip =
        similarity ? "maskSimilarity(" + FieldText::valueText(similarity->threshold) + ")" : std::string("none");
    // Each group is rendered to its own FieldText string and passed as a single field value of the
    // outer one.
    return FieldText("OfflineDiarizerConfig")
        .field("segmentation", FieldText("Segmentation")
                                   .field("windowDurationSeconds", segmentation.windowDurationSeconds)
                                   .field("sampleRate", segmentation.sampleRate)
                                   .field("minDurationOn", segmentation.minDurationOn)
                                   .field("minDurationOff", segmentation.minDurationOff)
                                   .field("stepRatio", segmentation.stepRatio)
                                   .field("speechOnsetThreshold", segmentation.speechOnsetThreshold)
                                   .field("speechOffsetThreshold", segmentation.speechOffsetThreshold)
                                   .field("batchSize", segmentation.batchSize)
                                   .str())
        .field("embedding", FieldText("Embedding")
                                .field("batchSize", embedding.batchSize)
                                .field("excludeOverlap", embedding.excludeOverlap)
                                .field("minSegmentDurationSeconds", embedding.minSegmentDurationSeconds)
                                .field("skipStrategy", skip)
                                .str())
        .field("clustering", FieldText("Clustering")
                                 .field("threshold", clustering.threshold)
                                 .field("warmStartFa", clustering.warmStartFa)
                                 .field("warmStartFb", clustering.warmStartFb)
                                 .field("minSpeakers", clustering.minSpeakers)
                                 .field("maxSpeakers", clustering.maxSpeakers)
                                 .field("numSpeakers", clustering.numSpeakers)
                                 .field("constrainedAssignment", clustering.constrainedAssignment)
                                 .str())
        .field("vbx", FieldText("VBx")
                          .field("maxIterations", vbx.maxIterations)
                          .field("convergenceTolerance", vbx.convergenceTolerance)
                          .str())
        .field("postProcessing", FieldText("PostProcessing")
                                     .field("minGapDurationSeconds", postProcessing.minGapDurationSeconds)
                                     .field("exclusiveSegments", postProcessing.exclusiveSegments)
                                     .str())
        .field("zeroVoteReembed", FieldText("ZeroVoteReembed")
                                      .field("enabled", zeroVoteReembed.enabled)
                                      .field("minDurationSeconds", zeroVoteReembed.minDurationSeconds)
                                      .str())
        .field("export", FieldText("Export").field("embeddingsPath", export_.embeddingsPath).str())
        .field("exposeChunkEmbeddings", exposeChunkEmbeddings)
        .str();
}

}  // namespace sonvex
