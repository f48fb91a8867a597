// One chunk through the loudness gate, the encoder (prefetched, or single,
// split or stateful now), the prefetch of the next chunk and the decode,
// committed all at once when every step succeeded.
#include <exception>

#include "Platform/Dispatch/TaskGroup.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLState.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Environment.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Core/System/OperatingSystemVersion.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualEncoderRun.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualEncoder.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;

namespace {

// What the encoder stage leaves for the chunk's commit.
struct EncoderStage {
    multilingualencoder::Outputs outputs;
    std::shared_ptr<MLMultiArray> cacheChannel, cacheTime, cacheLen, melCache;
    std::shared_ptr<platform::ml::MLState> encoderState;
    std::uint64_t prepNanos = 0;
    std::uint64_t encNanos = 0;
};

}  // namespace

bool StreamingNemotronMultilingualAsrManager::smartSpeculativeEnabled() {
    return !isExplicitlyDisabled(platform::environmentValue("SONVEXAUDIO_ENABLE_SMART_SPECULATIVE"));
}

StreamingNemotronMultilingualAsrManager::ChunkOutcome StreamingNemotronMultilingualAsrManager::processChunkLocked(
    std::span<const float> chunk, const std::vector<float>* nextChunk, Lock& lock) {
    if (!melExtractor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ ||
        !tokenizer_)
        throw ASRError::notInitialized();
    const std::uint64_t generation = streamGeneration_;

    // The loudness gate. Its run of quiet chunks is committed with the chunk.
    std::int64_t quietRun = vadConsecutiveLowChunks_;
    if (const float threshold = vadRmsThreshold(); threshold > 0) {
        if (!multilingualencoder::isQuiet(chunk, threshold)) {
            quietRun = 0;
        } else if (++quietRun >= vadHangoverChunks()) {
            ++chunkCount_;
            vadConsecutiveLowChunks_ = quietRun;
            ++vadSkipCount_;
            absoluteFrameBase_ += static_cast<std::int64_t>(chunk.size()) / multilingualencoder::samplesPerWindow;
            return ChunkOutcome::skipped;
        }
    }

    // The encoder stage works on copies: the stream's caches, mel cache,
    // encoder state and prefetched outputs change only at the commit.
    EncoderStage stage;
    stage.cacheChannel = cacheChannel_;
    stage.cacheTime = cacheTime_;
    stage.cacheLen = cacheLen_;
    stage.melCache = melCache_;
    stage.encoderState = encoderState_;
    const std::uint64_t prepStart = platform::monotonicNanoseconds();
    if (prefetchedEncoded_) {
        // Prefetched while the previous chunk decoded: the caches and the
        // mel cache are already past this chunk.
        stage.outputs.encoded = prefetchedEncoded_;
        stage.outputs.projection = prefetchedEncoderProj_;
        stage.outputs.frames = prefetchedEncoded_->shape()[2];
        stage.prepNanos = platform::monotonicNanoseconds() - prepStart;
    } else {
        const auto mel = prefetchedMel_ ? prefetchedMel_ : melExtractor_->extract(chunk);
        const std::uint64_t encoderStart = platform::monotonicNanoseconds();
        stage.prepNanos = encoderStart - prepStart;
        auto melInput = makeEncoderMelInputLocked(*mel);
        const bool stateful = encoderState_ && encoder_->singleModel() && OperatingSystemVersion::isAtLeast({15, 0, 0});
        platform::ml::MLDictionaryFeatureProvider::Dictionary inputs{
            {"mel", std::move(melInput)},
            {"mel_length", multilingualencoder::int32Scalar(config_.totalMelFrames)},
            {"cache_len", cacheLen_},
            {"prompt_id", multilingualencoder::int32Scalar(currentPromptId_)},
        };
        if (!stateful) {
            inputs.emplace("cache_channel", cacheChannel_);
            inputs.emplace("cache_time", cacheTime_);
        }
        const platform::ml::MLDictionaryFeatureProvider input(std::move(inputs));
        // The models stay alive through the call even when a clean-up
        // releases them meanwhile.
        const auto encoder = encoder_;
        const auto options = encoderPredictionOptions_;
        std::shared_ptr<platform::ml::MLState> state;
        if (stateful) state = multilingualencoder::copyState(*encoder->singleModel(), *encoderState_);
        std::shared_ptr<platform::ml::MLFeatureProvider> output;
        lock.unlock();
        try {
            if (stateful) {
                output = encoder->singleModel()->prediction(input, *state,
                                                            options ? *options : platform::ml::MLPredictionOptions{});
            } else if (options && encoder->singleModel()) {
                output = encoder->singleModel()->prediction(input, *options);
            } else {
                output = encoder->prediction(input);
            }
        } catch (...) {
            lock.lock();
            if (generation != streamGeneration_) return ChunkOutcome::voided;
            throw;
        }
        lock.lock();
        if (generation != streamGeneration_) return ChunkOutcome::voided;
        stage.outputs = multilingualencoder::read(*output);
        if (stateful) {
            stage.encoderState = std::move(state);
        } else {
            if (stage.outputs.cacheChannel) stage.cacheChannel = stage.outputs.cacheChannel;
            if (stage.outputs.cacheTime) stage.cacheTime = stage.outputs.cacheTime;
        }
        if (stage.outputs.cacheLen) stage.cacheLen = stage.outputs.cacheLen;
        stage.melCache = makeMelCacheLocked(*mel);
        stage.encNanos = platform::monotonicNanoseconds() - encoderStart;
    }

    // The next chunk's mel and encoder run while this one decodes.
    platform::TaskGroup<std::optional<PrefetchResult>> prefetch;
    if (nextChunk) {
        PrefetchInputs inputs;
        inputs.nextChunk = *nextChunk;
        inputs.encoderIsStateful = stage.encoderState && OperatingSystemVersion::isAtLeast({15, 0, 0});
        inputs.cacheChannel = stage.cacheChannel;
        inputs.cacheTime = stage.cacheTime;
        inputs.cacheLen = stage.cacheLen;
        inputs.melCache = stage.melCache;
        inputs.melExtractor = prefetchMelExtractor_;
        inputs.promptId = currentPromptId_;
        inputs.totalMelFrames = config_.totalMelFrames;
        inputs.melFeatures = config_.melFeatures;
        inputs.preEncodeCache = config_.preEncodeCache;
        inputs.encoder = encoder_;
        inputs.vadRmsThreshold = vadRmsThreshold();
        if (prefetchWanted(inputs))
            prefetch.addTask([inputs = std::move(inputs)](std::stop_token) { return prefetchNextChunk(inputs); });
    }

    ChunkDecode decode = beginChunkDecodeLocked();
    try {
        // The speculative-blank scan when its models and the chunk's
        // projection are there and the switch leaves it on; else the greedy
        // paths.
        if (smartSpeculativeEnabled() && jointNoEncProjBatched_ && decoder_ && stage.outputs.projection)
            decodeSmartSpeculativeLocked(decode, *stage.outputs.encoded, stage.outputs.projection);
        else
            decodeGreedyLocked(decode, *stage.outputs.encoded, stage.outputs.projection);
    } catch (...) {
        abandonChunkDecodeLocked(decode);
        throw;
    }
    const std::uint64_t decodeEnd = platform::monotonicNanoseconds();

    // A failed prefetch is no result: the next chunk encodes inline and
    // reports its own failure.
    std::optional<PrefetchResult> prefetched;
    if (prefetch.inFlight() > 0) {
        lock.unlock();
        try {
            prefetched = *prefetch.next();
        } catch (...) {
            logger_.warning("Prefetch of the next chunk failed; it will be encoded inline: " +
                            ASRError::describe(std::current_exception()));
        }
        lock.lock();
        if (generation != streamGeneration_) return ChunkOutcome::voided;
    }

    cacheChannel_ = std::move(stage.cacheChannel);
    cacheTime_ = std::move(stage.cacheTime);
    cacheLen_ = std::move(stage.cacheLen);
    melCache_ = std::move(stage.melCache);
    encoderState_ = std::move(stage.encoderState);
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    prefetchedMel_.reset();
    if (prefetched) {
        prefetchedEncoded_ = std::move(prefetched->encoded);
        prefetchedEncoderProj_ = std::move(prefetched->projection);
        cacheChannel_ = std::move(prefetched->cacheChannel);
        cacheTime_ = std::move(prefetched->cacheTime);
        cacheLen_ = std::move(prefetched->cacheLen);
        melCache_ = std::move(prefetched->melTail);
    }
    ++chunkCount_;
    vadConsecutiveLowChunks_ = quietRun;
    prepNanos_ += stage.prepNanos;
    encNanos_ += stage.encNanos;
    // The decode's time ends where its loop ended, not after the wait.
    decode.decodeStartNanos += platform::monotonicNanoseconds() - decodeEnd;
    commitChunkDecodeLocked(std::move(decode));
    absoluteFrameBase_ += stage.outputs.frames;
    ++processedChunks_;
    return ChunkOutcome::decoded;
}

}  // namespace sonvex
