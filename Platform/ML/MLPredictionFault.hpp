#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace platform::ml {

// For tests of what a caller does when a model fails part-way through its
// work: while a fault lives, the (skip + 1)-th prediction of a model loaded
// from a bundle folder named `bundleName` (e.g. "Decoder.mlmodelc") throws
// MLModelError (generic, naming the bundle) before it reads an input, locks
// a state or writes a backing; earlier and later predictions run as usual.
// Every entry of a batch counts as one prediction; models made in memory
// have no bundle and never match. Faults may overlap, each counting on its
// own. With none alive, a prediction pays one atomic read.
class MLPredictionFault {
public:
    // Refuses (std::invalid_argument) an empty name or a negative skip.
    explicit MLPredictionFault(std::string bundleName, std::int64_t skip = 0);
    ~MLPredictionFault();
    MLPredictionFault(const MLPredictionFault&) = delete;
    MLPredictionFault& operator=(const MLPredictionFault&) = delete;

    // Whether the fault has thrown.
    bool fired() const;

    // Called by MLModel before each prediction of a model loaded from a
    // bundle; counts it in every live tally, then throws when a live fault's
    // turn has come.
    static void notePrediction(const std::string& bundleName);

private:
    std::string bundleName_;
    std::int64_t remaining_;
    bool fired_ = false;
};

// For tests of what a caller does while a model call is under way: while a
// hold lives, the (skip + 1)-th prediction of a model loaded from a bundle
// folder named `bundleName` waits, before it reads an input, locks a state or
// writes a backing, until the hold is released or destroyed; every other
// prediction runs as usual. Counting follows MLPredictionFault.
class MLPredictionHold {
public:
    // Refuses (std::invalid_argument) an empty name or a negative skip.
    explicit MLPredictionHold(std::string bundleName, std::int64_t skip = 0);
    // Releases the held prediction, if any.
    ~MLPredictionHold();
    MLPredictionHold(const MLPredictionHold&) = delete;
    MLPredictionHold& operator=(const MLPredictionHold&) = delete;

    // Waits until the chosen prediction is held; false when it was not
    // within `timeout`.
    bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Lets the held prediction go on; one yet to come will not wait.
    void release();

private:
    friend class MLPredictionFault;
    struct Gate;
    std::string bundleName_;
    std::int64_t remaining_;
    bool taken_ = false;
    std::shared_ptr<Gate> gate_;
};

// For tests and benchmarks that count a caller's model calls: while a tally
// lives, every prediction of a model loaded from a bundle folder is counted
// under the folder's name (e.g. "decoder.mlmodelc"), a batch entry as one.
// A prediction that an injected fault stops counts too. Tallies may overlap,
// each counting on its own.
class MLPredictionTally {
public:
    MLPredictionTally();
    ~MLPredictionTally();
    MLPredictionTally(const MLPredictionTally&) = delete;
    MLPredictionTally& operator=(const MLPredictionTally&) = delete;

    std::int64_t count(std::string_view bundleName) const;
    std::int64_t total() const;
    std::map<std::string, std::int64_t, std::less<>> counts() const;
    void clear();

private:
    friend class MLPredictionFault;
    std::map<std::string, std::int64_t, std::less<>> counts_;
};

}  // namespace platform::ml
