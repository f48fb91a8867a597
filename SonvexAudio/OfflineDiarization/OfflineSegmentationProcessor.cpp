/*
 * Slides a window of config.samplesPerWindow() samples over the recording with a hop of
 * samplesPerStep(), fills pooled batch buffers with up to settings.batchSize windows, and runs the
 * segmentation model once per batch. Each output frame's class scores are normalised by
 * log-sum-exp into log-probabilities, and its argmax class is mapped through the powerset table to
 * 0/1 weights for three local speakers. Both are appended to one growing SegmentationOutput, whose
 * windowFrameStart gives the first frame row of each window. A decoded window can also be copied
 * out to the chunk handler, and counts gathered in DecodeStatistics are logged only after the last
 * batch.
 */
#include "SonvexAudio/OfflineDiarization/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Audio/AudioSampleSource.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryOptimizer.hpp"
#include "SonvexAudio/Core/ML/ZeroCopyDiarizerFeatureProvider.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineEmbeddingExtractor.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Three weights are appended per frame to speakerWeights, and any powerset speaker index at or
// above this is ignored.
constexpr int localSpeakers = 3;
// Thresholds for the winning-probability histogram. A frame counts in every bucket it reaches, so
// the counts are cumulative: w = 0.96 raises the first five buckets (0.5 through 0.95).
constexpr std::array<float, 9> winningThresholds{0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

// snprintf into a 64-byte buffer, so longer text is cut off; fixed(0.12345, 3) gives "0.123".
std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Formats values as "[1, 2, 3]"; an empty vector gives "[]".
std::string intList(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// Polled only at batch boundaries, so a stop request waits for any prediction already running.
void throwIfStopped(const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) throw platform::CancellationError();
}

// Running statistics of one run, reported once at its end.
struct DecodeStatistics {
    // Per powerset class, the sum of its probability over all frames; only the first min(classes,
    // powerset size) classes are added.
    std::vector<double> classProbabilitySums;
    // Frames whose argmax was each class; a winner past the powerset is not counted.
    std::vector<std::int64_t> argmaxCounts;
    // One cumulative counter per entry of winningThresholds.
    std::array<std::int64_t, winningThresholds.size()> thresholdCounts{};
    // Frames whose chosen class marks at least one speaker active.
    std::int64_t speechFrames = 0;
    double winningSum = 0.0;
    // Min starts at 1 and max at 0, so the first speech frame sets both.
    float winningMin = 1.0f;
    float winningMax = 0.0f;
    // Empty-class (class 0) probability summed over speech frames only.
    double emptyClassSum = 0.0;
    // Frames of any kind whose speech probability, 1 − p(class 0), reaches the onset threshold.
    std::int64_t maskFrames = 0;
};

}  // namespace

// Class index maps to active speakers: 0 is empty, 1–3 are single speakers, 4–6 are pairs and 7 is
// all three, giving eight entries.
OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()), powerset_{{},     {0},    {1},    {2},
                                                                          {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}} {}

// Shares the embedding extractor's profiling writer, so both stages write to the same place.
void OfflineSegmentationProcessor::writeProfilingLine(std::string_view message) {
    OfflineEmbeddingExtractor::writeProfilingLine(message);
}

// Checks the shape [1, 1, samples] against the "audio" input's multiarray constraint. A model with
// no such input or no constraint passes unchecked.
void OfflineSegmentationProcessor::requireWindowLength(const platform::ml::MLModel& segmentationModel,
                                                       std::int64_t samples) {
    const std::array<std::int64_t, 3> shape{1, 1, samples};
    const auto& inputs = segmentationModel.modelDescription().inputDescriptionsByName;
    const auto audio = inputs.find("audio");
    if (audio != inputs.end() && audio->second.multiArrayConstraint &&
        !audio->second.multiArrayConstraint->allowsShape(shape))
        throw OfflineDiarizationError::processingFailed("segmentation model does not take windows of " +
                                                        std::to_string(samples) + " samples");
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const platform::ml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         std::stop_token stopToken) const {
    using Clock = std::chrono::steady_clock;
    // An empty or negative sample count is rejected before any model call.
    const std::int64_t total = audioSource.sampleCount();
    if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();

    const auto& settings = config.segmentation;
    // The clamped count: any window duration the settings hold converts
    // without overflow, and one the model cannot take is refused here.
    const std::int64_t chunkSize = config.samplesPerWindow();
    // The hop is clamped to at least 1 so that the window count division and the loop step stay
    // valid.
    const std::int64_t stepSize = std::max<std::int64_t>(1, config.samplesPerStep());
    if (chunkSize < 1) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
    // Runs before the warmup, which allocates a chunkSize buffer.
    requireWindowLength(segmentationModel, chunkSize);
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) +
                  ", stepSize=" + std::to_string(stepSize) + ", totalSamples=" + std::to_string(total));

    // Warmup with an all-zero window. Any std::exception here is only logged, while errors from
    // the real batches below propagate.
    try {
        auto warmup = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(chunkSize),
                                                        {1, 1, chunkSize}, MLMultiArrayDataType::float32);
        std::memset(warmup->dataPointer(), 0, warmup->storageByteCount());
        (void)segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", warmup}}));
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }

    // A negative batch size becomes 0, which is refused two lines down.
    const std::int64_t batchSize = std::max(0, settings.batchSize);
    // Ceiling of total/step, so every start below total gets a window and the last ones are
    // zero-padded: 100000 samples at step 16000 give 7 windows, starting 0 through 96000.
    const std::int64_t windowCount = (total + stepSize - 1) / stepSize;
    if (batchSize == 0) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");

    SegmentationOutput output;
    output.numSpeakers = localSpeakers;
    output.chunkOffsets.reserve(static_cast<std::size_t>(windowCount));
    output.windowFrames.reserve(static_cast<std::size_t>(windowCount));
    output.windowFrameStart.reserve(static_cast<std::size_t>(windowCount));

    const auto powersetSize = static_cast<std::int64_t>(powerset_.size());
    DecodeStatistics statistics;
    statistics.classProbabilitySums.assign(powerset_.size(), 0.0);
    statistics.argmaxCounts.assign(powerset_.size(), 0);
    // Kept across batches so that each overlapping window can be shifted from the previous one
    // instead of reread.
    std::vector<float> window(static_cast<std::size_t>(chunkSize), 0.0f);
    // −1 marks that no window has been read yet, which forces a full read for the first one.
    std::int64_t previousStart = -1;
    Clock::duration prepareTime{};
    Clock::duration predictionTime{};
    std::int64_t windowsProcessed = 0;
    // A copy, so the handler can be switched off partway through the run.
    bool handlerWantsChunks = static_cast<bool>(chunkHandler);
    // Counts windows across all batches and serves as the chunk index.
    int decoded = 0;
    std::vector<float> scores;
    std::vector<float> probabilities;

    throwIfStopped(stopToken);
    for (std::int64_t batchFirst = 0; batchFirst < windowCount; batchFirst += batchSize) {
        // Only the final batch can be shorter than batchSize.
        const std::int64_t m = std::min(batchSize, windowCount - batchFirst);
        const auto prepareStart = Clock::now();
        // The key includes m, so a short final batch gets its own pooled buffer shape.
        auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(m) + "_" + std::to_string(chunkSize), {m, 1, chunkSize},
            MLMultiArrayDataType::float32);
        // Rows are placed by the array's own first stride rather than by chunkSize.
        const std::int64_t rowStride = input->strides()[0];
        std::vector<std::int64_t> starts(static_cast<std::size_t>(m));
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t start = (batchFirst + i) * stepSize;
            starts[static_cast<std::size_t>(i)] = start;
            // Fast path, taken when windows overlap and this start is exactly one hop after the
            // previous one; since previousStart persists, this also holds across batch boundaries.
            // With chunk 160000 and step 16000, the first 144000 samples are shifted down and only
            // 16000 new ones are read from start + 144000.
            if (stepSize < chunkSize && previousStart >= 0 && start == previousStart + stepSize) {
                const std::int64_t keep = chunkSize - stepSize;
                std::memmove(window.data(), window.data() + stepSize, static_cast<std::size_t>(keep) * sizeof(float));
                // The tail is zeroed first, so a read cut short by the end of the recording leaves
                // silence.
                std::fill(window.begin() + keep, window.end(), 0.0f);
                const std::int64_t readFrom = start + keep;
                // The count is zero or negative once readFrom reaches total; nothing is read and
                // the tail stays zero.
                const std::int64_t count = std::min(stepSize, total - readFrom);
                if (count > 0) audioSource.copySamples(window.data() + keep, readFrom, count);
            } else {
                // Full refill for the first window or when windows do not overlap; anything past
                // the end stays zero.
                std::fill(window.begin(), window.end(), 0.0f);
                const std::int64_t count = std::min(total - start, chunkSize);
                if (count > 0) audioSource.copySamples(window.data(), start, count);
            }
            previousStart = start;
            float* row = input->data<float>() + i * rowStride;
            std::memcpy(row, window.data(), static_cast<std::size_t>(chunkSize) * sizeof(float));
        }
        prepareTime += Clock::now() - prepareStart;

        throwIfStopped(stopToken);
        const auto predictionStart = Clock::now();
        // Prediction errors propagate to the caller.
        const auto result = segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", input}}));
        predictionTime += Clock::now() - predictionStart;
        windowsProcessed += m;

        std::shared_ptr<MLMultiArray> scoresArray;
        // Prefers "segments", then "log_prob", and otherwise takes the first multiarray output in
        // featureNames order.
        for (const char* name : {"segments", "log_prob"}) {
            if (const auto value = result->featureValue(name); value && value->multiArrayValue()) {
                scoresArray = value->multiArrayValue();
                break;
            }
        }
        const auto outputNames = result->featureNames();
        if (!scoresArray) {
            for (const auto& name : outputNames) {
                if (const auto value = result->featureValue(name); value && value->multiArrayValue()) {
                    scoresArray = value->multiArrayValue();
                    break;
                }
            }
        }
        // The error lists every output name so that a mismatched model can be identified.
        if (!scoresArray) {
            std::string names = "[";
            bool first = true;
            for (const auto& name : outputNames) {
                names += (first ? "\"" : ", \"") + name + "\"";
                first = false;
            }
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model missing expected multiarray output. Available: " + names + "]");
        }
        const auto& shape = scoresArray->shape();
        std::int64_t outBatch = 0, frames = 0, classes = 0;
        // A 2-D output is read as one window of [frames, classes]; a 3-D output is read as [batch,
        // frames, classes].
        if (shape.size() == 2) {
            outBatch = 1, frames = shape[0], classes = shape[1];
        } else if (shape.size() == 3) {
            outBatch = shape[0], frames = shape[1], classes = shape[2];
        } else {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + intList(shape));
        }
        // A model that answers for fewer windows than it was given would
        // silently lose the rest of the recording.
        if (outBatch < m)
            throw OfflineDiarizationError::processingFailed("Segmentation model returned " + std::to_string(outBatch) +
                                                            " windows for a batch of " + std::to_string(m));
        if (frames < 1 || classes < 1)
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + intList(shape));
        // Only logged. Every class still gets a log-probability, but winners past the table are
        // clamped below.
        if (powersetSize < classes)
            logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                          std::to_string(powersetSize) + " powerset entries available");
        // Once a class count has been seen, it must stay the same, because logProbs is one flat
        // array with classes values per frame.
        if (output.numClasses != 0 && output.numClasses != classes)
            throw OfflineDiarizationError::processingFailed("Segmentation model changed its class count from " +
                                                            std::to_string(output.numClasses) + " to " +
                                                            std::to_string(classes));
        output.numClasses = static_cast<int>(classes);
        output.numFrames = static_cast<int>(frames);
        // Overwritten by each batch. It divides the configured window duration, not
        // chunkSize/sampleRate, by the frame count: 10 s over 589 frames is about 0.017 s.
        output.frameDuration = settings.windowDurationSeconds / static_cast<double>(frames);

        // The whole output is copied as float32 and indexed as contiguous [b][f][k]. Only the
        // first m windows are read, even if outBatch is larger.
        scores.resize(static_cast<std::size_t>(scoresArray->count()));
        scoresArray->copyToFloat32(scores.data());
        probabilities.resize(static_cast<std::size_t>(classes));

        for (std::int64_t b = 0; b < m; ++b) {
            // The frame row where this window begins, equal to the number of frames emitted so
            // far, since there are three weights per frame.
            const std::size_t firstRow = output.speakerWeights.size() / localSpeakers;
            // Offset in seconds: the start sample divided by the sample rate.
            output.chunkOffsets.push_back(static_cast<double>(starts[static_cast<std::size_t>(b)]) /
                                          settings.sampleRate);
            output.windowFrames.push_back(static_cast<int>(frames));
            output.windowFrameStart.push_back(static_cast<std::int64_t>(firstRow));
            std::array<std::int64_t, localSpeakers> speakerFrames{};
            for (std::int64_t f = 0; f < frames; ++f) {
                const float* x = scores.data() + (b * frames + f) * classes;
                // Strict > sends ties to the lowest class, and a row of NaNs leaves winner at 0.
                std::int64_t winner = 0;
                float best = std::numeric_limits<float>::lowest();
                for (std::int64_t k = 0; k < classes; ++k) {
                    if (x[k] > best) {
                        best = x[k];
                        winner = k;
                    }
                }
                // log-sum-exp of the row, as the VBx helper computes it
                // (max + ln of the shifted exponentials), without a copy.
                const float rowMax = *std::max_element(x, x + classes);
                // Shifting by the maximum keeps exp from overflowing. For scores [0, 0], rowMax is
                // 0, shiftedSum is 2 and lse is ln 2 ≈ 0.693, so each log-probability is −0.693
                // and each probability 0.5. An infinite maximum skips the sum, which would
                // otherwise compute inf − inf.
                float lse = rowMax;
                if (!std::isinf(rowMax)) {
                    float shiftedSum = 0.0f;
                    for (std::int64_t k = 0; k < classes; ++k) shiftedSum += std::exp(x[k] - rowMax);
                    lse = rowMax + std::log(shiftedSum);
                }
                for (std::int64_t k = 0; k < classes; ++k) {
                    output.logProbs.push_back(x[k] - lse);
                    // If the model already emits log-probabilities, lse is about 0 and the values
                    // pass through almost unchanged.
                    probabilities[static_cast<std::size_t>(k)] = std::exp(x[k] - lse);
                }
                for (std::int64_t k = 0; k < std::min(classes, powersetSize); ++k)
                    statistics.classProbabilitySums[static_cast<std::size_t>(k)] +=
                        probabilities[static_cast<std::size_t>(k)];
                if (winner < powersetSize) ++statistics.argmaxCounts[static_cast<std::size_t>(winner)];

                // Keeps the index inside the table; with more classes than entries, any extra
                // winner maps to the last entry, {0, 1, 2}.
                const std::int64_t chosen = std::min(winner, powersetSize - 1);
                std::array<float, localSpeakers> weights{};
                bool active = false;
                // Weights are hard 0/1 values from the winning class, not probabilities.
                for (const int speaker : powerset_[static_cast<std::size_t>(chosen)]) {
                    if (speaker < localSpeakers) {
                        weights[static_cast<std::size_t>(speaker)] = 1.0f;
                        active = true;
                    }
                }
                if (active) {
                    ++statistics.speechFrames;
                    // The probability of the winning powerset class.
                    const float w = chosen < classes ? probabilities[static_cast<std::size_t>(chosen)] : 0.0f;
                    statistics.winningMin = std::min(statistics.winningMin, w);
                    statistics.winningMax = std::max(statistics.winningMax, w);
                    for (std::size_t t = 0; t < winningThresholds.size(); ++t)
                        if (w >= winningThresholds[t]) ++statistics.thresholdCounts[t];
                    // Class 0 is the empty set, meaning no speaker is active.
                    statistics.emptyClassSum += probabilities[0];
                    statistics.winningSum += w;
                }
                // Speech probability is the complement of the empty class, clamped to [0, 1]
                // against rounding.
                const float speech = std::clamp(1.0f - probabilities[0], 0.0f, 1.0f);
                if (speech >= settings.speechOnsetThreshold) ++statistics.maskFrames;
                // Because the weights are 0 or 1, a speaker is counted whenever its weight is 1
                // and the threshold lies in (0, 1].
                for (int s = 0; s < localSpeakers; ++s) {
                    output.speakerWeights.push_back(weights[static_cast<std::size_t>(s)]);
                    if (weights[static_cast<std::size_t>(s)] >= settings.speechOnsetThreshold)
                        ++speakerFrames[static_cast<std::size_t>(s)];
                }
            }
            // Logged only for the very first window of the run.
            if (decoded == 0)
                logger_.debug("Chunk 0 speaker frame counts: " +
                              intList({speakerFrames[0], speakerFrames[1], speakerFrames[2]}));
            // The last frames×classes log-probabilities and frames×3 weights are exactly the rows
            // just appended for this window.
            if (handlerWantsChunks) {
                SegmentationChunk chunk;
                chunk.chunkIndex = decoded;
                chunk.chunkOffsetSeconds = output.chunkOffsets.back();
                chunk.frameDuration = output.frameDuration;
                chunk.numFrames = static_cast<int>(frames);
                chunk.numClasses = static_cast<int>(classes);
                chunk.numSpeakers = localSpeakers;
                chunk.logProbs.assign(output.logProbs.end() - frames * classes, output.logProbs.end());
                chunk.speakerWeights.assign(output.speakerWeights.end() - frames * localSpeakers,
                                            output.speakerWeights.end());
                // A true answer stops further handler calls; decoding itself continues.
                if (chunkHandler(chunk)) handlerWantsChunks = false;
            }
            ++decoded;
        }
        // Updated after every batch.
        output.numChunks = decoded;
        // A stop here throws, so the partly filled output is never returned.
        throwIfStopped(stopToken);
    }

    // Statistics of the run.
    std::int64_t argmaxTotal = 0;
    // The total covers only frames whose winner fell inside the powerset.
    for (const auto count : statistics.argmaxCounts) argmaxTotal += count;
    if (argmaxTotal >= 1) {
        // Winners other than the empty class count as speech: 600 of 1000 frames gives
        // speechRatio=0.600.
        const std::int64_t speech = argmaxTotal - statistics.argmaxCounts[0];
        logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) +
                      " totalFrames=" + std::to_string(argmaxTotal) + " speechRatio=" +
                      fixed(static_cast<double>(speech) / static_cast<double>(argmaxTotal), 3) + " avgNonSpeechProb=" +
                      fixed(statistics.classProbabilitySums[0] / static_cast<double>(argmaxTotal), 3));
    }
    // Counts every decoded frame, including those left out of argmaxTotal.
    const auto decodedFrames = static_cast<std::int64_t>(output.speakerWeights.size() / localSpeakers);
    if (decodedFrames >= 1)
        logger_.debug(
            "Segmentation mask speech frames = " + std::to_string(statistics.maskFrames) + " / " +
            std::to_string(decodedFrames) +
            " (ratio=" + fixed(static_cast<double>(statistics.maskFrames) / static_cast<double>(decodedFrames), 3) +
            ", speechSeconds≈" + fixed(output.frameDuration * static_cast<double>(statistics.maskFrames), 1) + "s)");
    // Skipped when no frame had an active speaker, which avoids dividing by zero.
    if (const std::int64_t n = statistics.speechFrames; n >= 1) {
        logger_.debug("Winning speaker probability stats: count=" + std::to_string(n) +
                      ", avg=" + fixed(statistics.winningSum / static_cast<double>(n), 3) +
                      ", min=" + fixed(statistics.winningMin, 3) + ", max=" + fixed(statistics.winningMax, 3));
        std::string distribution = "Winning probability distribution ";
        for (std::size_t t = 0; t < winningThresholds.size(); ++t)
            distribution += (t ? ", " : "") + std::string("≥") + fixed(winningThresholds[t], 3) + ":" +
                            std::to_string(statistics.thresholdCounts[t]);
        logger_.debug(distribution);
        logger_.debug("Empty-class probability on speech frames: avg=" +
                      fixed(statistics.emptyClassSum / static_cast<double>(n), 3));
    }
    // Per-window averages divide by the windows actually predicted; the line goes to both the log
    // and the profiling writer.
    if (windowsProcessed >= 1) {
        const double prepareMs = std::chrono::duration<double, std::milli>(prepareTime).count();
        const double predictionMs = std::chrono::duration<double, std::milli>(predictionTime).count();
        const auto w = static_cast<double>(windowsProcessed);
        const std::string line = "Segmentation timings: windows=" + std::to_string(windowsProcessed) +
                                 " prepareTotal=" + fixed(prepareMs, 2) + "ms (perWindow=" + fixed(prepareMs / w, 4) +
                                 "ms) predictionTotal=" + fixed(predictionMs, 2) +
                                 "ms (perWindow=" + fixed(predictionMs / w, 4) + "ms)";
        logger_.debug(line);
        writeProfilingLine(line);
    }
    return output;
}

}  // namespace sonvex
