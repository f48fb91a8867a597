#include "SonvexAudio/StreamingRecognition/UnifiedMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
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

bool UnifiedMelExtractor::reuseFrames(std::span<const float> block, std::int64_t streamStart) {
    // A frame f covers the pre-emphasised samples 160 f - 200 ..< 160 f + 200
    // of its block. Inside both blocks and the audio they share, it is the
    // same frame, bit for bit; the edges are computed again.
    const std::int64_t shift = streamStart - previousStart_;
    if (previousStart_ < 0 || shift <= 0 || shift % hopLength != 0 || shift >= windowSamples_) return false;
    const auto shared = static_cast<std::size_t>(windowSamples_ - shift);
    if (std::memcmp(block.data(), previousBlock_.data() + shift, shared * sizeof(float)) != 0) return false;
    const std::int64_t shiftFrames = shift / hopLength;
    const std::int64_t lastReused = (windowSamples_ - 200) / hopLength - shiftFrames;
    if (lastReused < 4) return false;
    const auto bands = static_cast<std::size_t>(nMels_);
    std::memmove(raw_.data() + 2 * bands, raw_.data() + static_cast<std::size_t>(2 + shiftFrames) * bands,
                 static_cast<std::size_t>(lastReused - 1) * bands * sizeof(float));
    // Frames 0 and 1 see the zeros before the block, as a whole block's do.
    const auto head = mel_->computeFlatTransposed(block.first(512), 0.0f, AudioMelSpectrogram::PaddingMode::center, 2);
    std::copy(head.mel.begin(), head.mel.begin() + static_cast<std::ptrdiff_t>(2 * bands), raw_.begin());
    // From lastReused + 1 on, from two frames earlier so the first frames
    // kept see the real audio before them.
    const std::int64_t from = lastReused - 1;
    const auto tail =
        mel_->computeFlatTransposed(block.subspan(static_cast<std::size_t>(from * hopLength)),
                                    block[static_cast<std::size_t>(from * hopLength - 1)],
                                    AudioMelSpectrogram::PaddingMode::center, static_cast<int>(totalFrames_ - from));
    std::copy(tail.mel.begin() + static_cast<std::ptrdiff_t>(2 * bands), tail.mel.end(),
              raw_.begin() + static_cast<std::ptrdiff_t>((lastReused + 1) * static_cast<std::int64_t>(bands)));
    return true;
}

std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>> UnifiedMelExtractor::extract(
    std::span<const float> block, std::int64_t validSampleCount, std::optional<std::int64_t> streamStart) {
    if (static_cast<std::int64_t>(block.size()) != windowSamples_) {
        throw ASRError::processingFailed("Unified mel block holds " + std::to_string(block.size()) + " samples, not " +
                                         std::to_string(windowSamples_));
    }
    // One such sample would spread through its bands' means to every frame.
    if (!allSamplesUsable(block)) throw ASRError::unusableAudioData();
    const auto frames = static_cast<std::size_t>(totalFrames_);
    const auto bands = static_cast<std::size_t>(nMels_);
    // The raw frames of a whole block are kept for the next one, which
    // shares all but its edges when it starts a chunk later.
    const bool whole = streamStart && validSampleCount >= windowSamples_;
    if (!(whole && reuseFrames(block, *streamStart))) {
        raw_ = mel_->computeFlatTransposed(block, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                           static_cast<int>(totalFrames_))
                   .mel;
    }
    if (whole) {
        previousBlock_.assign(block.begin(), block.end());
        previousStart_ = *streamStart;
    } else {
        previousStart_ = -1;
    }
    const std::vector<float>& computed = raw_;
    const auto valid =
        static_cast<std::size_t>(std::clamp<std::int64_t>(validSampleCount / hopLength, 0, totalFrames_));

    // The last array is filled again when no one holds it any more.
    if (!lastMel_ || lastMel_.use_count() > 1)
        lastMel_ = MLMultiArray::make({1, nMels_, totalFrames_}, MLMultiArrayDataType::float32);
    std::shared_ptr<MLMultiArray> mel = lastMel_;
    float* out = mel->data<float>();
    // Frames past the valid ones are 0 (every frame when none is valid).
    for (std::size_t band = 0; band < bands; ++band)
        std::fill(out + band * frames + valid, out + (band + 1) * frames, 0.0f);
    if (valid > 0) {
        // Per-band sums over the frame-major matrix, frame by frame.
        const double epsilon = static_cast<double>(1e-5f);
        std::vector<double>& means = means_;
        std::vector<double>& spreads = spreads_;
        means.assign(bands, 0.0);
        spreads.assign(bands, 0.0);
        for (std::size_t frame = 0; frame < valid; ++frame) {
            const float* row = computed.data() + frame * bands;
            for (std::size_t band = 0; band < bands; ++band) means[band] += row[band];
        }
        for (double& mean : means) mean /= static_cast<double>(valid);
        for (std::size_t frame = 0; frame < valid; ++frame) {
            const float* row = computed.data() + frame * bands;
            for (std::size_t band = 0; band < bands; ++band) {
                const double difference = row[band] - means[band];
                spreads[band] += difference * difference;
            }
        }
        for (double& spread : spreads)
            spread = std::sqrt(spread / static_cast<double>(valid > 1 ? valid - 1 : 1)) + epsilon;
        // Turned band-major a few frames at a time: each band's run of
        // frames is written whole while the frames' rows stay in cache.
        constexpr std::size_t runFrames = 16;
        for (std::size_t first = 0; first < valid; first += runFrames) {
            const std::size_t last = std::min(first + runFrames, valid);
            for (std::size_t band = 0; band < bands; ++band) {
                const double mean = means[band];
                const double spread = spreads[band];
                float* target = out + band * frames;
                for (std::size_t frame = first; frame < last; ++frame)
                    target[frame] = static_cast<float>((computed[frame * bands + band] - mean) / spread);
            }
        }
    }
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = static_cast<std::int32_t>(valid);
    return {std::move(mel), std::move(length)};
}

}  // namespace sonvex
