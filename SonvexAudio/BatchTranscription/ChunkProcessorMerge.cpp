#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeScalars.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/BatchTranscription/FrameArithmetic.hpp"
#include "SonvexAudio/BatchTranscription/SequenceMatch.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

namespace sonvex {

namespace {

using TokenList = std::vector<WindowToken>;

// Two windows stamp one burst at most this many frames apart.
constexpr std::int64_t sameBurstFrames = 2;

// The join's view of a token's time: one frame from its emission frame;
// the predicted duration plays no part.
double startOf(const WindowToken& token) {
    return static_cast<double>(token.timestamp) * ASRConstants::secondsPerEncoderFrame;
}
double endOf(const WindowToken& token) { return startOf(token) + ASRConstants::secondsPerEncoderFrame; }

// A token of an overlap list with its position in its own window's list.
struct IndexedToken {
    std::size_t index = 0;
    WindowToken token;
    double start = 0;
    double end = 0;
};

bool isPunctuationOnlyPiece(std::string_view piece) {
    if (piece.empty()) return false;
    std::size_t offset = 0;
    while (true) {
        const platform::unicode::ScalarStep step = platform::unicode::nextScalar(piece, offset);
        if (step.kind == platform::unicode::ScalarStep::Kind::end) return true;
        if (step.kind == platform::unicode::ScalarStep::Kind::malformed) return false;
        if (!platform::unicode::isPunctuation(step.scalar) && !platform::unicode::isSymbol(step.scalar)) return false;
    }
}

// The lower-cased piece; a piece that is not UTF-8 stands for itself.
std::string lowercasedPiece(const std::string& piece) {
    try {
        return platform::unicode::lowercased(piece);
    } catch (const platform::unicode::UnicodeError&) {
        return piece;
    }
}

class SeamJoin {
public:
    SeamJoin(const TokenList& left, const TokenList& right, double overlapSeconds,
             const std::optional<ChunkProcessor::TokenIdSet>& wordStartIds,
             const std::optional<ChunkProcessor::CaseGroups>& caseGroups,
             const std::optional<ChunkProcessor::TokenIdSet>& punctuationOnlyIds,
             const std::optional<ChunkProcessor::SeamFrames>& seamFrames,
             const std::optional<ChunkProcessor::SeamFrames>& readFrames)
        : left_(left),
          right_(right),
          overlap_(overlapSeconds),
          halfOverlap_(overlapSeconds / 2),
          wordStarts_(wordStartIds),
          caseGroups_(caseGroups),
          punctuation_(punctuationOnlyIds),
          seamFrames_(seamFrames),
          readFrames_(readFrames) {}

    TokenList join() const {
        if (left_.empty()) return right_;
        if (right_.empty()) return left_;
        const double leftEnd = endOf(left_.back());
        const double rightStart = startOf(right_.front());
        if (leftEnd <= rightStart) return appendingRight(left_);
        if (auto trimmed = droppingTrailingPunctuation(rightStart)) return *std::move(trimmed);

        std::vector<IndexedToken> leftOverlap;
        for (std::size_t i = 0; i < left_.size(); ++i) {
            if (endOf(left_[i]) > rightStart - overlap_) leftOverlap.push_back(indexed(left_, i));
        }
        std::vector<IndexedToken> rightOverlap;
        for (std::size_t i = 0; i < right_.size(); ++i) {
            if (startOf(right_[i]) < leftEnd + overlap_) rightOverlap.push_back(indexed(right_, i));
        }
        if (leftOverlap.size() < 2 || rightOverlap.size() < 2) return midpointCut(leftEnd, rightStart);

        std::vector<std::pair<std::size_t, std::size_t>> pairs = longestRun(leftOverlap, rightOverlap);
        if (pairs.empty()) {
            const auto same = [this](const IndexedToken& a, const IndexedToken& b) { return matches(a, b); };
            const auto apart = [](const IndexedToken& a, const IndexedToken& b) {
                return FrameArithmetic::distance(a.token.timestamp, b.token.timestamp);
            };
            for (const SequenceMatch& match :
                 findClosestSequenceMatches(leftOverlap, rightOverlap, same, apart, sameBurstFrames)) {
                pairs.emplace_back(match.leftStartIndex, match.rightStartIndex);
            }
        }
        if (pairs.empty()) return midpointCut(leftEnd, rightStart);
        std::vector<std::pair<std::size_t, std::size_t>> listPairs;
        for (const auto& [l, r] : pairs) listPairs.emplace_back(leftOverlap[l].index, rightOverlap[r].index);
        return buildFromPairs(listPairs);
    }

private:
    static IndexedToken indexed(const TokenList& list, std::size_t i) {
        return {i, list[i], startOf(list[i]), endOf(list[i])};
    }

    bool isPunctuationOnly(const WindowToken& token) const {
        return punctuation_ && punctuation_->contains(token.token);
    }
    bool isWordStart(const WindowToken& token) const { return wordStarts_ && wordStarts_->contains(token.token); }

    // Equal ids, or ids of one case group.
    bool sameToken(const WindowToken& a, const WindowToken& b) const {
        if (a.token == b.token) return true;
        if (!caseGroups_) return false;
        const auto first = caseGroups_->find(a.token);
        const auto second = caseGroups_->find(b.token);
        return first != caseGroups_->end() && second != caseGroups_->end() && first->second == second->second;
    }

    bool matches(const IndexedToken& a, const IndexedToken& b) const {
        return sameToken(a.token, b.token) && std::abs(a.start - b.start) < halfOverlap_;
    }

    // `prefix` followed by the right list, leaving out a punctuation token
    // that both sides of the seam end and begin with (one mark heard by both
    // windows: their starts lie less than the half overlap apart, as for
    // matching, and where both windows heard them; other marks were said
    // twice), and a first right token that is the prefix's last one heard
    // again where it ends: a burst that the right window's start cut, stamped
    // at the window's first frame. That stamp lies a frame after the left
    // one, or two when the cut kept only the burst's tail; two frames on is
    // taken for the same burst only where the left window holds the right
    // token's burst and gave nothing for it, else a repeat said that close
    // would be lost.
    TokenList appendingRight(TokenList prefix) const {
        auto from = right_.begin();
        if (!prefix.empty()) {
            const WindowToken& last = prefix.back();
            const WindowToken& first = right_.front();
            const bool repeatedPunctuation = punctuation_ && last.token == first.token && isPunctuationOnly(first) &&
                                             std::abs(startOf(first) - startOf(last)) < halfOverlap_ &&
                                             heardByBothWindows(last, first) &&
                                             !leftHoldsAnotherCopy(first, prefix.size() - 1);
            const std::int64_t apart = FrameArithmetic::distance(last.timestamp, first.timestamp);
            const bool sameBurst =
                sameToken(last, first) && (apart <= 1 || (apart <= sameBurstFrames && leftWindowHolds(first)));
            // One burst heard by both windows keeps the timing of the window
            // it lies farther inside: the left window's end can cut it too.
            if (sameBurst) prefix.back() = matchedToken(prefix.size() - 1, 0);
            if (repeatedPunctuation || sameBurst) ++from;
        }
        prefix.insert(prefix.end(), from, right_.end());
        return prefix;
    }

    // Whether a left token and a right token can be one burst that both
    // windows heard: with the windows' frames, the left copy lies within the
    // part of the right window's audio whose tokens it keeps and the right
    // copy within the left window's; a token that only one window could hear
    // is a repeat, however close. A left copy stamped up to two frames before
    // the right window's start can be a burst that start cut, stamped later
    // on the right. A warm-up prefix cuts nothing where it ends, but its
    // tokens are dropped: the right window gives back nothing stamped there.
    // Where the right window keeps nothing of the left window's audio (it
    // starts where the left one stops), the only burst both heard is one the
    // seam cut, whose two copies lie as close as one burst's. Without the
    // windows' frames any two can be one.
    bool heardByBothWindows(const WindowToken& left, const WindowToken& right) const {
        if (!readFrames_) return true;
        const ChunkProcessor::WindowFrames& rightWindow = readFrames_->right;
        const std::int64_t heardFrom = rightWindow.firstKept > rightWindow.decodeStart
                                           ? rightWindow.firstKept
                                           : FrameArithmetic::subtract(rightWindow.decodeStart, sameBurstFrames);
        if (left.timestamp < heardFrom ||
            right.timestamp > FrameArithmetic::add(readFrames_->left.end, sameBurstFrames))
            return false;
        const bool sharesAudio = std::max(rightWindow.firstKept, rightWindow.decodeStart) < readFrames_->left.end;
        return sharesAudio || FrameArithmetic::distance(left.timestamp, right.timestamp) <= sameBurstFrames;
    }

    // Whether the left list holds a copy of `right` other than the token at
    // `except`: the trailing marks left out before the right list goes on
    // include the right list's first mark, which is then not the kept mark
    // heard again.
    bool leftHoldsAnotherCopy(const WindowToken& right, std::size_t except) const {
        for (std::size_t i = 0; i < left_.size(); ++i) {
            if (i != except && left_[i].token == right.token &&
                FrameArithmetic::distance(left_[i].timestamp, right.timestamp) <= sameBurstFrames)
                return true;
        }
        return false;
    }

    // Whether the left window's audio holds the whole burst of a right token
    // that the left list ends before: the left window would have given a
    // token of its own for a burst said there. What a window read does not
    // depend on whether the seam's timing is realigned.
    bool leftWindowHolds(const WindowToken& right) const {
        return readFrames_ && FrameArithmetic::add(right.timestamp, sameBurstFrames) <= readFrames_->left.end;
    }

    // Trailing punctuation that the left window emitted after the right
    // window had begun goes, when the words themselves do not overlap.
    std::optional<TokenList> droppingTrailingPunctuation(double rightStart) const {
        if (!punctuation_) return std::nullopt;
        std::optional<std::size_t> lastContent;
        for (std::size_t i = left_.size(); i-- > 0;) {
            if (!isPunctuationOnly(left_[i])) {
                lastContent = i;
                break;
            }
        }
        const auto firstContent = std::find_if(right_.begin(), right_.end(),
                                               [this](const WindowToken& token) { return !isPunctuationOnly(token); });
        if (!lastContent || firstContent == right_.end()) return std::nullopt;
        const std::size_t contentEnd = *lastContent + 1;
        std::size_t cut = contentEnd;
        for (std::size_t p = left_.size(); p-- > contentEnd;) {
            if (endOf(left_[p]) <= rightStart) {
                cut = p + 1;
                break;
            }
        }
        const bool applies = cut < left_.size() && endOf(left_[cut - 1]) <= rightStart &&
                             startOf(*firstContent) - endOf(left_[*lastContent]) >= halfOverlap_;
        if (!applies) return std::nullopt;
        return appendingRight(TokenList(left_.begin(), left_.begin() + static_cast<std::ptrdiff_t>(cut)));
    }

    // The best run of consecutive matches, when it covers at least half the
    // left overlap; else nothing. Runs rank by their pairs that are one
    // burst heard twice (at most sameBurstFrames apart), then by how close
    // those pairs lie, then by length, then by how close all their pairs
    // lie; the first found wins among equals. A run shifted onto later
    // repeats of a token pairs different bursts and loses the repeats it
    // skips, even where it is the longer one: a right window whose start
    // cut a burst can stamp it within sameBurstFrames of the left list's
    // copy before, but nearer its own.
    std::vector<std::pair<std::size_t, std::size_t>> longestRun(const std::vector<IndexedToken>& leftOverlap,
                                                                const std::vector<IndexedToken>& rightOverlap) const {
        std::size_t bestLeft = 0;
        std::size_t bestRight = 0;
        std::size_t bestLength = 0;
        std::size_t bestClose = 0;
        std::int64_t bestCloseApart = 0;
        std::int64_t bestApart = 0;
        for (std::size_t l = 0; l < leftOverlap.size(); ++l) {
            for (std::size_t r = 0; r < rightOverlap.size(); ++r) {
                std::size_t length = 0;
                std::size_t close = 0;
                std::int64_t closeApart = 0;
                std::int64_t apart = 0;
                while (l + length < leftOverlap.size() && r + length < rightOverlap.size() &&
                       matches(leftOverlap[l + length], rightOverlap[r + length])) {
                    const std::int64_t pairApart = FrameArithmetic::distance(leftOverlap[l + length].token.timestamp,
                                                                             rightOverlap[r + length].token.timestamp);
                    if (pairApart <= sameBurstFrames) {
                        ++close;
                        closeApart += pairApart;
                    }
                    apart = FrameArithmetic::add(apart, pairApart);
                    ++length;
                }
                if (length == 0) continue;
                const bool better = close != bestClose             ? close > bestClose
                                    : closeApart != bestCloseApart ? closeApart < bestCloseApart
                                    : length != bestLength         ? length > bestLength
                                                                   : apart < bestApart;
                if (better) {
                    bestLeft = l;
                    bestRight = r;
                    bestLength = length;
                    bestClose = close;
                    bestCloseApart = closeApart;
                    bestApart = apart;
                }
            }
        }
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        if (bestLength == 0 || bestLength < leftOverlap.size() / 2) return pairs;
        for (std::size_t n = 0; n < bestLength; ++n) pairs.emplace_back(bestLeft + n, bestRight + n);
        return pairs;
    }

    // A right token six frames or more into its window always wins the
    // timing; near the window's start the left window heard it better unless
    // it sat even nearer the left window's end.
    WindowToken matchedToken(std::size_t li, std::size_t ri) const {
        const WindowToken& l = left_[li];
        const WindowToken& r = right_[ri];
        WindowToken token = l;
        if (seamFrames_) {
            const std::int64_t intoRight = r.timestamp - seamFrames_->right.decodeStart;
            const std::int64_t beforeLeftEnd = seamFrames_->left.end - l.timestamp;
            if (!(intoRight < 6 && beforeLeftEnd >= intoRight)) {
                token.timestamp = r.timestamp;
                token.duration = r.duration;
            }
        }
        return token;
    }

    TokenList buildFromPairs(const std::vector<std::pair<std::size_t, std::size_t>>& pairs) const {
        std::vector<WindowToken> matched;
        for (const auto& [li, ri] : pairs) matched.push_back(matchedToken(li, ri));

        const auto leftAt = [this](std::size_t i) { return left_.begin() + static_cast<std::ptrdiff_t>(i); };
        const auto rightAt = [this](std::size_t i) { return right_.begin() + static_cast<std::ptrdiff_t>(i); };
        TokenList result(left_.begin(), leftAt(pairs.front().first));
        // For each token of the result, the right-list token it stands for
        // (a matched pair or a gap taken from the right), or none.
        std::vector<std::optional<std::size_t>> rightSource(result.size());
        // A right token before the first pair where the left list holds
        // nothing (after its last token kept here, and no burst of the left
        // list within reach) is speech the left window missed: it stays.
        const WindowToken& firstMatchedLeft = left_[pairs.front().first];
        for (std::size_t ri = 0; ri < pairs.front().second; ++ri) {
            const WindowToken& token = right_[ri];
            const auto heardByLeft = [&token](const WindowToken& other) {
                return token.timestamp <= other.timestamp ||
                       FrameArithmetic::distance(token.timestamp, other.timestamp) <= sameBurstFrames;
            };
            if (!result.empty() && heardByLeft(result.back())) continue;
            if (FrameArithmetic::distance(token.timestamp, firstMatchedLeft.timestamp) <= sameBurstFrames) continue;
            result.push_back(token);
            rightSource.push_back(ri);
        }
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            result.push_back(matched[k]);
            rightSource.push_back(pairs[k].second);
            if (k + 1 == pairs.size()) break;
            const auto [li, ri] = pairs[k];
            const auto [nextLi, nextRi] = pairs[k + 1];
            const std::size_t leftGap = nextLi - li - 1;
            const std::size_t rightGap = nextRi - ri - 1;
            const bool fromRight = rightGap > leftGap;
            TokenList gap =
                fromRight ? TokenList(rightAt(ri + 1), rightAt(nextRi)) : TokenList(leftAt(li + 1), leftAt(nextLi));
            if (seamFrames_) {
                const std::int64_t shift = fromRight ? 0 : matched[k].timestamp - left_[li].timestamp;
                for (WindowToken& token : gap) {
                    token.timestamp =
                        std::min(std::max(token.timestamp + shift, matched[k].timestamp), matched[k + 1].timestamp);
                }
            }
            for (std::size_t j = 0; j < gap.size(); ++j) {
                rightSource.push_back(fromRight ? std::optional<std::size_t>(ri + 1 + j) : std::nullopt);
            }
            result.insert(result.end(), gap.begin(), gap.end());
        }

        const auto [lastLi, lastRi] = pairs.back();
        const std::size_t h = lastRi + 1;
        if (h == right_.size()) return result;
        if (!wordStarts_ || isWordStart(right_[h])) {
            result.insert(result.end(), rightAt(h), right_.end());
            return result;
        }
        // The last matched right token sits inside a word that goes on: the
        // right window's version of that word replaces the output's last word.
        std::optional<std::size_t> rightWordStart;
        for (std::size_t i = lastRi + 1; i-- > 0;) {
            if (isWordStart(right_[i])) {
                rightWordStart = i;
                break;
            }
        }
        const auto lastResultWordStart =
            std::find_if(result.rbegin(), result.rend(), [this](const WindowToken& t) { return isWordStart(t); });
        if (rightWordStart && lastResultWordStart != result.rend()) {
            const auto wordStart = static_cast<std::size_t>(std::prev(lastResultWordStart.base()) - result.begin());
            // Where the windows split the words differently, the right word
            // can begin before right tokens that the kept output already
            // holds: it then starts after them, so that none comes twice.
            std::size_t rightFrom = *rightWordStart;
            for (std::size_t i = 0; i < wordStart; ++i) {
                if (rightSource[i]) rightFrom = std::max(rightFrom, *rightSource[i] + 1);
            }
            // With the windows' frames, a right token that stood in the
            // output for a match or a gap keeps the timing chosen there: near
            // the right window's start the left window heard the burst whole,
            // the right one cut.
            std::map<std::size_t, WindowToken> timed;
            for (std::size_t i = wordStart; seamFrames_ && i < result.size(); ++i) {
                if (rightSource[i]) timed.emplace(*rightSource[i], result[i]);
            }
            result.erase(result.begin() + static_cast<std::ptrdiff_t>(wordStart), result.end());
            for (std::size_t ri = rightFrom; ri < right_.size(); ++ri) {
                WindowToken token = right_[ri];
                if (const auto chosen = timed.find(ri); chosen != timed.end()) {
                    token.timestamp = chosen->second.timestamp;
                    token.duration = chosen->second.duration;
                }
                result.push_back(token);
            }
            return result;
        }
        std::size_t leftStop = lastLi + 1;
        while (leftStop < left_.size() && !isWordStart(left_[leftStop])) ++leftStop;
        result.insert(result.end(), leftAt(lastLi + 1), leftAt(leftStop));
        const std::size_t rightFrom = afterHeldPieces(h, endOf(left_.back()), lastLi + 1, leftStop);
        result.insert(result.end(), rightAt(rightFrom), right_.end());
        return result;
    }

    TokenList midpointCut(double leftEnd, double rightStart) const {
        const double middle = (leftEnd + rightStart) / 2;
        const auto firstFrom = [middle](const TokenList& list) {
            std::size_t i = 0;
            while (i < list.size() && startOf(list[i]) < middle) ++i;
            return i;
        };
        std::size_t leftCut = firstFrom(left_);
        std::size_t rightCut = firstFrom(right_);
        const std::size_t middleLeft = leftCut;
        // The word straddling the midpoint stays whole on the left.
        if (wordStarts_ && leftCut > 0 && leftCut < left_.size()) {
            while (leftCut < left_.size() && !isWordStart(left_[leftCut])) ++leftCut;
        }
        TokenList result(left_.begin(), left_.begin() + static_cast<std::ptrdiff_t>(leftCut));
        if (wordStarts_ && rightCut < right_.size()) rightCut = afterHeldPieces(rightCut, leftEnd, middleLeft, leftCut);
        result.insert(result.end(), right_.begin() + static_cast<std::ptrdiff_t>(rightCut), right_.end());
        return result;
    }

    // Where the right list goes on from `from`, inside a word that the
    // output holds whole: at the next word start, past the pieces of that
    // word which the left window heard as well; none is passed that lies
    // after the left window's audio (its frames, or without them the
    // overlap past the left list's end), which only the right window heard.
    // A piece lies within the left window's frames when the window holds the
    // frames of its burst: one stamped in the window's last frames had its
    // burst cut off by the window's end. A piece is passed only where the
    // output kept a left token of its burst (the left pieces [heldFrom,
    // heldTo), read alike or not), with the frames or without: a burst that
    // the left window gave back nothing for is heard by the right window
    // alone, and stays. Without a word start to go on at, the right list
    // goes on at `from`.
    std::size_t afterHeldPieces(std::size_t from, double leftEnd, std::size_t heldFrom, std::size_t heldTo) const {
        const auto keptByLeft = [&](const WindowToken& piece) {
            for (std::size_t i = heldFrom; i < heldTo; ++i) {
                if (FrameArithmetic::distance(left_[i].timestamp, piece.timestamp) <= sameBurstFrames) return true;
            }
            return false;
        };
        const auto heard = [&](const WindowToken& piece) {
            const bool inLeftAudio =
                seamFrames_ ? FrameArithmetic::add(piece.timestamp, sameBurstFrames) <= seamFrames_->left.end
                            : startOf(piece) < leftEnd + overlap_;
            return inLeftAudio && keptByLeft(piece);
        };
        std::size_t next = from;
        while (next < right_.size() && !isWordStart(right_[next]) && heard(right_[next])) ++next;
        return next == right_.size() ? from : next;
    }

    const TokenList& left_;
    const TokenList& right_;
    double overlap_;
    double halfOverlap_;
    const std::optional<ChunkProcessor::TokenIdSet>& wordStarts_;
    const std::optional<ChunkProcessor::CaseGroups>& caseGroups_;
    const std::optional<ChunkProcessor::TokenIdSet>& punctuation_;
    const std::optional<ChunkProcessor::SeamFrames>& seamFrames_;
    // The windows' frames, given too where the timing is not realigned.
    const std::optional<ChunkProcessor::SeamFrames> readFrames_;
};

}  // namespace

std::vector<WindowToken> ChunkProcessor::mergeWindowTokens(const std::vector<WindowToken>& left,
                                                           const std::vector<WindowToken>& right,
                                                           const std::optional<TokenIdSet>& wordStartIds,
                                                           const std::optional<CaseGroups>& caseGroups,
                                                           const std::optional<TokenIdSet>& punctuationOnlyIds,
                                                           const std::optional<SeamFrames>& seamFrames,
                                                           const std::optional<SeamFrames>& readFrames) const {
    return SeamJoin(left, right, overlapSeconds, wordStartIds, caseGroups, punctuationOnlyIds, seamFrames,
                    seamFrames ? seamFrames : readFrames)
        .join();
}

std::optional<ChunkProcessor::TokenIdSet> ChunkProcessor::wordStartTokenIds(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    TokenIdSet ids;
    for (const auto& [id, piece] : vocabulary) {
        if (!piece.empty() && (ASRConstants::startsWord(piece) || isPunctuationOnlyPiece(piece))) ids.insert(id);
    }
    return ids;
}

std::optional<ChunkProcessor::CaseGroups> ChunkProcessor::caseInsensitiveTokenGroups(
    const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    // Ascending ids, so that the representative does not depend on the
    // vocabulary's hash order.
    std::map<std::string, std::vector<int>> groups;
    for (const std::map<int, std::string> ordered(vocabulary.begin(), vocabulary.end());
         const auto& [id, piece] : ordered) {
        groups[lowercasedPiece(piece)].push_back(id);
    }
    CaseGroups representatives;
    for (const auto& [lowered, ids] : groups) {
        if (ids.size() < 2) continue;
        const std::string& lower = lowered;
        const auto lowerMember =
            std::find_if(ids.begin(), ids.end(), [&](int id) { return vocabulary.at(id) == lower; });
        const int representative = lowerMember != ids.end() ? *lowerMember : ids.front();
        for (int id : ids) representatives[id] = representative;
    }
    if (representatives.empty()) return std::nullopt;
    return representatives;
}

std::optional<ChunkProcessor::TokenIdSet> ChunkProcessor::punctuationOnlyTokenIds(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    TokenIdSet ids;
    for (const auto& [id, piece] : vocabulary) {
        if (isPunctuationOnlyPiece(piece)) ids.insert(id);
    }
    return ids;
}

std::vector<WindowToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<WindowToken> tokens) {
    if (tokens.size() < 2) return tokens;
    std::int64_t running = tokens.front().timestamp;
    for (WindowToken& token : tokens) {
        token.timestamp = std::max(token.timestamp, running);
        running = token.timestamp;
    }
    return tokens;
}

}  // namespace sonvex
