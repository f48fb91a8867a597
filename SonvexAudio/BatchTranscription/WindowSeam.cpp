#include "SonvexAudio/BatchTranscription/WindowSeam.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "SonvexAudio/BatchTranscription/FrameArithmetic.hpp"
#include "SonvexAudio/BatchTranscription/TrailingWords.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"

namespace sonvex::WindowSeam {
namespace {

using FrameArithmetic::add;
using FrameArithmetic::distance;

// Frames of the seam comparisons.
constexpr std::int64_t frameSlack = 5;
constexpr std::int64_t resetTolerance = 10;
constexpr std::int64_t carriedTolerance = 25;
constexpr std::size_t overlapMaxLength = 12;
constexpr std::size_t duplicateMaxLength = 15;

std::vector<std::int64_t> globalFrames(std::span<const std::int64_t> frames, std::int64_t offset) {
    std::vector<std::int64_t> result;
    result.reserve(frames.size());
    for (const std::int64_t frame : frames) result.push_back(add(frame, offset));
    return result;
}

bool isPunctuationToken(std::int64_t token, const std::unordered_set<int>& punctuationTokenIds) {
    const bool inRange = token >= std::numeric_limits<int>::min() && token <= std::numeric_limits<int>::max();
    return inRange && punctuationTokenIds.contains(static_cast<int>(token));
}

void logDropped(const AppLogger& logger, std::size_t previous, std::size_t current) {
    if (previous == 0 && current == 0) return;
    logger.debug("Window seam: dropped " + std::to_string(previous) + " trailing previous token(s), " +
                 std::to_string(current) + " leading current token(s)");
}

// The part of the seam still in play after phase A.
struct Remaining {
    std::size_t dropCurrent = 0;
    std::size_t droppedPrevious = 0;
    // How many previous tokens phase B compares against.
    std::size_t previousCount = 0;
    bool phaseARan = false;
};

Remaining japanesePhaseA(const Seam& seam, std::size_t cut, std::span<const std::int64_t> previousFrames,
                         std::span<const std::int64_t> currentFrames, const AppLogger& logger) {
    const std::size_t np = seam.previousTokens.size();
    Remaining remaining{.previousCount = np, .phaseARan = true};
    if (cut < 1 || previousFrames.size() <= cut || previousFrames.size() != np || currentFrames.empty())
        return remaining;
    const std::int64_t lastPrev = previousFrames.back();
    if (lastPrev < currentFrames.front()) return remaining;
    if (currentFrames.back() <= add(lastPrev, frameSlack)) {
        // The whole window lies within the previous span.
        while (remaining.dropCurrent < currentFrames.size() && currentFrames[remaining.dropCurrent] <= lastPrev)
            ++remaining.dropCurrent;
    } else {
        remaining.droppedPrevious = np - cut;
        remaining.previousCount = cut;
    }
    logDropped(logger, remaining.droppedPrevious, remaining.dropCurrent);
    return remaining;
}

Remaining wordPhaseA(const Seam& seam, std::size_t cut, std::span<const std::int64_t> previousFrames,
                     std::span<const std::int64_t> currentFrames, std::span<const std::string> previousPieces,
                     const AppLogger& logger) {
    const std::size_t np = seam.previousTokens.size();
    Remaining remaining{.previousCount = np, .phaseARan = true};

    // The cut was raised to the stable count inside the trailing word: the
    // stable part of that word, decoded again at the window's start, goes.
    const std::size_t start = TrailingWords::lastWordStartIndex(previousPieces).value_or(cut);
    if (start < cut && cut <= np && previousFrames.size() == np && seam.tokens.size() >= cut - start &&
        currentFrames.size() >= cut - start) {
        const std::size_t n = cut - start;
        bool repeated = true;
        for (std::size_t j = 0; j < n && repeated; ++j) {
            repeated = seam.tokens[j] == seam.previousTokens[start + j] &&
                       distance(currentFrames[j], previousFrames[start + j]) <= resetTolerance;
        }
        if (repeated) remaining.dropCurrent = n;
    }

    const std::size_t from = remaining.dropCurrent;
    const std::vector<std::string> currentPieces = TrailingWords::pieces(seam.tokens.subspan(from), *seam.vocabulary);
    const std::vector<std::string> suppressedPieces = TrailingWords::pieces(seam.suppressedTokens, *seam.vocabulary);
    const std::vector<std::int64_t> suppressedFrames = globalFrames(seam.suppressedTimestamps, seam.globalFrameOffset);
    const TrailingWords::SeamDrop drop = TrailingWords::alignTrailingWord({
        .previousTokens = seam.previousTokens,
        .previousTimestamps = previousFrames,
        .previousPieces = previousPieces,
        .cutIndex = cut,
        .currentTokens = seam.tokens.subspan(from),
        .currentTimestamps = currentFrames.size() >= from ? currentFrames.subspan(from) : currentFrames.subspan(0, 0),
        .currentPieces = currentPieces,
        .suppressedPieces = suppressedPieces,
        .suppressedTimestamps = suppressedFrames,
        .stableTokenCount = seam.stableTokenCount,
        .windowStartFrame = seam.globalFrameOffset,
        .frameSlack = frameSlack,
        .frameTolerance = resetTolerance,
    });
    remaining.dropCurrent += drop.current;
    remaining.droppedPrevious = drop.previous;
    // The old trailing word never takes part in the repetition search.
    remaining.previousCount = std::min(np - drop.previous, cut);
    logDropped(logger, drop.previous, drop.current);
    return remaining;
}

// How many of the window's leading tokens are previous tokens heard again:
// each has the id of a previous token at that token's own frames. Only such
// a token can go without a word or a run of two to compare; a repeat spoken
// a frame or more later stays.
std::size_t heardAgain(std::span<const std::int64_t> previousTokens, std::span<const std::int64_t> previousFrames,
                       std::span<const std::int64_t> tokens, std::span<const std::int64_t> frames) {
    std::size_t count = 0;
    while (count < tokens.size() && count < frames.size() &&
           TrailingWords::holdsAt(previousTokens, previousFrames, tokens[count], frames[count]))
        ++count;
    return count;
}

}  // namespace

std::vector<TimedToken> makeTimedTokens(std::span<const std::int64_t> tokens,
                                        std::optional<std::span<const std::int64_t>> timestamps) {
    const bool framed = timestamps && timestamps->size() == tokens.size();
    std::vector<TimedToken> result;
    result.reserve(tokens.size());
    for (std::size_t index = 0; index < tokens.size(); ++index)
        result.push_back({tokens[index], framed ? (*timestamps)[index] : -1});
    return result;
}

bool timedTokenEquals(const TimedToken& a, const TimedToken& b, std::int64_t tolerance) {
    if (a.token != b.token) return false;
    return a.frame < 0 || b.frame < 0 || distance(a.frame, b.frame) <= tolerance;
}

bool timedTokensMatch(std::span<const TimedToken> a, std::span<const TimedToken> b, const TimedTokenMatch& matches) {
    if (a.size() != b.size()) return false;
    for (std::size_t index = 0; index < a.size(); ++index)
        if (!matches(a[index], b[index])) return false;
    return true;
}

std::optional<SequenceMatch> suffixPrefixOverlap(std::span<const TimedToken> previous,
                                                 std::span<const TimedToken> current, std::size_t maxLength,
                                                 const TimedTokenMatch& matches) {
    const std::size_t a = std::min(previous.size(), maxLength);
    const std::size_t b = std::min(current.size(), maxLength);
    if (a < 2 || b < 2) return std::nullopt;
    for (std::size_t length = std::min(a, b); length >= 2; --length) {
        const std::size_t start = previous.size() - length;
        if (timedTokensMatch(previous.subspan(start), current.first(length), matches))
            return SequenceMatch{start, 0, length};
    }
    return std::nullopt;
}

std::optional<SequenceMatch> duplicateSequence(std::span<const TimedToken> previous,
                                               std::span<const TimedToken> current, std::size_t maxLength,
                                               std::int64_t boundarySearch, const TimedTokenMatch& matches) {
    if (previous.size() < 2 || current.size() < 2 || boundarySearch <= 0) return std::nullopt;
    const std::size_t m = std::min(previous.size(), maxLength);
    const auto searched = static_cast<std::size_t>(boundarySearch);
    for (std::size_t length = std::min(current.size(), m); length >= 2; --length) {
        const std::size_t currentStarts = std::min(current.size() - length + 1, searched);
        for (std::size_t p = previous.size() - m; p + length <= previous.size(); ++p) {
            for (std::size_t c = 0; c < currentStarts; ++c) {
                if (timedTokensMatch(previous.subspan(p, length), current.subspan(c, length), matches))
                    return SequenceMatch{p, c, length};
            }
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> trailingWordCut(const TrailingWordCut& request) {
    const auto& tokens = request.previousTokens;
    const auto& frames = request.previousTimestamps;
    if (tokens.empty() || frames.size() != tokens.size()) return std::nullopt;
    std::int64_t cut = 0;
    if (!request.isTdtJa) {
        if (request.vocabulary == nullptr) return std::nullopt;
        const auto pieces = TrailingWords::pieces(tokens, *request.vocabulary);
        auto start = TrailingWords::lastWordStartIndex(pieces);
        // The tokens are one word alone (a stream's first window that heard
        // only the start of its speech): it is the trailing word, cut at 0,
        // or a window that hears it whole would add it a second time.
        if (!start && ASRConstants::startsWord(pieces.front())) start = 0;
        if (!start) return std::nullopt;
        cut = std::max(static_cast<std::int64_t>(*start), request.stableTokenCount);
    } else {
        // No word marks: the tokens of roughly the last second, but none of
        // the window's first 12 frames.
        const std::int64_t largest = *std::max_element(frames.begin(), frames.end());
        const std::int64_t threshold =
            std::max(add(request.globalFrameOffset, 12), FrameArithmetic::subtract(largest, 12));
        const auto found =
            std::find_if(frames.begin(), frames.end(), [threshold](std::int64_t frame) { return frame >= threshold; });
        if (found == frames.end() || found == frames.begin()) return std::nullopt;
        cut = std::max({static_cast<std::int64_t>(found - frames.begin()), request.stableTokenCount,
                        request.lastWindowTokenStart});
    }
    if (cut >= static_cast<std::int64_t>(tokens.size())) return std::nullopt;
    return static_cast<std::size_t>(cut);
}

std::int64_t acceptanceBound(std::int64_t referenceFrame, std::int64_t globalFrameOffset) {
    return std::max<std::int64_t>(
        0, FrameArithmetic::subtract(FrameArithmetic::subtract(referenceFrame, globalFrameOffset), 5));
}

SeamResult deduplicate(const Seam& seam, const AppLogger& logger) {
    static const TokenVocabulary noVocabulary;
    static const std::unordered_set<int> noPunctuation;
    Seam input = seam;
    if (input.vocabulary == nullptr) input.vocabulary = &noVocabulary;
    const std::unordered_set<int>& punctuation =
        input.punctuationTokenIds != nullptr ? *input.punctuationTokenIds : noPunctuation;

    const std::size_t np = input.previousTokens.size();
    const std::vector<std::int64_t> currentFrames = globalFrames(input.timestamps, input.globalFrameOffset);
    const std::span<const std::int64_t> previousFrames =
        input.previousTimestamps ? *input.previousTimestamps : std::span<const std::int64_t>();
    const std::vector<std::string> previousPieces = TrailingWords::pieces(input.previousTokens, *input.vocabulary);

    Remaining remaining{.previousCount = np};
    if (input.decoderStateReset && input.cutIndex && input.previousTimestamps) {
        remaining = input.isTdtJa
                        ? japanesePhaseA(input, *input.cutIndex, previousFrames, currentFrames, logger)
                        : wordPhaseA(input, *input.cutIndex, previousFrames, currentFrames, previousPieces, logger);
    }

    // Phase B: a repetition of the previous tokens at the start of what is
    // left of the window.
    std::size_t drop = std::min(remaining.dropCurrent, input.tokens.size());
    const std::size_t phaseBStart = drop;
    const auto previous = input.previousTokens.first(remaining.previousCount);
    const bool previousFramed = input.previousTimestamps && previousFrames.size() == np;
    if (!previous.empty() && drop < input.tokens.size()) {
        const std::int64_t tolerance = input.decoderStateReset ? resetTolerance : carriedTolerance;
        // A punctuation mark that ends the previous tokens and begins the
        // window is one mark heard twice. After a reset with frames the
        // window decodes the previous tokens' audio again, so only a mark at
        // the previous one's own frames is that mark; one further on was
        // said again (two full stops a few frames apart) and stays.
        if (previous.back() == input.tokens[drop] && isPunctuationToken(previous.back(), punctuation)) {
            const bool heardAtItsFrames =
                !input.decoderStateReset || !previousFramed || currentFrames.size() != input.tokens.size() ||
                distance(currentFrames[drop], previousFrames[previous.size() - 1]) <= TrailingWords::sameSpanFrames;
            if (heardAtItsFrames) ++drop;
        }
        // Frames that are not one per previous token belong to none of them.
        const auto previousTimed = makeTimedTokens(
            previous, previousFramed ? std::optional(previousFrames.first(previous.size())) : std::nullopt);
        std::optional<std::span<const std::int64_t>> windowFrames;
        if (input.previousTimestamps && currentFrames.size() == input.tokens.size())
            windowFrames = std::span<const std::int64_t>(currentFrames).subspan(drop);
        const auto currentTimed = makeTimedTokens(input.tokens.subspan(drop), windowFrames);
        // Each previous token stands for one spoken token: a window token
        // repeats only the previous token of its id nearest to it, so a run
        // of one token said again and again is not matched shifted by one
        // (which drops the run's new last token). The trailing tokens that
        // phase A withdrew count as well: a window token nearest to one of
        // them is that token heard again, not a repeat of a kept one (a
        // phrase said twice in a row keeps its second saying). Tokens further
        // back than both searches reach lie further than the tolerance too.
        const auto allTimed =
            makeTimedTokens(input.previousTokens, previousFramed ? std::optional(previousFrames) : std::nullopt);
        const std::size_t nearby =
            std::min(allTimed.size(), overlapMaxLength + duplicateMaxLength + (np - previous.size()));
        const std::span<const TimedToken> recent(allTimed.data() + (allTimed.size() - nearby), nearby);
        // After a reset the window decodes the previous tokens' audio again,
        // each at its own frames: a window token heard after the last kept
        // previous token is new speech, however alike (a phrase said twice
        // in a row).
        std::optional<std::int64_t> keptEnd;
        if (input.decoderStateReset && previousFramed && !previous.empty())
            keptEnd = add(*std::max_element(previousFrames.begin(),
                                            previousFrames.begin() + static_cast<std::ptrdiff_t>(previous.size())),
                          TrailingWords::sameSpanFrames);
        const TimedTokenMatch matches = [tolerance, recent, keptEnd](const TimedToken& a, const TimedToken& b) {
            if (!timedTokenEquals(a, b, tolerance)) return false;
            if (a.frame < 0 || b.frame < 0) return true;
            if (keptEnd && b.frame > *keptEnd) return false;
            const std::int64_t gap = distance(a.frame, b.frame);
            return std::none_of(recent.begin(), recent.end(), [&](const TimedToken& other) {
                return other.token == b.token && other.frame >= 0 && distance(other.frame, b.frame) < gap;
            });
        };
        if (const auto overlap = suffixPrefixOverlap(previousTimed, currentTimed, overlapMaxLength, matches)) {
            logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(overlap->length));
            drop += overlap->length;
        } else if (const auto duplicate = duplicateSequence(previousTimed, currentTimed, duplicateMaxLength,
                                                            input.boundarySearchFrames, matches)) {
            logger.debug("Found duplicate sequence length=" + std::to_string(duplicate->length) +
                         " at currStart=" + std::to_string(duplicate->rightStartIndex) +
                         " (boundarySearch=" + std::to_string(input.boundarySearchFrames) + ")");
            drop += duplicate->rightStartIndex + duplicate->length;
        }
    }

    if (input.isTdtJa && remaining.phaseARan && drop == phaseBStart && previousFramed &&
        currentFrames.size() == input.tokens.size() && drop < input.tokens.size()) {
        const std::vector<std::string> currentPieces =
            TrailingWords::pieces(input.tokens.subspan(drop), *input.vocabulary);
        drop += TrailingWords::realignJapaneseSeam(
            input.previousTokens, previousPieces, previousFrames, remaining.previousCount, input.tokens.subspan(drop),
            currentPieces, std::span<const std::int64_t>(currentFrames).subspan(drop), frameSlack);
    }
    // A reset without a trailing word to realign decodes again what the
    // decoder hears of the previous tokens' last frames; phase B sees no
    // repetition in a single token.
    if (input.decoderStateReset && !remaining.phaseARan && previousFramed &&
        currentFrames.size() == input.tokens.size() && drop < input.tokens.size()) {
        drop += heardAgain(input.previousTokens, previousFrames, input.tokens.subspan(drop),
                           std::span<const std::int64_t>(currentFrames).subspan(drop));
    }
    return {drop, remaining.droppedPrevious};
}

void keepEarlierFrames(std::span<const std::int64_t> withdrawnTokens, std::span<const std::int64_t> withdrawnFrames,
                       std::span<const std::int64_t> tokens, std::span<std::int64_t> timestamps,
                       std::int64_t globalFrameOffset) {
    if (withdrawnTokens.size() != withdrawnFrames.size() || tokens.size() != timestamps.size()) return;
    std::size_t next = 0;
    for (std::size_t index = 0; index < tokens.size() && timestamps[index] < leadInFrames; ++index) {
        const std::int64_t frame = add(timestamps[index], globalFrameOffset);
        while (next < withdrawnTokens.size() &&
               withdrawnFrames[next] < FrameArithmetic::subtract(frame, TrailingWords::sameSpanFrames))
            ++next;
        if (next == withdrawnTokens.size()) return;
        if (withdrawnTokens[next] != tokens[index] ||
            distance(withdrawnFrames[next], frame) > TrailingWords::sameSpanFrames)
            continue;
        const std::int64_t earlier = FrameArithmetic::subtract(withdrawnFrames[next], globalFrameOffset);
        // Kept in order with the tokens around it.
        const bool fits = (index == 0 || timestamps[index - 1] <= earlier) &&
                          (index + 1 == tokens.size() || earlier <= timestamps[index + 1]);
        if (fits) timestamps[index] = earlier;
        ++next;
    }
}

}  // namespace sonvex::WindowSeam
