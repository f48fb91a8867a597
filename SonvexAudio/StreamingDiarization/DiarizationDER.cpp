/*
 * Computes the diarization error rate of a hypothesis against a reference, in seconds. It
 * validates the inputs and numbers the speakers of each list in order of first appearance. It
 * marks each list on a frame grid sized from the latest segment end, counts the frames each
 * hypothesis-reference pair shares, and maps speakers one-to-one by a Hungarian assignment over
 * those counts. It then blanks collar frames around reference boundaries and tallies miss, false
 * alarm and confusion on the frames left. Each step reads what the earlier steps built: the grids,
 * then the overlap matrix, then the mapping.
 */
#include "SonvexAudio/StreamingDiarization/DiarizationDER.hpp"

#include "SonvexAudio/OfflineDiarization/Clustering/AssignmentSolvers.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <unordered_map>

namespace sonvex::DiarizationDER {
namespace {

// Default stream formatting; used only to build error messages.
std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Speakers in order of first appearance, with a label → index map.
struct Speakers {
    std::vector<std::string> labels;
    std::unordered_map<std::string, std::size_t> index;

    explicit Speakers(const std::vector<DERSpeakerSegment>& segments) {
        for (const auto& segment : segments) {
            // A repeated label fails to emplace, so it keeps the index of its first appearance and
            // `labels` holds each label once.
            if (index.emplace(segment.speaker, labels.size()).second) labels.push_back(segment.speaker);
        }
    }
    std::size_t size() const { return labels.size(); }
};

// A frame position clamped into [0, frames] before it becomes an integer.
std::size_t clampedFrame(double position, std::size_t frames) {
    // Negatives, zero and NaN all map to frame 0.
    if (!(position > 0)) return 0;
    // Positions at or past `frames` clamp to `frames`, so the cast below only sees values in
    // range.
    if (position >= static_cast<double>(frames)) return frames;
    return static_cast<std::size_t>(position);
}

// Frame-major on/off grid, one row of `speakers` flags per frame.
std::vector<std::uint8_t> markGrid(const std::vector<DERSpeakerSegment>& segments, const Speakers& speakers,
                                   std::size_t frames, double step) {
    std::vector<std::uint8_t> grid(frames * speakers.size(), 0);
    for (const auto& segment : segments) {
        // Empty or reversed segments mark nothing.
        if (!(segment.start < segment.end)) continue;
        // The nearest frame boundary, exact halves rounded down.
        const auto first = clampedFrame(std::ceil(segment.start / step - 0.5), frames);
        const auto last = clampedFrame(std::ceil(segment.end / step - 0.5), frames);
        // This cannot throw, because `speakers` was built from these same segments.
        const auto column = speakers.index.at(segment.speaker);
        // Marks the half-open range [first, last), so a segment ending at the frame where another
        // starts leaves no shared frame.
        for (auto frame = first; frame < last; ++frame) grid[frame * speakers.size() + column] = 1;
    }
    return grid;
}

void checkInputs(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp, double step,
                 double collar) {
    // The negated comparison also rejects zero, negative values and NaN.
    if (!std::isfinite(step) || !(step > 0)) throw DiarizationDERError("Invalid frame step: " + number(step));
    // Any finite collar passes; compute treats zero or a negative collar as no collar.
    if (!std::isfinite(collar)) throw DiarizationDERError("Invalid collar: " + number(collar));
    for (const auto* list : {&ref, &hyp}) {
        for (const auto& segment : *list) {
            if (!std::isfinite(segment.start) || !std::isfinite(segment.end)) {
                throw DiarizationDERError("Invalid segment time for " + segment.speaker + ": [" +
                                          number(segment.start) + ", " + number(segment.end) + ")");
            }
        }
    }
}

}  // namespace

DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar) {
    // Validation comes first, so the frame count below is built only from finite values.
    checkInputs(ref, hyp, frameStep, collar);
    const Speakers refSpeakers(ref);
    const Speakers hypSpeakers(hyp);
    // Starting at 0 keeps at least one frame even when every end is negative.
    double maxEnd = 0;
    for (const auto* list : {&ref, &hyp}) {
        for (const auto& segment : *list) maxEnd = std::max(maxEnd, segment.end);
    }
    // With no segments at all, the result is all zeros with an empty mapping.
    if (refSpeakers.size() == 0 && hypSpeakers.size() == 0) return {};

    const auto nRef = refSpeakers.size();
    const auto nHyp = hypSpeakers.size();
    // Example: maxEnd 2.0 with step 0.5 gives 4 + 1 = 5 frames. Rounded end frames never exceed
    // ceil(maxEnd / step), so they stay within the grid.
    const double frameCount = std::ceil(maxEnd / frameStep) + 1;
    // Computed in double, so huge counts cannot wrap before the limit check.
    const double cells =
        frameCount * static_cast<double>(nRef + nHyp) + static_cast<double>(nHyp) * static_cast<double>(nRef);
    // Written negated so that NaN or infinity also fails the check.
    if (!(cells <= static_cast<double>(kMaxCells))) {
        throw DiarizationDERError("Too many frames to score: " + number(frameCount) + " frames of " +
                                  std::to_string(nRef + nHyp) + " speakers");
    }
    const auto frames = static_cast<std::size_t>(frameCount);

    const auto refGrid = markGrid(ref, refSpeakers, frames, frameStep);
    const auto hypGrid = markGrid(hyp, hypSpeakers, frames, frameStep);

    // Cell (h, r) counts the frames where hypothesis h and reference r are both active.
    std::vector<std::int64_t> overlap(nHyp * nRef, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto* refRow = refGrid.data() + f * nRef;
        const auto* hypRow = hypGrid.data() + f * nHyp;
        for (std::size_t h = 0; h < nHyp; ++h) {
            if (!hypRow[h]) continue;
            for (std::size_t r = 0; r < nRef; ++r) overlap[h * nRef + r] += refRow[r];
        }
    }

    // Maximum total overlap as a minimum-cost assignment: cost = M − overlap,
    // padded square with M. A speaker that overlaps nothing can never be
    // mapped, and leaving it out keeps the matrix to the speakers that can
    // (the assignment takes the cube of its size).
    const std::int64_t most = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    std::vector<std::size_t> rows, columns;
    // Keeps only hypothesis speakers that share at least one frame with some reference speaker.
    for (std::size_t h = 0; h < nHyp; ++h) {
        const auto row = overlap.begin() + static_cast<std::ptrdiff_t>(h * nRef);
        if (std::any_of(row, row + static_cast<std::ptrdiff_t>(nRef), [](std::int64_t n) { return n > 0; }))
            rows.push_back(h);
    }
    // A reference column is kept when any kept row overlaps it; since every overlapping hypothesis
    // is a row, that means any overlap at all.
    for (std::size_t r = 0; r < nRef; ++r) {
        for (const std::size_t h : rows) {
            if (overlap[h * nRef + r] > 0) {
                columns.push_back(r);
                break;
            }
        }
    }
    const auto size = std::max(rows.size(), columns.size());
    if (static_cast<double>(size) * static_cast<double>(size) > static_cast<double>(kMaxCells)) {
        throw DiarizationDERError("Too many speakers to map: " + std::to_string(size));
    }
    // Cells outside rows × columns keep the padding cost `most`.
    std::vector<std::int64_t> costs(size * size, most);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = 0; j < columns.size(); ++j)
            costs[i * size + j] = most - overlap[rows[i] * nRef + columns[j]];
    }
    // `assigned[i]` is read as the column given to row i.
    const auto assigned = hungarianAssignment(costs, static_cast<int>(size));
    std::vector<std::ptrdiff_t> mapped(nHyp, -1);
    DERResult result;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto j = static_cast<std::size_t>(assigned[i]);
        // A padding column means this hypothesis speaker stays unmapped.
        if (j >= columns.size()) continue;
        const std::size_t h = rows[i], r = columns[j];
        // The assignment can still pair speakers with zero overlap; those pairs are dropped, so
        // such hypothesis speakers are absent from the mapping.
        if (overlap[h * nRef + r] > 0) {
            mapped[h] = static_cast<std::ptrdiff_t>(r);
            result.mapping.emplace(hypSpeakers.labels[h], refSpeakers.labels[r]);
        }
    }

    std::vector<std::uint8_t> scored(frames, 1);
    // A collar of zero or less leaves every frame scored.
    if (collar > 0) {
        for (const auto& segment : ref) {
            if (!(segment.start < segment.end)) continue;
            for (const double boundary : {segment.start, segment.end}) {
                // Example with step 0.5, collar 1 and a boundary at 2: floor(1.5 / 0.5) = 3 and
                // ceil(2.5 / 0.5) = 5, so frames 3 and 4 are unscored.
                const auto first = clampedFrame(std::floor((boundary - collar / 2) / frameStep), frames);
                const auto last = clampedFrame(std::ceil((boundary + collar / 2) / frameStep), frames);
                for (auto frame = first; frame < last; ++frame) scored[frame] = 0;
            }
        }
    }

    std::int64_t miss = 0, falseAlarm = 0, confusion = 0, refSpeech = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        if (!scored[f]) continue;
        const auto* refRow = refGrid.data() + f * nRef;
        const auto* hypRow = hypGrid.data() + f * nHyp;
        std::int64_t nRefActive = 0, nHypActive = 0, correct = 0;
        for (std::size_t r = 0; r < nRef; ++r) nRefActive += refRow[r];
        for (std::size_t h = 0; h < nHyp; ++h) {
            if (!hypRow[h]) continue;
            ++nHypActive;
            // A frame is correct only when an active hypothesis speaker's mapped reference speaker
            // is also active in it.
            if (mapped[h] >= 0 && refRow[mapped[h]]) ++correct;
        }
        // Example frame: 2 reference speakers active and 1 hypothesis speaker mapped to neither
        // gives miss 1, false alarm 0 and confusion 1 − 0 = 1.
        miss += std::max<std::int64_t>(0, nRefActive - nHypActive);
        falseAlarm += std::max<std::int64_t>(0, nHypActive - nRefActive);
        confusion += std::min(nRefActive, nHypActive) - correct;
        refSpeech += nRefActive;
    }

    // Frame counts times the step give seconds.
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.miss = static_cast<double>(miss) * frameStep;
    result.totalRefSpeech = static_cast<double>(refSpeech) * frameStep;
    // With no reference speech the rate is 0, even when there are false alarms.
    result.der =
        result.totalRefSpeech > 0 ? (result.confusion + result.falseAlarm + result.miss) / result.totalRefSpeech : 0;
    return result;
}

}  // namespace sonvex::DiarizationDER
