#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

// Runs a stateful LocalVQE echo-cancellation model over two synchronous
// 16 kHz signals, the microphone and the far-end reference, fed in blocks of
// any length. The stream buffers them, feeds the model whole chunks of
// samplesPerCall(), carries the model's "in_"/"out_" state tensors from
// chunk to chunk and removes the model's fixed 256-sample delay, so that one
// run (every enhance() since the last reset, then flush()) returns exactly as
// many samples as it was given, aligned with the input.
//
// Public operations are admitted one at a time in arrival order (a ticket
// queue, so no caller overtakes one that waits) and hold the stream across
// the model call. A stop request while waiting leaves the queue and throws
// platform::CancellationError without touching the stream; one seen right
// after admission releases the stream and throws; one met inside a model
// call resets the stream. Any other failure after admission resets it too.
class LocalVqeStream {
public:
    // The model's fixed output latency, removed by the stream.
    static constexpr std::size_t outputDelaySamples = 256;

    // Discovers and checks the model's contract for `samplesPerCall` samples
    // per call; throws LocalVqeError::modelLoadingFailed when it does not fit.
    LocalVqeStream(std::shared_ptr<const platform::ml::MLModel> model, std::size_t samplesPerCall);
    ~LocalVqeStream();
    LocalVqeStream(const LocalVqeStream&) = delete;
    LocalVqeStream& operator=(const LocalVqeStream&) = delete;

    std::size_t samplesPerCall() const noexcept { return samplesPerCall_; }
    std::size_t stateCount() const noexcept { return stateNames_.size(); }
    // State tensor names, ascending.
    const std::vector<std::string>& stateNames() const noexcept { return stateNames_; }

    // The next block of both signals (equally long, else lengthMismatch
    // before anything is touched); returns the enhanced samples that became
    // available, possibly none.
    std::vector<float> enhance(std::span<const float> mic, std::span<const float> reference,
                               std::stop_token stopToken = {});
    // Every enhanced sample still owed for the run; the stream is then as new.
    std::vector<float> flush(std::stop_token stopToken = {});
    // Discards the run without output.
    void reset(std::stop_token stopToken = {});

    // For diagnostics: whether an operation owns the stream, and how many
    // callers wait for it.
    bool isBusy() const;
    std::size_t waitingOperations() const;

private:
    void acquireOperation(const std::stop_token& stopToken);
    void releaseOperation();
    template <typename Body>
    auto admitted(const std::stop_token& stopToken, Body&& body);

    void resetState();
    void buildZeroStates();
    std::vector<float> enhanceLocked(std::span<const float> mic, std::span<const float> reference,
                                     const std::stop_token& stopToken);
    std::vector<float> flushLocked(const std::stop_token& stopToken);
    std::vector<float> runChunks(std::size_t chunks, const std::stop_token& stopToken);
    void runChunk(const float* mic, const float* reference, std::vector<float>& output,
                  const std::stop_token& stopToken);
    std::vector<float> dropLeadingSamples(std::vector<float> samples);

    std::shared_ptr<const platform::ml::MLModel> model_;
    std::size_t samplesPerCall_;
    std::shared_ptr<platform::ml::MLMultiArray> micInput_;
    std::shared_ptr<platform::ml::MLMultiArray> refInput_;
    std::vector<std::string> stateNames_;
    std::map<std::string, std::vector<std::int64_t>> stateShapes_;
    std::map<std::string, std::shared_ptr<platform::ml::MLMultiArray>> states_;
    std::vector<float> pendingMic_;
    std::vector<float> pendingRef_;
    std::size_t leadingSamplesToDrop_ = outputDelaySamples;
    std::size_t samplesIn_ = 0;
    std::size_t samplesOut_ = 0;

    // Admission: the owner flag and the waiting tickets, oldest first. The
    // fields above are touched only by the caller that owns the stream.
    mutable std::mutex admissionLock_;
    std::condition_variable_any admissionChanged_;
    bool operationInProgress_ = false;
    std::deque<std::uint64_t> operationWaiters_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t handedTo_ = 0;
    bool handedOver_ = false;
};

}  // namespace sonvex
