/*
 * Runs the transcribe-lite recogniser. Audio becomes a centred log-mel spectrogram, normalised per
 * bin with statistics over the whole recording. It goes to the encoder in windows of up to 4800
 * frames whose 4000-frame cores tile the recording. The encoder states go to the CTC head in
 * windows of up to 600 frames whose 500-frame cores tile the states. The greedy CTC ids are then
 * merged into timed words. transcribeLocked interleaves the two models, while runEncoder and
 * runCtcHead run the steps separately. transcribeWithSpeakers runs the diarizer beside the
 * transcription and gives each word a speaker slot. The public entry points take lock_.
 */
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Platform/BLAS/Transpose.hpp"
#include "Platform/Dispatch/TaskGroup.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/PlatformError.hpp"
#include "Platform/System/Processors.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Core/System/Elapsed.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Config.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Diarizer.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Models.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteConfig.hpp"
#include "SonvexAudio/OtherRecognition/StackedFeatureArrays.hpp"

namespace sonvex {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
namespace Config = NemotronTranscribeLiteConfig;
namespace Arrays = StackedFeatureArrays;

namespace {

using Clock = std::chrono::steady_clock;

std::string typeText(const MLMultiArray& array) { return std::string(platform::ml::toString(array.dataType())); }

// Clears the whole backing store, stride padding included, so every column a model reads is zero
// unless a window writes it.
void zero(MLMultiArray& array) { std::memset(array.dataPointer(), 0, array.storageByteCount()); }

std::unique_ptr<AudioMelSpectrogram> makeFrontEnd(const NemotronTranscribeLiteModels& models) {
    AudioMelSpectrogram::Settings settings;
    settings.sampleRate = Config::sampleRate;
    settings.nMels = Config::nMels;
    settings.nFFT = Config::nFFT;
    settings.hopLength = Config::hopLength;
    settings.winLength = Config::winLength;
    settings.preemph = 0.97f;
    settings.padTo = 1;
    settings.logFloor = 5.9604645e-8f;
    settings.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    settings.windowPeriodic = false;
    settings.window = models.melWindow;
    settings.filterbank = models.melFilterbank;
    // The window and filterbank are the model record's own tables, so their sizes are checked when
    // the manager is built. AudioMelSpectrogram reports a wrong size as std::invalid_argument,
    // which is rethrown with both table sizes.
    try {
        return std::make_unique<AudioMelSpectrogram>(std::move(settings));
    } catch (const std::invalid_argument&) {
        throw ASRError::processingFailed("Unexpected mel table sizes: window " +
                                         std::to_string(models.melWindow.size()) + ", filterbank " +
                                         std::to_string(models.melFilterbank.size()));
    }
}

// A record with tables but without its models is refused before any model
// runs, naming the first missing one.
void requireLoaded(const NemotronTranscribeLiteModels& models) {
    Arrays::requireModel(models.encoder, "transcribe-lite encoder");
    Arrays::requireModel(models.ctcHead, "transcribe-lite CTC head");
}

// Whether the transcription of an attributed call has ended, for a diarizer
// that waits for it.
struct TranscriptionTurn {
    std::mutex mutex;
    // The _any form is the one whose wait also returns when a std::stop_token is signalled; the
    // diarizer's wait relies on that.
    std::condition_variable_any changed;
    // Starts true when more than one processor is usable, so the diarizer never waits there;
    // otherwise it stays false until transcribeWithSpeakers sets it.
    bool ended = false;
};

// What the diarizer's task hands back.
struct Diarization {
    // Frame-major, frameCount rows of numSpeakers values each, indexed as frame × S + speaker by
    // assignSpeakers.
    std::vector<float> probabilities;
    std::int64_t frameCount = 0;
    // Measured from the start of the task, so it includes fetching and loading the diarizer's
    // models and any wait for the transcription.
    double seconds = 0.0;
};

}  // namespace

// makeFrontEnd reads the moved-in models_, so a record with mel tables of the wrong size fails
// here, before any model runs.
NemotronTranscribeLiteManager::NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models)
    : models_(std::move(models)), mel_(makeFrontEnd(models_)) {}

NemotronTranscribeLiteManager::~NemotronTranscribeLiteManager() = default;

// The models are fetched and loaded before the manager exists; a failure or cancellation there
// throws and no manager is made.
std::unique_ptr<NemotronTranscribeLiteManager> NemotronTranscribeLiteManager::load(
    platform::ml::MLComputeUnits computeUnits, const ProgressHandler& progressHandler, std::stop_token stopToken) {
    return std::make_unique<NemotronTranscribeLiteManager>(
        NemotronTranscribeLiteModels::downloadAndLoad(computeUnits, progressHandler, std::move(stopToken)));
}

std::shared_ptr<platform::ml::MLFeatureProvider> NemotronTranscribeLiteManager::predict(
    const platform::ml::MLModel& model, const std::shared_ptr<MLMultiArray>& first, const std::string& firstName,
    const std::shared_ptr<MLMultiArray>& second, const std::string& secondName) {
    // Every model here takes exactly two named inputs, which are paired with their arrays for this
    // one prediction.
    return model.prediction(MLDictionaryFeatureProvider({{firstName, first}, {secondName, second}}));
}

void NemotronTranscribeLiteManager::warmup() {
    std::lock_guard guard(lock_);
    requireLoaded(models_);
    const auto mel = MLMultiArray::make({1, Config::nMels, Config::windowMelFrames}, MLMultiArrayDataType::float32);
    zero(*mel);
    // 600 encoder frames is the full window: 4800 mel frames over a stack of 8 give 600. Both
    // models therefore run once on an all-zero input of their largest size.
    const auto fullWindow = static_cast<std::int32_t>(Config::windowEncoderFrames);
    predict(*models_.encoder, mel, "mel", Arrays::scalarInt32(fullWindow), "enc_len");
    const auto states =
        MLMultiArray::make({1, Config::encoderChannels, Config::windowEncoderFrames}, MLMultiArrayDataType::float32);
    zero(*states);
    predict(*models_.ctcHead, states, "states", Arrays::scalarInt32(fullWindow), "enc_len");
}

// Splits [0, total) into cores of `core` frames, the last one possibly shorter, and widens each by
// `context` on both sides, clamped to the recording. For total 9000, core 4000 and context 400,
// the cores are [0,4000), [4000,8000) and [8000,9000), with contexts [0,4400), [3600,8400) and
// [7600,9000).
std::vector<NemotronTranscribeLiteManager::Window> NemotronTranscribeLiteManager::planWindows(std::int64_t total,
                                                                                              std::int64_t core,
                                                                                              std::int64_t context) {
    std::vector<Window> windows;
    // A core below 1 would never advance start; that case and a total of zero both give no
    // windows.
    if (core < 1) return windows;
    for (std::int64_t start = 0; start < total; start += core) {
        Window window;
        window.start = start;
        window.end = std::min(start + core, total);
        window.contextStart = std::max<std::int64_t>(start - context, 0);
        window.contextEnd = std::min(window.end + context, total);
        windows.push_back(window);
    }
    return windows;
}

// values holds channel-major rows of `frames` values, so channel i starts at i × frames; the
// caller keeps index below the channel count.
std::span<const float> NemotronTranscribeLiteManager::EncoderStates::channel(std::int64_t index) const {
    return {values.data() + index * frames, static_cast<std::size_t>(frames)};
}

std::span<float> NemotronTranscribeLiteManager::EncoderStates::channel(std::int64_t index) {
    return {values.data() + index * frames, static_cast<std::size_t>(frames)};
}

namespace {

// The 128 mel bins; the AVX-512 paths handle them as sixteen groups of eight doubles.
constexpr std::size_t bins = static_cast<std::size_t>(Config::nMels);

#if defined(__x86_64__)
// The statistics and the normalisation on 128 bins side by side: sixteen
// registers of eight doubles hold one frame, so every bin still sums its
// values in frame order with the same additions as one bin at a time. The
// products are not fused into the sums (the file is built without
// contraction), which keeps every value as the plain formula gives it.
bool hasAvx512() {
    // Checked once per process; later calls read the cached flag.
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return avx512;
}

// Floats to doubles (through the zero-masked form: GCC's plain one reads an
// undefined register and warns).
__attribute__((target("avx512f"), always_inline)) inline __m512d widen(__m256 values) {
    // The mask 0xff keeps all eight converted lanes, so the result equals a plain widening of the
    // eight floats.
    return _mm512_maskz_cvtps_pd(0xff, values);
}

__attribute__((target("avx512f"))) void binSumsAvx512(const float* frameMajor, std::size_t count, double* sums) {
    // The scalar binSums adds into `sums`, whereas this path overwrites it. The two agree only
    // because featureStatistics passes sums that are all zero.
    __m512d total[bins / 8];
    for (auto& lane : total) lane = _mm512_setzero_pd();
    for (std::size_t frame = 0; frame < count; ++frame) {
        const float* values = frameMajor + frame * bins;
        for (std::size_t group = 0; group < bins / 8; ++group)
            total[group] = _mm512_add_pd(total[group], widen(_mm256_loadu_ps(values + 8 * group)));
    }
    for (std::size_t group = 0; group < bins / 8; ++group) _mm512_storeu_pd(sums + 8 * group, total[group]);
}

__attribute__((target("avx512f"))) void binSquaresAvx512(const float* frameMajor, std::size_t count,
                                                         const double* means, double* squares) {
    // Like binSumsAvx512, this stores its totals over `squares` instead of adding to them; the
    // caller passes zeros.
    __m512d total[bins / 8];
    for (auto& lane : total) lane = _mm512_setzero_pd();
    for (std::size_t frame = 0; frame < count; ++frame) {
        const float* values = frameMajor + frame * bins;
        for (std::size_t group = 0; group < bins / 8; ++group) {
            const __m512d deviation =
                _mm512_sub_pd(widen(_mm256_loadu_ps(values + 8 * group)), _mm512_loadu_pd(means + 8 * group));
            total[group] = _mm512_add_pd(total[group], _mm512_mul_pd(deviation, deviation));
        }
    }
    for (std::size_t group = 0; group < bins / 8; ++group) _mm512_storeu_pd(squares + 8 * group, total[group]);
}

// Normalised frames, frame-major, into `out`: eight quotients at a time,
// each the correctly rounded double quotient as one division gives it.
__attribute__((target("avx512f"))) void normalizeFramesAvx512(const float* frameMajor, std::size_t count,
                                                              const double* means, const double* deviations,
                                                              float* out) {
    for (std::size_t frame = 0; frame < count; ++frame) {
        const float* values = frameMajor + frame * bins;
        float* row = out + frame * bins;
        for (std::size_t group = 0; group < bins / 8; ++group) {
            const __m512d difference =
                _mm512_sub_pd(widen(_mm256_loadu_ps(values + 8 * group)), _mm512_loadu_pd(means + 8 * group));
            // The subtraction and the division are both in double; only the quotient is rounded to
            // float, as in the scalar cast below.
            const __m512d quotient = _mm512_div_pd(difference, _mm512_loadu_pd(deviations + 8 * group));
            _mm256_storeu_ps(row + 8 * group, _mm512_maskz_cvtpd_ps(0xff, quotient));
        }
    }
}
#endif

// `sums` must arrive zeroed, because the fallback loop adds into it.
void binSums(const float* frameMajor, std::size_t count, double* sums) {
#if defined(__x86_64__)
    if (hasAvx512()) return binSumsAvx512(frameMajor, count, sums);
#endif
    // Frame by frame with one accumulator per bin: the same sums, bin by bin
    // in frame order, as one pass per bin, but reading memory in order.
    for (std::size_t frame = 0; frame < count; ++frame) {
        const float* values = frameMajor + frame * bins;
        for (std::size_t bin = 0; bin < bins; ++bin) sums[bin] += values[bin];
    }
}

void binSquares(const float* frameMajor, std::size_t count, const double* means, double* squares) {
#if defined(__x86_64__)
    if (hasAvx512()) return binSquaresAvx512(frameMajor, count, means, squares);
#endif
    for (std::size_t frame = 0; frame < count; ++frame) {
        const float* values = frameMajor + frame * bins;
        for (std::size_t bin = 0; bin < bins; ++bin) {
            const double deviation = values[bin] - means[bin];
            squares[bin] += deviation * deviation;
        }
    }
}

// Frames [first, first + count) of frame-major log-mel, normalised, into
// rows of `stride` values from `rows` (bin b at rows + b × stride).
void writeNormalized(std::span<const float> frameMajor,
                     const NemotronTranscribeLiteManager::FeatureStatistics& statistics, std::int64_t first,
                     std::int64_t count, float* rows, std::int64_t stride) {
#if defined(__x86_64__)
    if (hasAvx512()) {
        // Blocks of frames normalised frame-major, then turned into the
        // rows: both stay in the first-level cache.
        constexpr std::int64_t block = 32;
        // 32 frames × 128 floats is 16 KiB on the stack. Each block is normalised frame-major into
        // the tile and then written out as columns begin to begin + frames of the 128 strided
        // rows.
        alignas(64) float tile[block * bins];
        for (std::int64_t begin = 0; begin < count; begin += block) {
            const std::int64_t frames = std::min(block, count - begin);
            normalizeFramesAvx512(frameMajor.data() + static_cast<std::size_t>(first + begin) * bins,
                                  static_cast<std::size_t>(frames), statistics.means.data(),
                                  statistics.deviations.data(), tile);
            // Only `frames` rows of the tile are valid on a short last block, and only those are
            // transposed, so stale tile contents from a longer block are never written.
            platform::transposeFloat32(tile, bins, rows + begin, static_cast<std::size_t>(stride),
                                       static_cast<std::size_t>(frames), bins);
        }
        return;
    }
#endif
    // Written in blocks of frames so that both sides stay in cache.
    constexpr std::int64_t block = 64;
    // Within a block, each bin reads its frames 128 values apart and writes them contiguously into
    // that bin's row.
    for (std::int64_t begin = 0; begin < count; begin += block) {
        const std::int64_t end = std::min(begin + block, count);
        for (std::size_t bin = 0; bin < bins; ++bin) {
            float* row = rows + static_cast<std::int64_t>(bin) * stride;
            const double mean = statistics.means[bin];
            const double deviation = statistics.deviations[bin];
            const float* source = frameMajor.data() + (static_cast<std::size_t>(first) * bins + bin);
            for (std::int64_t frame = begin; frame < end; ++frame) {
                // The difference and quotient are in double with a single rounding to float, the
                // same values the AVX-512 path gives.
                row[frame] = static_cast<float>((source[frame * static_cast<std::int64_t>(bins)] - mean) / deviation);
            }
        }
    }
}

}  // namespace

NemotronTranscribeLiteManager::FeatureStatistics NemotronTranscribeLiteManager::featureStatistics(
    std::span<const float> frameMajor, std::int64_t frames) {
    const auto count = static_cast<std::size_t>(frames);
    // The n − 1 divisor below needs two frames, and frameMajor must hold frames × 128 values;
    // anything less throws before any read.
    if (frames < 2 || frameMajor.size() < count * bins) {
        throw std::invalid_argument("mel statistics need at least two frames of 128 values");
    }
    std::vector<double> sums(bins, 0.0);
    binSums(frameMajor.data(), count, sums.data());
    FeatureStatistics statistics{std::vector<double>(bins), std::vector<double>(bins)};
    for (std::size_t bin = 0; bin < bins; ++bin) statistics.means[bin] = sums[bin] / static_cast<double>(frames);
    std::vector<double> squares(bins, 0.0);
    binSquares(frameMajor.data(), count, statistics.means.data(), squares.data());
    // This is a sample standard deviation over n − 1. For one bin with values 1, 2 and 3, the mean
    // is 2, the squares sum to 2, and the deviation is sqrt(2 / 2) + 1e-5 = 1.00001.
    for (std::size_t bin = 0; bin < bins; ++bin) {
        // The epsilon goes after the square root.
        statistics.deviations[bin] = std::sqrt(squares[bin] / static_cast<double>(frames - 1)) + 1e-5;
    }
    return statistics;
}

Matrix<float> NemotronTranscribeLiteManager::normalizePerFeature(std::span<const float> frameMajor,
                                                                 std::int64_t frames) {
    const auto statistics = featureStatistics(frameMajor, frames);
    // Rows are 128 bins of frames + 1 columns. Frames fill columns 0 to frames − 1, and the last
    // column stays at the zero the matrix was made with.
    Matrix<float> normalized(static_cast<std::size_t>(Config::nMels), static_cast<std::size_t>(frames + 1), 0.0f);
    writeNormalized(frameMajor, statistics, 0, frames, normalized.data(), frames + 1);
    return normalized;
}

// The lock keeps this from overlapping any other call on the shared front end and models.
NemotronTranscribeLiteManager::EncoderStates NemotronTranscribeLiteManager::runEncoder(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    return runEncoderLocked(audio);
}

namespace {

// Frames [from, from + count) of an encoder window's core from its checked
// states output, channel after channel into rows `stride` apart.
void readCore(const MLMultiArray& output, const NemotronTranscribeLiteManager::Window& window, std::int64_t from,
              std::int64_t count, float* rows, std::int64_t stride) {
    // The core's first encoder frame within the window's output, plus `from`. For example, start
    // 4000 and contextStart 3600 give (4000 − 3600) / 8 = 50.
    const std::int64_t offset = (window.start - window.contextStart) / Config::stack + from;
    const std::int64_t channelStride = output.strides()[1];
    const std::int64_t frameStride = output.strides()[2];
    for (std::int64_t channel = 0; channel < Config::encoderChannels; ++channel) {
        Arrays::readRun(output, channel * channelStride + offset * frameStride, count, frameStride,
                        rows + channel * stride);
    }
}

}  // namespace

NemotronTranscribeLiteManager::FrontEnd NemotronTranscribeLiteManager::runFrontEnd(std::span<const float> audio,
                                                                                   bool samplesChecked) {
    // Only the encoder is required here, because runEncoder never reaches the CTC head.
    Arrays::requireModel(models_.encoder, "transcribe-lite encoder");
    const auto sampleCount = static_cast<std::int64_t>(audio.size());
    // Too few samples for two mel frames throws invalidAudioData. With samplesChecked set, a
    // caller that already scanned the samples skips the second scan.
    if (sampleCount < Config::minimumSamples) throw ASRError::invalidAudioData();
    if (!samplesChecked && !allSamplesUsable(audio)) throw ASRError::unusableAudioData();
    FrontEnd frontEnd;
    // Whole hops only: 16000 samples give 100 frames. The spectrogram is asked for one frame more,
    // but the statistics and the windows only ever read the first melFrames.
    frontEnd.melFrames = sampleCount / Config::hopLength;
    frontEnd.logMel = mel_->computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                  static_cast<int>(frontEnd.melFrames + 1))
                          .mel;
    // Each window's columns are normalised as they are copied in: the same
    // values as a normalised copy of the whole recording, without one.
    frontEnd.statistics = featureStatistics(frontEnd.logMel, frontEnd.melFrames);
    return frontEnd;
}

std::shared_ptr<MLMultiArray> NemotronTranscribeLiteManager::encodeWindow(const FrontEnd& frontEnd,
                                                                          const Window& window, const Window* previous,
                                                                          const std::shared_ptr<MLMultiArray>& mel) {
    const std::int64_t melRowStride = mel->strides()[1];
    // Window widths run up to 4800 frames. The first window is only 4400 wide (context [0, 4400)),
    // and a last window can be shorter still.
    const std::int64_t width = window.contextEnd - window.contextStart;
    // The frames this window shares with the one before (800 of 4800 in
    // the middle of a recording) are moved to the front, not normalised
    // again.
    std::int64_t shared = 0;
    // This window's context starts inside the previous one, whose columns the mel array still
    // holds. For windows 0 and 1, previous [0,4400) and this [3600,8400) give shared = 4400 − 3600
    // = 800 and shift 3600, so columns 3600–4399 move to 0–799.
    if (previous != nullptr && previous->contextStart <= window.contextStart &&
        window.contextStart < previous->contextEnd) {
        shared = std::min(previous->contextEnd, window.contextEnd) - window.contextStart;
        const std::int64_t shift = window.contextStart - previous->contextStart;
        for (std::int64_t bin = 0; bin < Config::nMels; ++bin) {
            float* row = mel->data<float>() + bin * melRowStride;
            std::memmove(row, row + shift, static_cast<std::size_t>(shared) * sizeof(float));
        }
    }
    // Only the columns after the reused ones are normalised, starting at column `shared`; a first
    // window has shared 0 and writes everything.
    writeNormalized(frontEnd.logMel, frontEnd.statistics, window.contextStart + shared, width - shared,
                    mel->data<float>() + shared, melRowStride);
    // Zeros after the window's frames (only a short last window has any).
    for (std::int64_t bin = 0; bin < Config::nMels; ++bin) {
        float* row = mel->data<float>() + bin * melRowStride;
        std::fill(row + width, row + Config::windowMelFrames, 0.0f);
    }
    // The encoder length is ceil(width / 8). A full window of 4800 frames gives 600; a last window
    // of 1001 frames gives 1008 / 8 = 126.
    const auto length = static_cast<std::int32_t>((width + Config::stack - 1) / Config::stack);
    const auto outputs = predict(*models_.encoder, mel, "mel", Arrays::scalarInt32(length), "enc_len");
    auto output = Arrays::outputArray(*outputs, "states", "Encoder returned no states");

    // Window starts are multiples of 4000, hence of 8: every encoder frame
    // comes from exactly one window's core.
    const std::int64_t offset = (window.start - window.contextStart) / Config::stack;
    // Core bounds in encoder frames, each end rounded up. Core [8000, 9000) gives first 1000 and
    // count 1125 − 1000 = 125, and the next core's first would be 1125, so cores neither overlap
    // nor leave gaps.
    const std::int64_t first = (window.start + Config::stack - 1) / Config::stack;
    const std::int64_t count = (window.end + Config::stack - 1) / Config::stack - first;
    const auto& shape = output->shape();
    const bool floating =
        output->dataType() == MLMultiArrayDataType::float16 || output->dataType() == MLMultiArrayDataType::float32;
    // Shape and type are checked against exactly the frames readCore will read (offset + count),
    // so readCore itself needs no bounds checks.
    if (!floating || shape.size() != 3 || shape[0] < 1 || shape[1] < Config::encoderChannels ||
        shape[2] < offset + count) {
        throw ASRError::processingFailed("Encoder returned states of shape " + Arrays::shapeText(*output) +
                                         " and type " + typeText(*output) + "; expected [1, " +
                                         std::to_string(Config::encoderChannels) + ", at least " +
                                         std::to_string(offset + count) + "] float16 or float32");
    }
    return output;
}

NemotronTranscribeLiteManager::EncoderStates NemotronTranscribeLiteManager::runEncoderLocked(
    std::span<const float> audio) {
    const auto frontEnd = runFrontEnd(audio, false);
    EncoderStates states;
    // ceil(melFrames / 8). This equals the sum of every core's count, because each core's
    // rounded-up end is the next core's first.
    states.frames = (frontEnd.melFrames + Config::stack - 1) / Config::stack;
    states.values.resize(static_cast<std::size_t>(Config::encoderChannels * states.frames));

    // Arrays are made zeroed, and each window writes every column of its input.
    const auto mel = MLMultiArray::make({1, Config::nMels, Config::windowMelFrames}, MLMultiArrayDataType::float32);
    const auto windows = planWindows(frontEnd.melFrames, Config::coreMelFrames, Config::contextMelFrames);
    for (std::size_t index = 0; index < windows.size(); ++index) {
        const Window& window = windows[index];
        // One mel array serves every window. The shared-column move in encodeWindow depends on it
        // still holding the previous window's columns, so windows must run in order.
        const auto output = encodeWindow(frontEnd, window, index > 0 ? &windows[index - 1] : nullptr, mel);
        const std::int64_t first = (window.start + Config::stack - 1) / Config::stack;
        const std::int64_t count = (window.end + Config::stack - 1) / Config::stack - first;
        // Each core lands at column `first` of every channel row, so the rows fill from left to
        // right with no overlap.
        readCore(*output, window, 0, count, states.values.data() + first, states.frames);
    }
    return states;
}

std::vector<std::int32_t> NemotronTranscribeLiteManager::runCtcHead(const EncoderStates& states) {
    std::lock_guard guard(lock_);
    return runCtcHeadLocked(states);
}

void NemotronTranscribeLiteManager::decodeWindow(const Window& window, const std::shared_ptr<MLMultiArray>& input,
                                                 std::vector<std::int32_t>& tokens) {
    const std::int64_t width = window.contextEnd - window.contextStart;
    const auto outputs =
        predict(*models_.ctcHead, input, "states", Arrays::scalarInt32(static_cast<std::int32_t>(width)), "enc_len");
    const auto output = Arrays::outputArray(*outputs, "token_ids", "CTC head returned no token_ids");

    // token_ids run at two steps per encoder frame. lead skips the steps of the context before the
    // core, and steps covers only the core. For start 500 and contextStart 450, lead is 100 and
    // the context steps on both sides are dropped.
    const std::int64_t lead = 2 * (window.start - window.contextStart);
    const std::int64_t steps = 2 * (window.end - window.start);
    // Only the last axis's stride is used, so the ids are read as one run along it whatever the
    // leading dimensions are.
    const std::int64_t stride = output->shape().empty() ? 0 : output->strides().back();
    const std::int64_t lastIndex = lead + steps - 1;
    // stride × lastIndex is the furthest element read below; keeping it under storageCount keeps
    // every read inside the buffer.
    if (output->dataType() != MLMultiArrayDataType::int32 || stride < 1 ||
        stride * lastIndex >= output->storageCount()) {
        throw ASRError::processingFailed("CTC head returned token_ids of shape " + Arrays::shapeText(*output) +
                                         " and type " + typeText(*output) + "; expected int32 with at least " +
                                         std::to_string(lastIndex + 1) + " steps");
    }
    const std::int32_t* ids = output->data<std::int32_t>();
    for (std::int64_t k = 0; k < steps; ++k) {
        // Core steps go to 2 × start onwards. Since cores tile the states, each token slot is
        // written by exactly one window.
        tokens[static_cast<std::size_t>(2 * window.start + k)] = ids[stride * (lead + k)];
    }
}

std::vector<std::int32_t> NemotronTranscribeLiteManager::runCtcHeadLocked(const EncoderStates& states) {
    Arrays::requireModel(models_.ctcHead, "transcribe-lite CTC head");
    const std::int64_t frames = states.frames;
    // values must hold exactly 1280 × frames floats; anything else throws before any window runs.
    if (frames < 0 || static_cast<std::int64_t>(states.values.size()) != Config::encoderChannels * frames) {
        throw std::invalid_argument("runCtcHead needs 1280 channels of encoder states");
    }
    // Two CTC steps per encoder frame, all blank until a window writes its core. With frames 0 no
    // window runs and the result is empty.
    std::vector<std::int32_t> tokens(static_cast<std::size_t>(2 * frames), Config::blankId);
    const auto input =
        MLMultiArray::make({1, Config::encoderChannels, Config::windowEncoderFrames}, MLMultiArrayDataType::float32);
    const std::int64_t channelStride = input->strides()[1];
    // Each window copies its full context width for every channel and zeroes the rest of the 600
    // columns, so nothing from an earlier window reaches the head.
    for (const Window& window : planWindows(frames, Config::coreEncoderFrames, Config::contextEncoderFrames)) {
        const std::int64_t width = window.contextEnd - window.contextStart;
        for (std::int64_t channel = 0; channel < Config::encoderChannels; ++channel) {
            float* row = input->data<float>() + channel * channelStride;
            const float* source = states.channel(channel).data() + window.contextStart;
            std::copy(source, source + width, row);
            std::fill(row + width, row + Config::windowEncoderFrames, 0.0f);
        }
        decodeWindow(window, input, tokens);
    }
    return tokens;
}

std::vector<NemotronTranscribeLiteWord> NemotronTranscribeLiteManager::decodeWords(
    std::span<const std::int32_t> tokenIds, const std::vector<std::string>& vocabulary) {
    std::vector<NemotronTranscribeLiteWord> words;
    // Starts at −1, which no id equals, so the first id is never taken for a repeat.
    std::int64_t previous = -1;
    for (std::size_t step = 0; step < tokenIds.size(); ++step) {
        const std::int64_t id = tokenIds[step];
        const bool repeat = id == previous;
        // Every id ends a run of repeats, also one that says nothing.
        previous = id;
        if (repeat || id == Config::blankId || id < 0 || id >= static_cast<std::int64_t>(vocabulary.size())) continue;
        const std::string& piece = vocabulary[static_cast<std::size_t>(id)];
        // Pieces beginning with '<' are dropped without touching any word.
        if (!piece.empty() && piece.front() == '<') continue;
        // The start time is taken from the CTC step: step 50 gives 50 × 0.04 = 2.0 s.
        const double start = static_cast<double>(step) * Config::ctcFrameSeconds;
        // A piece carrying the word-start marker opens a new word with every leading marker
        // stripped. A piece without it joins the last word, or opens the first word if none exists
        // yet.
        if (piece.starts_with(Config::wordStart)) {
            std::string_view text = piece;
            while (text.starts_with(Config::wordStart)) text.remove_prefix(Config::wordStart.size());
            words.push_back({std::string(text), start, std::nullopt});
        } else if (words.empty()) {
            words.push_back({piece, start, std::nullopt});
        } else {
            words.back().text += piece;
        }
    }
    // A word made only of markers stays empty unless later pieces join it; those still empty are
    // removed here, together with their start times.
    std::erase_if(words, [](const NemotronTranscribeLiteWord& word) { return word.text.empty(); });
    return words;
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeLocked(std::span<const float> audio,
                                                                             bool samplesChecked) {
    requireLoaded(models_);
    const auto t0 = Clock::now();
    const auto frontEnd = runFrontEnd(audio, samplesChecked);
    // ceil(melFrames / 8) encoder frames. Since ceil(ceil(m / 8) / 500) = ceil(m / 4000), the head
    // plans exactly as many windows as the encoder. For 9000 mel frames, both plan 3.
    const std::int64_t frames = (frontEnd.melFrames + Config::stack - 1) / Config::stack;
    // Encoder window k and CTC-head window k have the same core (4000 mel
    // frames are 500 encoder frames), so the head runs one window behind the
    // encoder, as soon as the next core has given the frames of its context:
    // the stitched states of the whole recording (tens of megabytes, each
    // written and read once) are never held, only the head's input.
    const auto encoderWindows = planWindows(frontEnd.melFrames, Config::coreMelFrames, Config::contextMelFrames);
    // Planned over the encoder frames, so headWindows[index] exists for every encoder index used
    // in the loop.
    const auto headWindows = planWindows(frames, Config::coreEncoderFrames, Config::contextEncoderFrames);
    std::vector<std::int32_t> tokens(static_cast<std::size_t>(2 * frames), Config::blankId);
    // Arrays are made zeroed, and each window writes every column of its
    // inputs before a model reads them.
    const auto mel = MLMultiArray::make({1, Config::nMels, Config::windowMelFrames}, MLMultiArrayDataType::float32);
    const auto input =
        MLMultiArray::make({1, Config::encoderChannels, Config::windowEncoderFrames}, MLMultiArrayDataType::float32);
    float* rows = input->data<float>();
    const std::int64_t rowStride = input->strides()[1];
    // The head on the window whose context the input now holds in full.
    const auto decode = [&](const Window& window) {
        const std::int64_t width = window.contextEnd - window.contextStart;
        for (std::int64_t channel = 0; channel < Config::encoderChannels; ++channel) {
            std::fill(rows + channel * rowStride + width, rows + channel * rowStride + Config::windowEncoderFrames,
                      0.0f);
        }
        decodeWindow(window, input, tokens);
    };

    // The front-end time counts as encoder time.
    double encoderSeconds = secondsSince(t0);
    double ctcSeconds = 0.0;
    // At index 0 only core 0 is placed (columns 0–499). At index 1 the first 50 frames of core 1
    // complete head window 0's context [0, 550), which is then decoded. Its last 50 columns become
    // the new front, and core 1 follows them from column 50.
    for (std::size_t index = 0; index < encoderWindows.size(); ++index) {
        const auto tE = Clock::now();
        const auto output =
            encodeWindow(frontEnd, encoderWindows[index], index > 0 ? &encoderWindows[index - 1] : nullptr, mel);
        encoderSeconds += secondsSince(tE);
        const auto tC = Clock::now();
        const Window& head = headWindows[index];
        const std::int64_t lead = head.start - head.contextStart;
        // The previous head window cannot be decoded until this encoder window supplies the frames
        // of context after its core.
        if (index > 0) {
            const Window& previous = headWindows[index - 1];
            const std::int64_t previousEnd = previous.end - previous.contextStart;
            // The previous window's context after its core is the start of
            // this core; the context before this core is the end of that one.
            readCore(*output, encoderWindows[index], 0, previous.contextEnd - previous.end, rows + previousEnd,
                     rowStride);
            decode(previous);
            // Columns previousEnd − lead to previousEnd are the previous core's tail, which is
            // this window's context before its core; they move to column 0. The ranges do not
            // overlap, since previousEnd is at least 500 and lead at most 50.
            for (std::int64_t channel = 0; channel < Config::encoderChannels; ++channel) {
                float* row = rows + channel * rowStride;
                std::copy(row + previousEnd - lead, row + previousEnd, row);
            }
        }
        // Writes this core after its leading context, so the input now holds this window's context
        // before its core and the core itself, but not yet the context after it.
        readCore(*output, encoderWindows[index], 0, head.end - head.start, rows + lead, rowStride);
        ctcSeconds += secondsSince(tC);
    }
    const auto tC = Clock::now();
    // No later encoder window is left to give frames after the last core, and that window's
    // context already ends at the recording's end.
    if (!headWindows.empty()) decode(headWindows.back());
    NemotronTranscribeLiteResult result;
    result.words = decodeWords(tokens, models_.vocabulary);
    ctcSeconds += secondsSince(tC);
    result.timings.encoderSeconds = encoderSeconds;
    result.timings.ctcSeconds = ctcSeconds;
    // The duration is measured over all samples, not just whole hops.
    result.durationSeconds = static_cast<double>(audio.size()) / Config::sampleRate;
    result.timings.totalSeconds = secondsSince(t0);
    return result;
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    return transcribeLocked(audio);
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(const std::filesystem::path& audioURL) {
    // The file is decoded and resampled before transcribe takes the lock, so only the
    // transcription itself holds it.
    const auto samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribe(samples);
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeWithSpeakers(
    std::span<const float> audio, platform::ml::MLComputeUnits diarizerComputeUnits, std::stop_token stopToken) {
    // Refused before the diarizer's models are fetched.
    if (!allSamplesUsable(audio)) throw ASRError::unusableAudioData();
    requireLoaded(models_);
    const auto t0 = Clock::now();
    // On a single processor the two would only take turns on it, each
    // evicting the other's working set from the caches and faulting fresh
    // memory in: there the diarizer fetches and loads its models beside the
    // transcription but diarizes once the transcription has ended.
    const auto turn = std::make_shared<TranscriptionTurn>();
    turn->ended = platform::usableProcessorCount() > 1;
    platform::TaskGroup<Diarization> group(std::move(stopToken));
    // turn is shared, so the flag and condition variable stay alive for whichever side finishes
    // last.
    group.addTask([audio, diarizerComputeUnits, turn](std::stop_token stop) {
        const auto tD = Clock::now();
        // A call that already failed or was cancelled fetches nothing.
        if (stop.stop_requested()) throw platform::CancellationError();
        const auto& config = Nemotron3Config::offline();
        // A fetch in progress ends when the task is cancelled.
        auto models = Nemotron3Models::loadFromHuggingFace(config, std::nullopt, diarizerComputeUnits, {}, stop);
        {
            std::unique_lock lock(turn->mutex);
            // The wait returns once the transcription has ended or once a stop is requested,
            // whichever comes first.
            turn->changed.wait(lock, stop, [&] { return turn->ended; });
        }
        // A stop that ended the wait is turned into a cancellation here, before any diarization
        // runs.
        if (stop.stop_requested()) throw platform::CancellationError();
        Nemotron3Diarizer diarizer(config, std::move(models));
        auto output = diarizer.processComplete(audio);
        return Diarization{std::move(output.probabilities), output.frameCount, secondsSince(tD)};
    });

    NemotronTranscribeLiteResult result;
    try {
        std::lock_guard guard(lock_);
        // The samples were already checked on entry, so the front end skips the second scan.
        result = transcribeLocked(audio, true);
    } catch (...) {
        // The diarizer is cancelled and awaited so that no task still reads the audio after the
        // error propagates.
        group.cancelAll();
        group.waitForAll();
        throw;
    }
    {
        // The flag is set under the mutex before notifying, so a diarizer that checks the
        // predicate cannot miss the change.
        std::lock_guard lock(turn->mutex);
        turn->ended = true;
    }
    turn->changed.notify_all();
    // The manager is not held while the diarizer finishes.
    auto diarization = *group.next();

    // The same count transcribeLocked used for its frames: samples / 160 mel frames, then ceil
    // over 8.
    const std::int64_t encoderFrames =
        (static_cast<std::int64_t>(audio.size()) / Config::hopLength + Config::stack - 1) / Config::stack;
    const auto speakers = assignSpeakers(result.words, diarization.probabilities, diarization.frameCount, encoderFrames,
                                         Config::numSpeakers);
    for (std::size_t index = 0; index < result.words.size(); ++index) result.words[index].speaker = speakers[index];
    result.timings.diarizerSeconds = diarization.seconds;
    result.timings.totalSeconds = secondsSince(t0);
    return result;
}

std::vector<int> NemotronTranscribeLiteManager::assignSpeakers(const std::vector<NemotronTranscribeLiteWord>& words,
                                                               std::span<const float> probabilities,
                                                               std::int64_t frameCount, std::int64_t encoderFrames,
                                                               std::int64_t numSpeakers) {
    std::vector<int> speakers(words.size(), 0);
    // With no encoder frames or no speaker slots, every word gets slot 0.
    if (encoderFrames < 1 || numSpeakers < 1) return speakers;
    const auto S = static_cast<std::size_t>(numSpeakers);
    const auto E = static_cast<std::size_t>(encoderFrames);
    // Never read past what the diarizer gave.
    const auto F = static_cast<std::size_t>(
        std::clamp<std::int64_t>(frameCount, 0, static_cast<std::int64_t>(probabilities.size() / S)));

    // Pool the 10 ms frames eight at a time into 80 ms rows; a short last
    // group is averaged over the frames it has.
    constexpr std::size_t pool = 8;
    // ceil(F / 8). For F = 1003 this gives 126 rows, the last one averaging 3 frames. Rows beyond
    // E are not filled.
    const std::size_t pooledRows = (F + pool - 1) / pool;
    Matrix<float> activity(E, S, 0.0f);
    for (std::size_t row = 0; row < std::min(pooledRows, E); ++row) {
        const std::size_t first = row * pool;
        const std::size_t last = std::min(first + pool, F);
        for (std::size_t speaker = 0; speaker < S; ++speaker) {
            float sum = 0.0f;
            for (std::size_t frame = first; frame < last; ++frame) sum += probabilities[frame * S + speaker];
            activity(row, speaker) = sum / static_cast<float>(last - first);
        }
    }
    // Too few rows: the last pooled row stands for the rest (none: zeros).
    for (std::size_t row = pooledRows; row < E && pooledRows > 0; ++row) {
        for (std::size_t speaker = 0; speaker < S; ++speaker)
            activity(row, speaker) = activity(pooledRows - 1, speaker);
    }

    const float threshold = Config::speakerActivityThreshold;
    // A speaker active above the threshold in fewer than 25 of the E rows is zeroed in every row,
    // so it can never win a row.
    for (std::size_t speaker = 0; speaker < S; ++speaker) {
        std::int64_t active = 0;
        for (std::size_t row = 0; row < E; ++row) active += activity(row, speaker) > threshold ? 1 : 0;
        if (active < Config::minSpeakerFrames) {
            for (std::size_t row = 0; row < E; ++row) activity(row, speaker) = 0.0f;
        }
    }

    // The most active speaker above the threshold in a row (the lowest slot
    // on ties), or -1.
    const auto candidate = [&](std::int64_t row) {
        int best = -1;
        float bestValue = threshold;
        for (std::size_t speaker = 0; speaker < S; ++speaker) {
            const float value = activity(static_cast<std::size_t>(row), speaker);
            if (value > bestValue) {
                best = static_cast<int>(speaker);
                bestValue = value;
            }
        }
        return best;
    };

    const auto lastRow = static_cast<std::int64_t>(E) - 1;
    // A word with no candidate within the search takes the previous word's speaker; the first such
    // word gets slot 0.
    int previous = 0;
    for (std::size_t index = 0; index < words.size(); ++index) {
        // A start of 2.0 s gives position 25, which is encoder row 25.
        const double position = words[index].start / Config::encoderFrameSeconds;
        // Toward zero, in double precision; anything outside the rows (or no
        // number at all) is held to them.
        std::int64_t row = 0;
        if (position >= static_cast<double>(lastRow)) {
            row = lastRow;
        } else if (position > 0) {
            row = static_cast<std::int64_t>(position);
        }
        int speaker = -1;
        // The search moves outwards one row at a time, trying the earlier row before the later one
        // at each distance, and stops at the first row that has a candidate, up to 12 rows either
        // side.
        for (std::int64_t distance = 0; distance <= Config::speakerSearchFrames && speaker < 0; ++distance) {
            if (row - distance >= 0) speaker = candidate(row - distance);
            if (speaker < 0 && row + distance <= lastRow) speaker = candidate(row + distance);
        }
        speakers[index] = speaker < 0 ? previous : speaker;
        previous = speakers[index];
    }
    return speakers;
}

}  // namespace sonvex
