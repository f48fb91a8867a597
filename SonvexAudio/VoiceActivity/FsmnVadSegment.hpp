#pragma once

#include <cstdint>

namespace sonvex {

// A speech segment of the FSMN detector, in milliseconds from the start of
// the audio.
struct FsmnVadSegment {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;

    bool operator==(const FsmnVadSegment&) const = default;
};

}  // namespace sonvex
