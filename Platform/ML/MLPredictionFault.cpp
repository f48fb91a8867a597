/*
 * Keeps process-wide lists of live faults, holds and tallies; constructors add to them,
 * destructors remove from them, and notePrediction walks them on every bundle prediction. One
 * mutex guards the lists and every counter and flag they reach. A hold parks its prediction on a
 * shared Gate outside that lock, and a fault throws only after tallies and holds have been
 * updated.
 */
#include "Platform/ML/MLPredictionFault.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Platform/ML/MLModelError.hpp"

namespace platform::ml {

namespace {

// Guards the three lists and the remaining_, fired_, taken_ and counts_ fields, so readers such as
// fired() and count() also lock, because predictions write these fields from other threads.
std::mutex& faultLock() {
    static std::mutex lock;
    return lock;
}

std::vector<MLPredictionFault*>& activeFaults() {
    static std::vector<MLPredictionFault*> faults;
    return faults;
}

std::vector<MLPredictionTally*>& activeTallies() {
    static std::vector<MLPredictionTally*> tallies;
    return tallies;
}

std::vector<MLPredictionHold*>& activeHolds() {
    static std::vector<MLPredictionHold*> holds;
    return holds;
}

// The number of live faults, holds and tallies: the only thing a prediction
// reads while none is.
std::atomic<int> liveFaults{0};

}  // namespace

// held is set by the prediction and watched by waitUntilHeld; released is set by release() and
// watched by the prediction. released is never reset, so a release before the prediction arrives
// lets hold() return at once.
struct MLPredictionHold::Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;

    // Run by the held prediction.
    void hold() {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
};

MLPredictionFault::MLPredictionFault(std::string bundleName, std::int64_t skip)
    : bundleName_(std::move(bundleName)), remaining_(skip) {
    if (bundleName_.empty()) throw std::invalid_argument("A prediction fault needs a bundle name");
    if (skip < 0) throw std::invalid_argument("A prediction fault cannot skip a negative number of predictions");
    std::lock_guard guard(faultLock());
    activeFaults().push_back(this);
    liveFaults.fetch_add(1, std::memory_order_release);
}

MLPredictionFault::~MLPredictionFault() {
    std::lock_guard guard(faultLock());
    auto& faults = activeFaults();
    faults.erase(std::remove(faults.begin(), faults.end(), this), faults.end());
    liveFaults.fetch_sub(1, std::memory_order_release);
}

bool MLPredictionFault::fired() const {
    std::lock_guard guard(faultLock());
    return fired_;
}

void MLPredictionFault::notePrediction(const std::string& bundleName) {
    // With nothing live, this atomic read is the whole cost. A prediction with an empty bundle
    // name is not counted.
    if (liveFaults.load(std::memory_order_acquire) == 0 || bundleName.empty()) return;
    bool fires = false;
    // Shared with the hold, which may go away while its prediction waits.
    std::shared_ptr<MLPredictionHold::Gate> gate;
    {
        std::lock_guard guard(faultLock());
        for (MLPredictionTally* tally : activeTallies()) {
            const auto found = tally->counts_.find(bundleName);
            if (found == tally->counts_.end())
                tally->counts_.emplace(bundleName, 1);
            else
                ++found->second;
        }
        // Every matching fault counts the prediction, so overlapping faults
        // keep their own turns.
        for (MLPredictionFault* fault : activeFaults()) {
            if (fault->fired_ || fault->bundleName_ != bundleName) continue;
            // Post-decrement: with skip 2 the first two matching predictions see 2 and 1, and the
            // third sees 0 and fires. fired_ then stops any further decrement.
            if (fault->remaining_-- == 0) {
                fault->fired_ = true;
                fires = true;
            }
        }
        for (MLPredictionHold* hold : activeHolds()) {
            if (hold->taken_ || hold->bundleName_ != bundleName) continue;
            if (hold->remaining_-- == 0) {
                hold->taken_ = true;
                gate = hold->gate_;
            }
        }
    }
    // Waits outside faultLock, so other predictions and the hold's destructor are not blocked. The
    // shared gate outlives a hold destroyed meanwhile. A prediction that is both held and faulted
    // waits first, then throws once.
    if (gate) gate->hold();
    if (fires) throw MLModelError::generic("Injected prediction fault in " + bundleName);
}

MLPredictionHold::MLPredictionHold(std::string bundleName, std::int64_t skip)
    : bundleName_(std::move(bundleName)), remaining_(skip), gate_(std::make_shared<Gate>()) {
    if (bundleName_.empty()) throw std::invalid_argument("A prediction hold needs a bundle name");
    if (skip < 0) throw std::invalid_argument("A prediction hold cannot skip a negative number of predictions");
    std::lock_guard guard(faultLock());
    activeHolds().push_back(this);
    liveFaults.fetch_add(1, std::memory_order_release);
}

MLPredictionHold::~MLPredictionHold() {
    {
        std::lock_guard guard(faultLock());
        auto& holds = activeHolds();
        holds.erase(std::remove(holds.begin(), holds.end(), this), holds.end());
        liveFaults.fetch_sub(1, std::memory_order_release);
    }
    // Removed from the list first, so no later prediction can take the gate, then released, so one
    // already waiting goes on.
    release();
}

bool MLPredictionHold::waitUntilHeld(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(gate_->mutex);
    // The predicate covers spurious wakeups; held stays true after release, so later calls return
    // true at once.
    return gate_->changed.wait_for(lock, timeout, [this] { return gate_->held; });
}

void MLPredictionHold::release() {
    std::lock_guard lock(gate_->mutex);
    gate_->released = true;
    gate_->changed.notify_all();
}

MLPredictionTally::MLPredictionTally() {
    std::lock_guard guard(faultLock());
    activeTallies().push_back(this);
    liveFaults.fetch_add(1, std::memory_order_release);
}

MLPredictionTally::~MLPredictionTally() {
    std::lock_guard guard(faultLock());
    auto& tallies = activeTallies();
    tallies.erase(std::remove(tallies.begin(), tallies.end(), this), tallies.end());
    liveFaults.fetch_sub(1, std::memory_order_release);
}

std::int64_t MLPredictionTally::count(std::string_view bundleName) const {
    std::lock_guard guard(faultLock());
    // counts_ compares with std::less<>, so the lookup uses the string_view directly; an unseen
    // name counts 0.
    const auto found = counts_.find(bundleName);
    return found == counts_.end() ? 0 : found->second;
}

std::int64_t MLPredictionTally::total() const {
    std::lock_guard guard(faultLock());
    std::int64_t sum = 0;
    for (const auto& [name, count] : counts_) sum += count;
    return sum;
}

std::map<std::string, std::int64_t, std::less<>> MLPredictionTally::counts() const {
    std::lock_guard guard(faultLock());
    // Returns a copy taken under the lock.
    return counts_;
}

void MLPredictionTally::clear() {
    std::lock_guard guard(faultLock());
    counts_.clear();
}

}  // namespace platform::ml
