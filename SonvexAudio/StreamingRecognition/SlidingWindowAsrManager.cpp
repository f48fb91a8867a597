// The sliding-window recogniser's life cycle: loading, the audio intake on
// the recogniser thread, the window schedule, the end of a stream, reset,
// cancellation and error recovery.
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrManager.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <future>
#include <thread>

#include "Platform/Json/FloatFormat.hpp"
#include "Platform/System/PlatformError.hpp"
#include "Platform/System/Uuid.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex {

// The recogniser thread with its stop source; `done` is ready once the body
// has returned and released the manager's lock.
struct SlidingWindowAsrManager::RecognizerTask {
    std::stop_source stop;
    std::promise<void> finished;
    // Shared, so the destructor, startStreaming, finish and cancel can each wait on the same
    // completion without consuming it.
    std::shared_future<void> done = finished.get_future().share();
    std::thread thread;

    // Joins here because destroying a still-joinable std::thread calls std::terminate. By the time
    // the last reference goes, `done` has normally been waited on, so the join returns at once.
    ~RecognizerTask() {
        if (thread.joinable()) thread.join();
    }
};

namespace {

// Every path that ends a token stream because of a stop or a reset uses this same
// CancellationError.
std::exception_ptr cancellation() { return std::make_exception_ptr(platform::CancellationError()); }

// Tells the error's type by rethrowing it. Any other type, SlidingWindowAsrError included, counts
// as a real failure.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The names match the enum's own spelling, so log lines can be searched for a kind.
std::string caseNameOf(SlidingWindowAsrError::Kind kind) {
    using Kind = SlidingWindowAsrError::Kind;
    switch (kind) {
        case Kind::streamAlreadyExists:
            return "streamAlreadyExists";
        case Kind::audioBufferProcessingFailed:
            return "audioBufferProcessingFailed";
        case Kind::audioConversionFailed:
            return "audioConversionFailed";
        case Kind::modelProcessingFailed:
            return "modelProcessingFailed";
        case Kind::invalidConfiguration:
            return "invalidConfiguration";
        case Kind::modelsNotLoaded:
            return "modelsNotLoaded";
        case Kind::bufferOverflow:
            return "bufferOverflow";
    }
    return "unknown";
}

// The error as a log line writes it: its case, with what it carries.
std::string textualForm(const SlidingWindowAsrError& error) {
    // Appends at most one payload, checked in order: source, wrapped failure, configuration
    // message. A kind with none of them logs as its name alone, for example "modelsNotLoaded".
    std::string text = caseNameOf(error.kind());
    if (error.source()) return text + "(" + std::string(caseName(*error.source())) + ")";
    if (error.underlying()) return text + "(" + platform::localizedDescription(error.underlying()) + ")";
    if (error.kind() == SlidingWindowAsrError::Kind::invalidConfiguration) return text + "(" + error.message() + ")";
    return text;
}

}  // namespace

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config, DecoderStateMaker makeDecoderState)
    : config_(std::move(config)),
      makeDecoderState_(makeDecoderState ? std::move(makeDecoderState)
                                         : DecoderStateMaker([](int layers) { return TdtDecoderState::make(layers); })),
      input_(std::make_shared<platform::UnboundedStream<platform::PCMBuffer>>()) {
    logger_.info(
        "Initialized SlidingWindowAsrManager with config: chunk=" + platform::formatDouble(config_.chunkSeconds) +
        "s left=" + platform::formatDouble(config_.leftContextSeconds) +
        "s right=" + platform::formatDouble(config_.rightContextSeconds) + "s");
}

// Takes the task out under the lock, then waits with the lock released, because the recogniser
// thread has to retake the lock before it can return.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    std::shared_ptr<RecognizerTask> task;
    {
        std::lock_guard lock(mutex_);
        task = std::move(recognizerTask_);
    }
    // Stopped before its input ends, so that it does not flush.
    if (task) task->stop.request_stop();
    // Wakes a thread that is waiting for audio. Because the stop was requested first, the thread
    // returns without flushing the windows that remain.
    input_->finish();
    // Once `done` is ready, the thread has left the manager, so destroying members is no longer a
    // race. The task's own destructor joins the thread.
    if (task) task->done.wait();
}

// Measures the CPU time of the calling thread only, through POSIX's per-thread clock. Time spent
// blocked on the input or the lock is therefore never charged to window costs.
std::chrono::nanoseconds SlidingWindowAsrManager::threadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// --- State -----------------------------------------------------------------

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return transcript_.volatileText;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return transcript_.confirmed;
}

std::vector<std::int64_t> SlidingWindowAsrManager::accumulatedTokens() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokens_;
}

std::vector<std::int64_t> SlidingWindowAsrManager::accumulatedTokenTimestamps() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestamps_;
}

std::int64_t SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard lock(mutex_);
    return failedWindowCount_;
}

SlidingWindowAsrManager::WindowCosts SlidingWindowAsrManager::windowCosts() const {
    std::lock_guard lock(mutex_);
    return costs_;
}

// --- Output streams ----------------------------------------------------------

SlidingWindowAsrManager::TranscriptionUpdates SlidingWindowAsrManager::transcriptionUpdates() {
    std::lock_guard lock(mutex_);
    auto stream = std::make_shared<platform::UnboundedStream<SlidingWindowTranscriptionUpdate>>();
    // The replaced stream gets nothing more: its reader must not wait for ever.
    finishUpdateStream();
    // After finish or cancel, a new subscriber gets a stream that has already finished, rather
    // than one that nothing will ever feed.
    if (jobEnded_) {
        stream->finish();
    } else {
        updateContinuation_ = stream;
    }
    return TranscriptionUpdates(std::move(stream));
}

SlidingWindowAsrManager::TokenUpdates SlidingWindowAsrManager::tokenUpdates() {
    std::lock_guard lock(mutex_);
    // Runs first, so a stream its reader abandoned is dropped and the subscription is marked
    // closed before the checks below.
    releaseLeftTokenSubscriber();
    auto stream = std::make_shared<platform::UnboundedStream<SlidingWindowTokenUpdate>>();
    // A job has at most one token subscriber, and it must subscribe before any audio is accepted,
    // so it sees every token. Otherwise the stream ends at once: with multipleSubscribers while a
    // subscriber ID is held, and with unavailableJob if no ID is held.
    if (!tokenSubscriberID_ && !tokenSubscriptionClosed_ && !hasAcceptedAudio_) {
        tokenSubscriberID_ = platform::makeUuidString();
        tokenContinuation_ = stream;
    } else {
        using Kind = SlidingWindowTokenStreamError::Kind;
        stream->finish(std::make_exception_ptr(
            SlidingWindowTokenStreamError(tokenSubscriberID_ ? Kind::multipleSubscribers : Kind::unavailableJob)));
    }
    return TokenUpdates(std::move(stream));
}

// Closes the subscription even when there is no reader, so a later tokenUpdates call is refused.
// Callers hold the manager's lock.
void SlidingWindowAsrManager::failTokenStream(std::exception_ptr error) {
    tokenSubscriptionClosed_ = true;
    if (tokenContinuation_) {
        tokenContinuation_->finish(std::move(error));
        tokenContinuation_.reset();
    }
}

void SlidingWindowAsrManager::releaseLeftTokenSubscriber() {
    // The manager finishes and drops the stream itself; one still held but
    // terminated was left by its reader.
    if (tokenContinuation_ && tokenContinuation_->isTerminated()) {
        tokenContinuation_.reset();
        tokenSubscriptionClosed_ = true;
    }
}

// Finishing before dropping lets the reader's loop end instead of waiting for ever.
void SlidingWindowAsrManager::finishUpdateStream() {
    if (updateContinuation_) {
        updateContinuation_->finish();
        updateContinuation_.reset();
    }
}

// --- Loading -----------------------------------------------------------------

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          const CtcModels& ctcModels,
                                                          const std::optional<VocabularyRescorer::Config>& config,
                                                          VocabularyBoostingSession::Thresholds thresholds) {
    // Built without the lock: it loads the CTC models.
    auto session = std::make_shared<const VocabularyBoostingSession>(vocabulary, ctcModels, config, thresholds);
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
    const std::size_t terms = vocabulary.terms.size();
    // isLargeVocab appears only in this log line and is true above 10 terms, so 11 terms print
    // "true".
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                         const ProgressHandler& progressHandler, std::stop_token stopToken) {
    logger_.info("Loading ASR models...");
    const auto computeUnits = AsrModels::defaultConfiguration().computeUnits();
    // Downloads and then loads the v3 int8 models with the default compute units. Both steps take
    // the same progress handler and stop token, and the loaded models then go to the overload that
    // builds the batch recogniser.
    const auto folder = AsrModels::download(to, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                            computeUnits, progressHandler, stopToken);
    const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                             computeUnits, progressHandler, stopToken);
    loadModels(models);
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    // Built from config_ as it stands now, so decoding and language settings applied earlier take
    // effect. Calling this again replaces the batch recogniser with a new one.
    asrManager_ = std::make_shared<AsrManager>(config_.asrConfig());
    asrManager_->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

TdtDecoderState SlidingWindowAsrManager::makeFreshDecoderState() const {
    // Uses the batch recogniser's decoder layer count, or 2 when none is loaded.
    return makeDecoderState_(asrManager_ ? asrManager_->decoderLayerCount() : 2);
}

void SlidingWindowAsrManager::replaceDecoderState() {
    // Used by reset and error recovery, where an allocation failure must not escape. The state is
    // left empty instead.
    try {
        decoderState_ = makeFreshDecoderState();
    } catch (...) {
        // Made again before the next window, which fails if that fails too.
        decoderState_.reset();
        logger_.error("Failed to allocate decoder state: " + platform::localizedDescription(std::current_exception()));
    }
}

// --- Streaming ---------------------------------------------------------------

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    std::unique_lock lock(mutex_);
    // Everything that can fail is checked before any state changes: the configuration, the loaded
    // models and a new decoder state. A throw here therefore leaves the running stream untouched.
    config_.validate();
    if (!asrManager_) throw ASRError::notInitialized();
    std::optional<TdtDecoderState> fresh;
    try {
        fresh = makeFreshDecoderState();
    } catch (...) {
        throw ASRError::processingFailed("Failed to allocate decoder state: " +
                                         platform::localizedDescription(std::current_exception()));
    }
    logger_.info("Starting sliding-window ASR engine for source: " + std::string(caseName(source)) + "...");
    // A restart ends the earlier job's token subscriber with unavailableJob.
    if (hasStartedStreaming_) {
        failTokenStream(std::make_exception_ptr(
            SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Kind::unavailableJob)));
    }
    // The input stream has one reader: an earlier thread ends first.
    if (recognizerTask_) {
        recognizerTask_->stop.request_stop();
        // Waits with the lock released, because the old thread needs the lock to finish. State is
        // reset only after that thread has ended.
        awaitRecognizerTask(lock);
        recognizerTask_.reset();
    }
    hasStartedStreaming_ = true;
    audioSource_ = source;
    decoderState_ = std::move(fresh);
    // Tokens, the cursor and the per-window bookkeeping start over. The sample buffer, its
    // indices, transcript_ and processedChunks_ are kept, so audio and due windows that an earlier
    // thread left behind carry over into this job.
    tokenCursor_ = SlidingWindowTokenCursor::fresh();
    publishedStableTokenCount_ = 0;
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    lastWindowRenderedLastWord_.reset();
    lastWindowReplacements_.clear();
    lastWindowTokenStart_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    jobEnded_ = false;

    auto task = std::make_shared<RecognizerTask>();
    // The thread holds only a raw task pointer. `finished` is set after runRecognition returns,
    // which readies `done` for every waiter. The shared pointer, held by recognizerTask_ or by a
    // waiter, outlives that moment.
    task->thread = std::thread([this, task = task.get(), stop = task->stop.get_token()] {
        runRecognition(stop);
        task->finished.set_value();
    });
    recognizerTask_ = std::move(task);
    logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(const platform::PCMBuffer& buffer) {
    // Converted here so that unusable samples are refused to the caller
    // before anything of the buffer is queued: dropped later by the
    // recogniser thread, the buffer would shift every later token's time
    // and the stream would still end as a success.
    std::vector<float> converted;
    // Runs on the caller's thread without the manager's lock.
    try {
        audioConverter_.resampleBuffer(buffer, [&converted](std::span<const float> run) {
            converted.insert(converted.end(), run.begin(), run.end());
        });
    } catch (...) {
        // The recogniser thread meets the failure again in its turn and
        // reports it there, as for every buffer it cannot convert.
        hasAcceptedAudio_ = true;
        input_->offer(buffer);
        return;
    }
    // If any converted sample fails allSamplesUsable, the whole buffer is refused: nothing is
    // queued and hasAcceptedAudio_ is left as it was.
    if (!allSamplesUsable(converted)) throw ASRError::unusableAudioData();
    // From here on, tokenUpdates refuses new subscribers.
    hasAcceptedAudio_ = true;
    // Queued already at 16 kHz mono, so the recogniser thread's own conversion of it has a ratio
    // of 1.
    input_->offer(platform::PCMBuffer::mono(converted, SlidingWindowAsrConfig::sampleRate));
}

void SlidingWindowAsrManager::runRecognition(std::stop_token stop) {
    logger_.info("Recognition task started, waiting for audio...");
    std::unique_lock lock(mutex_);
    // Starting mark for the thread's own-cost measurement in decodeBufferedWindow.
    costMark_ = threadCpuTime();
    // Windows an earlier thread left due before it stopped.
    processDueWindows(lock, stop);
    while (!stop.stop_requested()) {
        // A buffer that a stopped thread took from the input but never used comes first, so no
        // audio is lost across a restart.
        std::optional<platform::PCMBuffer> buffer = std::move(handedBack_);
        handedBack_.reset();
        if (!buffer) {
            lock.unlock();
            try {
                // Waits without the lock so callers can keep queuing audio and reading state. The
                // stop token wakes this wait with a CancellationError.
                buffer = input_->next(stop);
            } catch (const platform::CancellationError&) {
                lock.lock();
                return;
            }
            lock.lock();
            // The input has finished: leave the loop and flush the partial windows.
            if (!buffer) break;
        }
        if (stop.stop_requested()) {
            // Stopped while waiting for the lock: the buffer goes back unconverted for the next
            // thread.
            handedBack_ = std::move(buffer);
            return;
        }
        const std::size_t bufferedBefore = sampleBuffer_.size();
        try {
            appendConverted(*buffer);
        } catch (const platform::CancellationError&) {
            failTokenStream(cancellation());
            return;
        } catch (...) {
            const auto error = std::current_exception();
            failTokenStream(error);
            const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(error);
            logger_.error("Audio buffer processing error: " + wrapped.errorDescription());
            // The failed buffer is dropped and intake continues with the next one. The stream does
            // not end, although the token subscriber has already been failed.
            attemptErrorRecovery(wrapped);
            continue;
        }
        if (stop.stop_requested()) {
            // The next thread converts the buffer again.
            sampleBuffer_.resize(bufferedBefore);
            failTokenStream(cancellation());
            handedBack_ = std::move(buffer);
            return;
        }
        processDueWindows(lock, stop);
    }
    // Only an input that ended without a stop request flushes. A stopped thread leaves its
    // remaining windows to the next one.
    if (stop.stop_requested()) return;
    flushRemainingAudio(lock, stop);
    logger_.info("Recognition task completed");
}

namespace {

// The first sample a window may still need, once the next window's chunk
// begins at `nextCenter`: the start of the window just decoded.
std::int64_t keepFrom(std::int64_t nextCenter, std::int64_t left, std::int64_t chunk) {
    // With the defaults (chunk 176000, left 32000), after the second window nextCenter is 352000,
    // giving 352000 − 32000 − 176000 = 144000. That is where the second window began.
    return std::max<std::int64_t>(0, nextCenter - left - chunk);
}

}  // namespace

void SlidingWindowAsrManager::appendConverted(const platform::PCMBuffer& buffer) {
    // A zero, negative or non-finite ratio reserves nothing extra.
    const double ratio = SlidingWindowAsrConfig::sampleRate / buffer.sampleRate();
    // The resampler's output may run a little past the rate's share; a short
    // estimate only costs a reallocation.
    reserveSamples(std::isfinite(ratio) && ratio > 0
                       ? static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(buffer.frameLength()))) + 64
                       : 0);
    const std::size_t before = sampleBuffer_.size();
    try {
        audioConverter_.resampleBuffer(buffer, [this](std::span<const float> run) {
            sampleBuffer_.insert(sampleBuffer_.end(), run.begin(), run.end());
        });
    } catch (...) {
        // A failed conversion leaves no partial samples behind, so the buffer can be retried or
        // dropped whole.
        sampleBuffer_.resize(before);
        throw;
    }
    // streamAudio() refuses such buffers; this guards the queue itself.
    // Refused whole, before any window holds it: the batch recogniser would
    // refuse every window it reaches.
    if (!allSamplesUsable(std::span<const float>(sampleBuffer_).subspan(before))) {
        sampleBuffer_.resize(before);
        throw ASRError::unusableAudioData();
    }
}

// With the defaults (chunk 176000, left and right 32000), the first reservation is 2 × (32000 +
// 352000 + 32000) + 64000 = 896000 samples.
void SlidingWindowAsrManager::reserveSamples(std::size_t incoming) {
    const std::int64_t chunk = config_.chunkSamples();
    const std::int64_t left = config_.leftContextSamples();
    const std::int64_t right = config_.rightContextSamples();
    // Room, once, for twice what the trimmed buffer holds at most (a chunk
    // more than a window) and a few seconds of buffers: the dropped samples
    // are moved out of the way only every other window or so, and nothing
    // is reallocated.
    if (sampleBuffer_.capacity() == 0)
        sampleBuffer_.reserve(
            static_cast<std::size_t>(2 * (left + 2 * chunk + right) + 4 * SlidingWindowAsrConfig::sampleRate));
    // No window is being decoded now: the dropped samples may move.
    if (sampleHead_ > 0 && sampleBuffer_.size() + incoming > sampleBuffer_.capacity()) {
        // Moves the kept samples to the front only when appending would otherwise reallocate.
        // sampleHead_ returns to 0, while bufferStartIndex_ keeps the samples' absolute positions.
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + static_cast<std::ptrdiff_t>(sampleHead_));
        sampleHead_ = 0;
    }
}

// A window is due once the received audio reaches its chunk's end plus the right context. With the
// defaults, the first window needs 208000 samples and spans 0 to 208000, because its left context
// is clipped at 0. The second, centred at 176000, needs 384000 and spans 144000 to 384000, which
// is the 240000-sample maximum.
void SlidingWindowAsrManager::processDueWindows(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
    const std::int64_t chunk = config_.chunkSamples();
    const std::int64_t left = config_.leftContextSamples();
    const std::int64_t right = config_.rightContextSamples();
    while (bufferStartIndex_ + bufferedSampleCount() >= nextWindowCenterStart_ + chunk + right &&
           !stop.stop_requested()) {
        const std::int64_t centre = nextWindowCenterStart_;
        const std::int64_t windowStart = std::max<std::int64_t>(0, centre - left);
        // Stops if the window's samples are not all buffered or a reset came during the decode.
        // The windows still due wait for the next call.
        if (!decodeBufferedWindow(windowStart, centre + chunk + right, false, chunk, lock, stop)) return;
    }
}

// Decodes what is left after the input ends, with no right context, cutting each chunk at the end
// of the audio. With the defaults, suppose 300000 samples in all and the next centre at 176000:
// the length is 124000 and the chunk ends at 300000, so this is the last window. Its start is
// min(144000, 300000 − 176000 − 32000) = 92000, which keeps the window at 208000 samples.
void SlidingWindowAsrManager::flushRemainingAudio(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
    const std::int64_t chunk = config_.chunkSamples();
    const std::int64_t left = config_.leftContextSamples();
    const std::int64_t total = bufferStartIndex_ + bufferedSampleCount();
    while (nextWindowCenterStart_ < total && !stop.stop_requested()) {
        const std::int64_t centre = nextWindowCenterStart_;
        const std::int64_t length = std::min(total - centre, chunk);
        const std::int64_t centreEnd = centre + length;
        const bool isLast = centreEnd >= total;
        std::int64_t windowStart = std::max<std::int64_t>(0, centre - left);
        // The last window holds a whole chunk plus left context where the
        // audio allows.
        if (isLast) windowStart = std::min(windowStart, std::max<std::int64_t>(0, centreEnd - chunk - left));
        if (!decodeBufferedWindow(windowStart, centreEnd, isLast, length, lock, stop)) return;
    }
}

bool SlidingWindowAsrManager::decodeBufferedWindow(std::int64_t windowStart, std::int64_t windowEnd, bool isLastChunk,
                                                   std::int64_t advance, std::unique_lock<std::mutex>& lock,
                                                   const std::stop_token& stop) {
    // A window starting before the first buffered sample is clipped to that sample.
    const std::int64_t from = std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
    const std::int64_t to = windowEnd - bufferStartIndex_;
    if (from >= to || to > bufferedSampleCount()) return false;
    const std::uint64_t generation = jobGeneration_;
    // The window is read in place while the lock is released: only this
    // thread moves or appends samples, and a reset meanwhile only drops
    // them from the count.
    const std::span<const float> window(sampleBuffer_.data() + sampleHead_ + from, static_cast<std::size_t>(to - from));
    // Decode and rescoring time as it stood before this window. Whatever processWindow adds to it
    // is kept out of `own` below.
    const auto measured = costs_.decode + costs_.rescoring;
    processWindow(window, windowStart, isLastChunk, lock, stop);
    // Everything the thread did since the previous window (the buffers'
    // intake) and for this one, but the decode and the rescoring.
    const auto now = threadCpuTime();
    // For example, if 30 ms of CPU time passed since the mark and decode plus rescoring grew by 25
    // ms, `own` grows by 5 ms.
    costs_.own += now - costMark_ - (costs_.decode + costs_.rescoring - measured);
    costMark_ = now;
    // A reset during the window started the stream over.
    if (generation != jobGeneration_) return false;
    nextWindowCenterStart_ += advance;
    const std::int64_t drop =
        keepFrom(nextWindowCenterStart_, config_.leftContextSamples(), config_.chunkSamples()) - bufferStartIndex_;
    // Trims only by moving the head. A drop past the buffered samples leaves the buffer as it is.
    if (drop > 0 && drop <= bufferedSampleCount()) {
        sampleHead_ += static_cast<std::size_t>(drop);
        bufferStartIndex_ += drop;
    }
    return true;
}

void SlidingWindowAsrManager::awaitRecognizerTask(std::unique_lock<std::mutex>& lock) {
    // Copied before unlocking, because recognizerTask_ may be replaced while the lock is released.
    // The caller holds the lock, and it is held again on return.
    const std::shared_ptr<RecognizerTask> task = recognizerTask_;
    if (!task) return;
    lock.unlock();
    task->done.wait();
    lock.lock();
}

// --- End of a stream ---------------------------------------------------------

std::string SlidingWindowAsrManager::finish() {
    // Ending the input lets the recogniser thread flush its partial windows. finish then waits for
    // that thread before it reads any result.
    std::unique_lock lock(mutex_);
    logger_.info("Finishing sliding-window ASR...");
    input_->finish();
    awaitRecognizerTask(lock);
    // Throws only when no window succeeded and at least one failed. The token subscriber is failed
    // with that error and the update stream is finished first, so neither reader is left waiting.
    if (processedChunks_ == 0 && lastWindowError_) {
        logger_.error("All " + std::to_string(failedWindowCount_) +
                      " window(s) failed to process; throwing last error instead of returning an empty transcript");
        failTokenStream(std::make_exception_ptr(*lastWindowError_));
        finishUpdateStream();
        jobEnded_ = true;
        throw *lastWindowError_;
    }
    if (failedWindowCount_ > 0) {
        logger_.warning(std::to_string(failedWindowCount_) +
                        " window(s) failed during streaming; transcript may be missing segments");
    }
    // Without vocabulary boosting, the batch recogniser turns all the accumulated tokens into text
    // in one pass. With boosting, or with no tokens or no recogniser, the per-window transcript is
    // joined with the separator instead.
    std::string text = !vocabularyBoosting_ && !accumulatedTokens_.empty() && asrManager_
                           ? asrManager_->convertTokensToText(accumulatedTokens_)
                           : transcript_.joined(separator());
    finishUpdateStream();
    jobEnded_ = true;
    // The subscriber gets the cursor's terminal update and then the end of its stream. If building
    // the update throws, the subscriber is failed with that error and the caller gets it too.
    if (tokenContinuation_) {
        try {
            SlidingWindowTokenUpdate terminal = tokenCursor_.makeTerminalUpdate();
            tokenContinuation_->offer(std::move(terminal));
            tokenContinuation_->finish();
            tokenContinuation_.reset();
        } catch (...) {
            failTokenStream(std::current_exception());
            throw;
        }
    }
    // No later subscriber is accepted for this job.
    tokenSubscriptionClosed_ = true;
    logger_.info("Final transcription: " + std::to_string(text.size()) + " characters");
    return text;
}

// Starts the transcript over without stopping the thread. Bumping jobGeneration_ makes any window
// being decoded skip its schedule advance. Audio arriving afterwards is counted from sample 0, and
// the first window is taken from that audio.
void SlidingWindowAsrManager::reset() {
    std::lock_guard lock(mutex_);
    failTokenStream(cancellation());
    ++jobGeneration_;
    transcript_ = {};
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    // Dropped from the count, not from memory: a window being decoded may
    // still read them.
    sampleHead_ = sampleBuffer_.size();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    // Without a loaded recogniser, the existing decoder state is kept.
    if (asrManager_) replaceDecoderState();
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    lastWindowRenderedLastWord_.reset();
    lastWindowReplacements_.clear();
    lastWindowTokenStart_ = 0;
    logger_.info("SlidingWindowAsrManager reset for source: " + std::string(caseName(audioSource_)));
}

void SlidingWindowAsrManager::cancel() {
    // The input's end and the stop request both happen under the lock. The thread has to retake
    // the lock after waking, so it always sees the stop and returns without flushing.
    std::unique_lock lock(mutex_);
    failTokenStream(cancellation());
    input_->finish();
    if (recognizerTask_) recognizerTask_->stop.request_stop();
    finishUpdateStream();
    // Set before the wait, so transcriptionUpdates hands any later subscriber a stream that has
    // already finished.
    jobEnded_ = true;
    awaitRecognizerTask(lock);
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    // Cancels first, so no thread is still decoding when the recogniser is released. Afterwards
    // startStreaming throws notInitialized until models are loaded again.
    cancel();
    std::lock_guard lock(mutex_);
    if (asrManager_) asrManager_->cleanup();
    asrManager_.reset();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

// --- Error recovery ----------------------------------------------------------

void SlidingWindowAsrManager::handleWindowFailure(std::exception_ptr error, const std::stop_token& stop) {
    // A cancellation, or any failure after a stop request, is not counted as a failed window and
    // triggers no recovery.
    if (isCancellation(error) || stop.stop_requested()) {
        failTokenStream(cancellation());
        return;
    }
    // The token subscriber gets the raw error. The failure count and lastWindowError_ keep the
    // wrapped one, which finish throws when every window has failed.
    failTokenStream(error);
    ++failedWindowCount_;
    const auto wrapped = SlidingWindowAsrError::modelProcessingFailed(error);
    lastWindowError_ = wrapped;
    logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                  "): " + wrapped.errorDescription());
    attemptErrorRecovery(wrapped);
}

void SlidingWindowAsrManager::attemptErrorRecovery(const SlidingWindowAsrError& error) {
    // Only logs, except for modelProcessingFailed, which replaces the decoder state. No kind ends
    // the stream.
    logger_.warning("Attempting error recovery for: " + textualForm(error));
    using Kind = SlidingWindowAsrError::Kind;
    switch (error.kind()) {
        case Kind::streamAlreadyExists:
            logger_.error("Stream already exists - cannot recover automatically");
            break;
        case Kind::audioBufferProcessingFailed:
            logger_.info("Recovering from audio buffer error");
            break;
        case Kind::audioConversionFailed:
            logger_.info("Recovering from audio conversion error");
            break;
        case Kind::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            resetDecoderState();
            break;
        case Kind::invalidConfiguration:
            logger_.error("Configuration error cannot be recovered automatically");
            break;
        case Kind::bufferOverflow:
            logger_.info("Buffer overflow handled automatically");
            break;
        case Kind::modelsNotLoaded:
            logger_.error("Models not loaded - cannot recover automatically");
            break;
    }
}

void SlidingWindowAsrManager::resetDecoderState() {
    if (!asrManager_) return;
    replaceDecoderState();
    // Skipped if allocation failed and left no state. The next window then has to get one again.
    if (decoderState_) logger_.info("Successfully reset decoder state during error recovery");
}

// --- Helpers -----------------------------------------------------------------

bool SlidingWindowAsrManager::holdsTdtJa() const {
    // True only for a loaded tdtJa model, whose windows are joined without spaces.
    if (!asrManager_) return false;
    const auto models = asrManager_->models();
    return models && models->version == AsrModelVersion::tdtJa;
}

std::string SlidingWindowAsrManager::separator() const { return holdsTdtJa() ? "" : " "; }

std::int64_t SlidingWindowAsrManager::bufferedSampleCount() const {
    // Counts the samples after sampleHead_. Those before it are dropped but may still occupy
    // memory.
    return static_cast<std::int64_t>(sampleBuffer_.size() - sampleHead_);
}

double SlidingWindowAsrManager::receivedSeconds() const {
    // Audio received since the stream or the last reset began, at 16 kHz. For example, 320000
    // samples give 20 s.
    return static_cast<double>(bufferStartIndex_ + bufferedSampleCount()) /
           static_cast<double>(SlidingWindowAsrConfig::sampleRate);
}

}  // namespace sonvex
