#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sonvex {

// Why text was last committed.
struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind = Kind::manualCommit;
    // The mark (one user-perceived character) of a punctuation commit.
    std::string mark;

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }

    // Same case and, for punctuation, canonically equal marks.
    bool operator==(const CommitReason& other) const;
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    // committedText followed directly by ghostText.
    std::string totalText;
    // None for a partial text without a mark and for a reset.
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;
};

// A debounce timeout the layer cannot wait for.
class PunctuationCommitLayerError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Turns the growing, still-changing text of a live recogniser into
// committed text, which never changes again, and ghost text, the tentative
// tail. Text is committed up to the last punctuation mark of each partial
// text, after a quiet period without new text (the debounce), at an end of
// utterance, or on request.
//
// Operations are serialised by the layer's lock; the update callback is
// called with that lock held (in update order) and must not call the layer.
// The debounce timer runs on a thread of the layer's own and commits only
// while its generation is still current, so a timer started before a newer
// partial text, a commit or a reset never commits; destroying the layer
// stops the timer. A callback that throws passes its failure to the caller
// of the operation; on a debounce commit it is logged and the layer goes on.
class PunctuationCommitLayer {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // `debounceTimeout` in seconds: finite, not negative, and its
    // nanoseconds within 64 bits; throws PunctuationCommitLayerError
    // otherwise. `punctuationMarks` are single characters.
    PunctuationCommitLayer(double debounceTimeout, std::vector<std::string> punctuationMarks, bool commitOnTimeout);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    CommitLayerUpdate processPartialText(const std::string& text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

    std::chrono::system_clock::time_point lastUpdateTime() const;

private:
    void stopDebounce();
    void startDebounce();
    void commitGhostText();
    // An end of utterance or the caller's commit: always an update.
    CommitLayerUpdate commitOnRequest(CommitReason reason);
    CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason);
    void timerLoop();
    bool isMark(const std::string& character) const;

    const std::chrono::nanoseconds debounceTimeout_;
    const std::vector<std::string> punctuationMarks_;
    const bool commitOnTimeout_;

    mutable std::mutex mutex_;
    std::condition_variable timerChanged_;
    std::string committedText_;
    std::string ghostText_;
    std::chrono::system_clock::time_point lastUpdateTime_;
    std::uint64_t debounceGeneration_ = 0;
    // The pending timer: when it fires and which generation it belongs to.
    std::optional<std::chrono::steady_clock::time_point> debounceDeadline_;
    std::uint64_t debounceTimerGeneration_ = 0;
    bool stopping_ = false;
    UpdateCallback updateCallback_;
    // Started at the first debounce.
    std::thread timer_;
};

}  // namespace sonvex
