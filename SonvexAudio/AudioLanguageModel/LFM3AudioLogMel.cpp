/*
 * Computes the 128-band log-mel frames fed to the LFM3-Audio encoder, both for whole segments and
 * for a stream whose pushes must match them. The constructor builds a windowed DFT basis and the
 * mel filter bank. When the SDK spectrogram has a planned transform, it also builds compact
 * per-band weight runs and a template whose twins do fast transforms. compute() takes that fast
 * path when handed a twin, and otherwise runs two matrix-vector products per frame. logMel() pads
 * one segment. LFM3AudioMelStream holds the unconsumed samples between pushes and pads only on the
 * final one.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioLogMel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <cblas.h>

#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"

namespace sonvex {

namespace {

// There are 402 spectrum rows: the real parts of the 201 bins first, then their imaginary parts.
constexpr std::int64_t spectrumRows = 2 * LFM3AudioLogMel::bins;

// The Hann window divides by n, not n - 1, so it is periodic: window[0] is 0 and window[200] is
// exactly 1.
std::vector<float> makeBasis() {
    constexpr std::int64_t n = LFM3AudioLogMel::frameLength;
    std::vector<double> window(n);
    for (std::int64_t i = 0; i < n; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    }
    std::vector<float> basis(static_cast<std::size_t>(spectrumRows * n));
    for (std::int64_t k = 0; k < LFM3AudioLogMel::bins; ++k) {
        for (std::int64_t i = 0; i < n; ++i) {
            // The angle's index is reduced before scaling, so large k n stay exact.
            const double angle = 2.0 * std::numbers::pi * static_cast<double>((k * i) % n) / static_cast<double>(n);
            basis[k * n + i] = static_cast<float>(window[i] * std::cos(angle));
            // The imaginary row holds the negated windowed sine, which gives the forward
            // transform's sign.
            basis[(LFM3AudioLogMel::bins + k) * n + i] = static_cast<float>(-window[i] * std::sin(angle));
        }
    }
    return basis;
}

// The scale is linear below 1000 Hz (500 Hz gives 7.5) and logarithmic above it, starting from 15
// at 1000 Hz. hertzOfMel inverts it with the split at 15.
double melOfHertz(double f) { return f < 1000.0 ? 3.0 * f / 200.0 : 15.0 + std::log(f / 1000.0) * 14.54507850578556; }

double hertzOfMel(double m) { return m < 15.0 ? 200.0 * m / 3.0 : 1000.0 * std::exp((m - 15.0) * 0.06875177742094912); }

// This is the same periodic window as in makeBasis, kept in float for the fast path and the SDK
// settings.
std::vector<float> hannWindow() {
    constexpr std::int64_t n = LFM3AudioLogMel::frameLength;
    std::vector<float> window(n);
    for (std::int64_t i = 0; i < n; ++i) {
        window[i] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n)));
    }
    return window;
}

}  // namespace

// The fast path's tables: the window, each band's run of non-zero weights
// (a band covers a few bins of the 201), and the SDK's real transform
// planned for 400 points, whose twins do the transforms.
struct LFM3AudioLogMel::Transform {
    // A band's run of non-zero weights: the first bin, the number of bins in the run, and where
    // the run starts in weights.
    struct Band {
        std::int64_t first = 0;
        std::int64_t count = 0;
        std::size_t offset = 0;
    };
    std::vector<float> window;
    std::vector<Band> bands;
    std::vector<float> weights;
    std::shared_ptr<const AudioMelSpectrogram> spectrogram;
};

// The count + 2 edges are equally spaced in mel from 0 to melMax and mapped back to hertz. Filter
// k rises from edge k to edge k + 1 and falls to edge k + 2.
std::vector<float> melFilterbank(int count, int sampleRate) {
    const double fmax = sampleRate / 2.0;
    const double melMax = melOfHertz(fmax);
    std::vector<double> edges(static_cast<std::size_t>(count) + 2);
    for (std::size_t j = 0; j < edges.size(); ++j) {
        edges[j] = hertzOfMel(melMax * static_cast<double>(j) / static_cast<double>(count + 1));
    }
    constexpr std::int64_t bins = LFM3AudioLogMel::bins;
    std::vector<float> filters(static_cast<std::size_t>(count) * bins);
    for (int k = 0; k < count; ++k) {
        const double lower = edges[k];
        const double centre = edges[k + 1];
        const double upper = edges[k + 2];
        // Scaling by 2 over the triangle's width in hertz gives every filter the same area.
        const double norm = 2.0 / (upper - lower);
        for (std::int64_t l = 0; l < bins; ++l) {
            // Bin l lies at fmax * l / 200. At 16 kHz that is 40 Hz per bin, so bin 25 is 1000 Hz
            // and bin 200 is 8000 Hz.
            const double g = fmax * static_cast<double>(l) / static_cast<double>(bins - 1);
            const double rising = (g - lower) / (centre - lower);
            const double falling = (upper - g) / (upper - centre);
            filters[static_cast<std::size_t>(k) * bins + l] =
                static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
        }
    }
    return filters;
}

LFM3AudioLogMel::LFM3AudioLogMel()
    : basis_(std::make_shared<const std::vector<float>>(makeBasis())),
      filters_(std::make_shared<const std::vector<float>>(melFilterbank(static_cast<int>(bands), sampleRate))) {
    auto transform = std::make_shared<Transform>();
    transform->window = hannWindow();
    // For each filter row, find the first and last non-zero weight and keep only that run. An
    // all-zero row ends with first at 201 and a count of 0, so it sums nothing.
    for (std::int64_t b = 0; b < bands; ++b) {
        const float* row = filters_->data() + b * bins;
        std::int64_t first = 0;
        while (first < bins && row[first] == 0.0f) ++first;
        std::int64_t last = bins;
        while (last > first && row[last - 1] == 0.0f) --last;
        transform->bands.push_back({first, last - first, transform->weights.size()});
        transform->weights.insert(transform->weights.end(), row + first, row + last);
    }
    // The SDK settings mirror the class constants and reuse these exact window and filterbank
    // tables. A pre-emphasis of 0 leaves the samples unfiltered, so both paths see the same input.
    AudioMelSpectrogram::Settings settings;
    settings.sampleRate = sampleRate;
    settings.nMels = static_cast<int>(bands);
    settings.nFFT = static_cast<int>(frameLength);
    settings.hopLength = static_cast<int>(hop);
    settings.winLength = static_cast<int>(frameLength);
    settings.preemph = 0.0f;
    settings.window = transform->window;
    settings.filterbank = *filters_;
    transform->spectrogram = std::make_shared<const AudioMelSpectrogram>(std::move(settings));
    // Without a planned transform every frame goes through the DFT basis.
    if (transform->spectrogram->hasTransform()) transform_ = std::move(transform);
}

// Gives null without a transform, which sends compute() to the BLAS path.
std::shared_ptr<AudioMelSpectrogram> LFM3AudioLogMel::makeSpectrogram() const {
    return transform_ ? transform_->spectrogram->twin() : nullptr;
}

LFM3AudioMelBuffer LFM3AudioLogMel::compute(const float* samples, std::int64_t count) const {
    // Audio that is too short returns at once, before any twin is made.
    if (count < frameLength) return {};
    const auto spectrogram = makeSpectrogram();
    return compute(samples, count, spectrogram.get());
}

LFM3AudioMelBuffer LFM3AudioLogMel::compute(const float* samples, std::int64_t count,
                                            AudioMelSpectrogram* spectrogram) const {
    LFM3AudioMelBuffer result;
    if (count < frameLength) return result;
    // For example, 16000 samples give (16000 - 400) / 160 + 1 = 97 + 1 = 98 frames. The last 80
    // samples complete no frame.
    const std::int64_t frames = (count - frameLength) / hop + 1;
    result.frames = frames;
    result.data.resize(static_cast<std::size_t>(bands * frames));
    constexpr float largest = std::numeric_limits<float>::max();

    if (spectrogram != nullptr && transform_) {
        // Frame by frame through the same transform and the same sums, so a
        // frame's values never depend on where a call cuts the audio.
        const Transform& tables = *transform_;
        // Both spans belong to the twin. Each frame is written into frameBuffer, and powerSpectrum
        // is read after each computePowerSpectrum call.
        const std::span<float> frame = spectrogram->frameBuffer();
        const std::span<const float> power = spectrogram->powerSpectrum();
        const float* window = tables.window.data();
        for (std::int64_t t = 0; t < frames; ++t) {
            const float* source = samples + t * hop;
            // The window is applied here, whereas on the BLAS path it is built into the basis
            // rows.
            for (std::int64_t i = 0; i < frameLength; ++i) frame[i] = source[i] * window[i];
            spectrogram->computePowerSpectrum();
            for (std::int64_t b = 0; b < bands; ++b) {
                const Transform::Band& band = tables.bands[b];
                const float* weights = tables.weights.data() + band.offset;
                const float* bins = power.data() + band.first;
                float energy = 0.0f;
                // Only the band's non-zero run is summed; the zero weights outside it would add
                // nothing.
                for (std::int64_t k = 0; k < band.count; ++k) energy += weights[k] * bins[k];
                // log10(0) is minus infinity: the floor catches it.
                const float logged = std::clamp(std::log10(energy), logFloor, largest);
                // The layout is band-major. Energy 1 gives log 0 and so 1.0, and the floor of -12
                // gives -2.0.
                result.data[b * frames + t] = logged * 0.25f + 1.0f;
            }
        }
        return result;
    }

    // Every frame goes through the same two matrix-vector products, whatever
    // the number of frames in the call: OpenBLAS's matrix product rounds a
    // column differently by its place in the block, and the streaming front
    // end must give the very values of the whole segment.
    std::vector<float> frame(static_cast<std::size_t>(frameLength));
    std::vector<float> spectrum(static_cast<std::size_t>(spectrumRows));
    std::vector<float> energies(static_cast<std::size_t>(bands));
    for (std::int64_t t = 0; t < frames; ++t) {
        // Raw samples are copied because the basis rows already carry the window.
        std::copy_n(samples + t * hop, frameLength, frame.begin());
        // One product gives all 402 rows at once: real parts in 0..200, imaginary parts in
        // 201..401.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(spectrumRows), static_cast<int>(frameLength), 1.0f,
                    basis_->data(), static_cast<int>(frameLength), frame.data(), 1, 0.0f, spectrum.data(), 1);
        // Power of the 201 bins, over the real parts.
        for (std::int64_t k = 0; k < bins; ++k) {
            // Writing index k changes only the real half; the imaginary value at bins + k is still
            // intact when it is read.
            spectrum[k] = spectrum[k] * spectrum[k] + spectrum[bins + k] * spectrum[bins + k];
        }
        // The filter product reads only the first 201 entries, which now hold power.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(bands), static_cast<int>(bins), 1.0f,
                    filters_->data(), static_cast<int>(bins), spectrum.data(), 1, 0.0f, energies.data(), 1);
        for (std::int64_t b = 0; b < bands; ++b) {
            // log10(0) is minus infinity: the floor catches it.
            const float logged = std::clamp(std::log10(energies[b]), logFloor, largest);
            result.data[b * frames + t] = logged * 0.25f + 1.0f;
        }
    }
    return result;
}

LFM3AudioMelBuffer LFM3AudioLogMel::logMel(std::span<const float> segment) const {
    const auto n = static_cast<std::int64_t>(segment.size());
    // Audio of 399 samples or fewer pads to 400. Longer audio rounds up so that padded - 400 is a
    // multiple of 160. For example, 1000 samples become 1040 samples and 5 frames, while 560
    // samples need no padding and give 2 frames.
    const std::int64_t padded = n <= frameLength - 1 ? frameLength : n + ((hop - (n - frameLength) % hop) % hop);
    std::vector<float> buffer(static_cast<std::size_t>(padded), 0.0f);
    std::copy(segment.begin(), segment.end(), buffer.begin());
    return compute(buffer.data(), padded);
}

// The band-major layout interleaves frames inside each band, so the whole buffer is rebuilt: each
// band's old frames, then its added ones.
void LFM3AudioMelBuffer::append(std::span<const float> block, std::int64_t added) {
    if (added <= 0) return;
    const std::int64_t total = frames + added;
    std::vector<float> joined(static_cast<std::size_t>(bands * total));
    for (std::int64_t b = 0; b < bands; ++b) {
        std::copy_n(data.begin() + b * frames, frames, joined.begin() + b * total);
        std::copy_n(block.begin() + b * added, added, joined.begin() + b * total + frames);
    }
    data = std::move(joined);
    frames = total;
}

// from and to are not clamped, so the caller keeps 0 <= from <= to <= frames. A to below from
// gives an empty block.
LFM3AudioMelBuffer LFM3AudioMelBuffer::slice(std::int64_t from, std::int64_t to) const {
    LFM3AudioMelBuffer result;
    result.frames = std::max<std::int64_t>(0, to - from);
    result.data.resize(static_cast<std::size_t>(bands * result.frames));
    for (std::int64_t b = 0; b < bands; ++b) {
        std::copy_n(data.begin() + b * frames + from, result.frames, result.data.begin() + b * result.frames);
    }
    return result;
}

// A non-final push computes every frame the held samples complete, then drops the samples those
// frames no longer need. For example, 1000 held samples give 4 frames over the first 880 samples.
// The first 640 are erased, and the 360 kept begin the next frame.
LFM3AudioMelBuffer LFM3AudioMelStream::push(std::span<const float> samples, bool final) {
    constexpr std::int64_t length = LFM3AudioLogMel::frameLength;
    constexpr std::int64_t hop = LFM3AudioLogMel::hop;
    if (finished_) return {};
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    totalSamples_ += static_cast<std::int64_t>(samples.size());
    const auto held = static_cast<std::int64_t>(pending_.size());
    if (!final) {
        if (held < length) return {};
        const std::int64_t frames = (held - length) / hop + 1;
        // The twin is made on first use and reused by every later push.
        if (!spectrogram_.instance) spectrogram_.instance = mel_.makeSpectrogram();
        LFM3AudioMelBuffer block =
            mel_.compute(pending_.data(), (frames - 1) * hop + length, spectrogram_.instance.get());
        // frames * hop is always below held, so the overlap with the next frame stays pending.
        pending_.erase(pending_.begin(), pending_.begin() + std::min(frames * hop, held));
        emittedFrames_ += frames;
        return block;
    }
    finished_ = true;
    // The same padding as logMel() is applied over all pushed samples, so the stream ends on the
    // same last frame index.
    const std::int64_t padded =
        totalSamples_ <= length - 1 ? length : totalSamples_ + ((hop - (totalSamples_ - length) % hop) % hop);
    const std::int64_t last = (padded - length) / hop;
    // When every frame is already emitted, the final push returns nothing.
    if (last - emittedFrames_ + 1 < 1) {
        pending_.clear();
        return {};
    }
    // Following the example above, 1000 samples pushed with 4 frames emitted give padded 1040 and
    // last 4. One frame is still needed, over 400 samples: the 360 held plus 40 zeros.
    const std::int64_t needed = (last - emittedFrames_) * hop + length;
    // Taking the larger size keeps every held sample, so the resize only appends zeros.
    pending_.resize(static_cast<std::size_t>(std::max(needed, held)), 0.0f);
    if (!spectrogram_.instance) spectrogram_.instance = mel_.makeSpectrogram();
    LFM3AudioMelBuffer block = mel_.compute(pending_.data(), needed, spectrogram_.instance.get());
    pending_.clear();
    emittedFrames_ += block.frames;
    return block;
}

}  // namespace sonvex
