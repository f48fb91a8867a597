#pragma once

#include <chrono>
#include <cstddef>

namespace platform {

// Drives the main queue on the calling thread. The program's main thread calls
// run() once its set-up is done; tests use drain() and runFor().
class MainLoop {
public:
    MainLoop() = delete;

    // Runs main-queue work until stop(). Returns the number of items run.
    static std::size_t run();

    // Ends the current run() or runFor() after the item in progress. A stop
    // requested while no loop runs ends the next run() at once, so a stop
    // posted early (end of input before the loop starts) is never lost.
    static void stop();

    // Runs every item pending now on the calling thread, including items those
    // items post, and delayed items that are due; returns how many ran.
    static std::size_t drain();

    // Runs main-queue work for `duration` or until stop(), whichever comes
    // first; work that came due within `duration` runs before it returns.
    // Returns the number of items run.
    static std::size_t runFor(std::chrono::milliseconds duration);
};

}  // namespace platform
