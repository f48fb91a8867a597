// The first half of a whole-recording run: a segmentation worker and an
// embedding worker joined by an unbounded stream of segmentation chunks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/Core/System/Elapsed.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineSegmentationProcessor.hpp"
#include "SonvexAudio/OfflineDiarization/SegmentationChunkStream.hpp"

namespace sonvex {

namespace {

using Clock = std::chrono::steady_clock;

// Tries precisions 1 through 17 and returns the first "%g" text that strtod reads back as exactly
// the same value; for example, 0.1 already matches at precision 1 and gives "0.1". A NaN never
// compares equal to itself, so it falls through to the 17-digit text.
std::string decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    // The shortest text that reads back to the same value.
    for (int precision = 1; precision <= 17; ++precision) {
        char shorter[64];
        std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
        if (std::strtod(shorter, nullptr) == value) return shorter;
    }
    return buffer;
}

// The first error of a run; later ones are consequences of it.
class FirstError {
public:
    // Only the first non-null exception is stored, and later ones are dropped. A null pointer
    // leaves the slot open for a real error.
    void keep(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::move(error);
    }
    // Returns a copy of the stored pointer, taken under the lock, so either worker may read it
    // while the other is writing.
    std::exception_ptr get() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    // Mutable so that the const get() can still lock.
    mutable std::mutex mutex_;
    std::exception_ptr error_;
};

}  // namespace

// Wraps the owned samples in an in-memory source and records no loading time.
PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio, const ProgressCallback& progressCallback,
                                                    std::stop_token stopToken) {
    return prepare(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), 0.0, progressCallback,
                   std::move(stopToken));
}

// The order matters: the configuration, the source and every sample are checked before any model
// is loaded, and cancellation is checked before the workers start. A failure at any of these steps
// throws before a thread exists.
PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds,
                                                    const ProgressCallback& progressCallback,
                                                    std::stop_token stopToken) {
    config_.validate();
    if (!audioSource) throw OfflineDiarizationError::processingFailed("No audio source to prepare");
    // One NaN or infinity would turn its windows' features into NaN and move
    // every segment after it; the recording is read once and refused before
    // any model runs.
    OfflineEmbeddingExtractor::requireUsableSamples(*audioSource, 0, audioSource->sampleCount());
    // Loads models on first use only; models() is read again afterwards because loading may still
    // leave none.
    if (!models()) prepareModels(std::nullopt, nullptr, false, stopToken);
    const std::optional<OfflineDiarizerModels> loaded = models();
    if (!loaded) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    if (stopToken.stop_requested()) throw platform::CancellationError();

    const auto start = Clock::now();
    const std::int64_t sampleCount = audioSource->sampleCount();
    // The step is at least 1, so the division cannot be by zero. The expected count rounds up and
    // is at least 1; for example, 100000 samples with a step of 16000 give (100000 + 15999) /
    // 16000 = 7 progress steps.
    const std::int64_t step = std::max<std::int64_t>(1, config_.samplesPerStep());
    const auto expected = static_cast<int>(std::max<std::int64_t>(1, (sampleCount + step - 1) / step));

    SegmentationChunkStream stream;
    std::stop_source workersStop;
    FirstError firstError;
    // The caller's cancellation reaches both workers.
    const std::stop_callback forwardStop(stopToken, [&workersStop] { workersStop.request_stop(); });

    std::optional<SegmentationOutput> segmentation;
    double segmentationSeconds = 0.0;
    std::optional<std::vector<TimedEmbedding>> embeddings;
    double embeddingSeconds = 0.0;

    // Closes the stream with the stored first error rather than the one just raised, so the reader
    // sees the run's original failure. It then stops both workers.
    const auto fail = [&](std::exception_ptr error) {
        firstError.keep(error);
        stream.finish(firstError.get());
        workersStop.request_stop();
    };

    {
        // Both threads copy the models and the configuration. They join when the block ends, with
        // the embedding worker first, and that join is what orders their writes to the result
        // variables before the reads below. Each chunk reports progress as chunkIndex + 1 out of
        // expected before it is offered to the stream, and offer's result goes back to the
        // processor.
        std::jthread segmentationWorker([&, models = *loaded, config = config_] {
            try {
                const OfflineSegmentationProcessor processor;
                const auto workerStart = Clock::now();
                auto output = processor.process(
                    *audioSource, *models.segmentationModel, config,
                    [&](const SegmentationChunk& chunk) {
                        if (progressCallback) progressCallback(chunk.chunkIndex + 1, expected);
                        return stream.offer(chunk);
                    },
                    workersStop.get_token());
                // The stream is ended before the output is stored, so the embedding reader stops
                // waiting as soon as segmentation is done.
                stream.finish();
                segmentationSeconds = secondsSince(workerStart);
                segmentation = std::move(output);
            } catch (...) {
                fail(std::current_exception());
            }
        });
        // Reads chunks from the stream as segmentation produces them, so embedding overlaps
        // segmentation instead of following it.
        std::jthread embeddingWorker([&, models = *loaded, config = config_] {
            try {
                const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
                const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, plda, config);
                const auto workerStart = Clock::now();
                auto result = extractor.extractEmbeddings(*audioSource, stream, workersStop.get_token());
                embeddingSeconds = secondsSince(workerStart);
                embeddings = std::move(result);
            } catch (...) {
                // Marks the stream as no longer read before the error is recorded and the stream
                // is closed.
                stream.cancelReading();
                fail(std::current_exception());
            }
        });
    }  // both workers have ended here

    // A cancellation raised in a worker also arrives here and is rethrown as it was.
    if (const auto error = firstError.get()) std::rethrow_exception(error);
    if (!segmentation || !embeddings)
        throw OfflineDiarizationError::processingFailed("Offline preparation workers ended without complete results");

    logger_.debug("Segmentation completed in " + decimal(segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings->size()) + " vectors in " +
                  decimal(embeddingSeconds) + "s (async)");
    PreparedDiarization prepared;
    prepared.audioSource = std::move(audioSource);
    prepared.segmentation = std::move(*segmentation);
    prepared.timedEmbeddings = std::move(*embeddings);
    prepared.audioLoadingSeconds = audioLoadingSeconds;
    prepared.segmentationSeconds = segmentationSeconds;
    prepared.embeddingExtractionSeconds = embeddingSeconds;
    // Timing starts after model loading, so this wall time covers only the two workers and the
    // assembly of the record.
    prepared.prepareWallSeconds = secondsSince(start);
    return prepared;
}

}  // namespace sonvex
