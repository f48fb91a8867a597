// The whole-recording embedding stage of the embedding extractor: chunks of
// segmentation in, one PLDA-projected embedding per usable local speaker out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <variant>

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Audio/AudioSampleSource.hpp"
#include "SonvexAudio/OfflineDiarization/LinearResamplePlan.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineEmbeddingExtractor.hpp"
#include "SonvexAudio/OfflineDiarization/SegmentationChunkStream.hpp"

namespace sonvex {

namespace {

// A frame weight above this marks a speaker as active. It is used for counting overlap and for
// choosing a record's first and last frames.
constexpr float activeWeight = 0.001f;

// Fixed-point formatting with a decimal count chosen at run time, used in the debug and profiling
// lines.
std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Holds what processChunk needs from one chunk after its audio has joined a filter-bank batch.
// speakerWeights is moved out of the stream's chunk and indexed f × numSpeakers + s.
struct ChunkBatchInfo {
    int chunkIndex = 0;
    double chunkOffsetSeconds = 0.0;
    double frameDuration = 0.0;
    int numFrames = 0;
    int numSpeakers = 0;
    std::vector<float> speakerWeights;  // frames x speakers
};

struct PendingEmbedding {
    TimedEmbedding record;  // everything but rho128
};

// The mask and vector last embedded for one local speaker index, used by the mask-similarity skip.
struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
};

// Returns 0 for masks of different lengths, empty masks or a zero norm, so such a pair never
// reaches a threshold above 0.
float maskCosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 0.0f;
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const float norms = std::sqrt(na) * std::sqrt(nb);
    return norms > 0.0f ? dot / norms : 0.0f;
}

using Clock = std::chrono::steady_clock;
double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

}  // namespace

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         SegmentationChunkStream& chunks,
                                                                         std::stop_token stopToken) const {
    const auto& settings = config_;
    const double windowSeconds = settings.segmentation.windowDurationSeconds;
    const int sampleRate = settings.segmentation.sampleRate;
    // Clamped: a window duration of any size converts without overflow.
    const std::int64_t windowLength = settings.samplesPerWindow();
    const std::int64_t sampleCount = audioSource.sampleCount();
    // A filter-bank batch holds at most 32 windows, even when the model accepts more.
    const auto fbankBatchSize = static_cast<std::size_t>(std::min<std::int64_t>(modelBatchLimit_, 32));
    // PLDA batches use the configured size, capped by the model limit and never below 1.
    const auto pldaBatchSize = static_cast<std::size_t>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(modelBatchLimit_, settings.embedding.batchSize)));
    const bool excludeOverlap = settings.embedding.excludeOverlap;
    // Non-null only when the skip strategy is MaskSimilarity; every reuse step tests it.
    const auto* similarity = std::get_if<OfflineDiarizerConfig::MaskSimilarity>(&settings.embedding.skipStrategy);

    std::vector<float> window;
    try {
        // One window buffer is reused for every chunk. A negative length gives an empty buffer,
        // and a length the library refuses becomes processingFailed.
        window.assign(static_cast<std::size_t>(std::max<std::int64_t>(windowLength, 0)), 0.0f);
    } catch (const std::length_error&) {
        throw OfflineDiarizationError::processingFailed("analysis window of " + std::to_string(windowLength) +
                                                        " samples is too long");
    } catch (const std::bad_alloc&) {
        throw OfflineDiarizationError::processingFailed("analysis window of " + std::to_string(windowLength) +
                                                        " samples is too long");
    }
    std::vector<ArrayPointer> waitingWindows;
    std::vector<ChunkBatchInfo> waitingInfos;
    waitingWindows.reserve(fbankBatchSize);
    waitingInfos.reserve(fbankBatchSize);
    std::vector<std::vector<float>> waitingEmbeddings;
    std::vector<TimedEmbedding> waitingRecords;
    waitingEmbeddings.reserve(pldaBatchSize);
    waitingRecords.reserve(pldaBatchSize);
    std::vector<TimedEmbedding> result;
    result.reserve(static_cast<std::size_t>(std::max(0, settings.embedding.batchSize)) * 8);
    std::map<int, CachedSpeakerEmbedding> cache;

    std::int64_t windowsRead = 0, fbankBatches = 0, maskEvaluations = 0, emptyMasks = 0, fallbackMasks = 0,
                 validMasks = 0, skippedEmbeddings = 0, pldaBatches = 0, pldaVectors = 0;
    double activeFrameSum = 0.0;
    Clock::duration fbankTime{}, maskTime{}, resampleTime{}, embeddingTime{}, pldaTime{};

    try {
        // A warm-up failure is only logged, and the run goes on.
        warmUp();
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
    }

    // Gives each waiting record its projection and moves it into result. Embeddings and records
    // are pushed in pairs, so index i of each belongs together.
    const auto runPlda = [&] {
        const auto start = Clock::now();
        // Checked when a batch is flushed, so a missing transform only fails the run once some
        // mask has produced an embedding.
        if (!pldaTransform_) throw OfflineDiarizationError::modelNotLoaded("PLDA transform");
        auto projections = pldaTransform_->transform(waitingEmbeddings, stopToken);
        pldaTime += Clock::now() - start;
        pldaVectors += static_cast<std::int64_t>(projections.size());
        ++pldaBatches;
        // Projections are matched to records by index, so a count mismatch fails the run.
        if (projections.size() != waitingRecords.size())
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(waitingRecords.size()) + ", got " +
                                                            std::to_string(projections.size()) + ")");
        for (std::size_t i = 0; i < waitingRecords.size(); ++i) {
            waitingRecords[i].rho128 = std::move(projections[i]);
            result.push_back(std::move(waitingRecords[i]));
        }
        waitingRecords.clear();
        waitingEmbeddings.clear();
    };

    // Scratch buffers kept across chunks and refilled for each one.
    std::vector<float> transposed;
    std::vector<char> overlap;
    const auto processChunk = [&](const ChunkBatchInfo& info, const ArrayPointer& features) {
        const int frames = info.numFrames;
        const int speakers = info.numSpeakers;
        if (frames == 0 || speakers == 0) return;
        // The minimum active frames is the ceiling of minSegmentDuration / frameDuration, at least
        // 1. For 0.51 s over 0.02 s frames that is 26; without a positive frame duration it is 1.
        const double minimumActive =
            info.frameDuration > 0.0 ? static_cast<double>(std::max<std::int64_t>(
                                           1, static_cast<std::int64_t>(std::ceil(
                                                  settings.embedding.minSegmentDurationSeconds / info.frameDuration))))
                                     : 1.0;
        const auto minimumActiveFrames = static_cast<float>(minimumActive);
        overlap.assign(static_cast<std::size_t>(frames), 0);
        // A frame counts as overlap when two or more speakers are above activeWeight there.
        // Without excludeOverlap, every flag stays 0.
        if (excludeOverlap) {
            for (int f = 0; f < frames; ++f) {
                int active = 0;
                for (int s = 0; s < speakers; ++s)
                    if (info.speakerWeights[static_cast<std::size_t>(f * speakers + s)] > activeWeight) ++active;
                overlap[static_cast<std::size_t>(f)] = active >= 2;
            }
        }
        // Speaker by speaker, so that every mask is one contiguous range.
        transposed.assign(static_cast<std::size_t>(frames) * static_cast<std::size_t>(speakers), 0.0f);
        for (int f = 0; f < frames; ++f)
            for (int s = 0; s < speakers; ++s)
                transposed[static_cast<std::size_t>(s * frames + f)] =
                    info.speakerWeights[static_cast<std::size_t>(f * speakers + s)];

        for (int s = 0; s < speakers; ++s) {
            ++maskEvaluations;
            auto maskStart = Clock::now();
            std::vector<float> mask(static_cast<std::size_t>(frames));
            loadRange(transposed.data(), static_cast<std::int64_t>(s) * frames, frames, mask.data());
            float sum = 0.0f;
            for (const float v : mask) sum += v;
            // A speaker with no weight in this chunk produces no record.
            if (sum <= 0.0f) {
                maskTime += Clock::now() - maskStart;
                ++emptyMasks;
                continue;
            }
            // With excludeOverlap off, clean is just a copy of mask.
            std::vector<float> clean = mask;
            if (excludeOverlap)
                for (int f = 0; f < frames; ++f)
                    if (overlap[static_cast<std::size_t>(f)]) clean[static_cast<std::size_t>(f)] = 0.0f;
            float cleanSum = 0.0f;
            for (const float v : clean) cleanSum += v;
            // The speaker is dropped when the clean weight is below 20% of the frame count. For
            // example, 589 frames need a clean sum of at least 117.8.
            if (cleanSum < 0.2f * static_cast<float>(frames)) {
                maskTime += Clock::now() - maskStart;
                ++emptyMasks;
                continue;
            }
            std::vector<float> used;
            float usedSum = 0.0f;
            // When the clean weight passes the 20% test but falls short of the minimum active
            // frames, the raw mask is used instead, overlap included, and the case is counted in
            // fallbackMasks.
            if (cleanSum >= minimumActiveFrames) {
                used = std::move(clean);
                usedSum = cleanSum;
            } else {
                used = std::move(mask);
                usedSum = sum;
                ++fallbackMasks;
            }
            const auto resampleStart = Clock::now();
            maskTime += resampleStart - maskStart;
            if (usedSum <= 0.0f) {
                ++emptyMasks;
                continue;
            }
            std::vector<float> resampled;
            // The weight input has weightFrameCount_ frames, so the mask is linearly resampled to
            // that length; a mask of equal length is copied as it is. With no positive frame
            // count, resampled stays empty and the speaker is dropped below.
            if (weightFrameCount_ >= 1) {
                resampled =
                    frames == weightFrameCount_ ? used : makeLinearResamplePlan(frames, weightFrameCount_).apply(used);
            }
            float weightSum = 0.0f;
            for (const float v : resampled) weightSum += v;
            const auto embeddingStart = Clock::now();
            resampleTime += embeddingStart - resampleStart;
            if (resampled.empty() || weightSum <= 0.0f) {
                ++emptyMasks;
                continue;
            }
            std::vector<float> vector;
            bool reused = false;
            // A mask whose cosine with the last mask embedded for the same speaker index reaches
            // the threshold reuses that vector and skips the model.
            if (similarity) {
                if (const auto cached = cache.find(s); cached != cache.end()) {
                    if (maskCosine(used, cached->second.mask) >= similarity->threshold) {
                        vector = cached->second.embedding;
                        ++skippedEmbeddings;
                        reused = true;
                    }
                }
            }
            if (!reused) {
                // Every speaker of a chunk shares the chunk's filter-bank output; only the weights
                // differ.
                vector = embedding(features, makeWeightArray(resampled));
                embeddingTime += Clock::now() - embeddingStart;
                // Only newly computed vectors refresh the cache, so a run of similar masks keeps
                // being compared with the mask that was actually embedded.
                if (similarity) cache[s] = CachedSpeakerEmbedding{used, vector};
            }
            int startFrame = 0, endFrame = 0;
            bool any = false;
            // The extent runs from the first to the last frame above activeWeight, gaps included.
            // Active frames 3 to 40 plus frame 55 give startFrame 3 and endFrame 55.
            for (int f = 0; f < frames; ++f) {
                if (used[static_cast<std::size_t>(f)] > activeWeight) {
                    if (!any) startFrame = f;
                    endFrame = f;
                    any = true;
                }
            }
            // With no frame above activeWeight, the record covers frame 0 only.
            if (!any) endFrame = startFrame;
            ++validMasks;
            activeFrameSum += usedSum;
            TimedEmbedding record;
            record.chunkIndex = info.chunkIndex;
            record.speakerIndex = s;
            record.startFrame = startFrame;
            record.endFrame = endFrame;
            record.startTime = info.chunkOffsetSeconds + info.frameDuration * startFrame;
            // endTime includes the whole last frame. With offset 10 s, frames of 0.02 s and frames
            // 3 to 55, the record runs from 10.06 s to 11.12 s.
            record.endTime = info.chunkOffsetSeconds + info.frameDuration * (endFrame + 1);
            record.frameWeights = std::move(used);
            // The record keeps a copy; the original vector goes to the PLDA queue.
            record.embedding256 = vector;
            waitingEmbeddings.push_back(std::move(vector));
            waitingRecords.push_back(std::move(record));
            // Flushing as soon as the queue is full keeps every PLDA batch at pldaBatchSize except
            // the last.
            if (waitingEmbeddings.size() >= pldaBatchSize) runPlda();
        }
    };

    // Runs the filter-bank model once over every waiting window, then gives each chunk its own
    // output, in order.
    const auto runFbankBatch = [&] {
        const auto start = Clock::now();
        const auto features = fbankFeatures(waitingWindows);
        fbankTime += Clock::now() - start;
        ++fbankBatches;
        if (features.size() != waitingInfos.size())
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            std::to_string(features.size()) + " vs " +
                                                            std::to_string(waitingInfos.size()) + ")");
        for (std::size_t i = 0; i < waitingInfos.size(); ++i) processChunk(waitingInfos[i], features[i]);
        // The similarity cache lasts for one filter-bank batch, so a vector is only reused between
        // chunks of the same batch.
        if (similarity) cache.clear();
        waitingWindows.clear();
        waitingInfos.clear();
    };

    // next receives the token too. A stop noticed after a chunk has arrived throws
    // CancellationError.
    while (auto chunk = chunks.next(stopToken)) {
        if (stopToken.stop_requested()) throw platform::CancellationError();
        const int frames = chunk->numFrames;
        // A chunk with no frames, no speakers, or fewer weights than frames × speakers is skipped
        // and yields no record.
        if (frames <= 0 || chunk->numSpeakers <= 0 ||
            chunk->speakerWeights.size() <
                static_cast<std::size_t>(frames) * static_cast<std::size_t>(chunk->numSpeakers))
            continue;
        // A missing frame duration is derived from the window: 10 s over 589 frames gives about
        // 0.017 s.
        const double frameDuration = chunk->frameDuration > 0.0 ? chunk->frameDuration : windowSeconds / frames;
        const double offset =
            std::isfinite(chunk->chunkOffsetSeconds) ? chunk->chunkOffsetSeconds : windowSeconds * chunk->chunkIndex;
        const double firstSample = std::round(offset * sampleRate);
        // The first sample is clamped to the recording. An offset of 30 s at 16000 Hz gives sample
        // 480000.
        const auto start = static_cast<std::int64_t>(std::clamp(firstSample, 0.0, static_cast<double>(sampleCount)));
        const std::int64_t end = std::min(sampleCount, start + windowLength);
        if (end - start <= 0) continue;
        // Zeroed each time, so that samples from an earlier chunk do not reach a short final
        // window.
        std::fill(window.begin(), window.end(), 0.0f);
        audioSource.copySamples(window.data(), start, windowLength);
        // makeAudioArray keeps only the leading end - start samples, and the rest of its input is
        // zeros.
        waitingWindows.push_back(makeAudioArray(window.data(), end - start));
        ++windowsRead;
        waitingInfos.push_back(ChunkBatchInfo{chunk->chunkIndex, offset, frameDuration, frames, chunk->numSpeakers,
                                              std::move(chunk->speakerWeights)});
        if (waitingWindows.size() >= fbankBatchSize) runFbankBatch();
    }
    // The partial filter-bank batch is flushed first, because it can still queue embeddings; the
    // partial PLDA batch follows.
    if (!waitingWindows.empty()) runFbankBatch();
    if (!waitingEmbeddings.empty()) runPlda();

    if (validMasks == 0) {
        logger_.debug("Embedding extractor produced no valid speaker masks");
    } else {
        logger_.debug("Embedding masks generated: " + std::to_string(result.size()) +
                      " (meanActiveFrames=" + fixed(activeFrameSum / static_cast<double>(validMasks), 2) +
                      ", fallbackMasks=" + std::to_string(fallbackMasks) +
                      ", emptyMasks=" + std::to_string(emptyMasks) + ")");
    }
    // The timing summary is written only when some work was done. per() returns 0 for a zero count
    // instead of dividing.
    if (windowsRead > 0 || maskEvaluations > 0 || pldaVectors > 0) {
        const auto per = [](double total, std::int64_t count) {
            return fixed(count >= 1 ? total / static_cast<double>(count) : 0.0, 3);
        };
        std::string line =
            "Embedding timings: fbankTotal=" + fixed(ms(fbankTime), 2) +
            "ms (perWindow=" + per(ms(fbankTime), windowsRead) + "ms), maskPrepTotal=" + fixed(ms(maskTime), 2) +
            "ms (perEval=" + per(ms(maskTime), maskEvaluations) + "ms), resampleTotal=" + fixed(ms(resampleTime), 2) +
            "ms (perValid=" + per(ms(resampleTime), validMasks) + "ms), embeddingTotal=" + fixed(ms(embeddingTime), 2) +
            "ms (perValid=" + per(ms(embeddingTime), validMasks) + "ms), pldaTotal=" + fixed(ms(pldaTime), 2) +
            "ms (perValid=" + per(ms(pldaTime), validMasks) + "ms), batches(fbank=" + std::to_string(fbankBatches) +
            ", plda=" + std::to_string(pldaBatches) + ")";
        if (skippedEmbeddings > 0)
            line += ", skipped=" + std::to_string(skippedEmbeddings) + "/" + std::to_string(validMasks);
        logger_.debug(line);
        // The same line also goes to standard error.
        writeProfilingLine(line);
    }
    return result;
}

// Replays a finished segmentation as a stream and runs the streaming overload on it.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stopToken) const {
    SegmentationChunkStream stream;
    for (int c = 0; c < segmentation.numChunks; ++c) {
        SegmentationChunk chunk;
        chunk.chunkIndex = c;
        chunk.chunkOffsetSeconds = segmentation.chunkOffsets[static_cast<std::size_t>(c)];
        chunk.frameDuration = segmentation.frameDuration;
        chunk.numFrames = segmentation.framesIn(c);
        chunk.numClasses = segmentation.numClasses;
        chunk.numSpeakers = segmentation.numSpeakers;
        // first is a frame index into the flat arrays. Rows therefore start at first × speakers in
        // the weights and at first × classes in the log-probabilities.
        const auto first = static_cast<std::size_t>(segmentation.windowFrameStart[static_cast<std::size_t>(c)]);
        const auto frames = static_cast<std::size_t>(chunk.numFrames);
        const auto speakers = static_cast<std::size_t>(chunk.numSpeakers);
        const auto classes = static_cast<std::size_t>(chunk.numClasses);
        chunk.speakerWeights.assign(
            segmentation.speakerWeights.begin() + static_cast<std::ptrdiff_t>(first * speakers),
            segmentation.speakerWeights.begin() + static_cast<std::ptrdiff_t>((first + frames) * speakers));
        chunk.logProbs.assign(segmentation.logProbs.begin() + static_cast<std::ptrdiff_t>(first * classes),
                              segmentation.logProbs.begin() + static_cast<std::ptrdiff_t>((first + frames) * classes));
        stream.offer(std::move(chunk));
    }
    // Every chunk is queued before reading starts, and the stream is marked finished so the loop
    // ends after the last chunk.
    stream.finish();
    return extractEmbeddings(audioSource, stream, stopToken);
}

}  // namespace sonvex
