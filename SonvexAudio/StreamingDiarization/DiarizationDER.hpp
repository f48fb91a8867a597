#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace sonvex {

// One labelled stretch of speech, in seconds.
struct DERSpeakerSegment {
    std::string speaker;
    double start = 0;
    double end = 0;

    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    // (confusion + false alarm + miss) ÷ total reference speech, 0 without
    // reference speech.
    double der = 0;
    double confusion = 0;
    double falseAlarm = 0;
    double miss = 0;
    double totalRefSpeech = 0;
    // Hypothesis label → the reference label it was matched with; unmatched
    // hypothesis speakers are absent.
    std::map<std::string, std::string> mapping;

    bool operator==(const DERResult&) const = default;
};

// Inputs the metric cannot score: a frame step that is not a positive finite
// number, a non-finite collar or segment time, or a grid too large to hold.
class DiarizationDERError : public std::exception {
public:
    explicit DiarizationDERError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Diarization error rate on a regular frame grid, with a no-score collar
// around reference boundaries and the one-to-one mapping of hypothesis to
// reference speakers that maximises their overlap (Hungarian assignment).
namespace DiarizationDER {

// Largest number of grid cells (frames × speakers of both lists, plus the
// overlap matrix) one computation may allocate.
inline constexpr std::int64_t kMaxCells = std::int64_t{1} << 28;

// frameStep in seconds, > 0; collar in seconds, the total width of the
// unscored zone centred on each reference boundary (≤ 0 scores every frame).
// Throws DiarizationDERError for inputs it cannot score.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar = 0);

}  // namespace DiarizationDER

}  // namespace sonvex
