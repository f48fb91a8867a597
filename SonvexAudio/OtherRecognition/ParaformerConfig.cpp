/*
 * Chooses encoder buckets and maps ParaformerPrecision to and from its raw strings.
 */
#include "SonvexAudio/OtherRecognition/ParaformerConfig.hpp"

#include "SonvexAudio/OtherRecognition/StackedFeatureArrays.hpp"

namespace sonvex {

std::int64_t ParaformerConfig::pickEncoderBucket(std::int64_t frames) {
    return StackedFeatureArrays::firstCountAtLeast(encoderBuckets, frames);
}

// Any value other than int8 maps to "fp16".
std::string_view rawValue(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}

// Needs an exact, case-sensitive match; any other string gives nullopt.
std::optional<ParaformerPrecision> paraformerPrecisionFromRaw(std::string_view raw) {
    if (raw == "fp16") return ParaformerPrecision::fp16;
    if (raw == "int8") return ParaformerPrecision::int8;
    return std::nullopt;
}

}  // namespace sonvex
