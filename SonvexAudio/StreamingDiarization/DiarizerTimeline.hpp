#pragma once

#include "SonvexAudio/StreamingDiarization/DiarizerChunkResult.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerSegment.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerSpeaker.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimelineConfig.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimelineUpdate.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonvex {

// The shared back end of the end-to-end diarizers. Blocks of frame-major
// speaker probabilities come in, split into finalized frames (never change
// again) and tentative frames (replaced by the next block); a hysteresis
// detector per slot (onset and offset thresholds, pads, minimum run, gap
// bridging) turns them into segments. A segment from finalized frames is
// final once no later frame can extend or merge it; everything else is
// tentative and recomputed on every block. The timeline owns one
// DiarizerSpeaker per occupied slot.
//
// Locking: `lock()` guards every mutable field. Public operations take it
// for their whole duration; the operations named *Unlocked, extractSegments,
// trimStoredPredictions and checkAlignment expect the caller to hold it, so
// that a diarizer can run several steps as one unit. Order: a diarizer's own
// lock, then the timeline's, then one speaker's at a time.
class DiarizerTimeline {
public:
    // Detector state of one slot after the last finalized frame.
    struct SegmentScratch {
        static constexpr std::int64_t kNoFrame = std::numeric_limits<std::int64_t>::min();

        // A run is open (above onset, not yet below offset).
        bool speaking = false;
        // A closed segment is pending: complete, not emitted, still able to
        // absorb a following run. Never true together with speaking.
        bool hasSegment = false;
        // Start of the pending segment, or of the open run with any pending
        // segment it continues.
        std::int64_t startFrame = kNoFrame;
        // End (exclusive) of the pending segment.
        std::int64_t endFrame = kNoFrame;
        float activitySum = 0;
        std::int64_t activeFrameCount = 0;
        // The current run alone: its padded start and its activity.
        std::int64_t unmergedStartFrame = kNoFrame;
        float unmergedActivitySum = 0;
        std::int64_t unmergedActiveFrameCount = 0;

        bool operator==(const SegmentScratch&) const = default;
    };

    struct Snapshot {
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        // The finalized cursor.
        std::int64_t numFinalizedFrames = 0;
        // Detector state per slot; meant for the library's own rollbacks.
        std::vector<SegmentScratch> scratches;
    };

    // A snapshot with the configuration it was taken under.
    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    // Speaker-keeping policies for callers; the timeline itself takes a
    // Bool or a predicate.
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

    // Throws DiarizerTimelineError when the configuration fails validate().
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // A timeline built in one rebuild over the given history (no speakers
    // kept). Throws on misaligned arrays.
    DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete = true);
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete = true);
    // Predictions, cursor and detector state from the snapshot; speakers with
    // fresh identities only when the configuration stores segments. Throws
    // DiarizerTimelineError for a snapshot that does not fit the
    // configuration (misaligned arrays, a scratch per slot missing, a
    // negative cursor).
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& snapshot);

    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    // The timeline's lock, for diarizers that run several steps as one unit.
    std::mutex& lock() const { return lock_; }

    // Without the lock: fixed at construction.
    const DiarizerTimelineConfig& config() const { return config_; }
    std::int64_t speakerCapacity() const { return config_.numSpeakers; }

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    // A copy of the map; the speaker objects are shared.
    SpeakerMap speakers() const;
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;

    // One block appended at the cursor; throws on misaligned arrays before
    // changing anything.
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    // A caller-built block; its frame counts are taken as given.
    DiarizerTimelineUpdate addChunk(DiarizerChunkResult chunk);
    DiarizerTimelineUpdate addChunkUnlocked(DiarizerChunkResult chunk);
    // Tentative frames and segments become final.
    void finalize();
    void finalizeUnlocked();
    // Replaces the whole history with the given one.
    DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   bool keepingSpeakers, bool isComplete);

    void reset(bool keepingSpeakers = false);
    // Keeps the speakers the predicate accepts (called under the timeline's
    // lock; it must not call back into the timeline).
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep);
    void resetUnlocked(bool keepingSpeakers);

    Snapshot takeSnapshot() const;
    // Back to the snapshot; speaker objects keep their identity. Throws, and
    // changes nothing, for a snapshot that does not fit the configuration.
    void rollback(Snapshot snapshot, bool keepingSpeakers = false);

    // Names the speaker of `atIndex` (or of the lowest free slot), creating
    // it when the slot is empty. Absent for a slot out of range or when every
    // slot is taken.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                   std::optional<std::int64_t> atIndex = std::nullopt);
    // Puts `speaker` in the slot. With transferCurrentSegment the open run's
    // segment moves over from the previous speaker and detection goes on;
    // without, the slot's detector state starts afresh.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<std::int64_t> atIndex, bool transferCurrentSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment);

    // A stored finalized value (frame absolute), NaN when it is not stored
    // or the speaker is out of range.
    float probability(std::int64_t speaker, std::int64_t frame) const;
    // A value of the tentative frames at the cursor, NaN elsewhere.
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

    // The detector over one block at the cursor (lock held): segments that
    // become final go to `finalizedSegments`, provisional ones to
    // `tentativeSegments`. Only a finalized pass updates the scratches.
    void extractSegments(std::span<const float> predictions, bool isFinalized, bool closesOpenSegments,
                         std::vector<DiarizerSegment>& finalizedSegments,
                         std::vector<DiarizerSegment>& tentativeSegments);
    void trimStoredPredictions();
    void checkAlignment(std::span<const float> finalizedPredictions, std::span<const float> tentativePredictions) const;

private:
    void checkSnapshot(const Snapshot& snapshot) const;
    std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> atIndex) const;
    void emit(std::int64_t slot, const SegmentScratch& scratch, bool isFinalized,
              std::vector<DiarizerSegment>& finalizedSegments, std::vector<DiarizerSegment>& tentativeSegments);
    void clearHistory();

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    SpeakerMap speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace sonvex
