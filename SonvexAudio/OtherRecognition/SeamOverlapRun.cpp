/*
 * Finds where consecutive decoding windows repeat tokens at their seam. seamOverlapRun runs a
 * longest-common-run dynamic program over the previous tail and the next head. It keeps only runs
 * that touch both edges and prefers the run with the least slack, then the shorter one.
 * heardOverlap instead checks one heard token list against the end of the running tokens and the
 * start of the next window.
 */
#include "SonvexAudio/OtherRecognition/SeamOverlapRun.hpp"

#include <algorithm>
#include <vector>

namespace sonvex {

std::optional<SeamOverlapRun> seamOverlapRun(std::span<const std::int32_t> tail, std::span<const std::int32_t> head,
                                             std::size_t shortestRun, std::size_t edgeTokens) {
    // A `shortestRun` of 0 is treated as 1.
    shortestRun = std::max<std::size_t>(shortestRun, 1);
    std::optional<SeamOverlapRun> best;
    std::size_t bestSlack = 0;
    // Lengths of the runs ending at (i, j), one row at a time.
    std::vector<std::size_t> previous(head.size() + 1, 0);
    std::vector<std::size_t> current(head.size() + 1, 0);
    for (std::size_t i = 1; i <= tail.size(); ++i) {
        for (std::size_t j = 1; j <= head.size(); ++j) {
            // current[j] is the length of the equal run ending at tail[i-1] and head[j-1]; index 0
            // stays 0 as the base case.
            current[j] = tail[i - 1] == head[j - 1] ? previous[j - 1] + 1 : 0;
            const std::size_t length = current[j];
            // Example: a tail of 10 and i = 9 leaves 1 token after the run, within the default
            // edge of 2. `j - length` is the number of head tokens before the run.
            if (length < shortestRun || tail.size() - i > edgeTokens || j - length > edgeTokens) continue;
            // Slack counts the tail tokens after the run plus the head tokens before it.
            const std::size_t slack = tail.size() - i + j - length;
            if (!best || slack < bestSlack || (slack == bestSlack && length < best->length)) {
                best = SeamOverlapRun{i, j, length};
                bestSlack = slack;
            }
        }
        // Swapping reuses both rows; each row rewrites indices 1..n and leaves index 0 at zero.
        std::swap(previous, current);
    }
    return best;
}

std::optional<std::size_t> heardOverlap(std::span<const std::int32_t> running, std::span<const std::int32_t> next,
                                        std::span<const std::int32_t> heard) {
    // An empty `heard` passes both checks and gives 0.
    if (heard.size() > running.size() || heard.size() > next.size()) return std::nullopt;
    if (!std::equal(heard.begin(), heard.end(), running.end() - static_cast<std::ptrdiff_t>(heard.size())))
        return std::nullopt;
    if (!std::equal(heard.begin(), heard.end(), next.begin())) return std::nullopt;
    return heard.size();
}

}  // namespace sonvex
