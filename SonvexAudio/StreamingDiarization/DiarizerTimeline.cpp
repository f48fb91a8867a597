/*
 * Keeps a fixed-size, frame-major probability history: a trimmed finalized part ending at a frame
 * cursor, plus one tentative block that starts at that cursor and is replaced with each new block.
 * Each block is checked for alignment, then run through one hysteresis detector per slot, first
 * over its finalized frames and then over its tentative ones. The finalized pass saves its
 * detector state in the per-slot scratches and emits segments that can no longer change. The
 * tentative pass works on copies, so its segments are rebuilt on every block. When the
 * configuration stores segments, emitted segments are also appended to the slot's DiarizerSpeaker,
 * which is created on first use; snapshots capture all of this state, and rollback restores it.
 */
#include "SonvexAudio/StreamingDiarization/DiarizerTimeline.hpp"

#include "Platform/System/Uuid.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimelineError.hpp"

#include <cmath>
#include <limits>

namespace sonvex {
namespace {

using Lock = std::lock_guard<std::mutex>;

// Returned by the probability lookups for any speaker or frame they cannot index.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Runs before config_ is stored, so scratches_, which is declared after config_, is sized from an
// already validated speaker count.
DiarizerTimelineConfig validated(DiarizerTimelineConfig config) {
    config.validate();
    return config;
}

// Integer division: 12 values over 4 speakers give 3 frames. A remainder is dropped here, but
// checkAlignment rejects such arrays before any state changes.
std::int64_t frameCount(std::size_t values, std::int64_t numSpeakers) {
    return static_cast<std::int64_t>(values) / numSpeakers;
}

}  // namespace

// Starts with one default scratch per slot, no speakers and a cursor of zero.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(validated(std::move(config))), scratches_(static_cast<std::size_t>(config_.numSpeakers)) {}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    rebuild(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

// checkSnapshot runs before any assignment, so a bad snapshot throws and leaves the fresh timeline
// empty.
DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    checkSnapshot(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    // Without stored segments the snapshot's speakers are dropped, and emit will not recreate them
    // either.
    if (!config_.storeSegments) return;
    for (const auto& [slot, entry] : snapshot.speakers) {
        speakers_.emplace(slot, std::make_shared<DiarizerSpeaker>(entry));
    }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& snapshot)
    : DiarizerTimeline(snapshot.snapshot, snapshot.config) {}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    Lock hold(lock_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    Lock hold(lock_);
    return tentativePredictions_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    Lock hold(lock_);
    return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    Lock hold(lock_);
    return frameCount(tentativePredictions_.size(), config_.numSpeakers);
}

// Total frames are the finalized cursor plus the whole frames in the tentative block.
std::int64_t DiarizerTimeline::numFrames() const {
    Lock hold(lock_);
    return finalizedCursorFrame_ + frameCount(tentativePredictions_.size(), config_.numSpeakers);
}

DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    Lock hold(lock_);
    return speakers_;
}

// Takes each speaker's lock in turn while holding the timeline's, following the documented lock
// order.
bool DiarizerTimeline::hasSegments() const {
    Lock hold(lock_);
    for (const auto& [slot, speaker] : speakers_) {
        if (speaker->hasSegments()) return true;
    }
    return false;
}

// The lock is taken inside numFinalizedFrames; config_ is const and is read without it. For
// example, 0.08 s frames times 100 frames gives 8 s.
float DiarizerTimeline::finalizedDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}

float DiarizerTimeline::tentativeDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}

float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

// The block is placed at the current cursor, and its frame counts come from the array sizes.
DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    Lock hold(lock_);
    const auto finalizedFrames = frameCount(finalizedPredictions.size(), config_.numSpeakers);
    const auto tentativeFrames = frameCount(tentativePredictions.size(), config_.numSpeakers);
    return addChunkUnlocked(DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions), finalizedFrames,
                                                std::move(tentativePredictions), tentativeFrames));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(DiarizerChunkResult chunk) {
    Lock hold(lock_);
    return addChunkUnlocked(std::move(chunk));
}

// Order matters here: all checks throw before anything is stored. The finalized frames are then
// appended, the tentative frames are swapped in, and detection runs on the finalized frames before
// the tentative ones.
DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(DiarizerChunkResult chunk) {
    checkAlignment(chunk.finalizedPredictions, chunk.tentativePredictions);
    // The counts are the caller's; only a cursor that would leave the 64-bit
    // range is refused, since every frame number derives from it.
    std::int64_t nextCursor = 0;
    // The bound is a quarter of the 64-bit range, the same upper bound checkSnapshot applies to a
    // restored cursor.
    if (__builtin_add_overflow(finalizedCursorFrame_, chunk.finalizedFrameCount, &nextCursor) ||
        nextCursor > std::numeric_limits<std::int64_t>::max() / 4 ||
        nextCursor < std::numeric_limits<std::int64_t>::min() / 4) {
        throw DiarizerTimelineError::invalidValue(
            "finalizedFrameCount",
            "moves the cursor out of range (got " + std::to_string(chunk.finalizedFrameCount) + ")");
    }

    // A limit of 0 stores no finalized history at all. An absent limit passes this test and stores
    // everything, because trimStoredPredictions returns at once when no limit is set.
    if (config_.maxStoredFrames != std::optional<std::int64_t>(0)) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimStoredPredictions();
    }
    // Each block replaces the previous tentative block wholesale. The speakers' tentative segments
    // are cleared to match, because the tentative pass below regenerates them.
    tentativePredictions_ = chunk.tentativePredictions;
    for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

    std::vector<DiarizerSegment> finalized;
    std::vector<DiarizerSegment> tentative;
    // extractSegments reads its block start from the cursor, so this pass must run while the
    // cursor still points at the start of the finalized frames.
    extractSegments(chunk.finalizedPredictions, true, false, finalized, tentative);
    // Advancing the cursor here makes the tentative frames begin right after the finalized ones.
    finalizedCursorFrame_ = nextCursor;
    // Closing open segments ends any run still open at the block's end. This pass only copies the
    // scratches, so the next block resumes from the finalized state.
    extractSegments(chunk.tentativePredictions, false, true, finalized, tentative);
    return DiarizerTimelineUpdate{std::move(finalized), std::move(tentative), std::move(chunk)};
}

void DiarizerTimeline::finalize() {
    Lock hold(lock_);
    finalizeUnlocked();
}

// Moves the tentative predictions into the finalized history and each speaker's tentative segments
// into its finalized list, without running the detector again.
void DiarizerTimeline::finalizeUnlocked() {
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    // Uses the tentative size before the clear below; doing these steps in the other order would
    // leave the cursor where it was.
    finalizedCursorFrame_ += frameCount(tentativePredictions_.size(), config_.numSpeakers);
    tentativePredictions_.clear();
    for (const auto& [slot, speaker] : speakers_) speaker->finalize();
    trimStoredPredictions();
}

// The returned chunk reports a start frame of 0, because the whole history is replayed from frame
// 0.
DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    Lock hold(lock_);
    // Checked before resetUnlocked, so misaligned input throws and leaves the current history
    // intact.
    checkAlignment(finalizedPredictions, tentativePredictions);
    const auto finalizedFrames = frameCount(finalizedPredictions.size(), config_.numSpeakers);
    const auto tentativeFrames = frameCount(tentativePredictions.size(), config_.numSpeakers);
    resetUnlocked(keepingSpeakers);
    // These are copies, because the parameters are still needed for detection and are then moved
    // into the returned chunk.
    finalizedPredictions_ = finalizedPredictions;
    tentativePredictions_ = tentativePredictions;
    std::vector<DiarizerSegment> finalized;
    std::vector<DiarizerSegment> tentative;
    extractSegments(finalizedPredictions, true, false, finalized, tentative);
    finalizedCursorFrame_ = finalizedFrames;
    extractSegments(tentativePredictions, false, true, finalized, tentative);
    // A complete history makes the tentative frames and segments final as well. The returned
    // update still lists the segments from the tentative pass as tentative.
    if (isComplete) {
        finalizeUnlocked();
    } else {
        trimStoredPredictions();
    }
    return DiarizerTimelineUpdate{std::move(finalized), std::move(tentative),
                                  DiarizerChunkResult(0, std::move(finalizedPredictions), finalizedFrames,
                                                      std::move(tentativePredictions), tentativeFrames)};
}

// Expects the lock to be held. The scratches return to one default per slot, so detection restarts
// from nothing.
void DiarizerTimeline::clearHistory() {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    Lock hold(lock_);
    resetUnlocked(keepingSpeakers);
}

// The predicate is called under the timeline's lock. Kept speakers lose their segments but keep
// name and slot; the others are only dropped from the map, so callers still holding them keep
// valid objects.
void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep) {
    Lock hold(lock_);
    clearHistory();
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        if (keep(*it->second)) {
            it->second->reset();
            ++it;
        } else {
            it = speakers_.erase(it);
        }
    }
}

void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    clearHistory();
    if (keepingSpeakers) {
        for (const auto& [slot, speaker] : speakers_) speaker->reset();
    } else {
        speakers_.clear();
    }
}

// Each speaker is snapshotted under its own lock while the timeline's lock is held, so the map and
// the lists come from one consistent moment.
DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    Lock hold(lock_);
    Snapshot snapshot;
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

// Accepts only arrays aligned to the slot count, exactly one scratch per slot, and a cursor from 0
// up to a quarter of the 64-bit maximum.
void DiarizerTimeline::checkSnapshot(const Snapshot& snapshot) const {
    checkAlignment(snapshot.finalizedPredictions, snapshot.tentativePredictions);
    if (static_cast<std::int64_t>(snapshot.scratches.size()) != config_.numSpeakers) {
        throw DiarizerTimelineError::mismatchedScratchCount(static_cast<std::int64_t>(snapshot.scratches.size()),
                                                            config_.numSpeakers);
    }
    if (snapshot.numFinalizedFrames < 0 || snapshot.numFinalizedFrames > std::numeric_limits<std::int64_t>::max() / 4) {
        throw DiarizerTimelineError::invalidValue(
            "numFinalizedFrames", "is out of range (got " + std::to_string(snapshot.numFinalizedFrames) + ")");
    }
}

// Validation comes first, so a throwing rollback changes nothing. Speakers present both now and in
// the snapshot are rolled back in place and keep their identity; a snapshot speaker with no
// current object is not recreated.
void DiarizerTimeline::rollback(Snapshot snapshot, bool keepingSpeakers) {
    Lock hold(lock_);
    checkSnapshot(snapshot);
    finalizedPredictions_ = std::move(snapshot.finalizedPredictions);
    tentativePredictions_ = std::move(snapshot.tentativePredictions);
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = std::move(snapshot.scratches);
    // keepingSpeakers doubles as keepingName, so kept speakers keep their current names.
    for (const auto& [slot, entry] : snapshot.speakers) {
        const auto current = speakers_.find(slot);
        if (current != speakers_.end()) current->second->rollback(entry, keepingSpeakers);
    }
    // With keepingSpeakers, speakers added since the snapshot stay, along with their segments;
    // without it, they are erased below.
    if (keepingSpeakers) return;
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        it = snapshot.speakers.contains(it->first) ? std::next(it) : speakers_.erase(it);
    }
}

// An explicit slot is only range-checked and may already be occupied. Otherwise the lowest empty
// slot is chosen: with 3 slots and 0 and 2 taken, this gives 1.
std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> atIndex) const {
    if (atIndex) {
        if (*atIndex < 0 || *atIndex >= config_.numSpeakers) return std::nullopt;
        return atIndex;
    }
    for (std::int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
        if (!speakers_.contains(slot)) return slot;
    }
    return std::nullopt;
}

// An occupied slot keeps its speaker object and only changes the name. An empty slot gets a new
// speaker with a fresh UUID identity.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<std::int64_t> atIndex) {
    Lock hold(lock_);
    const auto slot = chooseSlot(atIndex);
    if (!slot) return nullptr;
    if (const auto current = speakers_.find(*slot); current != speakers_.end()) {
        current->second->rename(std::move(name));
        return current->second;
    }
    auto speaker = std::make_shared<DiarizerSpeaker>(platform::makeUuidString(), *slot, std::move(name));
    speakers_.emplace(*slot, speaker);
    return speaker;
}

// A null speaker returns null before the lock is taken.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<std::int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
    if (!speaker) return nullptr;
    Lock hold(lock_);
    const auto slot = chooseSlot(atIndex);
    if (!slot) return nullptr;
    auto& scratch = scratches_[static_cast<std::size_t>(*slot)];
    // The scratch's start covers the open run together with any pending segment it bridged. The
    // previous speaker's last segment that starts at or after that point moves to the new speaker,
    // which then continues the run.
    if (transferCurrentSegment) {
        const auto previous = speakers_.find(*slot);
        if (scratch.speaking && previous != speakers_.end()) {
            const auto runStart = scratch.startFrame;
            auto moved = previous->second->popLastIf(
                [runStart](const DiarizerSegment& segment) { return segment.startFrame >= runStart; });
            if (moved) speaker->append(std::move(*moved));
        }
    } else {
        // Without transfer, the next block starts this slot's detection from nothing, so an open
        // run is lost.
        scratch = SegmentScratch{};
    }
    // Replaces any previous occupant in the map, and the speaker's own slot is then set to match.
    speakers_[*slot] = speaker;
    speaker->reassign(*slot);
    return speaker;
}

// With clearCurrentSegment the scratch is reset even when the slot is empty, and the return value
// is then null.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment) {
    Lock hold(lock_);
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    // Resetting the scratch drops any open run or pending segment, so later frames of that speech
    // cannot be credited to the next occupant.
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(atIndex)] = SegmentScratch{};
    const auto current = speakers_.find(atIndex);
    if (current == speakers_.end()) return nullptr;
    auto speaker = current->second;
    speakers_.erase(current);
    return speaker;
}

// The stored history always ends at the cursor. Its first value belongs to frame cursor −
// stored/n. For example, with n = 2, cursor 10 and 8 stored values (frames 6–9), frame 7 gives
// base (7−10)·2+8 = 2, which is then offset by the speaker.
float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    Lock hold(lock_);
    const auto n = config_.numSpeakers;
    if (speaker < 0 || speaker >= n) return kNaN;
    const auto stored = static_cast<std::int64_t>(finalizedPredictions_.size());
    std::int64_t base = 0;
    // Overflow in any step is reported as NaN rather than wrapping into a valid-looking index.
    if (__builtin_sub_overflow(frame, finalizedCursorFrame_, &base) || __builtin_mul_overflow(base, n, &base) ||
        __builtin_add_overflow(base, stored, &base)) {
        return kNaN;
    }
    // Frames at or past the cursor, and frames already trimmed away, both fall outside the stored
    // history.
    if (base < 0 || base >= stored) return kNaN;
    return finalizedPredictions_[static_cast<std::size_t>(base + speaker)];
}

// The tentative block starts at the cursor. With n = 2 and cursor 10, frame 12 maps to offset 4,
// plus the speaker; any frame outside the block gives NaN.
float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    Lock hold(lock_);
    const auto n = config_.numSpeakers;
    if (speaker < 0 || speaker >= n) return kNaN;
    std::int64_t offset = 0;
    if (__builtin_sub_overflow(frame, finalizedCursorFrame_, &offset) || __builtin_mul_overflow(offset, n, &offset)) {
        return kNaN;
    }
    if (offset < 0 || offset >= static_cast<std::int64_t>(tentativePredictions_.size())) return kNaN;
    return tentativePredictions_[static_cast<std::size_t>(offset + speaker)];
}

// The segment's activity is the mean per-frame activity over the frames counted in the scratch, or
// 0 when none were counted.
void DiarizerTimeline::emit(std::int64_t slot, const SegmentScratch& scratch, bool isFinalized,
                            std::vector<DiarizerSegment>& finalizedSegments,
                            std::vector<DiarizerSegment>& tentativeSegments) {
    const float activity =
        scratch.activeFrameCount >= 1 ? scratch.activitySum / static_cast<float>(scratch.activeFrameCount) : 0.0f;
    DiarizerSegment segment(slot, scratch.startFrame, scratch.endFrame, isFinalized, config_.frameDurationSeconds,
                            activity);
    if (config_.storeSegments) {
        // operator[] inserts an empty pointer for an unoccupied slot, which is filled at once with
        // a new speaker carrying a fresh UUID.
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(platform::makeUuidString(), slot);
        if (isFinalized) {
            speaker->appendFinalized(segment);
        } else {
            speaker->appendTentative(segment);
        }
    }
    (isFinalized ? finalizedSegments : tentativeSegments).push_back(std::move(segment));
}

// Expects the lock to be held and the cursor at this block's first frame. Only the finalized pass
// writes scratches back.
void DiarizerTimeline::extractSegments(std::span<const float> predictions, bool isFinalized, bool closesOpenSegments,
                                       std::vector<DiarizerSegment>& finalizedSegments,
                                       std::vector<DiarizerSegment>& tentativeSegments) {
    // An empty finalized block changes nothing. An empty closing pass still runs, so it can emit
    // pending and open segments from the saved state.
    if (predictions.empty() && !closesOpenSegments) return;
    const auto& c = config_;
    const std::int64_t n = c.numSpeakers;
    const std::int64_t frames = frameCount(predictions.size(), n);
    const std::int64_t blockStart = finalizedCursorFrame_;
    const std::int64_t blockEnd = blockStart + frames;
    // A run spans (offset frame − onset frame) plus both pads, so requiring minSpan means at least
    // minFramesOn frames between onset and offset.
    const std::int64_t padTotal = c.onsetPadFrames + c.offsetPadFrames;
    // Example: pads of 1 and 2 with minFramesOn 3 give minSpan 6. An onset at 10 has a padded
    // start of 9, so an offset at 12 (end 14) is dropped and one at 13 (end 15) is kept.
    const std::int64_t minSpan = padTotal + c.minFramesOn;
    // A pending segment ending below this frame can no longer be bridged by an onset in a later
    // block. Example: blockEnd 100, minFramesOff 5 and pads 1 and 2 give 92, so an end of 91 is
    // final and an end of 92 stays pending.
    const std::int64_t finalLimit = blockEnd - c.minFramesOff - padTotal;
    // A run still open at the block's end is closed as if its offset fell on the first frame after
    // the block.
    const std::int64_t closeEnd = blockEnd + c.offsetPadFrames;
    const auto activityType = c.activityType;

    for (std::int64_t s = 0; s < n; ++s) {
        // Works on a copy, so a non-finalized pass leaves the saved state untouched.
        SegmentScratch w = scratches_[static_cast<std::size_t>(s)];
        for (std::int64_t k = 0; k < frames; ++k) {
            const std::int64_t f = blockStart + k;
            const float p = predictions[static_cast<std::size_t>(k * n + s)];
            if (!w.speaking) {
                // Onset requires strictly exceeding the onset threshold; a run then stays open
                // while values are at or above the lower offset threshold.
                if (!(p > c.onsetThreshold)) continue;  // NaN never starts a run
                w.unmergedStartFrame = f - c.onsetPadFrames;
                w.unmergedActivitySum = evaluateActivity(activityType, p);
                w.unmergedActiveFrameCount = 1;
                // The gap is measured from the pending segment's end to the new run's padded
                // start. With end 20 and minFramesOff 3, a start of 24 emits the pending segment,
                // while a start of 23 is bridged.
                if (w.hasSegment && w.endFrame + c.minFramesOff < w.unmergedStartFrame) {
                    emit(s, w, isFinalized, finalizedSegments, tentativeSegments);
                    w.activitySum = 0;
                    w.activeFrameCount = 0;
                    w.startFrame = w.unmergedStartFrame;
                } else if (!w.hasSegment) {
                    w.startFrame = w.unmergedStartFrame;
                }
                // Otherwise the gap is bridged: the run continues the pending
                // segment, whose start, end and sums stay.
                w.hasSegment = false;
                w.speaking = true;
            } else if (p >= c.offsetThreshold) {
                w.unmergedActivitySum += evaluateActivity(activityType, p);
                w.unmergedActiveFrameCount += 1;
            } else {  // the offset, also for NaN
                // A NaN also fails the offset test, so it closes the run.
                const std::int64_t candidateEnd = f + c.offsetPadFrames;
                w.speaking = false;
                // After a bridge, startFrame is the pending segment's start and its end is still
                // valid, so the check below restores it as pending. After a fresh onset, the old
                // end lies before startFrame and no segment is pending.
                if (candidateEnd < w.unmergedStartFrame + minSpan) {
                    // Too short on its own: dropped. A pending segment it was
                    // continuing is pending again, unchanged.
                    w.hasSegment = w.endFrame != SegmentScratch::kNoFrame && w.endFrame >= w.startFrame + minSpan;
                } else {
                    // A kept run folds its sums into the segment's, including any bridged pending
                    // segment; frames in the bridged gap add nothing.
                    w.activeFrameCount += w.unmergedActiveFrameCount;
                    w.activitySum += w.unmergedActivitySum;
                    w.endFrame = candidateEnd;
                    w.hasSegment = true;
                }
            }
        }

        // Only this pass emits final segments and saves the scratch; the segment sums are cleared
        // so the next segment starts from zero.
        if (isFinalized) {
            // A pending segment is final once no later onset can bridge to it.
            if (w.hasSegment && w.endFrame < finalLimit) {
                emit(s, w, true, finalizedSegments, tentativeSegments);
                w.hasSegment = false;
                w.activitySum = 0;
                w.activeFrameCount = 0;
            }
            scratches_[static_cast<std::size_t>(s)] = w;
            continue;
        }
        // A pending segment is reported as tentative each time until a later finalized pass rules
        // out bridging.
        if (w.hasSegment) emit(s, w, false, finalizedSegments, tentativeSegments);
        // When the open run is too short by itself but bridged a long enough pending segment, only
        // the inner test fails: the pending segment is emitted unchanged and the short run is left
        // out.
        if (closesOpenSegments && w.speaking && closeEnd >= w.startFrame + minSpan) {
            if (closeEnd >= w.unmergedStartFrame + minSpan) {
                w.activeFrameCount += w.unmergedActiveFrameCount;
                w.activitySum += w.unmergedActivitySum;
                w.endFrame = closeEnd;
            }
            emit(s, w, false, finalizedSegments, tentativeSegments);
        }
    }
}

// Without a limit the whole finalized history is kept.
void DiarizerTimeline::trimStoredPredictions() {
    if (!config_.maxStoredFrames) return;
    std::size_t keep = 0;
    // When maxStoredFrames times the slot count overflows size_t, no trim happens.
    if (__builtin_mul_overflow(static_cast<std::size_t>(*config_.maxStoredFrames),
                               static_cast<std::size_t>(config_.numSpeakers), &keep)) {
        return;  // a limit beyond any array that memory can hold
    }
    // Keeps the newest frames: with a limit of 100 frames and 4 slots, 520 stored values lose
    // their first 120.
    if (finalizedPredictions_.size() > keep) {
        finalizedPredictions_.erase(
            finalizedPredictions_.begin(),
            finalizedPredictions_.begin() + static_cast<std::ptrdiff_t>(finalizedPredictions_.size() - keep));
    }
}

// With 3 slots, 10 finalized values throw. The finalized array is checked before the tentative
// one.
void DiarizerTimeline::checkAlignment(std::span<const float> finalizedPredictions,
                                      std::span<const float> tentativePredictions) const {
    const auto n = config_.numSpeakers;
    const auto finalizedCount = static_cast<std::int64_t>(finalizedPredictions.size());
    const auto tentativeCount = static_cast<std::int64_t>(tentativePredictions.size());
    if (finalizedCount % n != 0) throw DiarizerTimelineError::misalignedFinalizedPredictions(finalizedCount, n);
    if (tentativeCount % n != 0) throw DiarizerTimelineError::misalignedTentativePredictions(tentativeCount, n);
}

}  // namespace sonvex
