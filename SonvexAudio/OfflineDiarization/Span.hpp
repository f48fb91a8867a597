#pragma once

namespace sonvex {

// A half-open range [start, end) of seconds from the start of a recording.
struct Span {
    double start = 0.0;
    double end = 0.0;
    bool operator==(const Span&) const = default;
};

}  // namespace sonvex
