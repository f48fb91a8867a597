#pragma once

namespace platform {

// The number of threads every BLAS call of this process may use. It is
// decided once, at start-up, before main and before any BLAS call: one
// thread, unless OPENBLAS_NUM_THREADS in the environment asks for more. The
// products in this project are small (a filter bank, a few hundred
// embeddings), so spreading one over threads costs more in wake-ups than it
// gains, and OpenBLAS's idle workers spin before they sleep.
int blasThreadCount();

}  // namespace platform
