#pragma once

#include <memory>
#include <mutex>
#include <span>

namespace platform::ml {
class MLMultiArray;
}

namespace sonvex {

class AudioMelSpectrogram;

// The log-mel front end of the Nemotron streaming encoders: one chunk of
// 16 kHz samples in, the encoder's [1, mels, frames] float32 "mel" input
// out. Copies share the spectrogram; its scratch buffers serve one call at
// a time, so extract() takes the extractor's own lock.
struct NemotronMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    // Must equal the spectrogram's mel count.
    int nMels = 128;
    // Samples per mel frame; kept for callers.
    int hopLength = 160;

    // The most bands a model folder may ask for: one per bin of the
    // 512-point FFT; more would only repeat empty filters.
    static constexpr int maximumMelFeatures = 257;

    // The Nemotron front end over `melFeatures` bands: FFT 512, hop 160, a
    // symmetric 400-sample Hann window, Slaney filters 0 to 8 kHz,
    // pre-emphasis 0.97, log floor 2^-24 added before the logarithm.
    static NemotronMelExtractor make(int melFeatures);

    // An extractor on the same window, filter bank and transform plan, with
    // scratch and lock of its own, so that it runs beside this one. Throws
    // std::invalid_argument without a spectrogram.
    NemotronMelExtractor twin() const;

    // [1, nMels, F] with F = (n + 112) / 160 + 1 frames for n samples,
    // element [0, m, f] the log-mel of band m in frame f. Throws
    // std::invalid_argument without a spectrogram or when nMels differs
    // from its mel count; the runtime's array failure is passed on.
    std::shared_ptr<platform::ml::MLMultiArray> extract(std::span<const float> samples) const;

private:
    std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
};

}  // namespace sonvex
