#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "SonvexAudio/AudioLanguageModel/LFM3AudioCoreMLBackbone.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioCoreMLEncoder.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioEncoderPlanner.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioLogMel.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioModels.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioTokenizer.hpp"

namespace sonvex {

/// One recording's transcript.
struct LFM3AudioTranscription {
    std::string text;
    /// Seconds of input audio.
    double audioDuration = 0;
    /// Seconds from taking the busy flag to the result.
    double processingTime = 0;
    /// Tokens generated over all pieces, also those whose text came out empty.
    std::int64_t tokenCount = 0;

    double rtfx() const noexcept { return processingTime > 0 ? audioDuration / processingTime : 0; }
};

/// The LFM3-Audio recogniser: an audio language model prompted with audio
/// rows and decoded greedily, for whole recordings (pieces of about 30 s)
/// and for live audio (0.96 s chunks, the language model restarted every 31).
///
/// Offline transcriptions and live starts, appends and finishes take a busy
/// flag in the order they ask for it and run one at a time; cancelling a
/// live session and reading its transcript never wait. At most one live
/// session exists, and it excludes offline transcription while open.
class LFM3AudioManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr std::int32_t placeholderId = 125031;
    static constexpr std::int32_t endOfChunkId = 125014;
    static constexpr std::size_t maxSegmentTokens = 1024;
    static constexpr std::int64_t liveChunkFrames = 96;
    /// The language model restarts from the live prompt after this many chunks.
    static constexpr std::int64_t liveRestartChunks = 31;

    /// Throws the tokenizer's, backbone's and encoder's construction errors;
    /// LFM3AudioError::unsupportedPlatform for a Core AI language model.
    explicit LFM3AudioManager(const LFM3AudioModels& models);
    /// The same with another language model over the models (tests wrap the
    /// backbone to watch or fail its calls).
    LFM3AudioManager(const LFM3AudioModels& models, std::unique_ptr<LFM3AudioLanguageModel> languageModel);
    ~LFM3AudioManager();
    LFM3AudioManager(const LFM3AudioManager&) = delete;
    LFM3AudioManager& operator=(const LFM3AudioManager&) = delete;

    static std::unique_ptr<LFM3AudioManager> downloadAndLoad(LFM3AudioBackend backend = LFM3AudioBackend::coreML,
                                                             bool includeSpeech = false,
                                                             const LFM3AudioComputeUnits& computeUnits = {},
                                                             const ProgressHandler& progressHandler = {},
                                                             std::stop_token stopToken = {});

    /// 16 kHz mono samples. Fails with liveSessionActive, without waiting,
    /// while a live session is open; with processingFailed, before anything
    /// runs, for a NaN, an infinity or a sample past kMaximumSampleMagnitude.
    LFM3AudioTranscription transcribe(std::span<const float> samples,
                                      const std::optional<std::string>& language = std::nullopt);
    /// A file, converted to 16 kHz mono first (not counted in processingTime).
    LFM3AudioTranscription transcribe(const std::filesystem::path& file,
                                      const std::optional<std::string>& language = std::nullopt);

    /// Opens a live session. Waits for the busy flag, so a running
    /// transcription, append or finish completes first.
    void startLiveTranscription();
    /// Returns the transcript so far. A failed append loses its audio and
    /// leaves the session as before it; the next chunk starts clean. Audio
    /// the offline transcription refuses is refused here the same way, and
    /// leaves the session untouched.
    std::string appendLiveAudio(std::span<const float> samples);
    /// Closes the session and returns its trimmed transcript.
    std::string finishLiveTranscription();
    /// Discards the session at once; an append still running for it stores nothing.
    void cancelLiveTranscription();
    /// The open session's transcript, or empty.
    std::string liveTranscript() const;

    LFM3AudioBackend backend() const noexcept { return backend_; }
    bool includesSpeech() const noexcept { return includesSpeech_; }

private:
    struct LiveState {
        explicit LiveState(const LFM3AudioLogMel& mel) : melStream(mel) {}

        LFM3AudioMelStream melStream;
        LFM3AudioEncoderPlanner planner{12, 31, 32};
        LFM3AudioMelBuffer melBuffer;
        std::vector<std::int32_t> pendingIds;
        bool fresh = true;
        std::int64_t chunks = 0;
        std::vector<std::int32_t> tokens;
        /// Which session this is: an append stores back only into its own.
        std::uint64_t session = 0;
    };
    class BusyFlag;

    std::vector<std::int32_t> transcribeSegment(std::span<const float> piece,
                                                const std::optional<std::string>& language);
    void processLiveChunk(const LFM3AudioMelBuffer& chunk, bool final, LiveState& state);
    std::int32_t feedToken(std::int32_t token, const std::set<std::int32_t>& excluding);
    void acquire();
    void release();

    LFM3AudioBackend backend_;
    bool includesSpeech_;
    LFM3AudioTokenizer tokenizer_;
    std::unique_ptr<LFM3AudioLanguageModel> languageModel_;
    LFM3AudioCoreMLEncoder encoder_;
    LFM3AudioLogMel mel_;
    std::vector<std::int32_t> livePrompt_;
    // One generated token at a time, without a new feed per token; a
    // segment's or chunk's prompt and audio rows in arrays kept from one to
    // the next.
    LFM3AudioFeed tokenFeed_ = LFM3AudioFeed::ids({0});
    LFM3AudioFeed promptFeed_ = LFM3AudioFeed::idsWithAudio({}, {}, placeholderId);

    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::optional<LiveState> live_;
    std::uint64_t sessions_ = 0;
    // The busy flag: tickets served in the order they were drawn.
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace sonvex
