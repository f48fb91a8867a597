#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Results/TokenTiming.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronStreamingConfig.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingSampleBuffer.hpp"

namespace platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

namespace NemotronChunkDecoding {
struct Models;
struct States;
}  // namespace NemotronChunkDecoding

// The live English recogniser over the Nemotron cache-aware streaming
// transducer (2240, 1120 or 560 ms chunks). Every whole chunk of new audio
// goes through the log-mel front end (with the last mel frames of the chunk
// before carried in front), the int8 cache-aware encoder with its three
// caches, and a greedy transducer decoder whose LSTM state and last token
// carry from chunk to chunk; each token gets the time of its encoder frame
// (80 ms) from the start of the stream.
//
// Operations are serialised by the recogniser's lock, released while a
// chunk runs through the models; the processing calls (process,
// processBufferedAudio, finish) run one at a time. A chunk lands only
// whole: a failed one changes nothing and stays buffered, so decoding it
// again gives what an uninterrupted run would; a reset() or cleanup()
// during a chunk voids it. Callbacks are called without the lock, in chunk
// order.
class StreamingNemotronAsrManager : public StreamingAsrManager {
public:
    // The raw encoder outputs of one chunk (caches left out), the chunk's
    // frame range and the stream's frame count before it.
    using EncoderOutputCallback =
        std::function<void(const std::map<std::string, std::shared_ptr<platform::ml::MLMultiArray>>& outputs,
                           std::pair<std::int64_t, std::int64_t> frames, std::int64_t absoluteFrameBase)>;

    static constexpr std::string_view probeFailureText =
        "Nemotron int8 encoder returned all-zero output on a load-time probe — the ANE program did not instantiate "
        "(see CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start failure in issue "
        "#739; re-download or update the encoder model.";

    // Without a configuration: CPU and Neural Engine, low-precision
    // accumulation allowed. Nothing is loaded.
    explicit StreamingNemotronAsrManager(std::optional<platform::ml::MLModelConfiguration> configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;
    StreamingNemotronAsrManager(const StreamingNemotronAsrManager&) = delete;
    StreamingNemotronAsrManager& operator=(const StreamingNemotronAsrManager&) = delete;

    // "Nemotron 0.6B (" + the configuration's chunk length + "ms)".
    std::string displayName() const override;
    NemotronStreamingConfig config() const;
    platform::ml::MLModelConfiguration mlConfiguration() const;

    // Loads a model folder: "metadata.json" when present (else the built-in
    // 2240 ms geometry), the encoder, prediction network, joint, the fused
    // model when present, the vocabulary, then probes the encoder. All or
    // nothing: a failure (a probe that hears only zeros included) keeps what
    // was held before; a folder without the fused model drops an earlier one.
    void loadModels(const std::filesystem::path& folder);
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<platform::ml::MLModelConfiguration>& configuration,
                    const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    void loadModels(std::stop_token stopToken = {}) override;

    void appendAudio(const platform::PCMBuffer& buffer) override;
    // Appends, then decodes every whole chunk; returns the empty text.
    std::string process(const platform::PCMBuffer& buffer, std::stop_token stopToken = {});
    void processBufferedAudio(std::stop_token stopToken = {}) override;
    // Decodes every whole chunk, then the zero-padded rest, and returns the
    // text of the tokens since the last finish; caches, decoder state and
    // frame count carry on into the next stream.
    std::string finish(std::stop_token stopToken = {}) override;
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings(std::stop_token stopToken = {});
    void reset() override;
    void cleanup() noexcept override;

    void setPartialTranscriptCallback(TranscriptCallback callback) override;
    void setPartialCallback(TranscriptCallback callback);
    void setEncoderOutputCallback(EncoderOutputCallback callback);
    std::string getPartialTranscript() const override;
    std::vector<TokenTiming> getTokenTimings() const;
    std::vector<std::int64_t> tokenIds() const;
    std::int64_t processedChunks() const;
    std::size_t bufferedSampleCount() const;

private:
    using Lock = std::unique_lock<std::mutex>;
    struct Notifications;

    // Fresh caches (length 1), no carried mel, zero LSTM state, blank token.
    void resetStates();
    void requireLoaded() const;
    void drain(Lock& lock, const std::stop_token& stopToken, std::vector<Notifications>& pending);
    std::optional<Notifications> processChunk(std::span<const float> samples, Lock& lock);
    void deliver(std::vector<Notifications>& pending, Lock& lock);

    const AppLogger logger_{"NemotronStreaming"};
    const AudioConverter audioConverter_;
    const std::optional<NemotronChunkSize> requestedChunkSize_;

    // Taken for a whole processing call, before mutex_.
    std::mutex processingMutex_;
    mutable std::mutex mutex_;
    platform::ml::MLModelConfiguration mlConfiguration_;
    NemotronStreamingConfig config_;
    std::shared_ptr<const NemotronChunkDecoding::Models> models_;
    std::shared_ptr<NemotronChunkDecoding::States> states_;
    StreamingSampleBuffer audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::int64_t absoluteFrameBase_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    TranscriptCallback partialCallback_;
    EncoderOutputCallback onEncoderOutput_;
    std::int64_t processedChunks_ = 0;
    // Grows at every reset, clean-up and load: a chunk begun under another
    // number lands nothing.
    std::uint64_t generation_ = 0;
};

}  // namespace sonvex
