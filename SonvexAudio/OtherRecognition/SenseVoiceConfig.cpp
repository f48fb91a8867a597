/*
 * Maps a SenseVoice encoder precision to its raw string, its model file name and its compute
 * units, and picks the frame bucket for padding. rawValue and senseVoiceEncoderPrecisionFromRaw
 * are inverses over the three precisions.
 */
#include "SonvexAudio/OtherRecognition/SenseVoiceConfig.hpp"

#include "SonvexAudio/OtherRecognition/StackedFeatureArrays.hpp"

#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"

namespace sonvex {

// Delegates to the shared bucket search over the fixed bucket list.
std::int64_t SenseVoiceConfig::pickBucket(std::int64_t frames) {
    return StackedFeatureArrays::firstCountAtLeast(buckets, frames);
}

std::string_view rawValue(SenseVoiceEncoderPrecision precision) {
    // fp16 breaks to the return after the switch, so a value outside the enum also gets "fp16".
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8:
            return "int8";
        case SenseVoiceEncoderPrecision::fp32:
            return "fp32";
        case SenseVoiceEncoderPrecision::fp16:
            break;
    }
    return "fp16";
}

std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecisionFromRaw(std::string_view raw) {
    // Tries each precision through rawValue, so parsing matches the strings rawValue produces.
    for (const auto precision :
         {SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8, SenseVoiceEncoderPrecision::fp32}) {
        if (rawValue(precision) == raw) return precision;
    }
    return std::nullopt;
}

// As in rawValue, fp16 and any unlisted value fall through to the default encoder name.
std::string_view encoderModelName(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8:
            return ModelNames::SenseVoice::encoderInt8;
        case SenseVoiceEncoderPrecision::fp32:
            return ModelNames::SenseVoice::encoderFp32;
        case SenseVoiceEncoderPrecision::fp16:
            break;
    }
    return ModelNames::SenseVoice::encoder;
}

platform::ml::MLComputeUnits encoderComputeUnits(SenseVoiceEncoderPrecision precision) {
    return precision == SenseVoiceEncoderPrecision::fp32 ? platform::ml::MLComputeUnits::all
                                                         : platform::ml::MLComputeUnits::cpuAndNeuralEngine;
}

}  // namespace sonvex
