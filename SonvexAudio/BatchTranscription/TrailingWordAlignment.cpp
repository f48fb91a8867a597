#include <algorithm>

#include "SonvexAudio/BatchTranscription/FrameArithmetic.hpp"
#include "SonvexAudio/BatchTranscription/TrailingWords.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

namespace sonvex::TrailingWords {
namespace {

using FrameArithmetic::add;
using FrameArithmetic::distance;

// The previous word (not yet matched) that a window word before the cut
// repeats: the nearest in frames with the same text, within `tolerance`
// (ties to the later). A word that could be the re-decoded trailing word
// is that word unless a previous word lies strictly nearer than the cut.
std::optional<std::size_t> repeatedWord(std::span<const WordRecord> prevWords, const std::vector<bool>& matched,
                                        std::string_view text, std::int64_t frame, std::int64_t tolerance,
                                        std::string_view trailingText, std::int64_t cutFrame) {
    std::optional<std::size_t> nearest;
    for (std::size_t index = 0; index < prevWords.size(); ++index) {
        if (matched[index] || prevWords[index].text != text) continue;
        const std::int64_t gap = distance(prevWords[index].timestamp, frame);
        if (gap > tolerance) continue;
        if (!nearest || gap <= distance(prevWords[*nearest].timestamp, frame)) nearest = index;
    }
    if (!nearest) return std::nullopt;
    const bool couldBeTrailing =
        !trailingText.empty() && (text.starts_with(trailingText) || trailingText.starts_with(text));
    if (couldBeTrailing && distance(prevWords[*nearest].timestamp, frame) >= distance(cutFrame, frame))
        return std::nullopt;
    return nearest;
}

struct TimedWord {
    std::string_view text;
    std::int64_t timestamp = 0;
};

// A previous word that the current word at `frame` repeats. Followers (the
// current words after it, near the cut) vote first: the last previous word
// a follower repeats, stepped back by the follower's position, must lie
// within 2 frames of `frame`. Without such a vote the nearest previous word
// in time decides, if it is close and spelled alike.
std::optional<std::size_t> findAnchor(std::int64_t frame, std::string_view text, std::span<const WordRecord> followers,
                                      std::span<const WordRecord> prevWords, std::string_view trailingText,
                                      std::int64_t cutFrame, std::int64_t slack, std::int64_t tolerance) {
    std::vector<TimedWord> sequence;
    sequence.reserve(prevWords.size() + 1);
    for (const WordRecord& word : prevWords) sequence.push_back({word.text, word.timestamp});
    sequence.push_back({trailingText, cutFrame});

    const auto fallback = [&]() -> std::optional<std::size_t> {
        if (prevWords.empty()) return std::nullopt;
        std::size_t nearest = 0;
        for (std::size_t index = 1; index < prevWords.size(); ++index) {
            // Ties go to the later word.
            if (distance(prevWords[index].timestamp, frame) <= distance(prevWords[nearest].timestamp, frame))
                nearest = index;
        }
        const std::int64_t gap = distance(prevWords[nearest].timestamp, frame);
        if (gap <= slack && gap < distance(cutFrame, frame) && wordsFuzzyMatch(text, prevWords[nearest].text))
            return prevWords[nearest].startIndex;
        return std::nullopt;
    };

    for (std::size_t position = 0; position < followers.size(); ++position) {
        const WordRecord& follower = followers[position];
        for (std::size_t k = sequence.size(); k-- > 0;) {
            if (sequence[k].text != follower.text || distance(sequence[k].timestamp, follower.timestamp) > tolerance)
                continue;
            if (k < position + 1) return fallback();
            const WordRecord& candidate = prevWords[k - 1 - position];
            if (distance(candidate.timestamp, frame) <= 2) return candidate.startIndex;
            return fallback();
        }
    }
    return fallback();
}

// The previous token with this id nearest to `frame`, within `reach` frames
// (ties to the earlier): the one a window token at `frame` hears again.
// Tokens marked in `taken` already stand for another window token.
std::optional<std::size_t> nearestCopy(std::span<const std::int64_t> tokens, std::span<const std::int64_t> frames,
                                       std::int64_t token, std::int64_t frame, std::int64_t reach = sameSpanFrames,
                                       const std::vector<bool>* taken = nullptr) {
    std::optional<std::size_t> nearest;
    for (std::size_t k = 0; k < tokens.size() && k < frames.size(); ++k) {
        if (tokens[k] != token || distance(frames[k], frame) > reach || (taken != nullptr && (*taken)[k])) continue;
        if (!nearest || distance(frames[k], frame) < distance(frames[*nearest], frame)) nearest = k;
    }
    return nearest;
}

// Whether the suppressed tokens hold the trailing word near the cut.
bool suppressedHolds(const TrailingWordSeam& seam, std::string_view trailingText, std::int64_t cutFrame) {
    if (seam.suppressedPieces.size() != seam.suppressedTimestamps.size()) return false;
    const auto suppressedWords = words(seam.suppressedPieces, seam.suppressedTimestamps, seam.suppressedPieces.size());
    return std::any_of(suppressedWords.begin(), suppressedWords.end(), [&](const WordRecord& word) {
        return word.text == trailingText && distance(word.timestamp, cutFrame) <= seam.frameTolerance;
    });
}

}  // namespace

SeamDrop alignTrailingWord(const TrailingWordSeam& seam) {
    const auto& P = seam.previousTokens;
    const auto& PT = seam.previousTimestamps;
    const auto& PP = seam.previousPieces;
    const auto& C = seam.currentTokens;
    const auto& CT = seam.currentTimestamps;
    const auto& CP = seam.currentPieces;
    const std::size_t np = P.size();
    const std::size_t nc = C.size();
    const std::size_t cut = seam.cutIndex;
    const std::int64_t slack = seam.frameSlack;
    const std::int64_t tolerance = seam.frameTolerance;
    if (cut >= np || PT.size() != np || PP.size() != np || CT.size() != nc || CP.size() != nc || nc == 0) return {};

    const std::int64_t cutFrame = PT[cut];
    const std::int64_t lastPrev = PT[np - 1];
    const bool endsInside = CT[nc - 1] <= add(lastPrev, slack);

    // Skip the pieces that continue a word begun before the window.
    std::size_t boundary = 0;
    while (boundary < nc) {
        if (ASRConstants::startsWord(CP[boundary])) break;
        if (!isPunctuationOnly(CP[boundary])) {
            ++boundary;
        } else if (isJoiner(CP[boundary]) && boundary + 1 < nc && !ASRConstants::startsWord(CP[boundary + 1]) &&
                   !isPunctuationOnly(CP[boundary + 1])) {
            boundary += 2;
        } else {
            break;
        }
    }

    const std::vector<WordRecord> prevWords = words(PP, PT, cut);
    const std::string trailingText = normalizedWordText(PP.subspan(cut));
    const std::vector<WordRecord> curWords = words(CP, CT, nc);
    std::optional<std::size_t> maxMatched;
    // Each previous word stands for one spoken word: a window word matched
    // to it uses it up.
    std::vector<bool> matchedWords(prevWords.size(), false);

    // Walk the window's first words while they lie before the cut, and find
    // where the re-decoded trailing word (or an earlier word it re-decoded)
    // begins.
    std::size_t walk = boundary;
    std::optional<std::size_t> anchor;
    // A mark before the cut repeats a previous one only where its nearest
    // previous copy lies before the cut: two windows may stamp one mark a
    // few frames apart, yet each previous mark stands for one window mark,
    // and a mark the cut falls on (raised to the stable count) is part of
    // the trailing word, which may be withdrawn.
    std::vector<bool> pairedMarks(np, false);
    const auto beforeCutHolds = [&](std::size_t index) {
        const auto copy = nearestCopy(P, PT, C[index], CT[index], slack);
        if (!copy || *copy >= cut || pairedMarks[*copy]) return false;
        pairedMarks[*copy] = true;
        return true;
    };
    // A mark no previous token holds is new and stays, so it must not stop
    // the walk: the words after it may repeat previous ones, and those
    // previous copies then give way to the window's, which come after the
    // mark (dropping the window's would put the mark before words said
    // after it, or drop it with them).
    std::optional<std::size_t> keptMark;
    std::optional<std::size_t> matchedBeforeMark;
    std::optional<std::size_t> repeatedAfterMark;
    const auto repeatsAfterMark = [&](std::size_t previousIndex) {
        if (keptMark) repeatedAfterMark = std::min(repeatedAfterMark.value_or(previousIndex), previousIndex);
    };
    while (walk < nc) {
        const bool starts = startsWord(CP, walk);
        if (!starts && isPunctuationOnly(CP[walk]) && CT[walk] <= cutFrame) {
            if (!beforeCutHolds(walk) && !keptMark) {
                keptMark = walk;
                matchedBeforeMark = maxMatched;
            }
            ++walk;
            continue;
        }
        if (!starts) break;
        const std::size_t end = wordEnd(CP, walk);
        const std::string text = normalizedWordText(CP.subspan(walk, end - walk));
        const std::int64_t frame = CT[walk];
        if (frame > add(cutFrame, slack) || text.empty()) break;
        if (const auto matched =
                repeatedWord(prevWords, matchedWords, text, frame, tolerance, trailingText, cutFrame)) {
            matchedWords[*matched] = true;
            maxMatched = std::max(maxMatched.value_or(0), prevWords[*matched].startIndex);
            repeatsAfterMark(prevWords[*matched].startIndex);
            walk = end;
            continue;
        }
        if (!trailingText.empty() && (text.starts_with(trailingText) || trailingText.starts_with(text))) {
            repeatsAfterMark(cut);
            break;
        }

        std::vector<WordRecord> followers;
        for (const WordRecord& word : curWords) {
            if (word.startIndex >= end && word.timestamp <= add(cutFrame, tolerance)) followers.push_back(word);
        }
        const auto found = findAnchor(frame, text, followers, prevWords, trailingText, cutFrame, slack, tolerance);
        if (!found) break;
        if (maxMatched && *found <= *maxMatched) break;
        const bool beforeStable = static_cast<std::int64_t>(*found) < seam.stableTokenCount;
        repeatsAfterMark(*found);
        if (*found < 1 || beforeStable || endsInside) {
            walk = end;
            continue;
        }
        anchor = found;
        break;
    }
    if (keptMark) {
        // The previous copies give way only where they may be withdrawn and
        // the window heard as far as the previous tokens go; otherwise the
        // walk ends at the mark, as without it.
        const bool withdrawable = repeatedAfterMark && *repeatedAfterMark >= 1 &&
                                  static_cast<std::int64_t>(*repeatedAfterMark) >= seam.stableTokenCount &&
                                  (!matchedBeforeMark || *matchedBeforeMark < *repeatedAfterMark) &&
                                  CT[nc - 1] >= FrameArithmetic::subtract(lastPrev, sameSpanFrames);
        anchor = withdrawable ? repeatedAfterMark : std::nullopt;
        walk = *keptMark;
    }

    const std::string firstText = normalizedWordText(firstWordPieces(CP.subspan(walk)));
    std::optional<std::size_t> firstStart;
    for (std::size_t index = walk; index < nc; ++index) {
        if (startsWord(CP, index)) {
            firstStart = index;
            break;
        }
    }
    const bool firstNearEnd = firstStart && CT[*firstStart] <= add(lastPrev, slack);

    bool keepOld = true;
    // The window heard the trailing word whole where the previous window
    // was cut off inside it: the fuller word replaces the old one, also
    // when the window ends inside the previous span (a stream's last
    // window), or the word would come twice.
    const bool fullerTrailingWord = firstNearEnd && !trailingText.empty() && firstText.size() > trailingText.size() &&
                                    firstText.starts_with(trailingText);
    if (fullerTrailingWord) {
        keepOld = false;
    } else if (!endsInside && !firstText.empty() && !trailingText.empty()) {
        if (firstText == trailingText) {
            keepOld = true;
        } else if (firstNearEnd && firstText.starts_with(trailingText)) {
            keepOld = false;
        } else {
            keepOld = !(firstNearEnd && (boundary == 0 || CT[0] < cutFrame));
        }
    }

    const bool keepAll = keepOld && !anchor;
    const std::size_t kept = keepAll ? np : anchor ? *anchor : cut;
    const std::int64_t lastKept = kept > 0 ? PT[kept - 1] : -1;

    std::size_t drop = walk;
    // Each previous token is heard again by at most one window token: a
    // copy that a dropped window token stands for cannot drop a second one
    // (a word said twice a moment apart, the first saying read as the
    // previous copy).
    std::vector<bool> taken(np, false);
    std::vector<std::optional<std::size_t>> copyOf(nc);
    std::vector<std::int64_t> reachOf(nc, 0);
    const auto give = [&](std::size_t index, std::size_t copy, std::int64_t reach) {
        taken[copy] = true;
        copyOf[index] = copy;
        reachOf[index] = reach;
    };
    // The copy a window token at `index` hears again, taken for it once: the
    // nearest previous token with its id within `reach` frames that no other
    // window token stands for. Where that copy is withdrawn, the window's
    // token replaces it, also when a kept one lies within reach (a run of one
    // piece said again and again, cut where the window starts).
    const auto takeCopy = [&](std::size_t index, std::int64_t reach) -> std::optional<std::size_t> {
        if (copyOf[index]) return copyOf[index];
        if (const auto copy = nearestCopy(P, PT, C[index], CT[index], reach, &taken)) {
            give(index, *copy, reach);
            return copy;
        }
        // The copy in reach stands for an earlier window token, which may
        // stand for an earlier copy instead: two sayings, each read a frame
        // early or late by either window, pair in the order they were said.
        const auto copy = nearestCopy(P, PT, C[index], CT[index], reach);
        std::size_t other = 0;
        while (copy && other < index && copyOf[other] != copy) ++other;
        if (!copy || other == index) return std::nullopt;
        for (std::size_t k = *copy; k-- > 0;) {
            if (taken[k] || P[k] != C[other] || distance(PT[k], CT[other]) > reachOf[other]) continue;
            give(other, k, reachOf[other]);
            give(index, *copy, reach);
            return copy;
        }
        return std::nullopt;
    };
    // The pieces that continue a word begun before the window repeat the
    // kept previous tokens only up to the last of them, each at a kept
    // token's own frames (read alike or not): a piece heard after that is
    // the rest of the word, which the previous window never had, and one a
    // few frames after the last kept piece is that piece said again.
    const auto atKeptFrames = [&](std::size_t index) {
        if (nearestCopy(P, PT, C[index], CT[index])) {
            const auto copy = takeCopy(index, sameSpanFrames);
            return copy && *copy < kept;
        }
        return std::any_of(PT.begin(), PT.begin() + static_cast<std::ptrdiff_t>(kept),
                           [&](std::int64_t keptFrame) { return distance(keptFrame, CT[index]) <= sameSpanFrames; });
    };
    std::size_t continuationEnd = 0;
    while (continuationEnd < boundary && CT[continuationEnd] <= add(lastKept, slack) && atKeptFrames(continuationEnd))
        ++continuationEnd;
    const bool continuesPastKept = continuationEnd < boundary;
    if (continuesPastKept) drop = continuationEnd;
    if (!continuesPastKept && keepAll && firstStart && firstText == trailingText &&
        !suppressedHolds(seam, trailingText, cutFrame)) {
        if (distance(CT[*firstStart], cutFrame) <= tolerance) {
            drop = wordEnd(CP, *firstStart);
            // The punctuation after the word repeats the punctuation the
            // previous tokens end with, but no more of it: a previous window
            // that ended before the rest of a "?!" never had the rest.
            std::size_t trailingPunctuation = 0;
            while (trailingPunctuation < np - cut && isPunctuationOnly(PP[np - 1 - trailingPunctuation]))
                ++trailingPunctuation;
            for (std::size_t skipped = 0;
                 skipped < trailingPunctuation && drop < nc && isPunctuationOnly(CP[drop]) && !startsWord(CP, drop);
                 ++skipped)
                ++drop;
        }
    }
    // The window tokens dropped as words or marks the previous tokens hold
    // stand for the copies of their ids nearest them.
    for (std::size_t index = continuationEnd; index < drop; ++index) takeCopy(index, tolerance);

    // A mark read up to `slack` frames after a kept previous copy that the
    // window covers is that mark, where no other window mark stands for it:
    // the window reads one mark where the previous window read one. Where
    // the window reads two, the second finds the copy taken and stays.
    const auto takeLateMark = [&](std::size_t index) -> std::optional<std::size_t> {
        if (!seam.windowStartFrame) return std::nullopt;
        const auto copy = nearestCopy(P, PT, C[index], CT[index], slack, &taken);
        if (!copy || PT[*copy] > CT[index] || PT[*copy] < *seam.windowStartFrame) return std::nullopt;
        give(index, *copy, slack);
        return copy;
    };

    // Then drop what merely repeats kept previous tokens. A mark goes by the
    // same rule: dropped only where a kept token holds it, or a mark the
    // withdrawn trailing word held would be lost with it.
    while (drop < nc) {
        const bool starts = startsWord(CP, drop);
        if (kept == 0 || CT[drop] > add(lastKept, slack)) break;
        const std::size_t unitEnd = starts ? wordEnd(CP, drop) : drop + 1;
        // Only the kept word itself, heard again at its own frames: a word
        // said again a moment later is new speech. The mark the walk kept
        // goes only with the trailing word that held it; a previous mark
        // before the cut is another window mark's.
        bool repeated = true;
        for (std::size_t index = drop; index < unitEnd && repeated; ++index) {
            auto copy = takeCopy(index, sameSpanFrames);
            if (!copy && !starts && isPunctuationOnly(CP[index])) copy = takeLateMark(index);
            repeated = copy && *copy < kept && (!keptMark || index != *keptMark || *copy >= cut);
        }
        if (!repeated) break;
        drop = unitEnd;
    }
    return {np - kept, drop};
}

bool holdsAt(std::span<const std::int64_t> tokens, std::span<const std::int64_t> frames, std::int64_t token,
             std::int64_t frame) {
    for (std::size_t k = 0; k < tokens.size() && k < frames.size(); ++k)
        if (tokens[k] == token && distance(frames[k], frame) <= sameSpanFrames) return true;
    return false;
}

std::size_t realignJapaneseSeam(std::span<const std::int64_t> previousTokens,
                                std::span<const std::string> previousPieces,
                                std::span<const std::int64_t> previousTimestamps, std::size_t keptPreviousCount,
                                std::span<const std::int64_t> currentTokens, std::span<const std::string> currentPieces,
                                std::span<const std::int64_t> currentTimestamps, std::int64_t frameSlack) {
    const auto& PT = previousTimestamps;
    const auto& CT = currentTimestamps;
    const std::size_t np = previousTokens.size();
    const std::size_t nc = currentTokens.size();
    const std::size_t kept = keptPreviousCount;
    if (kept == 0 || kept > np || previousPieces.size() != np || PT.size() != np || currentPieces.size() != nc ||
        CT.size() != nc || nc == 0)
        return 0;

    std::size_t from = 0;
    for (std::size_t index = kept; index-- > 0;) {
        if (PT[index] < CT[0]) {
            from = index;
            break;
        }
    }

    std::size_t matched = 0;
    for (std::size_t c = 0; c < nc && from < kept; ++c) {
        const std::optional<std::string> text = pieceText(currentPieces[c]);
        const std::int64_t frame = CT[c];
        std::optional<std::size_t> match;
        for (std::size_t index = from; index < kept && !match; ++index) {
            // The last kept token heard again lies at its own frames; the
            // same piece a few frames on was said again.
            const bool lastKept = index == kept - 1 && currentTokens[c] == previousTokens[index] &&
                                  distance(frame, PT[index]) <= sameSpanFrames && frame <= add(PT[index], frameSlack);
            if (lastKept) {
                match = index;
                break;
            }
            if (!text || index + 1 >= np) continue;
            if (frame < FrameArithmetic::subtract(PT[index], frameSlack) || frame > PT[index + 1]) continue;
            if (pieceText(previousPieces[index]) != text) continue;
            const std::optional<std::string> next = pieceText(previousPieces[index + 1]);
            if (next != text || distance(frame, PT[index]) < distance(frame, PT[index + 1])) match = index;
        }
        if (!match) break;
        ++matched;
        from = *match + 1;
    }
    return matched;
}

}  // namespace sonvex::TrailingWords
