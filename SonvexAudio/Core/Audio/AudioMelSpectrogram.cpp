#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include <fftw3.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "Platform/BLAS/AvxTranspose.hpp"
#include "Platform/BLAS/Transpose.hpp"

namespace sonvex {

namespace {

#if defined(__x86_64__)
namespace avx = platform::avx;
#endif
using platform::transposeFloat32;

// Frames transformed, filtered and logged together: their spectra (16 frames
// of 257 bins) stay in the first-level caches between the steps, and each
// value of the lane transform holds one of every frame (FrameLanes).
constexpr int kBlockFrames = 16;

// Slaney mel scale constants as 32-bit floats: 200/3, 1000 / (200/3) and ln(6.4) / 27.
constexpr float kLinearHzPerMel = 66.666664f;
constexpr float kMinLogMel = 15.000001f;
constexpr float kLogStep = 0.06875177f;
constexpr float kMinLogHz = 1000.0f;

float hertzToMel(float hz) {
    if (hz < kMinLogHz) {
        return hz / kLinearHzPerMel;
    }
    return kMinLogMel + std::log(hz / kMinLogHz) / kLogStep;
}

float melToHertz(float mel) {
    if (mel < kMinLogMel) {
        return mel * kLinearHzPerMel;
    }
    return kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep);
}

void require(bool condition, const std::string& message) {
    if (!condition) {
        throw std::invalid_argument("AudioMelSpectrogram: " + message);
    }
}

// FFTW's planner keeps global state and is not safe to call from two threads
// at once; executing a plan is.
std::mutex& plannerLock() {
    static std::mutex lock;
    return lock;
}

int roundUp(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

// Natural logarithm of a positive, normal, finite float, written without
// branches or calls so that a loop of it vectorises (the Cephes logf
// algorithm: x = m * 2^e with m in [sqrt(1/2), sqrt(2)), a degree-9
// polynomial in m - 1, and ln 2 split in two parts). Within 2 ulp of
// std::log over that range.
[[gnu::always_inline]] inline float logOfNormal(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    int exponent = static_cast<int>(bits >> 23) - 126;
    bits = (bits & 0x007fffffu) | 0x3f000000u;  // mantissa in [0.5, 1)
    float m;
    std::memcpy(&m, &bits, sizeof m);
    const bool low = m < 0.70710677f;
    exponent -= low ? 1 : 0;
    m = low ? m + m - 1.0f : m - 1.0f;
    const float z = m * m;
    float y = 7.0376836292e-2f;
    y = y * m - 1.1514610310e-1f;
    y = y * m + 1.1676998740e-1f;
    y = y * m - 1.2420140846e-1f;
    y = y * m + 1.4249322787e-1f;
    y = y * m - 1.6668057665e-1f;
    y = y * m + 2.0000714765e-1f;
    y = y * m - 2.4999993993e-1f;
    y = y * m + 3.3333331174e-1f;
    y = y * m * z;
    const auto e = static_cast<float>(exponent);
    y += -2.12194440e-4f * e;
    y += -0.5f * z;
    return m + y + 0.693359375f * e;
}

// out[i] = ln(in[i]), for separate arrays. Values equal to `floor` (a silent
// band: its energy is zero) take `floorLog`, std::log's value, so silence
// reads exactly as before; zero, negative, subnormal, infinite and NaN values
// (none of which a filter bank of the default shape produces) take std::log.
[[gnu::always_inline]] inline void logIntoBody(const float* in, float* out, std::size_t count, float floor,
                                               float floorLog) {
    bool unusual = false;
    for (std::size_t i = 0; i < count; ++i) {
        const float x = in[i];
        out[i] = x == floor ? floorLog : logOfNormal(x);
        unusual |= !(x >= FLT_MIN && x <= FLT_MAX);
    }
    if (unusual) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!(in[i] >= FLT_MIN && in[i] <= FLT_MAX)) {
                out[i] = std::log(in[i]);
            }
        }
    }
}

void logIntoPortable(const float* in, float* out, std::size_t count, float floor, float floorLog) {
    logIntoBody(in, out, count, floor, floorLog);
}

#if defined(__x86_64__)
// logOfNormal eight lanes wide, written out so that it does not depend on the
// compiler vectorising it. Every operation is the portable copy's in the
// same order, without fused multiply-adds, so the values are the same bit
// for bit.
__attribute__((target("avx2"), always_inline)) inline __m256 logOfNormalAvx2(__m256 x) {
    static constexpr float kCoefficients[] = {-1.1514610310e-1f, 1.1676998740e-1f, -1.2420140846e-1f, 1.4249322787e-1f,
                                              -1.6668057665e-1f, 2.0000714765e-1f, -2.4999993993e-1f, 3.3333331174e-1f};
    const __m256i bits = _mm256_castps_si256(x);
    __m256i exponent = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(126));
    __m256 m = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)), _mm256_set1_epi32(0x3f000000)));
    const __m256 low = _mm256_cmp_ps(m, _mm256_set1_ps(0.70710677f), _CMP_LT_OQ);
    exponent = _mm256_add_epi32(exponent, _mm256_castps_si256(low));  // minus one where low
    const __m256 one = _mm256_set1_ps(1.0f);
    m = _mm256_blendv_ps(_mm256_sub_ps(m, one), _mm256_sub_ps(_mm256_add_ps(m, m), one), low);
    const __m256 z = _mm256_mul_ps(m, m);
    __m256 y = _mm256_set1_ps(7.0376836292e-2f);
    for (const float c : kCoefficients) {
        y = _mm256_add_ps(_mm256_mul_ps(y, m), _mm256_set1_ps(c));
    }
    y = _mm256_mul_ps(_mm256_mul_ps(y, m), z);
    const __m256 e = _mm256_cvtepi32_ps(exponent);
    y = _mm256_add_ps(y, _mm256_mul_ps(_mm256_set1_ps(-2.12194440e-4f), e));
    y = _mm256_add_ps(y, _mm256_mul_ps(_mm256_set1_ps(-0.5f), z));
    return _mm256_add_ps(_mm256_add_ps(m, y), _mm256_mul_ps(_mm256_set1_ps(0.693359375f), e));
}

// All ones in the lanes whose value is positive, normal and finite.
__attribute__((target("avx2"), always_inline)) inline __m256 normalLanes(__m256 x) {
    return _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(FLT_MIN), _CMP_GE_OQ),
                         _mm256_cmp_ps(x, _mm256_set1_ps(FLT_MAX), _CMP_LE_OQ));
}

// logIntoBody where the CPU has AVX2, sixteen values a step: the polynomial
// is one long chain of dependent operations, and two chains side by side
// keep the arithmetic units busy.
__attribute__((target("avx2"))) void logIntoAvx2(const float* in, float* out, std::size_t count, float floor,
                                                 float floorLog) {
    const __m256 floors = _mm256_set1_ps(floor);
    const __m256 floorLogs = _mm256_set1_ps(floorLog);
    __m256 usual = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256 x0 = _mm256_loadu_ps(in + i);
        const __m256 x1 = _mm256_loadu_ps(in + i + 8);
        const __m256 y0 = logOfNormalAvx2(x0);
        const __m256 y1 = logOfNormalAvx2(x1);
        _mm256_storeu_ps(out + i, _mm256_blendv_ps(y0, floorLogs, _mm256_cmp_ps(x0, floors, _CMP_EQ_OQ)));
        _mm256_storeu_ps(out + i + 8, _mm256_blendv_ps(y1, floorLogs, _mm256_cmp_ps(x1, floors, _CMP_EQ_OQ)));
        usual = _mm256_and_ps(usual, _mm256_and_ps(normalLanes(x0), normalLanes(x1)));
    }
    for (; i + 8 <= count; i += 8) {
        const __m256 x = _mm256_loadu_ps(in + i);
        _mm256_storeu_ps(out + i,
                         _mm256_blendv_ps(logOfNormalAvx2(x), floorLogs, _mm256_cmp_ps(x, floors, _CMP_EQ_OQ)));
        usual = _mm256_and_ps(usual, normalLanes(x));
    }
    const bool unusual = _mm256_movemask_ps(usual) != 0xff;
    logIntoBody(in + i, out + i, count - i, floor, floorLog);
    if (unusual) {
        for (std::size_t j = 0; j < i; ++j) {
            if (!(in[j] >= FLT_MIN && in[j] <= FLT_MAX)) {
                out[j] = std::log(in[j]);
            }
        }
    }
}

// logOfNormal sixteen lanes wide, for CPUs with AVX-512: the same operations
// as logOfNormalAvx2, lane for lane, so the same values. (The zero-masked
// forms of the shift and the conversion, with every lane kept, spare GCC's
// false warning about the unmasked forms' undefined pass-through.)
__attribute__((target("avx512f"), always_inline)) inline __m512 logOfNormalAvx512(__m512 x) {
    static constexpr float kCoefficients[] = {-1.1514610310e-1f, 1.1676998740e-1f, -1.2420140846e-1f, 1.4249322787e-1f,
                                              -1.6668057665e-1f, 2.0000714765e-1f, -2.4999993993e-1f, 3.3333331174e-1f};
    const __m512i bits = _mm512_castps_si512(x);
    __m512i exponent = _mm512_sub_epi32(_mm512_maskz_srli_epi32(0xffff, bits, 23), _mm512_set1_epi32(126));
    __m512 m = _mm512_castsi512_ps(
        _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(0x007fffff)), _mm512_set1_epi32(0x3f000000)));
    const __mmask16 low = _mm512_cmp_ps_mask(m, _mm512_set1_ps(0.70710677f), _CMP_LT_OQ);
    exponent = _mm512_mask_sub_epi32(exponent, low, exponent, _mm512_set1_epi32(1));
    const __m512 one = _mm512_set1_ps(1.0f);
    m = _mm512_mask_blend_ps(low, _mm512_sub_ps(m, one), _mm512_sub_ps(_mm512_add_ps(m, m), one));
    const __m512 z = _mm512_mul_ps(m, m);
    __m512 y = _mm512_set1_ps(7.0376836292e-2f);
    for (const float c : kCoefficients) {
        y = _mm512_add_ps(_mm512_mul_ps(y, m), _mm512_set1_ps(c));
    }
    y = _mm512_mul_ps(_mm512_mul_ps(y, m), z);
    const __m512 e = _mm512_maskz_cvtepi32_ps(0xffff, exponent);
    y = _mm512_add_ps(y, _mm512_mul_ps(_mm512_set1_ps(-2.12194440e-4f), e));
    y = _mm512_add_ps(y, _mm512_mul_ps(_mm512_set1_ps(-0.5f), z));
    return _mm512_add_ps(_mm512_add_ps(m, y), _mm512_mul_ps(_mm512_set1_ps(0.693359375f), e));
}

// The lanes whose value is positive, normal and finite.
__attribute__((target("avx512f"), always_inline)) inline __mmask16 normalLanes(__m512 x) {
    return _mm512_cmp_ps_mask(x, _mm512_set1_ps(FLT_MIN), _CMP_GE_OQ) &
           _mm512_cmp_ps_mask(x, _mm512_set1_ps(FLT_MAX), _CMP_LE_OQ);
}

// logIntoAvx2 on sixteen-lane registers, thirty-two values a step.
__attribute__((target("avx512f"))) void logIntoAvx512(const float* in, float* out, std::size_t count, float floor,
                                                      float floorLog) {
    const __m512 floors = _mm512_set1_ps(floor);
    const __m512 floorLogs = _mm512_set1_ps(floorLog);
    __mmask16 usual = 0xffff;
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m512 x0 = _mm512_loadu_ps(in + i);
        const __m512 x1 = _mm512_loadu_ps(in + i + 16);
        const __m512 y0 = logOfNormalAvx512(x0);
        const __m512 y1 = logOfNormalAvx512(x1);
        _mm512_storeu_ps(out + i, _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x0, floors, _CMP_EQ_OQ), y0, floorLogs));
        _mm512_storeu_ps(out + i + 16, _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x1, floors, _CMP_EQ_OQ), y1, floorLogs));
        usual &= normalLanes(x0) & normalLanes(x1);
    }
    for (; i + 16 <= count; i += 16) {
        const __m512 x = _mm512_loadu_ps(in + i);
        _mm512_storeu_ps(
            out + i, _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, floors, _CMP_EQ_OQ), logOfNormalAvx512(x), floorLogs));
        usual &= normalLanes(x);
    }
    logIntoBody(in + i, out + i, count - i, floor, floorLog);
    if (usual != 0xffff) {
        for (std::size_t j = 0; j < i; ++j) {
            if (!(in[j] >= FLT_MIN && in[j] <= FLT_MAX)) {
                out[j] = std::log(in[j]);
            }
        }
    }
}
#endif

void logInto(const float* in, float* out, std::size_t count, float floor, float floorLog) {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (avx512) {
        logIntoAvx512(in, out, count, floor, floorLog);
        return;
    }
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        logIntoAvx2(in, out, count, floor, floorLog);
        return;
    }
#endif
    logIntoPortable(in, out, count, floor, floorLog);
}

#if defined(__x86_64__)
// The split of a half-length complex spectrum into the real spectrum's power
// (see AudioMelSpectrogram::Transform), eight bins from bin k on. Each value
// is made by the same operations as in the four-wide and scalar loops. The
// in-lane shuffles leave the bins in the order 0 1 4 5 2 3 6 7 (kAvx2BinOrder);
// the twiddles are brought into that order.
constexpr int kAvx2BinOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};

// Swaps the middle two pairs of floats: its own inverse.
__attribute__((target("avx2"))) inline __m256 reorder(__m256 x) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(x), _MM_SHUFFLE(3, 1, 2, 0)));
}

__attribute__((target("avx2"), always_inline)) inline __m256 splitPowerLanesAvx2(const fftwf_complex* spectrum,
                                                                                 int half, const float* c,
                                                                                 const float* s, int k) {
    const __m256 halves = _mm256_set1_ps(0.5f);
    const __m256 a0 = _mm256_loadu_ps(spectrum[k]);
    const __m256 a1 = _mm256_loadu_ps(spectrum[k + 4]);
    const __m256 b0 = _mm256_loadu_ps(spectrum[half - k - 7]);
    const __m256 b1 = _mm256_loadu_ps(spectrum[half - k - 3]);
    const __m256 ar = _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 ai = _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 brSwapped = _mm256_shuffle_ps(b1, b0, _MM_SHUFFLE(0, 2, 0, 2));
    const __m256 biSwapped = _mm256_shuffle_ps(b1, b0, _MM_SHUFFLE(1, 3, 1, 3));
    const __m256 br = _mm256_permute2f128_ps(brSwapped, brSwapped, 0x01);
    const __m256 bi = _mm256_permute2f128_ps(biSwapped, biSwapped, 0x01);
    const __m256 er = _mm256_mul_ps(halves, _mm256_add_ps(ar, br));
    const __m256 ei = _mm256_mul_ps(halves, _mm256_sub_ps(ai, bi));
    const __m256 orr = _mm256_mul_ps(halves, _mm256_add_ps(ai, bi));
    const __m256 oi = _mm256_mul_ps(halves, _mm256_sub_ps(br, ar));
    const __m256 ck = reorder(_mm256_loadu_ps(c + k));
    const __m256 sk = reorder(_mm256_loadu_ps(s + k));
    const __m256 xr = _mm256_add_ps(er, _mm256_add_ps(_mm256_mul_ps(ck, orr), _mm256_mul_ps(sk, oi)));
    const __m256 xi = _mm256_add_ps(ei, _mm256_sub_ps(_mm256_mul_ps(ck, oi), _mm256_mul_ps(sk, orr)));
    return _mm256_add_ps(_mm256_mul_ps(xr, xr), _mm256_mul_ps(xi, xi));
}

// The split eight bins at a time from bin k on, while eight fit below
// `half`; returns the first bin left.
__attribute__((target("avx2"))) int splitPowerAvx2(const fftwf_complex* spectrum, int half, const float* c,
                                                   const float* s, float* power, int k) {
    for (; k + 8 <= half; k += 8) {
        _mm256_storeu_ps(power + k, reorder(splitPowerLanesAvx2(spectrum, half, c, s, k)));
    }
    return k;
}

// The split sixteen bins from bin k on: the real and imaginary parts are
// gathered into bin order by two-register permutes, so no reordering is left.
__attribute__((target("avx512f"), always_inline)) inline __m512 splitPowerLanesAvx512(const fftwf_complex* spectrum,
                                                                                      int half, const float* c,
                                                                                      const float* s, int k) {
    const __m512 halves = _mm512_set1_ps(0.5f);
    // Lane j of the pair (first, second) read as 32 floats: the real part of
    // the j-th complex value, or (for the mirrored half) of the (15 - j)-th.
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512i evenReversed = _mm512_setr_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i oddReversed = _mm512_setr_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    const __m512 a0 = _mm512_loadu_ps(spectrum[k]);
    const __m512 a1 = _mm512_loadu_ps(spectrum[k + 8]);
    const __m512 b0 = _mm512_loadu_ps(spectrum[half - k - 15]);
    const __m512 b1 = _mm512_loadu_ps(spectrum[half - k - 7]);
    const __m512 ar = _mm512_permutex2var_ps(a0, even, a1);
    const __m512 ai = _mm512_permutex2var_ps(a0, odd, a1);
    const __m512 br = _mm512_permutex2var_ps(b0, evenReversed, b1);
    const __m512 bi = _mm512_permutex2var_ps(b0, oddReversed, b1);
    const __m512 er = _mm512_mul_ps(halves, _mm512_add_ps(ar, br));
    const __m512 ei = _mm512_mul_ps(halves, _mm512_sub_ps(ai, bi));
    const __m512 orr = _mm512_mul_ps(halves, _mm512_add_ps(ai, bi));
    const __m512 oi = _mm512_mul_ps(halves, _mm512_sub_ps(br, ar));
    const __m512 ck = _mm512_loadu_ps(c + k);
    const __m512 sk = _mm512_loadu_ps(s + k);
    const __m512 xr = _mm512_add_ps(er, _mm512_add_ps(_mm512_mul_ps(ck, orr), _mm512_mul_ps(sk, oi)));
    const __m512 xi = _mm512_add_ps(ei, _mm512_sub_ps(_mm512_mul_ps(ck, oi), _mm512_mul_ps(sk, orr)));
    return _mm512_add_ps(_mm512_mul_ps(xr, xr), _mm512_mul_ps(xi, xi));
}

// splitPowerAvx2 sixteen bins at a time.
__attribute__((target("avx512f"))) int splitPowerAvx512(const fftwf_complex* spectrum, int half, const float* c,
                                                        const float* s, float* power, int k) {
    for (; k + 16 <= half; k += 16) {
        _mm512_storeu_ps(power + k, splitPowerLanesAvx512(spectrum, half, c, s, k));
    }
    return k;
}

// The split of eight frames' spectra (`stride` complex values apart), eight
// bins a step from bin k on while eight fit below `half`, written bin-major:
// power[bin * powerStride + frame]. The eight frames' power vectors are
// turned in registers, so the frame-major power is never stored. Returns the
// first bin left.
__attribute__((target("avx2"))) int splitPowerBinMajorAvx2(const fftwf_complex* spectra, std::size_t stride, int half,
                                                           const float* c, const float* s, float* power,
                                                           std::size_t powerStride, int k) {
    for (; k + 8 <= half; k += 8) {
        __m256 r[8];
        for (std::size_t f = 0; f < 8; ++f) {
            r[f] = splitPowerLanesAvx2(spectra + f * stride, half, c, s, k);
        }
        avx::transposeRegisters(r);
        for (std::size_t i = 0; i < 8; ++i) {
            _mm256_storeu_ps(power + static_cast<std::size_t>(k + kAvx2BinOrder[i]) * powerStride, r[i]);
        }
    }
    return k;
}

// splitPowerBinMajorAvx2 sixteen bins a step: each frame's sixteen bins are
// turned as two eight-by-eight tiles. (The zero-masked extracts keep every
// lane, as in logOfNormalAvx512.)
__attribute__((target("avx512f"))) int splitPowerBinMajorAvx512(const fftwf_complex* spectra, std::size_t stride,
                                                                int half, const float* c, const float* s, float* power,
                                                                std::size_t powerStride, int k) {
    for (; k + 16 <= half; k += 16) {
        __m256 low[8];
        __m256 high[8];
        for (std::size_t f = 0; f < 8; ++f) {
            const __m512 p = splitPowerLanesAvx512(spectra + f * stride, half, c, s, k);
            low[f] = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(p), 0));
            high[f] = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(p), 1));
        }
        avx::transposeRegisters(low);
        avx::transposeRegisters(high);
        float* out = power + static_cast<std::size_t>(k) * powerStride;
        for (std::size_t i = 0; i < 8; ++i) {
            _mm256_storeu_ps(out + i * powerStride, low[i]);
            _mm256_storeu_ps(out + (i + 8) * powerStride, high[i]);
        }
    }
    return k;
}

#endif

// Sixteen floats: the same value of the sixteen frames of a block, one frame
// in each lane.
using FrameLanes = float __attribute__((vector_size(64), may_alias));
static_assert(kBlockFrames * sizeof(float) == sizeof(FrameLanes));
// Narrower slices of the same, for CPUs without 64-byte vectors: the steps
// below run on one slice of the block's frames at a time (a 64-byte vector
// split by the compiler costs many times more than two 32-byte ones).
using EightLanes = float __attribute__((vector_size(32), may_alias));
using FourLanes = float __attribute__((vector_size(16), may_alias));

// cos(2 pi k / n) and sin(2 pi k / n) for k = 0...half, worked in double.
void fillTwiddles(int n, int half, std::vector<float>& cosines, std::vector<float>& sines) {
    cosines.resize(static_cast<std::size_t>(half) + 1);
    sines.resize(static_cast<std::size_t>(half) + 1);
    for (int k = 0; k <= half; ++k) {
        const double angle = 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
        cosines[static_cast<std::size_t>(k)] = static_cast<float>(std::cos(angle));
        sines[static_cast<std::size_t>(k)] = static_cast<float>(std::sin(angle));
    }
}

// The forward DFT of a block's frames for an even length n = 2h with h a
// power of two, run on all the frames at once: each value of the transform
// holds the sixteen frames in its lanes, so every step is the same
// arithmetic on whole vectors, nothing is shuffled between the steps, and
// the power comes out bin-major as the filter bank reads it.
//
// As in Transform, the frame's even and odd samples are the real and
// imaginary parts of a DFT of length h, whose bins are then split into the
// frame's. That DFT is decimation in frequency in place: radix-4 passes while
// four divide the remaining length, one radix-2 pass for an odd power of two,
// the bins left in digit-reversed places (`place`). No fused multiply-adds
// (the file is compiled without contraction), so every CPU and every vector
// width gives the same values.
struct LaneTransform {
    static bool supports(int n) {
        const int h = n / 2;
        return n % 2 == 0 && h >= 4 && (h & (h - 1)) == 0;
    }

    explicit LaneTransform(int n) : half(n / 2) {
        for (int length = half; length >= 2; length /= 4) {
            passes.push_back(length);
            passTwiddles.push_back(twiddles.size());
            if (length < 4) break;
            // W^(qj), W = e^(-2 pi i / length), for q = 1, 2, 3.
            for (int j = 0; j < length / 4; ++j) {
                for (int q = 1; q <= 3; ++q) {
                    const double angle = -2.0 * M_PI * static_cast<double>(q * j) / static_cast<double>(length);
                    twiddles.push_back(static_cast<float>(std::cos(angle)));
                    twiddles.push_back(static_cast<float>(std::sin(angle)));
                }
            }
        }
        place.resize(static_cast<std::size_t>(half));
        for (int k = 0; k < half; ++k) {
            int at = 0;
            int rest = k;
            for (const int length : passes) {
                const int radix = length >= 4 ? 4 : 2;
                at += (rest % radix) * (length / radix);
                rest /= radix;
            }
            place[static_cast<std::size_t>(k)] = at;
        }
        fillTwiddles(n, half, cosines, sines);
    }

    int half;
    std::vector<int> passes;                // the sub-transform length each pass splits, from h down
    std::vector<float> twiddles;            // per radix-4 pass and j: W^j, W^2j, W^3j as (cos, sin)
    std::vector<std::size_t> passTwiddles;  // where each pass's twiddles start
    std::vector<int> place;                 // place[k]: where bin k of the length-h DFT ends up
    std::vector<float> cosines;             // cos(2 pi k / n), k = 0...h
    std::vector<float> sines;               // sin(2 pi k / n)
};

// The non-zero range of one filter-bank row: `count` weights from bin
// `first`, stored from the tables' bandWeights[offset].
struct Band {
    int first;
    int count;
    std::size_t offset;
};

// One block's band energies: energy[m * kBlockFrames + frame], each band's
// non-zero weights summed in order, then `added` (the additive floor, or 0).
struct BandSums {
    const Band* bands;
    int count;
    const float* weights;
    const float* power;  // bin-major, kBlockFrames frames a bin
    float added;
    float* energy;
};

// The bands' sums for the slice of frames from `lane` on that a V holds.
template <class V>
[[gnu::always_inline]] inline void bandEnergiesBody(const BandSums& job, int lane) {
    for (int m = 0; m < job.count; ++m) {
        const Band& band = job.bands[m];
        // The sums in registers: an array in memory would be cleared and
        // stored band after band.
        V sum{};
        const float* weights = job.weights + band.offset;
        const float* power = job.power + static_cast<std::ptrdiff_t>(band.first) * kBlockFrames + lane;
        for (int j = 0; j < band.count; ++j) {
            V p;
            std::memcpy(&p, power + static_cast<std::ptrdiff_t>(j) * kBlockFrames, sizeof p);
            sum += weights[j] * p;
        }
        if (job.added != 0.0f) sum += job.added;
        std::memcpy(job.energy + static_cast<std::ptrdiff_t>(m) * kBlockFrames + lane, &sum, sizeof sum);
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void bandEnergiesAvx2(const BandSums& job) {
    for (int lane = 0; lane < kBlockFrames; lane += 8) bandEnergiesBody<EightLanes>(job, lane);
}
__attribute__((target("avx512f"))) void bandEnergiesAvx512(const BandSums& job) {
    bandEnergiesBody<FrameLanes>(job, 0);
}
#endif
void bandEnergiesPortable(const BandSums& job) {
    for (int lane = 0; lane < kBlockFrames; lane += 4) bandEnergiesBody<FourLanes>(job, lane);
}

void bandEnergies(const BandSums& job) {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx512) {
        bandEnergiesAvx512(job);
        return;
    }
    if (avx2) {
        bandEnergiesAvx2(job);
        return;
    }
#endif
    bandEnergiesPortable(job);
}

// One radix-4 butterfly of a pass on the values r[0], r[stride],
// r[2 stride], r[3 stride] (and the same of i), in place; `w` holds the
// twiddles W^j, W^2j, W^3j of the butterfly, or is null where they are all 1.
template <class V>
[[gnu::always_inline]] inline void butterfly4(V* r, V* i, std::ptrdiff_t stride, const float* w) {
    const V t0r = r[0] + r[2 * stride], t0i = i[0] + i[2 * stride];
    const V t1r = r[0] - r[2 * stride], t1i = i[0] - i[2 * stride];
    const V t2r = r[stride] + r[3 * stride], t2i = i[stride] + i[3 * stride];
    const V t3r = r[stride] - r[3 * stride], t3i = i[stride] - i[3 * stride];
    const V y1r = t1r + t3i, y1i = t1i - t3r;
    const V y2r = t0r - t2r, y2i = t0i - t2i;
    const V y3r = t1r - t3i, y3i = t1i + t3r;
    r[0] = t0r + t2r;
    i[0] = t0i + t2i;
    if (w == nullptr) {
        r[stride] = y1r;
        i[stride] = y1i;
        r[2 * stride] = y2r;
        i[2 * stride] = y2i;
        r[3 * stride] = y3r;
        i[3 * stride] = y3i;
        return;
    }
    r[stride] = y1r * w[0] - y1i * w[1];
    i[stride] = y1r * w[1] + y1i * w[0];
    r[2 * stride] = y2r * w[2] - y2i * w[3];
    i[2 * stride] = y2r * w[3] + y2i * w[2];
    r[3 * stride] = y3r * w[4] - y3i * w[5];
    i[3 * stride] = y3r * w[5] + y3i * w[4];
}

// The length-h DFT of (re, im) in place (see LaneTransform). Two radix-4
// passes in a row (lengths L and L/4) go through the values together, sixteen
// at a time in registers: the sixteen values j + (L/16) m + (L/4) q of a
// stretch of L, m, q = 0...3, are closed under both passes' butterflies. The
// butterflies and their order within each value are the passes' own, so the
// values are the same as pass after pass, with half the trips through memory.
//
// V holds the block's frames or a slice of them; value m of the slice is
// re[m * step] (the slices of a block interleave).
template <class V>
[[gnu::always_inline]] inline void laneDftBody(const LaneTransform& t, V* re, V* im, std::ptrdiff_t step) {
    const std::size_t passes = t.passes.size();
    for (std::size_t p = 0; p < passes; ++p) {
        const int length = t.passes[p];
        const float* w = t.twiddles.data() + t.passTwiddles[p];
        if (length == 2) {
            for (std::ptrdiff_t b = 0; b < t.half; b += 2) {
                V* r = re + b * step;
                V* i = im + b * step;
                const V ar = r[0], ai = i[0], br = r[step], bi = i[step];
                r[0] = ar + br;
                i[0] = ai + bi;
                r[step] = ar - br;
                i[step] = ai - bi;
            }
            break;
        }
        const std::ptrdiff_t quarter = length / 4;
        if (p + 1 < passes && t.passes[p + 1] == quarter && quarter >= 4) {
            const std::ptrdiff_t sixteenth = length / 16;
            const float* next = t.twiddles.data() + t.passTwiddles[p + 1];
            for (std::ptrdiff_t b = 0; b < t.half; b += length) {
                for (std::ptrdiff_t j = 0; j < sixteenth; ++j) {
                    // v[4 q + m] is value j + sixteenth m + quarter q.
                    V vr[16], vi[16];
                    V* r = re + (b + j) * step;
                    V* i = im + (b + j) * step;
                    for (std::ptrdiff_t q = 0; q < 4; ++q) {
                        for (std::ptrdiff_t m = 0; m < 4; ++m) {
                            vr[4 * q + m] = r[(sixteenth * m + quarter * q) * step];
                            vi[4 * q + m] = i[(sixteenth * m + quarter * q) * step];
                        }
                    }
                    butterfly4(vr + 0, vi + 0, 4, w + 6 * j);
                    butterfly4(vr + 1, vi + 1, 4, w + 6 * (j + sixteenth));
                    butterfly4(vr + 2, vi + 2, 4, w + 6 * (j + 2 * sixteenth));
                    butterfly4(vr + 3, vi + 3, 4, w + 6 * (j + 3 * sixteenth));
                    const float* wn = sixteenth == 1 ? nullptr : next + 6 * j;
                    butterfly4(vr + 0, vi + 0, 1, wn);
                    butterfly4(vr + 4, vi + 4, 1, wn);
                    butterfly4(vr + 8, vi + 8, 1, wn);
                    butterfly4(vr + 12, vi + 12, 1, wn);
                    for (std::ptrdiff_t q = 0; q < 4; ++q) {
                        for (std::ptrdiff_t m = 0; m < 4; ++m) {
                            r[(sixteenth * m + quarter * q) * step] = vr[4 * q + m];
                            i[(sixteenth * m + quarter * q) * step] = vi[4 * q + m];
                        }
                    }
                }
            }
            ++p;
            continue;
        }
        for (std::ptrdiff_t b = 0; b < t.half; b += length) {
            for (std::ptrdiff_t j = 0; j < quarter; ++j) {
                butterfly4(re + (b + j) * step, im + (b + j) * step, quarter * step,
                           quarter == 1 ? nullptr : w + 6 * j);
            }
        }
    }
}

// The frames' power, bin-major: power[k * kBlockFrames + frame], bins
// 0...h, by the operations of Transform::splitPower.
// V and step as in laneDftBody; `power` points at the slice's first frame.
template <class V>
[[gnu::always_inline]] inline void lanePowerBody(const LaneTransform& t, const V* re, const V* im, std::ptrdiff_t step,
                                                 float* power) {
    const int half = t.half;
    const int* place = t.place.data();
    const float* c = t.cosines.data();
    const float* s = t.sines.data();
    const auto value = [&](const V* values, int k) -> const V& { return values[place[k] * step]; };
    const auto store = [&](int k, const V& bin) {
        std::memcpy(power + static_cast<std::ptrdiff_t>(k) * kBlockFrames, &bin, sizeof bin);
    };
    const V sum = value(re, 0) + value(im, 0);
    const V alternating = value(re, 0) - value(im, 0);
    store(0, sum * sum);
    store(half, alternating * alternating);
    // Bins k and h - k read the same two values, and their halves are the
    // same sums, exactly, up to sign: 0.5 (b + a) = 0.5 (a + b) and
    // 0.5 (b - a) = -(0.5 (a - b)). So both come from one pass over the pair.
    for (int k = 1; k <= half / 2; ++k) {
        const int mirror = half - k;
        const V ar = value(re, k), ai = value(im, k);
        const V br = value(re, mirror), bi = value(im, mirror);
        const V er = 0.5f * (ar + br);
        const V ei = 0.5f * (ai - bi);
        const V orr = 0.5f * (ai + bi);
        const V oi = 0.5f * (br - ar);
        const V xr = er + (c[k] * orr + s[k] * oi);
        const V xi = ei + (c[k] * oi - s[k] * orr);
        store(k, xr * xr + xi * xi);
        if (mirror == k) break;
        // The mirror's ei and oi are -ei and -oi.
        const V yr = er + (c[mirror] * orr - s[mirror] * oi);
        const V yi = (c[mirror] * -oi - s[mirror] * orr) - ei;
        store(mirror, yr * yr + yi * yi);
    }
}

// What one block hands the lane transform: the block's padded samples
// (frame b's nFFT samples start at frames + b * hop), the window and its
// place in the frame, and where the lanes and the power go.
struct LaneBlock {
    const float* frames;
    // Whether `frames` holds the samples before pre-emphasis, which the
    // filling then applies: s[n] = x[n] - preemph x[n - 1] (only where
    // laneFillEmphasises(), and then x[-16] is readable too).
    bool emphasise;
    float preemph;
    std::ptrdiff_t hop;
    int offset;  // of the window in the frame
    int winLength;
    int nFFT;
    const float* window;
    FrameLanes* re;  // h values
    FrameLanes* im;
    float* power;  // (h + 1) x kBlockFrames
};

// Zeros the lanes of the samples outside the window: the transform, done in
// place, wrote over them in the previous block.
[[gnu::always_inline]] inline void clearOutsideWindow(const LaneBlock& block) {
    const auto clear = [&](int from, int to) {
        for (int n = from; n < to; ++n) (n % 2 == 0 ? block.re : block.im)[n / 2] = FrameLanes{};
    };
    clear(0, block.offset);
    clear(block.offset + block.winLength, block.nFFT);
}

// The windowed frames into lanes, one sample at a time.
void fillLanesPortable(const LaneBlock& block) {
    clearOutsideWindow(block);
    for (int b = 0; b < kBlockFrames; ++b) {
        const float* samples = block.frames + b * block.hop;
        for (int n = block.offset; n < block.offset + block.winLength; ++n) {
            float* lanes = reinterpret_cast<float*>((n % 2 == 0 ? block.re : block.im) + n / 2);
            lanes[b] = samples[n] * block.window[n - block.offset];
        }
    }
}

#if defined(__x86_64__)
// The windowed frames into lanes eight samples of eight frames at a time,
// turned in registers. The frames' buffer must hold seven samples past the
// last frame's end (read, never used).
__attribute__((target("avx2"))) void fillLanesAvx2(const LaneBlock& block) {
    clearOutsideWindow(block);
    const int end = block.offset + block.winLength;
    for (int group = 0; group < kBlockFrames; group += 8) {
        for (int n0 = block.offset / 8 * 8; n0 < end; n0 += 8) {
            __m256 r[8];
            for (int f = 0; f < 8; ++f) r[f] = _mm256_loadu_ps(block.frames + (group + f) * block.hop + n0);
            avx::transposeRegisters(r);
            for (int i = 0; i < 8; ++i) {
                const int n = n0 + i;
                if (n < block.offset || n >= end) continue;
                float* lanes = reinterpret_cast<float*>((n % 2 == 0 ? block.re : block.im) + n / 2) + group;
                _mm256_storeu_ps(lanes, _mm256_mul_ps(r[i], _mm256_set1_ps(block.window[n - block.offset])));
            }
        }
    }
}

// The 128-bit blocks of a and b that `select` picks (as vshuff32x4). (Here
// and in the unpacks below, the zero-masked form with every lane kept spares
// GCC's false warning about the unmasked form's undefined pass-through.)
template <int select>
__attribute__((target("avx512f"), always_inline)) inline __m512 shuffleBlocks(__m512 a, __m512 b) {
    return _mm512_maskz_shuffle_f32x4(0xffff, a, b, select);
}

// Transposes sixteen rows of sixteen floats in registers: afterwards r[i]
// holds what was lane i of every row.
__attribute__((target("avx512f"), always_inline)) inline void transposeRegisters16(__m512 (&r)[16]) {
    __m512 t[16];
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_maskz_unpacklo_ps(0xffff, r[i], r[i + 1]);
        t[i + 1] = _mm512_maskz_unpackhi_ps(0xffff, r[i], r[i + 1]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
        r[i] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
#pragma GCC unroll 2
    for (int i = 0; i < 16; i += 8) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            t[i + j] = shuffleBlocks<0x88>(r[i + j], r[i + j + 4]);
            t[i + j + 4] = shuffleBlocks<0xdd>(r[i + j], r[i + j + 4]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        r[j] = shuffleBlocks<0x88>(t[j], t[j + 8]);
        r[j + 8] = shuffleBlocks<0xdd>(t[j], t[j + 8]);
    }
}

// fillLanesAvx2 sixteen samples of all sixteen frames at a time (fifteen
// samples past the last frame's end may be read). With `emphasise`, the
// pre-emphasis is done here on the turned rows, where sample n - 1 of every
// frame is the row before sample n's: the operations of the signal's own
// pre-emphasis, without making the signal first.
__attribute__((target("avx512f"))) void fillLanesAvx512(const LaneBlock& block) {
    clearOutsideWindow(block);
    const int end = block.offset + block.winLength;
    // The first tile holds the row before the window's first (floor division).
    const int start = block.emphasise ? (block.offset + 15) / 16 * 16 - 16 : block.offset / 16 * 16;
    const __m512 preemph = _mm512_set1_ps(block.preemph);
    __m512 before = _mm512_setzero_ps();
    // The tile's rows stay in registers: every loop over them runs a fixed
    // count, unrolled, and only the window's first and last tiles, which
    // test each row, go through memory.
    for (int n0 = start; n0 < end; n0 += 16) {
        __m512 r[16];
#pragma GCC unroll 16
        for (int f = 0; f < 16; ++f) r[f] = _mm512_loadu_ps(block.frames + f * block.hop + n0);
        transposeRegisters16(r);
        const __m512 last = r[15];  // before pre-emphasis, for the next tile
        if (n0 >= block.offset && n0 + 16 <= end) {
            float* re = reinterpret_cast<float*>(block.re + n0 / 2);
            float* im = reinterpret_cast<float*>(block.im + n0 / 2);
            const float* window = block.window + (n0 - block.offset);
            if (block.emphasise) {
#pragma GCC unroll 16
                for (int i = 15; i > 0; --i) r[i] = _mm512_sub_ps(r[i], _mm512_mul_ps(preemph, r[i - 1]));
                r[0] = _mm512_sub_ps(r[0], _mm512_mul_ps(preemph, before));
            }
#pragma GCC unroll 8
            for (int i = 0; i < 16; i += 2) {
                _mm512_store_ps(re + 8 * i, _mm512_mul_ps(r[i], _mm512_set1_ps(window[i])));
                _mm512_store_ps(im + 8 * i, _mm512_mul_ps(r[i + 1], _mm512_set1_ps(window[i + 1])));
            }
        } else {
            alignas(64) float rows[17 * 16];  // the row before the tile's, then its own
            _mm512_store_ps(rows, before);
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) _mm512_store_ps(rows + 16 * (i + 1), r[i]);
            for (int i = 0; i < 16; ++i) {
                const int n = n0 + i;
                if (n < block.offset || n >= end) continue;
                __m512 value = _mm512_load_ps(rows + 16 * (i + 1));
                if (block.emphasise)
                    value = _mm512_sub_ps(value, _mm512_mul_ps(preemph, _mm512_load_ps(rows + 16 * i)));
                _mm512_store_ps(reinterpret_cast<float*>((n % 2 == 0 ? block.re : block.im) + n / 2),
                                _mm512_mul_ps(value, _mm512_set1_ps(block.window[n - block.offset])));
            }
        }
        before = last;
    }
}

__attribute__((target("avx2"))) void laneTransformAvx2(const LaneTransform& t, const LaneBlock& block) {
    for (int lane = 0; lane < kBlockFrames; lane += 8) {
        auto* re = reinterpret_cast<EightLanes*>(reinterpret_cast<float*>(block.re) + lane);
        auto* im = reinterpret_cast<EightLanes*>(reinterpret_cast<float*>(block.im) + lane);
        laneDftBody(t, re, im, 2);
        lanePowerBody<EightLanes>(t, re, im, 2, block.power + lane);
    }
}
__attribute__((target("avx512f"))) void laneTransformAvx512(const LaneTransform& t, const LaneBlock& block) {
    laneDftBody(t, block.re, block.im, 1);
    lanePowerBody<FrameLanes>(t, block.re, block.im, 1, block.power);
}
#endif

void laneTransformPortable(const LaneTransform& t, const LaneBlock& block) {
    for (int lane = 0; lane < kBlockFrames; lane += 4) {
        auto* re = reinterpret_cast<FourLanes*>(reinterpret_cast<float*>(block.re) + lane);
        auto* im = reinterpret_cast<FourLanes*>(reinterpret_cast<float*>(block.im) + lane);
        laneDftBody(t, re, im, 4);
        lanePowerBody<FourLanes>(t, re, im, 4, block.power + lane);
    }
}

// Whether the lane filling does the pre-emphasis itself (LaneBlock).
bool laneFillEmphasises() {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return avx512;
#else
    return false;
#endif
}

// One block through the lane transform, on the widest vectors the CPU has.
void runLaneBlock(const LaneTransform& t, const LaneBlock& block) {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx512) {
        fillLanesAvx512(block);
        laneTransformAvx512(t, block);
        return;
    }
    if (avx2) {
        fillLanesAvx2(block);
        laneTransformAvx2(t, block);
        return;
    }
#endif
    fillLanesPortable(block);
    laneTransformPortable(t, block);
}

}  // namespace

// The forward transform, planned once per set of tables with FFTW_ESTIMATE
// (the same algorithm, so the same rounding, on every run). The plans run
// through FFTW's new-array execution on each spectrogram's own buffers
// (Scratch), which FFTW allows from several threads at once: every frame
// starts on the same alignment as the planning arrays, so one plan runs on
// each of them, and the block plan is the single-frame plan repeated: a
// frame's values do not depend on its place in a block, nor on whether it
// went through alone. Where the length allows the lane transform
// (LaneTransform), blocks go through that instead, at about half the cost;
// single frames (computePowerSpectrum, compute) stay here, so their powers may
// differ from a block's in the last bits. A block's frames, in turn, never
// depend on their place in it or on the block's place in the call.
//
// An even length n goes through FFTW's complex DFT of length n/2, which runs
// on its fastest kernels: the frame's even and odd samples are the real and
// imaginary parts of z, Z = DFT(z), and the bins k = 0...n/2 of the frame's
// DFT are X[k] = E[k] + W^k O[k], W = e^(-2 pi i / n), with
// E[k] = (Z[k] + conj Z[n/2 - k]) / 2 and O[k] = (Z[k] - conj Z[n/2 - k]) / 2i.
// An odd length goes through FFTW's real-input DFT.
struct AudioMelSpectrogram::Transform {
    Transform(int n, int frames)
        : length(n),
          bins(n / 2 + 1),
          half(n % 2 == 0 ? n / 2 : 0),
          inputStride(roundUp(n, 16)),
          outputStride(roundUp(n / 2 + 1, 8)),
          blockFrames(frames) {
        // The planning arrays stay with the plans; no frame is transformed in them.
        planInput = fftwf_alloc_real(inputValues());
        planOutput = fftwf_alloc_complex(outputValues());
        if (planInput == nullptr || planOutput == nullptr) {
            return;
        }
        std::fill_n(planInput, inputValues(), 0.0f);
        if (half > 0) {
            fillTwiddles(n, half, cosines, sines);
        }
        std::lock_guard guard(plannerLock());
        if (half > 0) {
            auto* pairs = reinterpret_cast<fftwf_complex*>(planInput);
            plan = fftwf_plan_dft_1d(half, pairs, planOutput, FFTW_FORWARD, FFTW_ESTIMATE);
            blockPlan = fftwf_plan_many_dft(1, &half, frames, pairs, nullptr, 1, inputStride / 2, planOutput, nullptr,
                                            1, outputStride, FFTW_FORWARD, FFTW_ESTIMATE);
        } else {
            plan = fftwf_plan_dft_r2c_1d(n, planInput, planOutput, FFTW_ESTIMATE);
            blockPlan = fftwf_plan_many_dft_r2c(1, &length, frames, planInput, nullptr, 1, inputStride, planOutput,
                                                nullptr, 1, outputStride, FFTW_ESTIMATE);
        }
        if (blockPlan == nullptr && plan != nullptr) {
            fftwf_destroy_plan(plan);
            plan = nullptr;
        }
    }
    ~Transform() {
        std::lock_guard guard(plannerLock());
        if (plan != nullptr) {
            fftwf_destroy_plan(plan);
        }
        if (blockPlan != nullptr) {
            fftwf_destroy_plan(blockPlan);
        }
        fftwf_free(planInput);
        fftwf_free(planOutput);
    }
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;

    bool valid() const { return plan != nullptr; }

    std::size_t inputValues() const {
        return static_cast<std::size_t>(inputStride) * static_cast<std::size_t>(blockFrames);
    }
    std::size_t outputValues() const {
        return static_cast<std::size_t>(outputStride) * static_cast<std::size_t>(blockFrames);
    }

    // Transforms the frame at `input` alone into `spectrum`.
    void transform(float* input, fftwf_complex* spectrum) const {
        if (half > 0) {
            fftwf_execute_dft(plan, reinterpret_cast<fftwf_complex*>(input), spectrum);
        } else {
            fftwf_execute_dft_r2c(plan, input, spectrum);
        }
    }

    // Transforms a block of frames (inputStride apart) at once.
    void transformBlock(float* input, fftwf_complex* spectra) const {
        if (half > 0) {
            fftwf_execute_dft(blockPlan, reinterpret_cast<fftwf_complex*>(input), spectra);
        } else {
            fftwf_execute_dft_r2c(blockPlan, input, spectra);
        }
    }

    // Writes |X[k]|^2, k = 0...nFFT/2, X the unscaled forward DFT of a
    // frame whose transform is `spectrum`, to power[k] (contiguous).
    void power(const fftwf_complex* spectrum, float* power) const {
        if (half == 0) {
            for (int k = 0; k < bins; ++k) {
                power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
            }
            return;
        }
        // X[0] and X[n/2] from Z[0] alone: the sum and the alternating sum.
        const float sum = spectrum[0][0] + spectrum[0][1];
        const float alternating = spectrum[0][0] - spectrum[0][1];
        power[0] = sum * sum;
        power[half] = alternating * alternating;
        const float* c = cosines.data();
        const float* s = sines.data();
        int k = 1;
#if defined(__x86_64__)
        static const bool avx512 = __builtin_cpu_supports("avx512f");
        if (avx512) {
            k = splitPowerAvx512(spectrum, half, c, s, power, k);
        }
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2) {
            k = splitPowerAvx2(spectrum, half, c, s, power, k);
        }
#endif
#if defined(__SSE__)
        // Four bins at a time, each value made by the same operations as in
        // the loop below.
        const __m128 halves = _mm_set1_ps(0.5f);
        for (; k + 4 <= half; k += 4) {
            const __m128 a0 = _mm_loadu_ps(spectrum[k]);
            const __m128 a1 = _mm_loadu_ps(spectrum[k + 2]);
            const __m128 b0 = _mm_loadu_ps(spectrum[half - k - 3]);
            const __m128 b1 = _mm_loadu_ps(spectrum[half - k - 1]);
            const __m128 ar = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 ai = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 br = _mm_shuffle_ps(b1, b0, _MM_SHUFFLE(0, 2, 0, 2));
            const __m128 bi = _mm_shuffle_ps(b1, b0, _MM_SHUFFLE(1, 3, 1, 3));
            const __m128 er = _mm_mul_ps(halves, _mm_add_ps(ar, br));
            const __m128 ei = _mm_mul_ps(halves, _mm_sub_ps(ai, bi));
            const __m128 orr = _mm_mul_ps(halves, _mm_add_ps(ai, bi));
            const __m128 oi = _mm_mul_ps(halves, _mm_sub_ps(br, ar));
            const __m128 ck = _mm_loadu_ps(c + k);
            const __m128 sk = _mm_loadu_ps(s + k);
            const __m128 xr = _mm_add_ps(er, _mm_add_ps(_mm_mul_ps(ck, orr), _mm_mul_ps(sk, oi)));
            const __m128 xi = _mm_add_ps(ei, _mm_sub_ps(_mm_mul_ps(ck, oi), _mm_mul_ps(sk, orr)));
            _mm_storeu_ps(power + k, _mm_add_ps(_mm_mul_ps(xr, xr), _mm_mul_ps(xi, xi)));
        }
#endif
        for (; k < half; ++k) {
            power[k] = splitPower(spectrum, k);
        }
    }

    // Whether powerBinMajor runs: an even length on a CPU with AVX2.
    bool hasBinMajorPower() const {
#if defined(__x86_64__)
        static const bool avx2 = __builtin_cpu_supports("avx2");
        return half > 0 && avx2;
#else
        return false;
#endif
    }

    // power()'s values for `frames` frames of a block (spectra outputStride
    // apart), written bin-major: out[k * outStride + frame]. The frames go
    // eight at a time, so up to seven past `frames` are written too (their
    // spectra must be there: the block transform makes them all). Only when
    // hasBinMajorPower().
    void powerBinMajor(const fftwf_complex* spectra, int frames, float* out, std::size_t outStride) const {
#if defined(__x86_64__)
        const auto stride = static_cast<std::size_t>(outputStride);
        const float* c = cosines.data();
        const float* s = sines.data();
        static const bool avx512 = __builtin_cpu_supports("avx512f");
        for (int group = 0; group < frames; group += 8) {
            const fftwf_complex* spectrum = spectra + static_cast<std::size_t>(group) * stride;
            float* power = out + group;
            // The bins past the last whole step go as one more step ending
            // at the last bin, which makes some bins a second time: the same
            // operations, so the same values.
            int k = 1;
            if (avx512 && half >= 17) {
                k = splitPowerBinMajorAvx512(spectrum, stride, half, c, s, power, outStride, k);
                if (k < half) k = splitPowerBinMajorAvx512(spectrum, stride, half, c, s, power, outStride, half - 16);
            } else if (half >= 9) {
                k = splitPowerBinMajorAvx2(spectrum, stride, half, c, s, power, outStride, k);
                if (k < half) k = splitPowerBinMajorAvx2(spectrum, stride, half, c, s, power, outStride, half - 8);
            }
            for (std::size_t f = 0; f < 8; ++f) {
                const fftwf_complex* z = spectrum + f * stride;
                const float sum = z[0][0] + z[0][1];
                const float alternating = z[0][0] - z[0][1];
                power[f] = sum * sum;
                power[static_cast<std::size_t>(half) * outStride + f] = alternating * alternating;
                for (int j = k; j < half; ++j) {
                    power[static_cast<std::size_t>(j) * outStride + f] = splitPower(z, j);
                }
            }
        }
#else
        (void)spectra;
        (void)frames;
        (void)out;
        (void)outStride;
#endif
    }

    // The power of bin k, 0 < k < half, of an even length's spectrum.
    float splitPower(const fftwf_complex* spectrum, int k) const {
        const float* c = cosines.data();
        const float* s = sines.data();
        const float ar = spectrum[k][0];
        const float ai = spectrum[k][1];
        const float br = spectrum[half - k][0];
        const float bi = spectrum[half - k][1];
        const float er = 0.5f * (ar + br);
        const float ei = 0.5f * (ai - bi);
        const float orr = 0.5f * (ai + bi);
        const float oi = 0.5f * (br - ar);
        const float xr = er + (c[k] * orr + s[k] * oi);
        const float xi = ei + (c[k] * oi - s[k] * orr);
        return xr * xr + xi * xi;
    }

    int length;
    int bins;
    int half;  // n / 2 for an even n, else 0
    int inputStride;
    int outputStride;
    int blockFrames;
    float* planInput = nullptr;
    fftwf_complex* planOutput = nullptr;
    fftwf_plan plan = nullptr;
    fftwf_plan blockPlan = nullptr;
    std::vector<float> cosines;  // cos(2 pi k / n), k = 0...n/2
    std::vector<float> sines;    // sin(2 pi k / n)
};

// What the settings fix: made once, never changed, shared by twins.
struct AudioMelSpectrogram::Tables {
    std::vector<float> hannWindow;
    std::vector<std::vector<float>> melFilterbank;
    std::vector<Band> bands;
    std::vector<float> bandWeights;
    // None when the platform could not plan the transform.
    std::unique_ptr<const Transform> transform;
    // The blocks' transform where the length allows it (else the blocks go
    // through `transform` too); single frames always take `transform`.
    std::unique_ptr<const LaneTransform> lanes;
    float logOfFloor = 0;
};

// Storage on whole cache lines: a 64-byte load or store that straddles two
// lines costs two.
template <class T>
struct LineAligned {
    using value_type = T;
    LineAligned() = default;
    template <class U>
    explicit LineAligned(const LineAligned<U>&) noexcept {}
    T* allocate(std::size_t count) { return static_cast<T*>(::operator new (count * sizeof(T), std::align_val_t{64})); }
    void deallocate(T* values, std::size_t) noexcept { ::operator delete (values, std::align_val_t{64}); }
    friend bool operator==(const LineAligned&, const LineAligned&) { return true; }
};
template <class T>
using LineVector = std::vector<T, LineAligned<T>>;

// One spectrogram's working buffers for a block of frames, made at its first
// call: a twin made for a stream that never runs costs no memory.
struct AudioMelSpectrogram::Scratch {
    Scratch(const Transform* transform, const LaneTransform* lanes, std::size_t bins, std::size_t mels,
            std::size_t segmentLength)
        : segment(segmentLength, 0.0f),
          blockPower(bins * kBlockFrames, 0.0f),
          blockEnergy(mels * kBlockFrames, 0.0f),
          blockLog(mels * kBlockFrames, 0.0f) {
        if (lanes != nullptr) {
            laneRe.resize(static_cast<std::size_t>(lanes->half) * kBlockFrames);
            laneIm.resize(static_cast<std::size_t>(lanes->half) * kBlockFrames);
        }
        if (transform == nullptr) return;
        if (!transform->hasBinMajorPower()) blockFramePower.assign(bins * kBlockFrames, 0.0f);
        // The block's frames, then one more for single frames (powerOf).
        const std::size_t inputValues = transform->inputValues() + static_cast<std::size_t>(transform->inputStride);
        input = fftwf_alloc_real(inputValues);
        spectra = fftwf_alloc_complex(transform->outputValues() + static_cast<std::size_t>(transform->outputStride));
        if (input == nullptr || spectra == nullptr) {
            fftwf_free(input);
            fftwf_free(spectra);
            throw std::bad_alloc();
        }
        // The frames past a short block's last are transformed too (they
        // hold zeros or earlier frames); the zeros around each frame's window
        // are never written again.
        std::fill_n(input, inputValues, 0.0f);
        inputStride = transform->inputStride;
        outputStride = transform->outputStride;
    }
    ~Scratch() {
        fftwf_free(input);
        fftwf_free(spectra);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    float* frame(int index) const { return input + static_cast<std::ptrdiff_t>(index) * inputStride; }
    fftwf_complex* spectrum(int index) const { return spectra + static_cast<std::ptrdiff_t>(index) * outputStride; }

    float* input = nullptr;
    fftwf_complex* spectra = nullptr;
    int inputStride = 0;
    int outputStride = 0;
    // The padded, pre-emphasised samples that one block of frames reads.
    std::vector<float> segment;
    // A block of frames on its way through the filter bank: power bin-major
    // (made frame-major first where it cannot be made bin-major at once),
    // band energies and their logarithms band-major.
    LineVector<float> blockPower;
    LineVector<float> blockFramePower;
    LineVector<float> blockEnergy;
    LineVector<float> blockLog;
    // The block's frames in the lane transform's lanes (FrameLanes values).
    LineVector<float> laneRe;
    LineVector<float> laneIm;
    FrameLanes* lanesRe() { return reinterpret_cast<FrameLanes*>(laneRe.data()); }
    FrameLanes* lanesIm() { return reinterpret_cast<FrameLanes*>(laneIm.data()); }
};

AudioMelSpectrogram::AudioMelSpectrogram(Settings settings)
    : sampleRate_(settings.sampleRate),
      nFFT_(settings.nFFT),
      hopLength_(settings.hopLength),
      winLength_(settings.winLength),
      fMin_(0.0f),
      fMax_(static_cast<float>(settings.sampleRate) * 0.5f),
      preemph_(settings.preemph),
      logFloor_(settings.logFloor),
      logFloorMode_(settings.logFloorMode),
      padValue_(0.0f),
      nMels_(settings.nMels),
      padTo_(settings.padTo < 2 ? 1 : settings.padTo),
      windowPeriodic_(settings.windowPeriodic) {
    require(sampleRate_ > 0, "sampleRate must be positive");
    require(nFFT_ > 0, "nFFT must be positive");
    require(nMels_ > 0, "nMels must be positive");
    require(hopLength_ >= 1, "hopLength must be at least 1");
    require(winLength_ >= 0 && winLength_ <= nFFT_, "winLength must lie in 0...nFFT");

    auto tables = std::make_shared<Tables>();
    const int bins = nFFT_ / 2 + 1;
    if (settings.window) {
        require(settings.window->size() == static_cast<std::size_t>(winLength_),
                "the window must have exactly winLength values");
        tables->hannWindow = std::move(*settings.window);
    } else {
        tables->hannWindow = makeHannWindow(winLength_, windowPeriodic_);
    }

    if (settings.filterbank) {
        require(settings.filterbank->size() == static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(bins),
                "the filter bank must have exactly nMels x (nFFT/2 + 1) values");
        tables->melFilterbank.reserve(static_cast<std::size_t>(nMels_));
        for (int m = 0; m < nMels_; ++m) {
            auto first = settings.filterbank->begin() + static_cast<std::ptrdiff_t>(m) * bins;
            tables->melFilterbank.emplace_back(first, first + bins);
        }
    } else {
        tables->melFilterbank = makeMelFilterbank(nFFT_, nMels_, sampleRate_, 0.0f, fMax_);
    }

    // Each band's weights are non-zero over a few neighbouring bins only:
    // keep that range of every row, so band energies skip the zeros.
    tables->bands.reserve(static_cast<std::size_t>(nMels_));
    for (const auto& row : tables->melFilterbank) {
        int first = 0;
        while (first < bins && row[static_cast<std::size_t>(first)] == 0.0f) {
            ++first;
        }
        int last = bins;
        while (last > first && row[static_cast<std::size_t>(last - 1)] == 0.0f) {
            --last;
        }
        tables->bands.push_back(Band{first, last - first, tables->bandWeights.size()});
        tables->bandWeights.insert(tables->bandWeights.end(), row.begin() + first, row.begin() + last);
    }

    auto transform = std::make_unique<const Transform>(nFFT_, kBlockFrames);
    if (transform->valid()) {
        tables->transform = std::move(transform);
        if (LaneTransform::supports(nFFT_)) tables->lanes = std::make_unique<const LaneTransform>(nFFT_);
    }
    tables->logOfFloor = std::log(logFloor_);
    tables_ = std::move(tables);
    frame_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    powerSpec_.assign(static_cast<std::size_t>(bins), 0.0f);
}

AudioMelSpectrogram::AudioMelSpectrogram() : AudioMelSpectrogram(Settings{}) {}

AudioMelSpectrogram::AudioMelSpectrogram(const AudioMelSpectrogram& other, TwinTag)
    : sampleRate_(other.sampleRate_),
      nFFT_(other.nFFT_),
      hopLength_(other.hopLength_),
      winLength_(other.winLength_),
      fMin_(other.fMin_),
      fMax_(other.fMax_),
      preemph_(other.preemph_),
      logFloor_(other.logFloor_),
      logFloorMode_(other.logFloorMode_),
      padValue_(other.padValue_),
      nMels_(other.nMels_),
      padTo_(other.padTo_),
      windowPeriodic_(other.windowPeriodic_),
      tables_(other.tables_),
      frame_(static_cast<std::size_t>(nFFT_), 0.0f),
      powerSpec_(static_cast<std::size_t>(nFFT_ / 2 + 1), 0.0f) {}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::shared_ptr<AudioMelSpectrogram> AudioMelSpectrogram::twin() const {
    return std::shared_ptr<AudioMelSpectrogram>(new AudioMelSpectrogram(*this, TwinTag{}));
}

bool AudioMelSpectrogram::hasTransform() const noexcept { return tables_->transform != nullptr; }

const std::vector<std::vector<float>>& AudioMelSpectrogram::getFilterbank() const { return tables_->melFilterbank; }

const std::vector<float>& AudioMelSpectrogram::getHannWindow() const { return tables_->hannWindow; }

AudioMelSpectrogram::Scratch& AudioMelSpectrogram::scratch() {
    if (!scratch_) {
        // A block's samples: from its first window's start to its last
        // window's end, or (for the lane transform) from its first frame's
        // start to its last frame's end and fifteen more samples that the
        // sixteen-wide loads may read.
        const std::size_t frames = static_cast<std::size_t>(kBlockFrames - 1) * static_cast<std::size_t>(hopLength_);
        const std::size_t segment =
            frames + (tables_->lanes ? static_cast<std::size_t>(nFFT_) + 15 : static_cast<std::size_t>(winLength_));
        scratch_ = std::make_unique<Scratch>(tables_->transform.get(), tables_->lanes.get(),
                                             static_cast<std::size_t>(nFFT_ / 2 + 1), static_cast<std::size_t>(nMels_),
                                             segment);
    }
    return *scratch_;
}

std::vector<float> AudioMelSpectrogram::makeHannWindow(int length, bool periodic) {
    if (length <= 0) {
        return {};
    }
    if (length == 1 && !periodic) {
        return {1.0f};
    }
    constexpr float twoPi = 6.2831855f;
    const auto n = static_cast<float>(periodic ? length : length - 1);
    std::vector<float> window(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        window[static_cast<std::size_t>(i)] = (1.0f - std::cos((static_cast<float>(i) * twoPi) / n)) * 0.5f;
    }
    return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::makeMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                                       float fMax) {
    const int bins = nFFT / 2 + 1;
    const float melMin = hertzToMel(fMin);
    const float melMax = hertzToMel(fMax);
    // Counted in 64 bits: nMels + 2 must not wrap for the largest int.
    const std::int64_t edgeCount = std::int64_t{nMels} + 2;
    std::vector<float> edges(static_cast<std::size_t>(edgeCount));
    for (std::int64_t i = 0; i < edgeCount; ++i) {
        const float mel = melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(edgeCount - 1);
        edges[static_cast<std::size_t>(i)] = melToHertz(mel);
    }
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (int j = 0; j < bins; ++j) {
        binHz[static_cast<std::size_t>(j)] =
            (static_cast<float>(sampleRate) * static_cast<float>(j)) / static_cast<float>(nFFT);
    }

    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels),
                                         std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (int i = 0; i < nMels; ++i) {
        const float left = edges[static_cast<std::size_t>(i)];
        const float centre = edges[static_cast<std::size_t>(i) + 1];
        const float right = edges[static_cast<std::size_t>(i) + 2];
        const float norm = 2.0f / (right - left);
        auto& row = bank[static_cast<std::size_t>(i)];
        for (int j = 0; j < bins; ++j) {
            const float b = binHz[static_cast<std::size_t>(j)];
            if (left <= b && b < centre) {
                row[static_cast<std::size_t>(j)] = norm * (b - left) / (centre - left);
            } else if (centre <= b && b <= right) {
                row[static_cast<std::size_t>(j)] = norm * (right - b) / (right - centre);
            }
        }
    }
    return bank;
}

void AudioMelSpectrogram::computePowerSpectrum() {
    if (!tables_->transform) {
        return;  // no transform: the power keeps its previous values
    }
    powerOf(frame_.data(), powerSpec_.data());
}

void AudioMelSpectrogram::powerOf(const float* input, float* power) {
    if (const Transform* transform = tables_->transform.get()) {
        Scratch& buffers = scratch();
        // A slot of its own past the block's frames, whose zeros around the
        // window the block loop relies on.
        std::copy_n(input, nFFT_, buffers.frame(kBlockFrames));
        transform->transform(buffers.frame(kBlockFrames), buffers.spectrum(kBlockFrames));
        transform->power(buffers.spectrum(kBlockFrames), power);
    } else {
        std::fill_n(power, nFFT_ / 2 + 1, 0.0f);
    }
}

void AudioMelSpectrogram::applyFloor(float* energies, std::size_t count) const {
    // In both modes a zero energy gives exactly logFloor (0 + floor, or max(0, floor)).
    if (logFloorMode_ == LogFloorMode::additive) {
        for (std::size_t i = 0; i < count; ++i) {
            energies[i] += logFloor_;
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            energies[i] = std::max(energies[i], logFloor_);
        }
    }
}

void AudioMelSpectrogram::applyLog(float* energies, float* out, std::size_t count) const {
    applyFloor(energies, count);
    logInto(energies, out, count, logFloor_, tables_->logOfFloor);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    return computeFeatures(audio, lastAudioSample, paddingMode, expectedFrameCount, false, false);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample) {
    return computeFeatures(audio, lastAudioSample, PaddingMode::center, std::nullopt, false, false);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    return computeFeatures(audio, lastAudioSample, PaddingMode::center, std::nullopt, true, true);
}

AudioMelSpectrogram::FrameCounts AudioMelSpectrogram::frameCounts(std::int64_t n, PaddingMode paddingMode,
                                                                  std::optional<int> expectedFrameCount) const {
    std::int64_t natural = 0;
    if (paddingMode == PaddingMode::center) {
        natural = (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
    } else {
        natural = std::max<std::int64_t>(0, (n - nFFT_) / hopLength_ + 1);
    }
    const std::int64_t frames = expectedFrameCount ? *expectedFrameCount : natural;
    // No frame (or no audio) gives one frame of zeros.
    if (frames <= 0 || n == 0) return FrameCounts{0, 1};
    return FrameCounts{frames, (frames + padTo_ - 1) / padTo_ * padTo_};
}

int AudioMelSpectrogram::flatFrameCount(std::size_t sampleCount) const {
    return static_cast<int>(
        frameCounts(static_cast<std::int64_t>(sampleCount), PaddingMode::center, std::nullopt).padded);
}

int AudioMelSpectrogram::computeFlatInto(std::span<const float> audio, float lastAudioSample, std::span<float> out) {
    const FrameCounts counts = frameCounts(static_cast<std::int64_t>(audio.size()), PaddingMode::center, std::nullopt);
    const auto values = static_cast<std::size_t>(counts.padded) * static_cast<std::size_t>(nMels_);
    require(out.size() == values, "the output must hold exactly nMels x flatFrameCount values");
    // Padding frames, and the frame of an empty input, are zeros.
    if (counts.padded > counts.frames) std::fill(out.begin(), out.end(), 0.0f);
    if (counts.frames > 0)
        writeFeatures(audio, lastAudioSample, PaddingMode::center, counts, true, out.data(), nullptr);
    return static_cast<int>(counts.frames);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFeatures(std::span<const float> audio,
                                                                     float lastAudioSample, PaddingMode paddingMode,
                                                                     std::optional<int> expectedFrameCount,
                                                                     bool alwaysPreemphasise, bool bandMajor) {
    const FrameCounts counts = frameCounts(static_cast<std::int64_t>(audio.size()), paddingMode, expectedFrameCount);
    const auto values = static_cast<std::size_t>(counts.padded) * static_cast<std::size_t>(nMels_);
    FlatResult result;
    result.melLength = static_cast<int>(counts.frames);
    result.numFrames = static_cast<int>(counts.padded);
    if (counts.frames > 0 && !bandMajor) {
        // Time-major frames are appended block by block, so the features are
        // written once rather than cleared first; the padding frames follow
        // as zeros.
        result.mel.reserve(values);
        writeFeatures(audio, lastAudioSample, paddingMode, counts, alwaysPreemphasise, nullptr, &result.mel);
        result.mel.resize(values, 0.0f);
        return result;
    }
    result.mel.assign(values, 0.0f);
    if (counts.frames > 0)
        writeFeatures(audio, lastAudioSample, paddingMode, counts, alwaysPreemphasise, result.mel.data(), nullptr);
    return result;
}

struct AudioMelSpectrogram::BlockJob {
    const float* audio;
    std::int64_t n;
    float lastAudioSample;
    std::int64_t pad;  // zeros before and after the samples
    std::int64_t frames;
    std::int64_t padded;
    bool emphasise;
    float* bandMajor;               // padded x nMels values, or null
    std::vector<float>* timeMajor;  // appended to, or null
};

void AudioMelSpectrogram::writeFeatures(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                        FrameCounts counts, bool alwaysPreemphasise, float* bandMajor,
                                        std::vector<float>* timeMajor) {
    const BlockJob job{audio.data(),
                       static_cast<std::int64_t>(audio.size()),
                       lastAudioSample,
                       paddingMode == PaddingMode::center ? nFFT_ / 2 : 0,
                       counts.frames,
                       counts.padded,
                       preemph_ != 0.0f || alwaysPreemphasise,
                       bandMajor,
                       timeMajor};
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        computeBlocksAvx2(job);
        return;
    }
#endif
    computeBlocks(job);
}

void AudioMelSpectrogram::computeBlocks(const BlockJob& job) { computeBlocksBody(job); }

#if defined(__x86_64__)
__attribute__((target("avx2"))) void AudioMelSpectrogram::computeBlocksAvx2(const BlockJob& job) {
    computeBlocksBody(job);
}
#else
void AudioMelSpectrogram::computeBlocksAvx2(const BlockJob& job) { computeBlocksBody(job); }
#endif

// Frames, windows, transforms, filters and logs the frames block by block.
void AudioMelSpectrogram::computeBlocksBody(const BlockJob& job) {
    const auto mels = static_cast<std::size_t>(nMels_);
    const int bins = nFFT_ / 2 + 1;
    const Tables& tables = *tables_;
    const Transform* transform = tables.transform.get();
    const bool binMajorPower = transform != nullptr && transform->hasBinMajorPower();
    Scratch& buffers = scratch();
    // The padded, pre-emphasised signal s (length n + 2 pad) is made one
    // block at a time, only over the samples the block's frames read, into a
    // scratch that stays in cache: s[j] = x[j - pad] - preemph x[j - pad - 1].
    const std::int64_t n = job.n;
    const std::int64_t pad = job.pad;
    const std::int64_t length = n + 2 * pad;
    const float* x = job.audio;
    const auto fillSignal = [&](std::int64_t from, std::int64_t to, float* out) {
        // Padding before and after the samples, then the samples themselves.
        const std::int64_t lo = std::clamp<std::int64_t>(pad, from, to);
        const std::int64_t hi = std::clamp<std::int64_t>(pad + n, lo, to);
        std::fill(out, out + (lo - from), padValue_);
        std::fill(out + (hi - from), out + (to - from), padValue_);
        float* o = out + (lo - from);
        std::int64_t k = lo - pad;
        const std::int64_t end = hi - pad;
        if (!job.emphasise) {
            std::copy(x + k, x + end, o);
            return;
        }
        if (k == 0 && k < end) {
            *o++ = x[0] - preemph_ * job.lastAudioSample;
            ++k;
        }
        for (; k < end; ++k) {
            *o++ = x[k] - preemph_ * x[k - 1];
        }
    };

    // The block's power (bin-major in blockPower) through the filter bank
    // and the logarithm into the output.
    const auto filterAndLog = [&](std::int64_t first, int count) {
        // Band energies: each band sums its non-zero weights over the block's
        // frames at once. The additive floor is added as the sums are stored.
        const bool additive = logFloorMode_ == LogFloorMode::additive;
        bandEnergies(BandSums{tables.bands.data(), nMels_, tables.bandWeights.data(), buffers.blockPower.data(),
                              additive ? logFloor_ : 0.0f, buffers.blockEnergy.data()});
        if (!additive) applyFloor(buffers.blockEnergy.data(), buffers.blockEnergy.size());
        logInto(buffers.blockEnergy.data(), buffers.blockLog.data(), buffers.blockLog.size(), logFloor_,
                tables.logOfFloor);
        if (job.bandMajor != nullptr) {
            for (int m = 0; m < nMels_; ++m) {
                std::copy_n(buffers.blockLog.data() + static_cast<std::ptrdiff_t>(m) * kBlockFrames, count,
                            job.bandMajor + static_cast<std::ptrdiff_t>(m) * job.padded + first);
            }
        } else {
            // Turned time-major in the energies' place, which the logarithm
            // is done with, then appended.
            float* frames = buffers.blockEnergy.data();
            transposeFloat32(buffers.blockLog.data(), kBlockFrames, frames, mels, mels,
                             static_cast<std::size_t>(count));
            job.timeMajor->insert(job.timeMajor->end(), frames, frames + static_cast<std::size_t>(count) * mels);
        }
    };

    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    for (std::int64_t first = 0; first < job.frames; first += kBlockFrames) {
        const int count = static_cast<int>(std::min<std::int64_t>(kBlockFrames, job.frames - first));
        if (const LaneTransform* lanes = tables.lanes.get()) {
            // A block well inside the audio is read straight from it (the
            // sixteen frames, with sixteen samples before and past them).
            const std::int64_t firstSample = first * hopLength_ - pad;
            if (laneFillEmphasises() && firstSample >= 16 &&
                firstSample + std::int64_t{kBlockFrames - 1} * hopLength_ + nFFT_ + 16 <= n) {
                runLaneBlock(*lanes, LaneBlock{x + firstSample, job.emphasise, preemph_, hopLength_,
                                               static_cast<int>(offset), winLength_, nFFT_, tables.hannWindow.data(),
                                               buffers.lanesRe(), buffers.lanesIm(), buffers.blockPower.data()});
                filterAndLog(first, count);
                continue;
            }
            // Elsewhere, the block's whole frames, zeros past the signal's
            // end (and for the lanes past the last frame).
            float* segment = buffers.segment.data();
            const std::int64_t from = first * hopLength_;
            const std::int64_t to =
                std::min<std::int64_t>(from + static_cast<std::int64_t>(buffers.segment.size()), length);
            if (from < to) fillSignal(from, to, segment);
            std::fill(segment + std::max<std::int64_t>(0, to - from), segment + buffers.segment.size(), 0.0f);
            const std::int64_t nextFrom = std::clamp<std::int64_t>(to - pad, 0, n);
            const std::int64_t nextTo = std::clamp<std::int64_t>(to - pad + kBlockFrames * hopLength_, 0, n);
            for (std::int64_t i = nextFrom; i < nextTo; i += 16) __builtin_prefetch(x + i);
            runLaneBlock(*lanes, LaneBlock{segment, false, 0.0f, hopLength_, static_cast<int>(offset), winLength_,
                                           nFFT_, tables.hannWindow.data(), buffers.lanesRe(), buffers.lanesIm(),
                                           buffers.blockPower.data()});
            filterAndLog(first, count);
            continue;
        }
        const std::int64_t segmentStart = std::min(first * hopLength_ + offset, length);
        const std::int64_t segmentEnd = std::min((first + count - 1) * hopLength_ + offset + winLength_, length);
        fillSignal(segmentStart, segmentEnd, buffers.segment.data());
        // The samples the next block adds are fetched while this one is
        // transformed: a long input streams from memory, and the loads
        // above otherwise wait on it. One request per 64-byte line.
        const std::int64_t nextFrom = std::clamp<std::int64_t>(segmentEnd - pad, 0, n);
        const std::int64_t nextTo = std::clamp<std::int64_t>(segmentEnd - pad + kBlockFrames * hopLength_, 0, n);
        for (std::int64_t i = nextFrom; i < nextTo; i += 16) __builtin_prefetch(x + i);
        // Frame, window and transform the block; its power lands bin-major
        // (blockPower[k * kBlockFrames + b]) for the filter bank below.
        if (transform != nullptr) {
            for (int b = 0; b < count; ++b) {
                const std::int64_t start = (first + b) * hopLength_ + offset;
                const std::int64_t valid =
                    std::max<std::int64_t>(0, std::min<std::int64_t>(length - start, winLength_));
                // Only the window's span of a frame is ever written: the
                // zeros around it stay from the scratch's making.
                float* frame = buffers.frame(b) + offset;
                const float* samples = buffers.segment.data() + (start - segmentStart);
                const float* window = tables.hannWindow.data();
                for (std::int64_t k = 0; k < valid; ++k) {
                    frame[k] = samples[k] * window[k];
                }
                // (Only the last frames run past the signal: a call for no
                // values, frame after frame, costs more than the test.)
                if (valid < winLength_) std::fill(frame + valid, frame + winLength_, 0.0f);
            }
            transform->transformBlock(buffers.input, buffers.spectra);
            if (binMajorPower) {
                transform->powerBinMajor(buffers.spectra, count, buffers.blockPower.data(), kBlockFrames);
            } else {
                // Power frame by frame (a contiguous loop that vectorises),
                // then turned bin-major.
                float* frameMajor = buffers.blockFramePower.data();
                for (int b = 0; b < count; ++b) {
                    transform->power(buffers.spectrum(b), frameMajor + static_cast<std::ptrdiff_t>(b) * bins);
                }
                transposeFloat32(frameMajor, static_cast<std::size_t>(bins), buffers.blockPower.data(), kBlockFrames,
                                 static_cast<std::size_t>(count), static_cast<std::size_t>(bins));
            }
        } else {
            std::fill(buffers.blockPower.begin(), buffers.blockPower.end(), 0.0f);
        }
        filterAndLog(first, count);
    }
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t frames = (n - winLength_) / hopLength_ + 1;
    if (frames < 1) {
        return NestedResult{{}, 0};
    }
    const int bins = nFFT_ / 2 + 1;
    std::vector<float> buffer(static_cast<std::size_t>(nFFT_));
    std::vector<float> power(static_cast<std::size_t>(bins));
    NestedResult result;
    result.mel.assign(1, std::vector<std::vector<float>>(static_cast<std::size_t>(nMels_),
                                                         std::vector<float>(static_cast<std::size_t>(frames), 0.0f)));
    result.melLength = static_cast<int>(frames);
    auto& rows = result.mel[0];
    for (std::int64_t t = 0; t < frames; ++t) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        for (std::int64_t j = 0; j < winLength_ && t * hopLength_ + j < n; ++j) {
            buffer[static_cast<std::size_t>(j)] =
                audio[static_cast<std::size_t>(t * hopLength_ + j)] * tables_->hannWindow[static_cast<std::size_t>(j)];
        }
        powerOf(buffer.data(), power.data());
        for (int m = 0; m < nMels_; ++m) {
            const Band& band = tables_->bands[static_cast<std::size_t>(m)];
            float energy = 0.0f;
            for (int j = 0; j < band.count; ++j) {
                energy += tables_->bandWeights[band.offset + static_cast<std::size_t>(j)] *
                          power[static_cast<std::size_t>(band.first + j)];
            }
            applyLog(&energy, &rows[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)], 1);
        }
    }
    return result;
}

}  // namespace sonvex
