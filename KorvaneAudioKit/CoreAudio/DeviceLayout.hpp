#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"

namespace korvane {

// A half-open range of buffer indices of a device cycle's buffer list.
struct BufferRange {
    std::size_t lowerBound = 0;
    std::size_t upperBound = 0;

    std::size_t count() const { return upperBound - lowerBound; }
    // "0..<1", as log lines show a range.
    std::string description() const;

    bool operator==(const BufferRange&) const = default;
};

// Which buffers of the capture device's callback belong to which lane, the
// device's sample rate and the microphone it was built with.
struct DeviceLayout {
    double sampleRate = 0;
    // Indices 0 ..< m, m being the microphone's input stream count; nothing
    // without a microphone or when it is no active part of the aggregate.
    std::optional<BufferRange> micBuffers;
    // Indices m ..< n, n being the aggregate's input stream count; nothing
    // without a tap or when n <= m.
    std::optional<BufferRange> systemBuffers;
    // The microphone that was found, also when it is not active.
    std::optional<std::string> inputName;
    // Its uid, only when `micBuffers` exists.
    std::optional<std::string> inputUID;

    const std::optional<BufferRange>& buffers(Lane lane) const;

    bool operator==(const DeviceLayout&) const = default;
};

}  // namespace korvane
