/*
 * Ties a session's manifest, its two lane files and its two frame batchers to one sample axis,
 * with each array slot indexed by the Lane value. append writes to the lane file first, then hands
 * the batcher exactly what was written, at its file position. endSegment pads every lane to the
 * longest one before flushing and closing the segment. stop builds on endSegment and collects
 * failures into its Outcome.
 */
#include "KorvaneAudioKit/Session/SessionFiles.hpp"

#include "KorvaneAudioKit/Session/Finalizer.hpp"
#include "KorvaneAudioKit/Session/SessionDirectory.hpp"

#include <algorithm>

namespace korvane {

SessionFiles::SessionFiles(std::filesystem::path directory, SessionID sessionId, std::int64_t startedAt,
                           const std::vector<LaneReport>& lanes)
    : directory_(std::move(directory)), manifest_(std::move(sessionId), startedAt, lanes) {
    // Checked before create_directories, so no directory is created for such a path.
    requireUsableDirectory(directory_);
    std::filesystem::create_directories(directory_);
    // A partial encoding left by an earlier session's interrupted finalisation
    // is not this session's; the finaliser would only remove it later. Nor is
    // an owner file such a finalisation left: the recording beside it is the
    // earlier session's, whatever its manifest had in common with this one's.
    std::error_code ignored;
    // Removal errors, including a missing file, are ignored through the error_code overload.
    std::filesystem::remove(directory_ / Finalizer::partialFileName, ignored);
    std::filesystem::remove(directory_ / Finalizer::ownerFileName, ignored);
    manifest_.write(directory_);
    for (Lane lane : allLanes) {
        files_[slot(lane)] = std::make_unique<LaneFile>(directory_ / Manifest::file(lane), lane);
    }
}

std::uint64_t SessionFiles::end() const noexcept {
    std::uint64_t longest = 0;
    for (const auto& file : files_) {
        if (file) {
            longest = std::max(longest, file->samples());
        }
    }
    return longest;
}

std::uint64_t SessionFiles::samples(Lane lane) const noexcept {
    const auto& file = files_[slot(lane)];
    return file ? file->samples() : 0;
}

std::vector<AudioFrame> SessionFiles::append(std::span<const std::int16_t> block, Lane lane, std::uint64_t at) {
    auto& file = files_[slot(lane)];
    if (!file) {
        return {};
    }
    const auto written = file->append(block, at);
    // Passing the write's position rather than `at` keeps frame indexes equal to file positions
    // even when the block was trimmed or padded.
    return batchers_[slot(lane)].append(written.samples, written.position);
}

SessionFiles::Outcome SessionFiles::pad(std::uint64_t index) {
    Outcome outcome;
    for (Lane lane : allLanes) {
        try {
            // An empty block at `index` can only produce padding, since Placement has nothing to
            // skip. A lane already at or past `index` returns without writing.
            auto frames = append({}, lane, index);
            outcome.frames.insert(outcome.frames.end(), std::make_move_iterator(frames.begin()),
                                  std::make_move_iterator(frames.end()));
        } catch (...) {
            outcome.failure = std::current_exception();
            // Lanes after the failing one are not padded, so the lanes can end at different
            // lengths.
            break;
        }
    }
    return outcome;
}

void SessionFiles::beginSegment(std::uint64_t at, std::int64_t startedAt) {
    manifest_.beginSegment(at, startedAt);
    manifest_.write(directory_);
}

SessionFiles::Outcome SessionFiles::endSegment(Manifest::SegmentEnd by) {
    // Captured once, so every lane is padded to the same length and the manifest segment ends
    // exactly there.
    const std::uint64_t length = end();
    Outcome outcome = pad(length);
    if (outcome.failure) {
        return outcome;
    }
    // Flushed only after padding, so each remainder frame includes the padding zeros.
    for (auto& batcher : batchers_) {
        if (auto rest = batcher.flush()) {
            outcome.frames.push_back(std::move(*rest));
        }
    }
    manifest_.endSegment(length, by);
    try {
        manifest_.write(directory_);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    return outcome;
}

void SessionFiles::setStatus(LaneHealth status, Lane lane) {
    manifest_.setStatus(status, lane);
    manifest_.write(directory_);
}

SessionFiles::Outcome SessionFiles::stop(StopReason reason) {
    // A failure inside endSegment does not stop the rest: batchers, headers and the manifest are
    // still attempted.
    Outcome outcome = endSegment(Manifest::SegmentEnd::stopped);
    for (auto& batcher : batchers_) {
        auto frames = batcher.finish();
        outcome.frames.insert(outcome.frames.end(), std::make_move_iterator(frames.begin()),
                              std::make_move_iterator(frames.end()));
    }
    for (auto& file : files_) {
        if (!file) {
            continue;
        }
        try {
            file->finishHeader();
        } catch (...) {
            // Keeps the earliest failure and drops later ones.
            if (!outcome.failure) {
                outcome.failure = std::current_exception();
            }
        }
        // Closed even when finishHeader threw.
        file->close();
    }
    manifest_.status = Manifest::Status::stopped;
    manifest_.stopReason = reason;
    try {
        manifest_.write(directory_);
    } catch (...) {
        if (!outcome.failure) {
            outcome.failure = std::current_exception();
        }
    }
    return outcome;
}

}  // namespace korvane
