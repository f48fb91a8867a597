#pragma once

// Eight-by-eight float transposes in AVX registers, for the hot loops that
// turn frame-major data bin-major (or back). Include only from the .cpp that
// runs them: the functions carry their own target, so callers need no
// compiler flag, but must check the CPU (__builtin_cpu_supports("avx")).

#if defined(__x86_64__)

#include <cstddef>

#include <immintrin.h>

namespace platform::avx {

// Transposes eight rows of eight floats in registers: afterwards r[i] holds
// what was lane i of every row.
__attribute__((target("avx"), always_inline)) inline void transposeRegisters(__m256 (&r)[8]) {
    __m256 t[8];
    for (std::size_t i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    __m256 u[8];
    for (std::size_t i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (std::size_t i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// Transposes the 8 x 8 tile at src (rows srcStride apart) into dst (rows
// dstStride apart).
__attribute__((target("avx"), always_inline)) inline void transposeTile(const float* src, std::ptrdiff_t srcStride,
                                                                        float* dst, std::ptrdiff_t dstStride) {
    __m256 r[8];
    for (std::ptrdiff_t i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * srcStride);
    transposeRegisters(r);
    for (std::ptrdiff_t i = 0; i < 8; ++i) _mm256_storeu_ps(dst + i * dstStride, r[i]);
}

}  // namespace platform::avx

#endif
