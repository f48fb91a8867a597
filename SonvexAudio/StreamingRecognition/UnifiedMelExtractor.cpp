#include "SonvexAudio/StreamingRecognition/UnifiedMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

AudioMelSpectrogram::Settings settings(int nMels) {
    AudioMelSpectrogram::Settings settings;
    settings.sampleRate = 16000;
    settings.nMels = nMels;
    settings.nFFT = 512;
    settings.hopLength = UnifiedMelExtractor::hopLength;
    settings.winLength = 400;
    settings.preemph = 0.97f;
    settings.padTo = 1;
    settings.logFloor = 5.9604645e-08f;
    settings.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    settings.windowPeriodic = false;
    return settings;
}

}  // namespace

UnifiedMelExtractor::UnifiedMelExtractor(int nMels, std::int64_t windowSamples)
    : mel_(std::make_unique<AudioMelSpectrogram>(settings(nMels))),
      nMels_(nMels),
      windowSamples_(windowSamples),
      totalFrames_(windowSamples / hopLength + 1) {}

UnifiedMelExtractor::~UnifiedMelExtractor() = default;
UnifiedMelExtractor::UnifiedMelExtractor(UnifiedMelExtractor&&) noexcept = default;
UnifiedMelExtractor& UnifiedMelExtractor::operator=(UnifiedMelExtractor&&) noexcept = default;

std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>> UnifiedMelExtractor::extract(
    std::span<const float> block, std::int64_t validSampleCount) {
    if (static_cast<std::int64_t>(block.size()) != windowSamples_) {
        throw ASRError::processingFailed("Unified mel block holds " + std::to_string(block.size()) + " samples, not " +
                                         std::to_string(windowSamples_));
    }
    const auto frames = static_cast<std::size_t>(totalFrames_);
    const auto bands = static_cast<std::size_t>(nMels_);
    const auto computed = mel_->computeFlatTransposed(block, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                      static_cast<int>(totalFrames_));
    const auto valid =
        static_cast<std::size_t>(std::clamp<std::int64_t>(validSampleCount / hopLength, 0, totalFrames_));

    auto mel = MLMultiArray::make({1, nMels_, totalFrames_}, MLMultiArrayDataType::float32);
    float* out = mel->data<float>();
    std::fill(out, out + mel->count(), 0.0f);
    if (valid > 0) {
        const double epsilon = static_cast<double>(1e-5f);
        for (std::size_t band = 0; band < bands; ++band) {
            double total = 0;
            for (std::size_t frame = 0; frame < valid; ++frame) total += computed.mel[frame * bands + band];
            const double mean = total / static_cast<double>(valid);
            double squares = 0;
            for (std::size_t frame = 0; frame < valid; ++frame) {
                const double difference = computed.mel[frame * bands + band] - mean;
                squares += difference * difference;
            }
            const double spread = std::sqrt(squares / static_cast<double>(valid > 1 ? valid - 1 : 1)) + epsilon;
            float* row = out + band * frames;
            for (std::size_t frame = 0; frame < valid; ++frame)
                row[frame] = static_cast<float>((computed.mel[frame * bands + band] - mean) / spread);
        }
    }
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = static_cast<std::int32_t>(valid);
    return {std::move(mel), std::move(length)};
}

}  // namespace sonvex
