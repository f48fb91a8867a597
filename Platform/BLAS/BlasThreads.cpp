#include "Platform/BLAS/BlasThreads.hpp"

#include <cstdlib>

#include <cblas.h>

// Joins OpenBLAS's worker threads; absent from builds without a thread pool
// of its own (serial, OpenMP), hence weak.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace platform {

namespace {

int decidedThreads = 1;

int requestedThreads() {
    const char* text = std::getenv("OPENBLAS_NUM_THREADS");
    if (text == nullptr) {
        return 1;
    }
    const int count = std::atoi(text);
    return count >= 1 ? count : 1;
}

// The pthread build of OpenBLAS starts one worker per core while it is being
// loaded, before any code of ours runs, and each worker spins in
// sched_yield for a while after every threaded call. With one thread the
// workers are never used, so they are joined here, a few microseconds after
// they started; a later request for more threads starts them again.
void configure() {
    decidedThreads = requestedThreads();
    openblas_set_num_threads(decidedThreads);
    if (decidedThreads == 1 && blas_thread_shutdown_ != nullptr) {
        blas_thread_shutdown_();
    }
}

}  // namespace

// Runs among the program's static initialisers: after the libraries it
// depends on (OpenBLAS among them) were initialised, before main.
extern "C" __attribute__((constructor, used)) void korvane_configure_blas_threads() { configure(); }

int blasThreadCount() { return decidedThreads; }

}  // namespace platform
