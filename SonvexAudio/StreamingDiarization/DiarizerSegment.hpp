#pragma once

#include <cstdint>
#include <string>

namespace sonvex {

// One speech segment of a speaker slot over the half-open frame range
// [startFrame, endFrame). The start may be negative when an onset pad
// reaches before frame 0. Segments compare by frames and slot only: `id`,
// `isFinalized`, the frame duration and `activity` are ignored.
class DiarizerSegment {
public:
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0);

    // Frames are the times ÷ frameDurationSeconds rounded to nearest, halves
    // away from zero. Throws DiarizerTimelineError naming the time whose
    // quotient is not finite or does not fit a 64-bit integer.
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0);

    // A fresh random UUID, upper-case text, made at construction.
    const std::string& id() const { return id_; }
    float frameDurationSeconds() const { return frameDurationSeconds_; }

    float startTime() const { return frameDurationSeconds_ * static_cast<float>(startFrame); }
    float endTime() const { return frameDurationSeconds_ * static_cast<float>(endFrame); }
    float duration() const { return frameDurationSeconds_ * static_cast<float>(endFrame - startFrame); }
    std::int64_t length() const { return endFrame - startFrame; }
    // "Speaker " and the slot, without offset ("Speaker 0" for slot 0).
    std::string speakerLabel() const;

    // True also when the two only touch (one ends where the other starts).
    bool overlaps(const DiarizerSegment& other) const;
    // Takes in `other`: the frame-weighted mean activity (0 when both are
    // empty) and the union of the ranges. Identity, slot, finality and frame
    // duration stay.
    void absorb(const DiarizerSegment& other);
    void extendEnd(std::int64_t frame);
    void extendStart(std::int64_t frame);

    // By startFrame, then endFrame, then speakerIndex.
    bool operator<(const DiarizerSegment& other) const;
    bool operator==(const DiarizerSegment& other) const;

    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;
    bool isFinalized;
    float activity;

private:
    std::string id_;
    float frameDurationSeconds_;
};

}  // namespace sonvex
