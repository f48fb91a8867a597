#include "SonvexAudio/StreamingRecognition/UnifiedMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

UnifiedMelExtractor::UnifiedMelExtractor(int nMels, std::int64_t windowSamples)
    : mel_(NemotronMelExtractor::make(nMels).mel),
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

    // The last array is filled again when no one holds it any more.
    if (!lastMel_ || lastMel_.use_count() > 1)
        lastMel_ = MLMultiArray::make({1, nMels_, totalFrames_}, MLMultiArrayDataType::float32);
    std::shared_ptr<MLMultiArray> mel = lastMel_;
    float* out = mel->data<float>();
    std::fill(out, out + mel->count(), 0.0f);
    if (valid > 0) {
        // Per-band sums over the frame-major matrix, frame by frame.
        const double epsilon = static_cast<double>(1e-5f);
        std::vector<double> means(bands, 0.0);
        std::vector<double> spreads(bands, 0.0);
        for (std::size_t frame = 0; frame < valid; ++frame) {
            const float* row = computed.mel.data() + frame * bands;
            for (std::size_t band = 0; band < bands; ++band) means[band] += row[band];
        }
        for (double& mean : means) mean /= static_cast<double>(valid);
        for (std::size_t frame = 0; frame < valid; ++frame) {
            const float* row = computed.mel.data() + frame * bands;
            for (std::size_t band = 0; band < bands; ++band) {
                const double difference = row[band] - means[band];
                spreads[band] += difference * difference;
            }
        }
        for (double& spread : spreads)
            spread = std::sqrt(spread / static_cast<double>(valid > 1 ? valid - 1 : 1)) + epsilon;
        for (std::size_t frame = 0; frame < valid; ++frame) {
            const float* row = computed.mel.data() + frame * bands;
            for (std::size_t band = 0; band < bands; ++band)
                out[band * frames + frame] = static_cast<float>((row[band] - means[band]) / spreads[band]);
        }
    }
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = static_cast<std::int32_t>(valid);
    return {std::move(mel), std::move(length)};
}

}  // namespace sonvex
