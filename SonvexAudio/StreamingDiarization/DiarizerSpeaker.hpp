#pragma once

#include "SonvexAudio/StreamingDiarization/DiarizerSegment.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonvex {

// The speaker of one occupied timeline slot, with an optional name and its
// finalized and tentative segments. Shared by reference between the timeline
// and its callers, so every operation takes the speaker's own lock. The lock
// is never held while the speaker calls out, except around the predicate of
// popLastIf, which must not call back into the same speaker. A speaker never
// takes the timeline's lock; the timeline takes its own first.
class DiarizerSpeaker {
public:
    // Name, slot and both segment lists, taken together; no identity.
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    DiarizerSpeaker(std::string id, std::int64_t index, std::optional<std::string> name = std::nullopt);
    // A fresh identity with the snapshot's slot, name and lists.
    explicit DiarizerSpeaker(const Snapshot& snapshot);

    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const std::string& id() const { return id_; }
    // Name and slot are read under the lock as well, so that a reader never
    // races the timeline's renames and reassignments.
    std::optional<std::string> name() const;
    std::int64_t index() const;
    void rename(std::optional<std::string> name);
    void reassign(std::int64_t slot);

    std::vector<DiarizerSegment> finalizedSegments() const;
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    void setTentativeSegments(std::vector<DiarizerSegment> segments);
    // Copies a list out under the lock, lets `change` edit the copy without
    // the lock, and writes it back under the lock.
    void modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);
    void modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);

    // The name, or "Speaker " and the slot.
    std::string description() const;
    bool hasSegments() const;
    std::int64_t segmentCount() const;
    std::int64_t finalizedSegmentCount() const;
    std::int64_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const;
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    // Moves the tentative segments, unchanged, behind the finalized ones.
    void finalize();
    // Empties both lists; name and slot stay.
    void reset();
    // Slot and lists from the snapshot, and its name unless keepingName.
    void rollback(const Snapshot& snapshot, bool keepingName = false);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity = true);
    void appendTentative(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    // To the finalized list when the segment is finalized, else tentative.
    void append(DiarizerSegment segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // From the tentative list when it has segments, else the finalized one.
    std::optional<DiarizerSegment> popLast();
    // Offers popLast()'s candidate to `shouldPop` under the lock and removes
    // it when that returns true. An exception from the predicate removes
    // nothing and propagates.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& shouldPop);

private:
    mutable std::mutex lock_;
    const std::string id_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalized_;
    std::vector<DiarizerSegment> tentative_;
};

}  // namespace sonvex
