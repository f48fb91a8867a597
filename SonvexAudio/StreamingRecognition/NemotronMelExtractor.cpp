#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"

#include <stdexcept>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;

NemotronMelExtractor NemotronMelExtractor::make(int melFeatures) {
    AudioMelSpectrogram::Settings settings;
    settings.sampleRate = 16000;
    settings.nMels = melFeatures;
    settings.nFFT = 512;
    settings.hopLength = 160;
    settings.winLength = 400;
    settings.preemph = 0.97f;
    settings.padTo = 1;
    settings.logFloor = 5.9604645e-08f;
    settings.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    settings.windowPeriodic = false;
    NemotronMelExtractor extractor;
    extractor.mel = std::make_shared<AudioMelSpectrogram>(settings);
    extractor.nMels = melFeatures;
    extractor.hopLength = 160;
    return extractor;
}

std::shared_ptr<MLMultiArray> NemotronMelExtractor::extract(std::span<const float> samples) const {
    if (!mel || mel->nMels() != nMels) throw std::invalid_argument("mel extractor's band count does not match");
    AudioMelSpectrogram::FlatResult flat;
    {
        const std::lock_guard guard(*lock_);
        flat = mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    }
    const std::int64_t frames = flat.numFrames;
    auto array = MLMultiArray::make({1, nMels, frames}, platform::ml::MLMultiArrayDataType::float32);
    float* out = array->data<float>();
    // Frame-major in, band-major out.
    for (std::int64_t f = 0; f < frames; ++f) {
        const float* frame = flat.mel.data() + f * nMels;
        for (std::int64_t m = 0; m < nMels; ++m) out[m * frames + f] = frame[m];
    }
    return array;
}

}  // namespace sonvex
