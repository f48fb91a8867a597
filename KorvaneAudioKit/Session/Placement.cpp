/*
 * Splits a block's arrival into padding or a leading skip, and one of the two is always zero.
 */
#include "KorvaneAudioKit/Session/Placement.hpp"

#include <algorithm>

namespace korvane {

Placement::Placement(std::uint64_t end, std::uint64_t index, std::int64_t count) {
    if (index >= end) {
        silence = index - end;
        skip = 0;
    } else {
        silence = 0;
        const std::uint64_t overlap = end - index;
        // For example, end 100, index 90 and count 4 give an overlap of 10 and a skip of 4.
        skip = count <= 0
                   ? 0
                   : static_cast<std::int64_t>(std::min<std::uint64_t>(overlap, static_cast<std::uint64_t>(count)));
    }
}

}  // namespace korvane
