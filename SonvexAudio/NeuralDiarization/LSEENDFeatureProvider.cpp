/*
 * Turns audio in any pieces into the LS-EEND model's chunked inputs. Samples are resampled to the
 * model rate and appended to an audio queue. convertPendingAudio turns whatever that queue yields
 * into log10 mel frames, subtracts their running mean and appends them to a mel queue.
 * emitNextChunk pops one model-sized mel chunk and loads it, with its slice of the mask, into the
 * single reused LSEENDInput. Every public method holds lock_, and every method that changes the
 * queues first clears lastChunkMaskEnd_, so restoreLastChunk can only undo an emit that nothing
 * else has followed.
 */
#include "SonvexAudio/NeuralDiarization/LSEENDFeatureProvider.hpp"

#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDError.hpp"

#include <algorithm>

namespace sonvex {
namespace {

using Lock = std::lock_guard<std::mutex>;

// log10(e): natural logarithms to base-10 ones.
constexpr float kLog10Scale = 0.4342945f;

// Mel settings come straight from the metadata: no pre-emphasis, a periodic Hann window of
// winLength, log values clamped at 1e-10, and a filterbank from 0 Hz to half the sample rate,
// flattened row after row into one vector.
std::unique_ptr<AudioMelSpectrogram> makeMelSpectrogram(const LSEENDMetadata& m) {
    AudioMelSpectrogram::Settings settings;
    settings.sampleRate = static_cast<int>(m.sampleRate);
    settings.nMels = static_cast<int>(m.nMels);
    settings.nFFT = static_cast<int>(m.nFFT());
    settings.hopLength = static_cast<int>(m.hopLength);
    settings.winLength = static_cast<int>(m.winLength);
    settings.preemph = 0;
    settings.padTo = 1;
    settings.logFloor = 1e-10f;
    settings.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped;
    settings.windowPeriodic = true;
    settings.window = AudioMelSpectrogram::makeHannWindow(settings.winLength, true);
    std::vector<float> filterbank;
    for (const auto& row : AudioMelSpectrogram::makeMelFilterbank(settings.nFFT, settings.nMels, settings.sampleRate,
                                                                  0.0f, static_cast<float>(m.sampleRate) * 0.5f)) {
        filterbank.insert(filterbank.end(), row.begin(), row.end());
    }
    settings.filterbank = std::move(filterbank);
    return std::make_unique<AudioMelSpectrogram>(std::move(settings));
}

// Each audio chunk spans chunkSize·subsampling hops, with nFFT/2 samples of context before it and
// nFFT/2 − hop after it. Example: chunkSize 100, subsampling 10, hop 160 and winLength 400 (nFFT
// 512) give 160000 samples plus 256 and 96, which is 160352 in all.
StreamingChunkQueue makeAudioQueue(const LSEENDMetadata& m) {
    const auto half = m.nFFT() / 2;
    return StreamingChunkQueue(m.chunkSize * m.subsampling * m.hopLength, half, half - m.hopLength, 1);
}

// Mel chunks hold chunkSize·subsampling frames of nMels floats each, with contextSize frames
// before and contextSize − subsampling + 1 after. With chunkSize 100, subsampling 10 and
// contextSize 7 that is 1000 + 7 − 2 = 1005 frames.
StreamingChunkQueue makeMelQueue(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.chunkSize * m.subsampling, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

}  // namespace

// With a snapshot, every restorable field is taken from it. The closing silence is
// hop·(contextSize + convDelay·subsampling) + nFFT/2 samples; with the numbers above and convDelay
// 3 that is 160·37 + 256 = 6176.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom)
    : metadata_(metadata),
      melSpectrogram_(makeMelSpectrogram(metadata)),
      converter_(
          std::make_unique<AudioConverter>(AudioConverter::forSampleRate(static_cast<double>(metadata.sampleRate)))),
      melQueue_(restoringFrom ? restoringFrom->melQueue : makeMelQueue(metadata)),
      audioQueue_(restoringFrom ? restoringFrom->audioQueue : makeAudioQueue(metadata)),
      cmnMean_(restoringFrom ? restoringFrom->cmnMean : std::vector<float>(static_cast<std::size_t>(metadata.nMels))),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0),
      flushSampleCount_(metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2) {
    // The mask is convDelay zeros followed by chunkSize ones. Because emitNextChunk slides a
    // chunkSize window along it, only the first convDelay frames of a stream are marked zero.
    decoderMask_.assign(static_cast<std::size_t>(metadata.convDelay), 0.0f);
    decoderMask_.resize(static_cast<std::size_t>(metadata.convDelay + metadata.chunkSize), 1.0f);
    input_ = std::make_unique<LSEENDInput>(
        metadata, restoringFrom ? std::optional<LSEENDState>(restoringFrom->state) : std::nullopt);
}

LSEENDFeatureProvider::~LSEENDFeatureProvider() = default;

// Runs with lock_ already held by its caller, and does nothing when the audio queue yields no
// audio.
void LSEENDFeatureProvider::convertPendingAudio() {
    const auto audio = audioQueue_.popAllChunks();
    if (!audio) return;
    auto mel = melSpectrogram_->computeFlatTransposed(*audio, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded);
    const auto nMels = static_cast<std::size_t>(metadata_.nMels);
    auto& values = mel.mel;
    // resize leaves exactly melLength frames of nMels values, cutting off any extra values and
    // padding with zeros if there are too few.
    values.resize(static_cast<std::size_t>(mel.melLength) * nMels);
    for (auto& value : values) value *= kLog10Scale;
    // Cumulative mean normalisation: each frame less the mean of every frame
    // since the last reset, itself included.
    for (std::size_t first = 0; first < values.size(); first += nMels) {
        ++cmnCount_;
        // This is an incremental mean, mean += (x − mean)/n. A band that reads 2 and then 4 has a
        // mean of 2 and then 3, so the two frames become 0 and 1. cmnMean_ persists between calls,
        // so where the chunk boundaries fall does not change the result.
        const float weight = 1.0f / static_cast<float>(cmnCount_);
        for (std::size_t band = 0; band < nMels; ++band) {
            cmnMean_[band] += (values[first + band] - cmnMean_[band]) * weight;
            values[first + band] -= cmnMean_[band];
        }
    }
    melQueue_.append(values);
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    Lock hold(lock_);
    lastChunkMaskEnd_.reset();
    // Without a rate, even an empty span is appended. With a rate, an empty span is skipped, and
    // the resampler runs only when the rate differs from the model's.
    if (!sampleRate) {
        audioQueue_.append(samples);
    } else if (!samples.empty()) {
        if (*sampleRate != static_cast<double>(metadata_.sampleRate)) {
            const auto resampled = converter_->resample(samples, *sampleRate);
            audioQueue_.append(resampled);
        } else {
            audioQueue_.append(samples);
        }
    }
    // Without eager preprocessing, the audio stays raw until emitNextChunk or a flushing drain
    // converts it.
    if (eagerPreprocessing) convertPendingAudio();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& file) {
    // The file is read and resampled before the lock is taken. If any sample is unusable, the
    // whole file is rejected before anything is appended.
    const auto samples = converter_->resampleAudioFile(file);
    if (!allSamplesUsable(samples)) throw LSEENDError::invalidAudioData();
    Lock hold(lock_);
    lastChunkMaskEnd_.reset();
    audioQueue_.append(samples);
    convertPendingAudio();
    return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    Lock hold(lock_);
    lastChunkMaskEnd_.reset();
    audioQueue_.appendZeros(flushSampleCount_);
    const auto chunk = audioQueue_.chunkFloats();
    // The audio past the queue's context is padded up to whole chunks. For example, with a chunk
    // of 1000 and 2500 floats past the context, the remainder is 500 and 500 zeros are added. The
    // outer % chunk adds nothing when the remainder is already 0.
    const auto remainder = std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunk;
    audioQueue_.appendZeros((chunk - remainder) % chunk);
    if (flush) convertPendingAudio();
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    Lock hold(lock_);
    lastChunkMaskEnd_.reset();
    // Any audio left raw by non-eager enqueues is converted before looking for a mel chunk.
    convertPendingAudio();
    const auto chunk = melQueue_.popNextChunk();
    if (!chunk) return nullptr;
    // The window end is saved before it moves, so that restoreLastChunk can put it back.
    lastChunkMaskEnd_ = decoderMaskEnd_;
    const auto frames = metadata_.chunkSize;
    const auto maskCount = static_cast<std::int64_t>(decoderMask_.size());
    // The window end advances by chunkSize but stops at the end of the mask, and warm-up is the
    // number of zeros still inside the window. With convDelay 3 and chunkSize 4 (mask 0001111),
    // the first chunk gets end 4, slice 0001 and warm-up 3. The second gets end 7, slice 1111 and
    // warm-up 0, and every later chunk repeats the second.
    const auto end = std::min(maskCount, decoderMaskEnd_ + frames);
    decoderMaskEnd_ = end;
    const auto start = end - frames;
    const auto warmup = std::min(frames, maskCount - end);
    input_->loadInputs(
        *chunk,
        std::span<const float>(decoderMask_).subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(frames)),
        warmup);
    return input_.get();
}

void LSEENDFeatureProvider::restoreLastChunk() {
    Lock hold(lock_);
    // Clearing the saved end allows only one restore per emit, so a second call cannot unpop
    // again.
    if (!lastChunkMaskEnd_) return;
    melQueue_.unpopChunk();
    decoderMaskEnd_ = *lastChunkMaskEnd_;
    lastChunkMaskEnd_.reset();
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    Lock hold(lock_);
    return melQueue_.readyChunks();
}

std::int64_t LSEENDFeatureProvider::decoderMaskEnd() const {
    Lock hold(lock_);
    return decoderMaskEnd_;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    Lock hold(lock_);
    // Taken under the lock, so the state, queues, mean and mask position all come from the same
    // moment.
    return Snapshot{input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    Lock hold(lock_);
    lastChunkMaskEnd_.reset();
    // With keepingState, the recurrent state keeps whatever the predictions since the snapshot
    // left in it, while the queues, normalisation and mask position go back.
    if (!keepingState) input_->setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    Lock hold(lock_);
    lastChunkMaskEnd_.reset();
    // The mean is zeroed in place, so it keeps its nMels size. With the count at 0, the next frame
    // gets weight 1 and becomes the new mean.
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_->resetState();
}

}  // namespace sonvex
