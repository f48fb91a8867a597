#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/System/LargePages.hpp"
#include "SonvexAudio/Core/Math/Matrix.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteModels.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteResult.hpp"

namespace platform::ml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

class AudioMelSpectrogram;

// The Nemotron 3.5 Zaruzuvozu Dare recogniser: a whole recording of 16 kHz
// mono audio to words with start times. Log-mel from the set's own window and
// filter bank, each mel bin normalised over the whole recording, a 48 s
// encoder moved in 40 s steps with 4 s of context on each side, a CTC head
// over 600-frame windows of the stitched encoder states, greedy collapse, and
// words built from "▁"-marked pieces. transcribeWithSpeakers() runs the
// Nemotron 3 diarizer beside it and gives each word a speaker.
//
// Calls run one at a time (callers wait); nothing carries over from one call
// to the next, and a failed call leaves the manager usable. Errors (ASRError):
// invalidAudioData below 320 samples or for a NaN, an infinity or a sample
// past kMaximumSampleMagnitude (before any model runs); processingFailed for a model output that
// is missing or does not hold what is read (the message names it, its shape
// and type), and before any model runs for a record without its encoder or
// CTC head ("No model: " and its role); the runtime's, the audio converter's, the hub's and the
// diarizer's errors unchanged.
class NemotronTranscribeLiteManager {
public:
    // A window over mel frames (encoder) or encoder frames (CTC head):
    // [start, end) is its core, whose output is kept; [contextStart,
    // contextEnd) is what the model is given.
    struct Window {
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::int64_t contextStart = 0;
        std::int64_t contextEnd = 0;

        bool operator==(const Window&) const = default;
    };

    // Memory for large working arrays whose elements start uninitialised:
    // the encoder writes every state once before anything reads it, so the
    // tens of megabytes of a long recording are not cleared first.
    template <class T>
    struct UninitializedAllocator : platform::LargePageAllocator<T> {
        template <class U>
        struct rebind {
            using other = UninitializedAllocator<U>;
        };
        UninitializedAllocator() noexcept = default;
        template <class U>
        UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
        template <class U>
        void construct(U* place) noexcept {
            ::new (static_cast<void*>(place)) U;
        }
        template <class U, class... Arguments>
        void construct(U* place, Arguments&&... arguments) {
            ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
        }
    };

    // Encoder states stitched over a recording: 1280 channels of `frames`
    // encoder frames, channel after channel (channel c, frame f at
    // c × frames + f).
    struct EncoderStates {
        std::vector<float, UninitializedAllocator<float>> values;
        std::int64_t frames = 0;

        std::span<const float> channel(std::int64_t index) const;
        std::span<float> channel(std::int64_t index);
    };

    // The mean and divisor (unbiased standard deviation + 1e-5) of each of
    // the 128 mel bins over a recording's frames, in double precision.
    struct FeatureStatistics {
        std::vector<double> means;
        std::vector<double> deviations;
    };

    // Takes the set and builds the front end on its tables. Tables of other
    // sizes than a loaded set's: ASRError::processingFailed("Unexpected mel
    // table sizes: window N, filterbank M").
    explicit NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models);
    ~NemotronTranscribeLiteManager();
    NemotronTranscribeLiteManager(const NemotronTranscribeLiteManager&) = delete;
    NemotronTranscribeLiteManager& operator=(const NemotronTranscribeLiteManager&) = delete;

    // NemotronTranscribeLiteModels::downloadAndLoad wrapped in a manager.
    static std::unique_ptr<NemotronTranscribeLiteManager> load(
        platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all,
        const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

    const NemotronTranscribeLiteModels& models() const noexcept { return models_; }

    // One prediction of each model on zeros; changes nothing observable.
    void warmup();

    // Words without speakers.
    NemotronTranscribeLiteResult transcribe(std::span<const float> audio);
    // Any file the media layer reads, converted to 16 kHz mono first.
    NemotronTranscribeLiteResult transcribe(const std::filesystem::path& audioURL);
    // Every word with a speaker. The diarizer (its models loaded through the
    // hub's default cache on `diarizerComputeUnits`) runs on a task of its
    // own while the manager transcribes (on a single processor it loads its
    // models meanwhile and diarizes after the transcription, so that the two
    // do not take turns on it); a transcription failure cancels and
    // awaits that task and is thrown, a diarizer failure is thrown after the
    // transcription has ended. Leaving through `stopToken` cancels the task.
    NemotronTranscribeLiteResult transcribeWithSpeakers(
        std::span<const float> audio,
        platform::ml::MLComputeUnits diarizerComputeUnits = platform::ml::MLComputeUnits::all,
        std::stop_token stopToken = {});

    // The steps of a transcription, in order. runEncoder gives the stitched
    // states of E = ceil(M / 8) encoder frames, M = samples / 160;
    // runCtcHead gives 2 E token ids, one per 40 ms step.
    EncoderStates runEncoder(std::span<const float> audio);
    std::vector<std::int32_t> runCtcHead(const EncoderStates& states);

    // Windows of `core` frames from 0 while start < total, each with up to
    // `context` frames on both sides, clipped to [0, total).
    static std::vector<Window> planWindows(std::int64_t total, std::int64_t core, std::int64_t context);
    // Frame-major log-mel (at least frames + 1 frames of 128 values) to 128
    // rows of frames + 1 values, each bin normalised over its first `frames`
    // values: (x - mean) / (unbiased std + 1e-5), in double precision. The
    // last slot of each row stays 0. Needs frames >= 2.
    static Matrix<float> normalizePerFeature(std::span<const float> frameMajor, std::int64_t frames);
    // What normalizePerFeature divides by; a value x of bin b becomes
    // float((x - means[b]) / deviations[b]).
    static FeatureStatistics featureStatistics(std::span<const float> frameMajor, std::int64_t frames);
    // Greedy CTC over the steps, then words: a "▁" piece starts a word at its
    // step × 0.04 s, other pieces extend the last word, "<" pieces and ids
    // outside the vocabulary say nothing; empty words are dropped.
    static std::vector<NemotronTranscribeLiteWord> decodeWords(std::span<const std::int32_t> tokenIds,
                                                               const std::vector<std::string>& vocabulary);
    // The speaker of each word: the diarizer's frames (8 values each, 10 ms
    // apart) pooled to `encoderFrames` rows of 80 ms, speakers active in
    // fewer than 25 rows dropped, then the most active speaker at the word's
    // row or, failing that, the nearest row within 12 on either side; a word
    // with none keeps the previous word's speaker (0 for the first).
    static std::vector<int> assignSpeakers(const std::vector<NemotronTranscribeLiteWord>& words,
                                           std::span<const float> probabilities, std::int64_t frameCount,
                                           std::int64_t encoderFrames, std::int64_t numSpeakers);

private:
    // A recording's log-mel, frame by frame, and its statistics.
    struct FrontEnd {
        std::vector<float> logMel;
        FeatureStatistics statistics;
        std::int64_t melFrames = 0;
    };

    // `samplesChecked`: the caller has already found every sample usable
    // (reading tens of megabytes again costs milliseconds).
    NemotronTranscribeLiteResult transcribeLocked(std::span<const float> audio, bool samplesChecked = false);
    EncoderStates runEncoderLocked(std::span<const float> audio);
    std::vector<std::int32_t> runCtcHeadLocked(const EncoderStates& states);
    FrontEnd runFrontEnd(std::span<const float> audio, bool samplesChecked);
    // The encoder on one window of the front end's frames, normalised into
    // `mel`, which holds `previous` (the window before, if any) from the
    // last call; its "states" output, checked to hold the window's core.
    std::shared_ptr<platform::ml::MLMultiArray> encodeWindow(const FrontEnd& frontEnd, const Window& window,
                                                             const Window* previous,
                                                             const std::shared_ptr<platform::ml::MLMultiArray>& mel);
    // The CTC head on `input`, which holds the window's frames and zeros
    // after them; the ids of the window's core into `tokens`.
    void decodeWindow(const Window& window, const std::shared_ptr<platform::ml::MLMultiArray>& input,
                      std::vector<std::int32_t>& tokens);
    // The model's prediction on named input arrays; its outputs end with the
    // returned provider.
    static std::shared_ptr<platform::ml::MLFeatureProvider> predict(
        const platform::ml::MLModel& model, const std::shared_ptr<platform::ml::MLMultiArray>& first,
        const std::string& firstName, const std::shared_ptr<platform::ml::MLMultiArray>& second,
        const std::string& secondName);

    NemotronTranscribeLiteModels models_;
    std::unique_ptr<AudioMelSpectrogram> mel_;
    std::mutex lock_;
};

}  // namespace sonvex
