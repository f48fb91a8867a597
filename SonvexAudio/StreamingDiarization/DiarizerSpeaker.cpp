/*
 * Holds a diarized speaker: an id, an optional name, a slot index, and two lists of segments,
 * finalized and tentative. Every accessor takes one mutex for the length of the call and returns
 * copies, never references. finalize moves the tentative segments to the end of the finalized
 * list. takeSnapshot and rollback save and restore the name, index and both lists, but not the id.
 */
#include "SonvexAudio/StreamingDiarization/DiarizerSpeaker.hpp"

#include "Platform/System/Uuid.hpp"

namespace sonvex {
namespace {

using Lock = std::lock_guard<std::mutex>;

// Adds up each segment's own float duration in seconds.
float durationOf(const std::vector<DiarizerSegment>& segments) {
    float total = 0;
    for (const auto& segment : segments) total += segment.duration();
    return total;
}

std::int64_t framesOf(const std::vector<DiarizerSegment>& segments) {
    std::int64_t total = 0;
    for (const auto& segment : segments) total += segment.length();
    return total;
}

// Moves the last segment out and returns it; an empty list gives nullopt.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
    if (segments.empty()) return std::nullopt;
    auto last = std::move(segments.back());
    segments.pop_back();
    return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(std::string id, std::int64_t index, std::optional<std::string> name)
    : id_(std::move(id)), name_(std::move(name)), index_(index) {}

// A Snapshot carries no id, so a speaker rebuilt from one gets a fresh UUID.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(platform::makeUuidString()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    Lock hold(lock_);
    return name_;
}

std::int64_t DiarizerSpeaker::index() const {
    Lock hold(lock_);
    return index_;
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    Lock hold(lock_);
    name_ = std::move(name);
}

void DiarizerSpeaker::reassign(std::int64_t slot) {
    Lock hold(lock_);
    index_ = slot;
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    Lock hold(lock_);
    return finalized_;
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    Lock hold(lock_);
    return tentative_;
}

void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    Lock hold(lock_);
    finalized_ = std::move(segments);
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    Lock hold(lock_);
    tentative_ = std::move(segments);
}

void DiarizerSpeaker::modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
    // The lock is released while `change` runs, so the read, the change and the write are not one
    // locked step. A write by another thread in between is replaced by this copy.
    auto copy = finalizedSegments();
    change(copy);
    setFinalizedSegments(std::move(copy));
}

void DiarizerSpeaker::modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
    auto copy = tentativeSegments();
    change(copy);
    setTentativeSegments(std::move(copy));
}

std::string DiarizerSpeaker::description() const {
    Lock hold(lock_);
    // Without a name, falls back to "Speaker " and the slot index.
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

bool DiarizerSpeaker::hasSegments() const {
    Lock hold(lock_);
    return !finalized_.empty() || !tentative_.empty();
}

std::int64_t DiarizerSpeaker::segmentCount() const {
    Lock hold(lock_);
    return static_cast<std::int64_t>(tentative_.size() + finalized_.size());
}

std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    Lock hold(lock_);
    return static_cast<std::int64_t>(finalized_.size());
}

std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    Lock hold(lock_);
    return static_cast<std::int64_t>(tentative_.size());
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    Lock hold(lock_);
    // Tentative segments follow the finalized ones in time, so the last tentative segment is
    // checked first.
    if (!tentative_.empty()) return tentative_.back();
    if (!finalized_.empty()) return finalized_.back();
    return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
    Lock hold(lock_);
    return durationOf(finalized_) + durationOf(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    Lock hold(lock_);
    return durationOf(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    Lock hold(lock_);
    return durationOf(tentative_);
}

std::int64_t DiarizerSpeaker::numSpeechFrames() const {
    Lock hold(lock_);
    return framesOf(finalized_) + framesOf(tentative_);
}

std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    Lock hold(lock_);
    return framesOf(finalized_);
}

std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    Lock hold(lock_);
    return framesOf(tentative_);
}

void DiarizerSpeaker::finalize() {
    Lock hold(lock_);
    // Keeps the tentative segments in order and appends them after the existing finalized ones.
    finalized_.insert(finalized_.end(), std::make_move_iterator(tentative_.begin()),
                      std::make_move_iterator(tentative_.end()));
    tentative_.clear();
}

void DiarizerSpeaker::reset() {
    Lock hold(lock_);
    finalized_.clear();
    tentative_.clear();
}

void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    Lock hold(lock_);
    index_ = snapshot.index;
    finalized_ = snapshot.finalizedSegments;
    tentative_ = snapshot.tentativeSegments;
    // With keepingName the current name survives; otherwise the snapshot's name is restored along
    // with everything else.
    if (!keepingName) name_ = snapshot.name;
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    Lock hold(lock_);
    return Snapshot{name_, index_, finalized_, tentative_};
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    Lock hold(lock_);
    // clear keeps the allocation for reuse; swapping with an empty vector releases it.
    if (keepingCapacity) {
        tentative_.clear();
    } else {
        std::vector<DiarizerSegment>().swap(tentative_);
    }
}

void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
    Lock hold(lock_);
    tentative_.push_back(std::move(segment));
}

void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
    Lock hold(lock_);
    finalized_.push_back(std::move(segment));
}

void DiarizerSpeaker::append(DiarizerSegment segment) {
    Lock hold(lock_);
    (segment.isFinalized ? finalized_ : tentative_).push_back(std::move(segment));
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    Lock hold(lock_);
    return popBack(tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    Lock hold(lock_);
    return popBack(finalized_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    Lock hold(lock_);
    return popBack(fromFinalized ? finalized_ : tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    Lock hold(lock_);
    // Pops from the tentative list, falling back to the finalized list only when there are no
    // tentative segments.
    return popBack(tentative_.empty() ? finalized_ : tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& shouldPop) {
    // `shouldPop` runs while the non-recursive mutex is held, so it must not call back into this
    // speaker.
    Lock hold(lock_);
    // Chooses the list as popLast does; the predicate sees only that list's last segment.
    auto& list = tentative_.empty() ? finalized_ : tentative_;
    if (list.empty()) return std::nullopt;
    if (!shouldPop(list.back())) return std::nullopt;
    return popBack(list);
}

}  // namespace sonvex
