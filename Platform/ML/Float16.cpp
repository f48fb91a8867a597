/*
 * Converts between float and IEEE 754 binary16 bit patterns, one value at a time with portable
 * integer arithmetic and, on x86 builds, eight at a time with the F16C instructions. Each run
 * function asks hasF16C, whose answer is computed once and cached. If F16C is present, the vector
 * helper consumes every whole group of eight and returns the index where it stopped. The scalar
 * functions then finish the remaining zero to seven elements from that index. On other targets the
 * vector path is compiled out and the scalar loop handles the whole run.
 */
#include "Platform/ML/Float16.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KORVANE_HAVE_F16C_PATH 1
#endif

namespace platform::ml {

std::uint16_t floatToHalfBits(float value) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    // Moves the float's sign from bit 31 to the half's bit 15; every return below ORs it back in,
    // so negative zero, infinities and NaNs keep their sign.
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    std::uint32_t magnitude = bits & 0x7fffffffu;

    if (magnitude >= 0x7f800000u) {
        if (magnitude == 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u);
        // NaN: an all-ones exponent plus the quiet bit 0x200, with the top ten bits of the float
        // payload kept, so a signalling NaN comes out quiet.
        return static_cast<std::uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
    }
    // 65520 and above round to infinity (65504 is the largest finite half and
    // its mantissa is odd, so the tie goes up).
    if (magnitude >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);
    if (magnitude < 0x38800000u) {
        // Below the smallest normal half: adding 0.5 leaves the value rounded
        // (to nearest even, by the floating-point unit) to a multiple of 2^-24
        // in the low mantissa bits, which is exactly the subnormal encoding.
        const float shifted = std::bit_cast<float>(magnitude) + 0.5f;
        // Example: 2^-24 plus 0.5 has the bits 0x3f000001, and subtracting the bits of 0.5 leaves
        // 0x0001, the smallest subnormal; a value that rounds up to 2^-14 leaves 0x0400, the
        // smallest normal half.
        return static_cast<std::uint16_t>(sign | (std::bit_cast<std::uint32_t>(shifted) - 0x3f000000u));
    }
    // Bit 13 is the lowest mantissa bit that survives the shift by 13. Adding 0xfff plus that bit
    // rounds to nearest even: a remainder above half always carries, and an exact half carries
    // only when the kept bit is odd. A carry out of the mantissa correctly bumps the exponent.
    // Example: 1.0f is 0x3f800000, odd is 0, the sum wraps to 0x07800fff, and shifting gives
    // 0x3c00.
    const std::uint32_t odd = (magnitude >> 13) & 1u;
    // Rebias the exponent (127 -> 15) and add the rounding bias in one step.
    magnitude += 0xc8000fffu + odd;
    return static_cast<std::uint16_t>(sign | (magnitude >> 13));
}

float halfBitsToFloat(std::uint16_t half) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1fu;
    const std::uint32_t mantissa = half & 0x3ffu;
    if (exponent == 0) {
        // Zero or subnormal: mantissa x 2^-24 is exact in single precision.
        const float magnitude = static_cast<float>(mantissa) * (1.0f / 16777216.0f);
        // ORing the sign in after the multiply keeps negative zero, which the multiply alone
        // cannot produce from a zero mantissa.
        return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) | sign);
    }
    if (exponent == 31) {
        if (mantissa == 0) return std::bit_cast<float>(sign | 0x7f800000u);
        // NaN: 0x7fc00000 sets the float's quiet bit, and the ten payload bits move to the top of
        // the float mantissa.
        return std::bit_cast<float>(sign | 0x7fc00000u | (mantissa << 13));
    }
    // Normal value: adding 112 turns the half bias 15 into the float bias 127. For example, 0x3c00
    // has exponent 15, becomes field 127, and gives 1.0f.
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

#ifdef KORVANE_HAVE_F16C_PATH
namespace {

// F16C and AVX from CPUID leaf 1, and the operating system saving the AVX
// registers (XCR0 bits 1 and 2).
bool detectF16C() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool osSavesYmm = (ecx & (1u << 27)) != 0;
    const bool avx = (ecx & (1u << 28)) != 0;
    const bool f16c = (ecx & (1u << 29)) != 0;
    if (!osSavesYmm || !avx || !f16c) return false;
    unsigned xcr0Low = 0, xcr0High = 0;
    // XGETBV is reached only after OSXSAVE was seen set above, since the instruction faults when
    // the operating system has not enabled it.
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    return (xcr0Low & 0x6u) == 0x6u;
}

bool hasF16C() noexcept {
    // Function-local static, so detection runs once and later calls from any thread read the
    // cached answer.
    static const bool supported = detectF16C();
    return supported;
}

__attribute__((target("avx,f16c"))) std::size_t toHalfF16C(const float* source, std::uint16_t* destination,
                                                           std::size_t count) noexcept {
    std::size_t index = 0;
    // Handles whole groups of eight only and returns the first index left over, which is 0 when
    // count is below 8. Writing index + 8 <= count avoids the unsigned wraparound of count - 8.
    for (; index + 8 <= count; index += 8) {
        const __m256 values = _mm256_loadu_ps(source + index);
        // The rounding mode comes from the immediate (nearest even) rather than from the current
        // MXCSR setting.
        const __m128i halves = _mm256_cvtps_ph(values, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + index), halves);
    }
    return index;
}

__attribute__((target("avx,f16c"))) std::size_t toFloatF16C(const std::uint16_t* source, float* destination,
                                                            std::size_t count) noexcept {
    std::size_t index = 0;
    for (; index + 8 <= count; index += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + index));
        _mm256_storeu_ps(destination + index, _mm256_cvtph_ps(halves));
    }
    return index;
}

__attribute__((target("avx,f16c"))) std::size_t roundF16C(float* values, std::size_t count) noexcept {
    std::size_t index = 0;
    for (; index + 8 <= count; index += 8) {
        const __m256 input = _mm256_loadu_ps(values + index);
        const __m128i halves = _mm256_cvtps_ph(input, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        // Round-trips each group through half precision inside registers, so the run is rounded in
        // place without a half buffer.
        _mm256_storeu_ps(values + index, _mm256_cvtph_ps(halves));
    }
    return index;
}

}  // namespace
#endif

bool hasFloat16Converter() noexcept {
#ifdef KORVANE_HAVE_F16C_PATH
    return hasF16C();
#else
    return false;
#endif
}

void convertFloat32ToFloat16(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    std::size_t index = 0;
#ifdef KORVANE_HAVE_F16C_PATH
    // The helper's return value is where the scalar loop resumes; without F16C the index stays 0
    // and the loop converts everything.
    if (hasF16C()) index = toHalfF16C(source, destination, count);
#endif
    for (; index < count; ++index) destination[index] = floatToHalfBits(source[index]);
}

void convertFloat16ToFloat32(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
    std::size_t index = 0;
#ifdef KORVANE_HAVE_F16C_PATH
    if (hasF16C()) index = toFloatF16C(source, destination, count);
#endif
    for (; index < count; ++index) destination[index] = halfBitsToFloat(source[index]);
}

void roundRunToFloat16(float* values, std::size_t count) noexcept {
    std::size_t index = 0;
#ifdef KORVANE_HAVE_F16C_PATH
    if (hasF16C()) index = roundF16C(values, count);
#endif
    for (; index < count; ++index) values[index] = roundToFloat16(values[index]);
}

}  // namespace platform::ml
