#pragma once

#include <cstdint>

namespace korvane {

/// Where a block of samples lands in a lane file that holds `end` samples:
/// a block starting beyond the end is preceded by `silence` zeros; a block
/// starting before it loses its first `skip` samples, which the file already
/// holds.
struct Placement {
    std::uint64_t silence = 0;
    std::int64_t skip = 0;

    Placement(std::uint64_t end, std::uint64_t index, std::int64_t count);

    bool operator==(const Placement&) const = default;
};

}  // namespace korvane
