/*
 * Diarizes a sample buffer in overlapping chunks. performCompleteDiarization plans the chunks and
 * collects the results, while processChunk zero-pads each chunk into a reused buffer, runs
 * segmentation, masks out overlapped frames, extracts one embedding per local speaker, asks the
 * speaker manager for a global id and turns frame activity into timed segments. The speaker
 * manager's state carries over across chunks and calls, so the order of chunks affects which ids
 * are assigned. initialize must come first. After cleanup, models_ is empty and both entry points
 * throw notInitialized.
 */
#include "SonvexAudio/ChunkedDiarization/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/Json/FloatFormat.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/System/Uuid.hpp"
#include "SonvexAudio/ChunkedDiarization/DiarizerError.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/System/Elapsed.hpp"

namespace sonvex {

namespace {

using Clock = std::chrono::steady_clock;

// A frame whose activity values sum to this or more holds overlapped speech
// and is left out of every embedding mask.
constexpr float overlapLimit = 2.0f;
// A local speaker's frame is active above this value, or above the lower overlapOnsetThreshold
// while another local speaker exceeds it.
constexpr float onsetThreshold = 0.3f;
constexpr float overlapOnsetThreshold = 0.15f;
// Quality scales by the embedding's L2 norm divided by this value, capped at 1.
constexpr float qualityNormScale = 10.0f;
// Beyond this a chunk's work buffer is no longer a sensible allocation.
constexpr double maxChunkSamples = static_cast<double>(std::numeric_limits<std::int32_t>::max());

}  // namespace

DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config),
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    embeddingExtractor_.emplace(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

void DiarizerManager::requireUsableAudio(std::span<const float> samples) {
    // A NaN would reach every embedding of its chunk and, through them, the
    // speaker database that later chunks and sessions match against.
    if (!allSamplesUsable(samples)) throw DiarizerError::invalidAudioData();
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
    requireUsableAudio(samples);
    if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
    // The frame count comes from the second dimension of the "segments" output shape. An all-ones
    // mask of that length uses every frame of the clip, and 10.0f takes the place of the
    // minActiveFramesCount that processChunk passes.
    const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
    const auto found = outputs.find("segments");
    std::int64_t frames = 0;
    if (found != outputs.end() && found->second.multiArrayConstraint &&
        found->second.multiArrayConstraint->shape.size() >= 2)
        frames = found->second.multiArrayConstraint->shape[1];
    if (frames < 1)
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    const auto embeddings = embeddingExtractor_->getEmbeddings(
        samples, {std::vector<float>(static_cast<std::size_t>(frames), 1.0f)}, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    // Only the first embedding returned is used.
    return embeddings.front();
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int sampleRate,
                                                              double atTime,
                                                              const std::function<void(double)>& progressHandler) {
    requireUsableAudio(samples);
    if (!models_) throw DiarizerError::notInitialized();

    // Whole seconds, halves away from zero.
    const double chunkSeconds = std::round(static_cast<double>(config_.chunkDuration));
    const double overlapSeconds = std::round(static_cast<double>(config_.chunkOverlap));
    const double chunkSamplesExact = static_cast<double>(sampleRate) * chunkSeconds;
    // Example: at 16000 Hz with a 10 s chunk and a 2 s overlap, a chunk is 160000 samples and the
    // step is 128000. An overlap of 10 s or more leaves a step below 1, and the plan is refused.
    const double stepExact = chunkSamplesExact - static_cast<double>(sampleRate) * overlapSeconds;
    // A step below one sample would never advance (or run backwards before
    // the samples); refuse such a plan before any chunk runs.
    if (sampleRate < 1 || !std::isfinite(chunkSamplesExact) || !std::isfinite(stepExact) || !std::isfinite(atTime) ||
        chunkSamplesExact < 1 || stepExact < 1 || chunkSamplesExact > maxChunkSamples)
        throw DiarizerError::processingFailed("Invalid chunk plan: sampleRate=" + std::to_string(sampleRate) +
                                              ", chunkDuration=" + platform::formatFloat(config_.chunkDuration) +
                                              ", chunkOverlap=" + platform::formatFloat(config_.chunkOverlap) +
                                              ", atTime=" + platform::formatDouble(atTime));
    // Both values are whole seconds times an integer rate, so truncating to an integer loses
    // nothing.
    const auto chunkSamples = static_cast<std::int64_t>(chunkSamplesExact);
    const auto step = static_cast<std::int64_t>(stepExact);
    const auto total = static_cast<std::int64_t>(samples.size());

    std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(chunkSamples, 1)), 0.0f);
    DiarizationResult result;
    std::vector<ChunkEmbedding> chunkEmbeddings;
    double segmentationSeconds = 0, embeddingSeconds = 0, clusteringSeconds = 0;
    int chunkIndex = 0;
    // The last chunk may be shorter, and processChunk pads it with zeros. Example: 25 s at 16 kHz
    // with a step of 160000 starts chunks at 0, 160000 and 320000, and the last one holds 80000
    // samples.
    for (std::int64_t start = 0; start < total; start += step, ++chunkIndex) {
        const std::int64_t length = std::min(total - start, chunkSamples);
        const double offset = static_cast<double>(start) / sampleRate + atTime;
        auto chunk = processChunk(samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)),
                                  buffer, chunkSamples, offset, chunkIndex);
        result.segments.insert(result.segments.end(), chunk.segments.begin(), chunk.segments.end());
        chunkEmbeddings.insert(chunkEmbeddings.end(), chunk.chunkEmbeddings.begin(), chunk.chunkEmbeddings.end());
        segmentationSeconds += chunk.segmentationSeconds;
        embeddingSeconds += chunk.embeddingSeconds;
        clusteringSeconds += chunk.clusteringSeconds;
        // Progress is the fraction of samples passed by the next start, capped at 1.
        if (progressHandler)
            progressHandler(static_cast<double>(std::min(total, start + step)) / static_cast<double>(total));
        if (start > total - step) break;  // the next start would pass the end (and must not overflow)
    }
    if (progressHandler) progressHandler(1.0);

    // processChunk builds chunk embeddings only under this same flag, so otherwise the list is
    // empty anyway.
    if (config_.exposeChunkEmbeddings) result.chunkEmbeddings = std::move(chunkEmbeddings);
    if (config_.debugMode) {
        std::unordered_map<std::string, std::vector<float>> database;
        for (const auto& [id, speaker] : speakerManager_.getAllSpeakers()) database[id] = speaker.currentEmbedding;
        result.speakerDatabase = std::move(database);
        const auto postStart = Clock::now();
        const double post = secondsSince(postStart);
        result.timings = PipelineTimings(models_->compilationDuration, 0, segmentationSeconds, embeddingSeconds,
                                         clusteringSeconds, post);
    }
    return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunk(std::span<const float> chunk, std::vector<float>& buffer,
                                                           std::int64_t chunkSamples, double offset, int chunkIndex) {
    ChunkResult out;
    const auto chunkStart = Clock::now();
    // The buffer is resized only when its length differs. The fill that follows then zeroes it, so
    // the tail of a short final chunk is silence rather than left-over samples.
    if (static_cast<std::int64_t>(buffer.size()) != chunkSamples)
        buffer.assign(static_cast<std::size_t>(chunkSamples), 0.0f);
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    const std::size_t copied = std::min(chunk.size(), buffer.size());
    if (copied > 0) std::memcpy(buffer.data(), chunk.data(), copied * sizeof(float));

    const auto segmentation = segmentationProcessor_.getSegments(std::span<const float>(buffer),
                                                                 *models_->segmentationModel, segmentationInputLength);
    out.segmentationSeconds = secondsSince(chunkStart);
    if (!embeddingExtractor_) throw DiarizerError::notInitialized();

    const auto embeddingStart = Clock::now();
    // Only the first batch entry is read. activity[f][s] is the value of local speaker s at frame
    // f.
    const auto& activity = segmentation.segments.front();
    const std::size_t frames = activity.size();
    const std::size_t speakers = frames > 0 ? activity.front().size() : 0;
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames, 0.0f));
    // A frame keeps each speaker's value unless the values of all speakers sum to 2 or more.
    // Example: 0.9, 0.8 and 0.4 sum to 2.1, so that frame is zero in every mask.
    for (std::size_t s = 0; s < speakers; ++s)
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (float v : activity[f]) sum += v;
            masks[s][f] = sum < overlapLimit ? activity[f][s] : 0.0f;
        }
    const auto embeddings =
        embeddingExtractor_->getEmbeddings(std::span<const float>(buffer), masks, config_.minActiveFramesCount);
    out.embeddingSeconds = secondsSince(embeddingStart);

    // Total soft activity per local speaker, in frame units.
    std::vector<float> speakerActivity(speakers, 0.0f);
    for (std::size_t s = 0; s < speakers; ++s)
        for (std::size_t f = 0; f < frames; ++f) speakerActivity[s] += activity[f][s];

    const auto clusteringStart = Clock::now();
    std::vector<std::string> globalIds(speakers);
    // To get a global id, a speaker needs activity strictly above minActiveFramesCount and a valid
    // embedding. Its duration is frames × 0.016875 s, so 200 frames give 3.375 s.
    for (std::size_t s = 0; s < speakers && s < embeddings.size(); ++s) {
        if (!(config_.minActiveFramesCount < speakerActivity[s])) continue;
        if (!audioValidation_.validateEmbedding(embeddings[s])) continue;
        const float duration = speakerActivity[s] * static_cast<float>(frameStep);
        if (auto speaker = speakerManager_.assignSpeaker(embeddings[s], duration)) globalIds[s] = speaker->id;
    }
    out.clusteringSeconds = secondsSince(clusteringStart);

    // This gate uses >=, but a speaker whose activity equals the threshold has no global id, and
    // close then returns without a segment.
    for (std::size_t s = 0; s < speakers; ++s) {
        if (!(speakerActivity[s] >= config_.minActiveFramesCount)) continue;
        std::vector<TimedSpeakerSegment> found;
        auto close = [&](std::size_t a, std::size_t b) {
            if (globalIds[s].empty() || s >= embeddings.size()) return;
            const double startTime = offset + static_cast<double>(a) * frameStep;
            const double endTime = offset + static_cast<double>(b) * frameStep;
            if (!(static_cast<float>(endTime - startTime) >= config_.minSpeechDuration)) return;
            float squares = 0;
            for (float v : embeddings[s]) squares += v * v;
            // Quality is the speaker's whole-chunk activity divided by the segment's length in
            // frames, times min(norm/10, 1). Example: activity 120 over a 100-frame segment with a
            // norm of 12 gives 1.2.
            const float quality =
                speakerActivity[s] / static_cast<float>(b - a) * std::min(std::sqrt(squares) / qualityNormScale, 1.0f);
            found.emplace_back(globalIds[s], embeddings[s], static_cast<float>(startTime), static_cast<float>(endTime),
                               quality);
        };
        bool inSegment = false;
        std::size_t segmentStart = 0;
        // The onset threshold drops from 0.3 to 0.15 on frames where another local speaker is
        // above 0.3.
        for (std::size_t f = 0; f < frames; ++f) {
            bool othersActive = false;
            for (std::size_t o = 0; o < speakers; ++o)
                if (o != s && activity[f][o] > onsetThreshold) othersActive = true;
            const bool active = activity[f][s] > (othersActive ? overlapOnsetThreshold : onsetThreshold);
            if (active && !inSegment) {
                inSegment = true;
                segmentStart = f;
            } else if (!active && inSegment) {
                inSegment = false;
                close(segmentStart, f);
            }
        }
        // A segment still open at the last frame closes at the chunk's end frame.
        if (inSegment) close(segmentStart, frames);
        out.segments.insert(out.segments.end(), found.begin(), found.end());
    }
    // The sort is stable, so segments with equal starts keep the order of their local speakers.
    std::stable_sort(out.segments.begin(), out.segments.end(),
                     [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                         return a.startTimeSeconds < b.startTimeSeconds;
                     });

    // Each chunk embedding spans from the speaker's first frame to one past its last frame with
    // any positive activity. Only speakers that received a global id get one.
    if (config_.exposeChunkEmbeddings) {
        for (std::size_t s = 0; s < speakers && s < embeddings.size(); ++s) {
            if (globalIds[s].empty()) continue;
            std::optional<std::size_t> first, last;
            for (std::size_t f = 0; f < frames; ++f)
                if (activity[f][s] > 0) {
                    if (!first) first = f;
                    last = f;
                }
            if (!first) continue;
            ChunkEmbedding embedding;
            embedding.speakerId = globalIds[s];
            embedding.chunkIndex = chunkIndex;
            embedding.speakerIndex = static_cast<int>(s);
            embedding.startTimeSeconds = offset + static_cast<double>(*first) * frameStep;
            embedding.endTimeSeconds = offset + static_cast<double>(*last + 1) * frameStep;
            embedding.embedding256 = embeddings[s];
            out.chunkEmbeddings.push_back(std::move(embedding));
        }
    }
    return out;
}

}  // namespace sonvex
