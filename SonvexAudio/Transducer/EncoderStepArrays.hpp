#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace platform::ml {
class MLMultiArray;
}

namespace sonvex {

class EncoderFrameView;

// The joint network's "encoder_step" input, float32 [1, hidden, 1], for each
// frame of one window, made when the frame is first read and kept for the
// window. When the encoder output keeps a frame's values next to each other
// the array is the frame in place. Otherwise (the channels-first [1, hidden,
// time] output) it is the frame in a time-major copy of the output, made 16
// frames at a time as the decode reaches them: a frame read straight across
// the time stride touches one cache line per value, while the copy fetches
// each line of the output once and the joint then reads one contiguous run.
class EncoderStepArrays {
public:
    // The view must outlive this object.
    explicit EncoderStepArrays(const EncoderFrameView& view);
    ~EncoderStepArrays();
    EncoderStepArrays(const EncoderStepArrays&) = delete;
    EncoderStepArrays& operator=(const EncoderStepArrays&) = delete;

    // The frame's array; throws ASRError::processingFailed as the view's
    // reads do (a frame outside 0 ..< count(), a hidden stride of 0). An
    // array over the time-major copy is valid while this object lives.
    const std::shared_ptr<platform::ml::MLMultiArray>& at(std::int64_t frame);

    const EncoderFrameView& view() const noexcept { return view_; }

private:
    const EncoderFrameView& view_;
    // The frames one after another; null while none is copied and for a
    // layout read in place.
    std::shared_ptr<platform::ml::MLMultiArray> timeMajor_;
    bool inPlace_ = false;
    std::vector<std::shared_ptr<platform::ml::MLMultiArray>> arrays_;
    std::vector<bool> copiedTiles_;
};

}  // namespace sonvex
