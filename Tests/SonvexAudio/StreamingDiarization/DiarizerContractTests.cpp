// The Diarizer contract run against a small host-only conformer, so that the
// shared suite itself is known to pass for a diarizer that keeps the rules.

#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/StreamingDiarization/Diarizer.hpp"
#include "Tests/Support/StreamingDiarization/DiarizerContract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace {

using namespace sonvex;

// Carries a Kind next to the message so the contract traits below can tell a missing model from
// unusable audio by type and kind rather than by message text.
class ThresholdDiarizerError : public std::runtime_error {
public:
    enum class Kind { notInitialized, unsupported, invalidAudio };
    ThresholdDiarizerError(Kind kind, const char* message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// 100 samples per second, 10 samples per output frame, 4 frames per chunk,
// two slots: a frame's mean amplitude is slot 0's probability when positive
// and slot 1's when negative.
class ThresholdDiarizer final : public Diarizer {
public:
    // With 40 samples per chunk, each chunk yields 4 frames, and each frame yields two
    // probabilities, one per slot.
    static constexpr std::int64_t kFrameSamples = 10;
    static constexpr std::int64_t kChunkSamples = 40;

    ThresholdDiarizer() : timeline_(DiarizerTimelineConfig::defaultConfig(2, 0.1f)) {}

    bool isAvailable() const override { return available_; }
    std::int64_t numFramesProcessed() const override { return timeline_.numFinalizedFrames(); }
    std::optional<std::int64_t> targetSampleRate() const override { return 100; }
    std::optional<double> modelFrameHz() const override { return 10.0; }
    std::optional<std::int64_t> numSpeakers() const override { return 2; }
    DiarizerTimeline& timeline() override { return timeline_; }

    // Audio and model checks run before the rate check. Only an absent rate or exactly 100 is
    // accepted, and accepted samples are just buffered until process runs.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override {
        requireSound(samples);
        requireModel();
        if (sourceSampleRate && *sourceSampleRate != 100) {
            throw ThresholdDiarizerError(ThresholdDiarizerError::Kind::unsupported, "only 100 Hz");
        }
        buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    }

    // Consumes only whole chunks. For example, 70 buffered samples give whole = 40: four frames
    // are predicted, and 30 samples stay buffered. Under 40 samples it returns nullopt and leaves
    // the timeline untouched.
    std::optional<DiarizerTimelineUpdate> process(std::stop_token = {}) override {
        requireModel();
        const auto whole = buffer_.size() / kChunkSamples * kChunkSamples;
        if (whole == 0) return std::nullopt;
        auto predictions = predict(std::span<const float>(buffer_).first(whole));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole));
        return timeline_.addPredictions(std::move(predictions), {});
    }

    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate = std::nullopt,
                                                  std::stop_token stop = {}) override {
        requireSound(samples);
        addAudio(samples, sourceSampleRate);
        return process(stop);
    }

    // Clears the buffer, the finalized flag and the timeline before adding audio, so each call
    // scores its samples alone. Enrolled speakers are kept by default only while the timeline has
    // no segments. Progress is reported once, after processing.
    DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate = {},
                                      std::optional<bool> keepingEnrolledSpeakers = {},
                                      bool finalizeOnCompletion = true, const ProgressCallback& progress = {},
                                      std::stop_token stop = {}) override {
        requireSound(samples);
        requireModel();
        const bool keep = keepingEnrolledSpeakers.value_or(!timeline_.hasSegments());
        buffer_.clear();
        finalized_ = false;
        timeline_.reset(keep);
        addAudio(samples, sourceSampleRate);
        process(stop);
        if (progress) progress(static_cast<std::int64_t>(samples.size()), static_cast<std::int64_t>(samples.size()), 1);
        if (finalizeOnCompletion) finalizeSession(stop);
        return timeline_;
    }

    // The model check comes first, so a cleaned-up instance reports notInitialized rather than
    // unsupported.
    DiarizerTimeline& processComplete(const std::filesystem::path&, std::optional<bool> = {}, bool = true,
                                      const ProgressCallback& = {}, std::stop_token = {}) override {
        requireModel();
        throw ThresholdDiarizerError(ThresholdDiarizerError::Kind::unsupported, "no files");
    }

    // Passing false drops enrolled speakers as well as segments.
    void reset() override {
        buffer_.clear();
        finalized_ = false;
        timeline_.reset(false);
    }

    // After this, every method that calls requireModel throws notInitialized.
    void cleanup() override { available_ = false; }

    // Predicts whole frames only and counts frames above 0.5 per slot. For example, 100 samples of
    // 0.9 give 10 frames with slot 0 at 0.9, so active = {10, 0} and slot 0 is picked; ties also
    // go to slot 0. It returns nullptr for an unsupported rate, for silence, or for a named slot
    // without overwrite. Otherwise it resets the session, keeping speakers, before upserting.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName = false,
                                                   std::stop_token = {}) override {
        requireSound(audio);
        requireModel();
        if (sourceSampleRate && *sourceSampleRate != 100) return nullptr;
        const auto frames = predict(audio.first(audio.size() / kFrameSamples * kFrameSamples));
        std::int64_t active[2] = {0, 0};
        for (std::size_t i = 0; i < frames.size(); ++i) active[i % 2] += frames[i] > 0.5f;
        if (active[0] == 0 && active[1] == 0) return nullptr;
        const std::int64_t slot = active[1] > active[0] ? 1 : 0;
        const auto current = timeline_.speakers();
        if (current.contains(slot) && current.at(slot)->name() && !overwritingAssignedSpeakerName) return nullptr;
        buffer_.clear();
        finalized_ = false;
        timeline_.reset(true);
        return timeline_.upsertSpeaker(std::move(name), slot);
    }

    // Runs once per session; later calls return nullopt. A partial tail is zero-padded up to a
    // whole chunk, so 30 leftover samples become 40, and the padding frames score 0 for both
    // slots. The timeline is finalized even when nothing was buffered.
    std::optional<DiarizerTimelineUpdate> finalizeSession(std::stop_token = {}) override {
        requireModel();
        if (finalized_) return std::nullopt;
        finalized_ = true;
        std::optional<DiarizerTimelineUpdate> update;
        if (!buffer_.empty()) {
            buffer_.resize((buffer_.size() + kChunkSamples - 1) / kChunkSamples * kChunkSamples, 0.0f);
            update = process();
        }
        timeline_.finalize();
        return update;
    }

private:
    static void requireSound(std::span<const float> samples) {
        if (!allSamplesUsable(samples)) {
            throw ThresholdDiarizerError(ThresholdDiarizerError::Kind::invalidAudio, "not a sound");
        }
    }

    void requireModel() const {
        if (!available_) throw ThresholdDiarizerError(ThresholdDiarizerError::Kind::notInitialized, "no model");
    }

    // Each 10-sample frame's mean is split by sign. A mean of 0.9 gives {0.9, 0}, and a mean of
    // -0.3 gives {0, 0.3}. Pairs are appended slot 0 first, and trailing samples short of a frame
    // are ignored.
    static std::vector<float> predict(std::span<const float> samples) {
        std::vector<float> out;
        for (std::size_t first = 0; first + kFrameSamples <= samples.size(); first += kFrameSamples) {
            float sum = 0;
            for (std::int64_t i = 0; i < kFrameSamples; ++i) sum += samples[first + static_cast<std::size_t>(i)];
            const float mean = sum / kFrameSamples;
            out.push_back(std::clamp(mean, 0.0f, 1.0f));
            out.push_back(std::clamp(-mean, 0.0f, 1.0f));
        }
        return out;
    }

    DiarizerTimeline timeline_;
    // Samples accepted but not yet consumed by process; always fewer than kChunkSamples after
    // process returns.
    std::vector<float> buffer_;
    bool available_ = true;
    // Set by finalizeSession and cleared by every path that resets the timeline, so finalizing
    // twice flushes only once.
    bool finalized_ = false;
};

}  // namespace

// Supplies the shared contract suite with inputs sized to this diarizer's 100 Hz, 40-sample
// chunks.
template <>
struct sonvex::testing::DiarizerContractTraits<ThresholdDiarizer> {
    static std::unique_ptr<ThresholdDiarizer> make() { return std::make_unique<ThresholdDiarizer>(); }
    // 30 samples is below one chunk, so process on this alone returns nullopt.
    static std::vector<float> lessThanOneChunk() { return std::vector<float>(30, 0.9f); }
    // 200 samples (2 s) with positive amplitude from sample 50 to 149, so slot 0 is active from
    // 0.5 s to 1.5 s and silent on either side.
    static std::vector<float> speech() {
        std::vector<float> audio(50, 0.0f);
        audio.resize(150, 0.9f);
        audio.resize(200, 0.0f);
        return audio;
    }
    // Ten frames at 0.9 all exceed 0.5 for slot 0, so enrollment always lands in slot 0.
    static std::vector<float> enrollment() { return std::vector<float>(100, 0.9f); }
    // Any exception not of this diarizer's own error type is reported as not matching.
    static bool isNotInitialized(const std::exception& error) {
        const auto* own = dynamic_cast<const ThresholdDiarizerError*>(&error);
        return own && own->kind == ThresholdDiarizerError::Kind::notInitialized;
    }
    static bool isInvalidAudio(const std::exception& error) {
        const auto* own = dynamic_cast<const ThresholdDiarizerError*>(&error);
        return own && own->kind == ThresholdDiarizerError::Kind::invalidAudio;
    }
};

namespace sonvex::testing {
// Runs every test of the typed DiarizerContract suite against ThresholdDiarizer using the traits
// above.
INSTANTIATE_TYPED_TEST_SUITE_P(Threshold, DiarizerContract, ::testing::Types<ThresholdDiarizer>);
}  // namespace sonvex::testing
