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

// Adds a fault, hold or tally to its list of live ones, and takes it off.
template <typename Hook>
void enrol(std::vector<Hook*>& live, Hook* hook) {
    std::lock_guard guard(faultLock());
    live.push_back(hook);
    liveFaults.fetch_add(1, std::memory_order_release);
}

template <typename Hook>
void withdraw(std::vector<Hook*>& live, Hook* hook) {
    std::lock_guard guard(faultLock());
    live.erase(std::remove(live.begin(), live.end(), hook), live.end());
    liveFaults.fetch_sub(1, std::memory_order_release);
}

// Refuses an empty bundle name or a negative skip for a "fault" or "hold".
void checkTurn(const std::string& bundleName, std::int64_t skip, const std::string& kind) {
    if (bundleName.empty()) throw std::invalid_argument("A prediction " + kind + " needs a bundle name");
    if (skip < 0) throw std::invalid_argument("A prediction " + kind + " cannot skip a negative number of predictions");
}

// Counts a prediction against a fault's or hold's turn: true when the
// prediction is the one whose turn has come.
bool takesTurn(bool& used, std::int64_t& remaining) {
    if (used || remaining-- != 0) return false;
    used = true;
    return true;
}

}  // namespace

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
    checkTurn(bundleName_, skip, "fault");
    enrol(activeFaults(), this);
}

MLPredictionFault::~MLPredictionFault() { withdraw(activeFaults(), this); }

bool MLPredictionFault::fired() const {
    std::lock_guard guard(faultLock());
    return fired_;
}

void MLPredictionFault::notePrediction(const std::string& bundleName) {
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
            if (fault->bundleName_ == bundleName && takesTurn(fault->fired_, fault->remaining_)) fires = true;
        }
        for (MLPredictionHold* hold : activeHolds()) {
            if (hold->bundleName_ == bundleName && takesTurn(hold->taken_, hold->remaining_)) gate = hold->gate_;
        }
    }
    if (gate) gate->hold();
    if (fires) throw MLModelError::generic("Injected prediction fault in " + bundleName);
}

MLPredictionHold::MLPredictionHold(std::string bundleName, std::int64_t skip)
    : bundleName_(std::move(bundleName)), remaining_(skip), gate_(std::make_shared<Gate>()) {
    checkTurn(bundleName_, skip, "hold");
    enrol(activeHolds(), this);
}

MLPredictionHold::~MLPredictionHold() {
    withdraw(activeHolds(), this);
    release();
}

bool MLPredictionHold::waitUntilHeld(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, timeout, [this] { return gate_->held; });
}

void MLPredictionHold::release() {
    std::lock_guard lock(gate_->mutex);
    gate_->released = true;
    gate_->changed.notify_all();
}

MLPredictionTally::MLPredictionTally() { enrol(activeTallies(), this); }

MLPredictionTally::~MLPredictionTally() { withdraw(activeTallies(), this); }

std::int64_t MLPredictionTally::count(std::string_view bundleName) const {
    std::lock_guard guard(faultLock());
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
    return counts_;
}

void MLPredictionTally::clear() {
    std::lock_guard guard(faultLock());
    counts_.clear();
}

}  // namespace platform::ml
