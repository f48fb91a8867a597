/*
 * Splits a recogniser's running text into committed and ghost text under one mutex. Each operation
 * stops any pending debounce, changes the two strings, and reports them through makeUpdate, which
 * calls the update callback with the lock still held. A partial text without a mark arms a
 * debounce deadline. A timer thread, started on first use, sleeps on the condition variable until
 * that deadline and commits the ghost text itself if no stop has bumped the generation since.
 * Deadlines use the steady clock, so wall-clock changes do not move them, while lastUpdateTime
 * reports the system clock.
 */
#include "SonvexAudio/StreamingRecognition/PunctuationCommitLayer.hpp"

#include <cmath>

#include "Platform/Json/FloatFormat.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeScalars.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"

namespace sonvex {

namespace {

namespace unicode = platform::unicode;

// Turns seconds into nanoseconds and rejects NaN, infinities, negatives and products of 2^64 or
// more; e.g. 1.5 gives 1500000000 ns, and 1e10 (1e19 ns) passes but saturates to the largest
// count.
std::chrono::nanoseconds checkedTimeout(double seconds) {
    // 2^64 nanoseconds, the first value past an unsigned 64-bit count.
    constexpr double limit = 18446744073709551616.0;
    const double nanoseconds = seconds * 1e9;
    if (!std::isfinite(seconds) || seconds < 0 || !(nanoseconds < limit)) {
        throw PunctuationCommitLayerError(
            "debounceTimeout must be a finite, non-negative number of seconds whose "
            "nanoseconds fit in 64 bits; got " +
            platform::formatDouble(seconds));
    }
    // Beyond the signed range the wait is for ever in all but name.
    constexpr double signedLimit = 9223372036854775807.0;
    // Casting a value at or past 2^63 to int64 would overflow, so such values clamp to max(),
    // which startDebounce turns into a deadline the timer never fires.
    return std::chrono::nanoseconds(nanoseconds >= signedLimit ? std::chrono::nanoseconds::max().count()
                                                               : static_cast<std::int64_t>(nanoseconds));
}

// Judges a grapheme cluster by its first scalar only; a cluster that does not start with a
// decodable scalar counts as not white space.
bool isWhitespaceCharacter(std::string_view character) {
    std::size_t offset = 0;
    const auto step = unicode::nextScalar(character, offset);
    return step.kind == unicode::ScalarStep::Kind::scalar && unicode::isWhiteSpace(step.scalar);
}

}  // namespace

bool CommitReason::operator==(const CommitReason& other) const {
    if (kind != other.kind) return false;
    // Marks compare canonically, so composed and decomposed spellings of one mark are equal; the
    // other kinds carry no mark and match on kind alone.
    return kind != Kind::punctuation || unicode::canonicallyEqual(mark, other.mark);
}

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::vector<std::string> punctuationMarks,
                                               bool commitOnTimeout)
    : debounceTimeout_(checkedTimeout(debounceTimeout)),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      lastUpdateTime_(std::chrono::system_clock::now()) {}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Notified after the lock is released so the timer can take it and see stopping_; join must
    // run without the lock, because timerLoop needs it to return.
    timerChanged_.notify_all();
    if (timer_.joinable()) timer_.join();
}

std::chrono::system_clock::time_point PunctuationCommitLayer::lastUpdateTime() const {
    std::lock_guard lock(mutex_);
    return lastUpdateTime_;
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(mutex_);
    updateCallback_ = std::move(callback);
}

bool PunctuationCommitLayer::isMark(const std::string& character) const {
    for (const auto& mark : punctuationMarks_) {
        // Byte-equal marks match at once; otherwise a different normalisation of the same
        // character still counts as a mark.
        if (mark == character || unicode::canonicallyEqual(mark, character)) return true;
    }
    return false;
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    std::lock_guard lock(mutex_);
    // Any newer text supersedes a pending debounce, whatever the text holds.
    stopDebounce();
    lastUpdateTime_ = std::chrono::system_clock::now();
    const auto characters = unicode::graphemeClusters(text);
    std::size_t markIndex = characters.size();
    // Scans from the end so only the last mark matters; e.g. "Hi. there" has its mark at index 2,
    // giving head "Hi.", gap " " and ghost "there", and "Hi. " is appended to the committed text.
    for (std::size_t index = characters.size(); index-- > 0;) {
        if (isMark(characters[index])) {
            markIndex = index;
            break;
        }
    }
    // With no mark, the whole text becomes ghost text and the debounce restarts, so the timer
    // commits it only after a quiet period without new partial text.
    if (markIndex == characters.size()) {
        ghostText_ = text;
        startDebounce();
        return makeUpdate(std::nullopt);
    }
    std::string head;
    for (std::size_t index = 0; index <= markIndex; ++index) head += characters[index];
    std::size_t ghostStart = markIndex + 1;
    std::string gap;
    while (ghostStart < characters.size() && isWhitespaceCharacter(characters[ghostStart]))
        gap += characters[ghostStart++];
    // With no white space after the mark, as in "Hi.there", one space still separates the
    // committed head from what follows.
    if (gap.empty()) gap = " ";
    std::string ghost;
    for (std::size_t index = ghostStart; index < characters.size(); ++index) ghost += characters[index];
    committedText_ += head;
    committedText_ += gap;
    // A text that ends with its mark leaves empty ghost text, and no debounce is started for it.
    ghostText_ = std::move(ghost);
    // If the callback throws here, the committed and ghost text have already changed.
    return makeUpdate(CommitReason::punctuation(characters[markIndex]));
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return commitOnRequest(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return commitOnRequest(CommitReason::manualCommit()); }

CommitLayerUpdate PunctuationCommitLayer::commitOnRequest(CommitReason reason) {
    std::lock_guard lock(mutex_);
    stopDebounce();
    lastUpdateTime_ = std::chrono::system_clock::now();
    // Even with no ghost text, an update carrying the reason is still sent.
    commitGhostText();
    return makeUpdate(std::move(reason));
}

void PunctuationCommitLayer::reset() {
    std::lock_guard lock(mutex_);
    stopDebounce();
    committedText_.clear();
    ghostText_.clear();
    lastUpdateTime_ = std::chrono::system_clock::now();
    // Sends an update with both texts empty and no reason; the returned copy is dropped.
    makeUpdate(std::nullopt);
}

void PunctuationCommitLayer::commitGhostText() {
    if (ghostText_.empty()) return;
    if (!committedText_.empty()) {
        const auto characters = unicode::graphemeClusters(committedText_);
        // Adds one space unless the committed text already ends in white space, as it does after a
        // punctuation commit has appended its gap.
        if (!isWhitespaceCharacter(characters.back())) committedText_ += ' ';
    }
    committedText_ += ghostText_;
    ghostText_.clear();
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdate(std::optional<CommitReason> reason) {
    // totalText is the plain concatenation, with no space inserted between committed and ghost
    // text.
    CommitLayerUpdate update{committedText_, ghostText_, committedText_ + ghostText_, std::move(reason),
                             std::chrono::system_clock::now()};
    if (updateCallback_) updateCallback_(update);
    return update;
}

void PunctuationCommitLayer::stopDebounce() {
    // Bumping the generation makes stale any deadline the timer has already read; clearing the
    // deadline and notifying sends a waiting timer back to sleep with no target.
    ++debounceGeneration_;
    if (debounceDeadline_) {
        debounceDeadline_.reset();
        timerChanged_.notify_all();
    }
}

void PunctuationCommitLayer::startDebounce() {
    stopDebounce();
    const auto now = std::chrono::steady_clock::now();
    // Saturates instead of adding: a timeout too large for now + timeout yields time_point::max(),
    // which timerLoop waits on without firing.
    debounceDeadline_ = debounceTimeout_ >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(debounceTimeout_);
    debounceTimerGeneration_ = debounceGeneration_;
    // The new thread blocks on the mutex held here until the current operation returns.
    if (!timer_.joinable()) timer_ = std::thread([this] { timerLoop(); });
    timerChanged_.notify_all();
}

void PunctuationCommitLayer::timerLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Each wait releases the lock and may wake spuriously; continue re-reads the deadline so
        // every wake-up is checked afresh.
        if (!debounceDeadline_) {
            timerChanged_.wait(lock);
            continue;
        }
        const auto deadline = *debounceDeadline_;
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            timerChanged_.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < deadline) {
            timerChanged_.wait_until(lock, deadline);
            continue;
        }
        // The timer fired: it commits only while its generation is current.
        debounceDeadline_.reset();
        // The deadline is already cleared, so a disabled timeout commit or a stale generation ends
        // this timer without committing.
        if (!commitOnTimeout_ || debounceTimerGeneration_ != debounceGeneration_) continue;
        if (ghostText_.empty()) continue;
        commitGhostText();
        // Nobody waits on this thread to take a failure of the callback:
        // it is logged, and the layer goes on with the text committed.
        try {
            makeUpdate(CommitReason::debounceTimeout());
        } catch (const std::exception& error) {
            AppLogger("PunctuationCommitLayer")
                .error(std::string("Update callback failed on a debounce commit: ") + error.what());
        } catch (...) {
            AppLogger("PunctuationCommitLayer").error("Update callback failed on a debounce commit: Unknown error");
        }
    }
}

}  // namespace sonvex
