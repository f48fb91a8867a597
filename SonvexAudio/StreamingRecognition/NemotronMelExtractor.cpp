/*
 * Builds and runs the Nemotron log-mel front end. make() fixes the spectrogram settings for a
 * given band count. twin() builds a second extractor from the spectrogram's own twin(), and that
 * extractor gets a fresh lock from the member's default initialiser. extract() sizes the output
 * array from the sample count and fills it in place while holding the lock.
 */
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"

#include <algorithm>
#include <stdexcept>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;

// The hop of 160 samples is set twice, once in the spectrogram settings and once on the extractor.
// The two must agree, because callers read hopLength while the spectrogram frames by its own
// setting: at 16 kHz that is 10 ms per frame.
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

NemotronMelExtractor NemotronMelExtractor::twin() const {
    // A copied struct with no spectrogram would pass a null pointer on. Refusing it here keeps
    // every twin usable.
    if (!mel) throw std::invalid_argument("mel extractor has no spectrogram");
    NemotronMelExtractor extractor;
    extractor.mel = mel->twin();
    // nMels and hopLength are carried over unchanged, so the band check in extract() holds for the
    // twin exactly as it does for this extractor.
    extractor.nMels = nMels;
    extractor.hopLength = hopLength;
    return extractor;
}

std::shared_ptr<MLMultiArray> NemotronMelExtractor::extract(std::span<const float> samples) const {
    // This is checked on every call because nMels is a public field and can be changed after
    // make(). A mismatch would size the array for one band count while the spectrogram writes
    // another.
    if (!mel || mel->nMels() != nMels) throw std::invalid_argument("mel extractor's band count does not match");
    // Band-major, as the encoder takes it, straight into the array.
    auto array = MLMultiArray::make({1, nMels, mel->flatFrameCount(samples.size())},
                                    platform::ml::MLMultiArrayDataType::float32);
    // The lock is taken only after the array is made, so only the spectrogram's computation is
    // serialised. Plain copies of this struct share lock_ through the shared pointer and so wait
    // on each other; twins do not.
    const std::lock_guard guard(*lock_);
    mel->computeFlatInto(samples, 0.0f, std::span(array->data<float>(), static_cast<std::size_t>(array->count())));
    return array;
}

}  // namespace sonvex
