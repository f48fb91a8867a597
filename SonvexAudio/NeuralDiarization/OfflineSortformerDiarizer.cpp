/*
 * Runs whole-recording Sortformer diarization. processComplete checks the audio and, when needed,
 * resamples it to 16 kHz mono. It computes one centre-padded log-mel matrix, asks planWindows for
 * overlapping windows and runs each through the installed models under the lock. Each later
 * window's speaker columns are reordered with bestSpeakerPermutation against the rows already
 * merged, overlapping rows are averaged, and a timeline is built from the result. The initialize
 * calls load models outside the lock and take it only to store them; a run before any of them
 * throws notInitialized.
 */
#include "SonvexAudio/NeuralDiarization/OfflineSortformerDiarizer.hpp"

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace sonvex {

namespace {

using Config = OfflineSortformerConfig;

// Without a configuration, the defaults are used for the model's four slots and its 0.08 s frames.
DiarizerTimelineConfig timelineFor(const std::optional<DiarizerTimelineConfig>& given) {
    if (!given) return DiarizerTimelineConfig::defaultConfig(Config::numSpeakers, Config::frameDurationSeconds());
    // A timeline of fewer slots would read the 4-slot matrix as more frames.
    auto config = *given;
    config.numSpeakers = Config::numSpeakers;
    return config;
}

// Builds a new converter to the model's 16000 Hz mono at balanced quality; both processComplete
// overloads build one per call.
AudioConverter targetConverter() {
    return AudioConverter(AudioConverter::Format{static_cast<double>(Config::sampleRate), 1},
                          AudioConverter::ResamplerQuality::balanced);
}

// Depth-first over the assignments by swaps, the identity first; a later
// assignment wins only with a strictly larger sum.
void search(std::vector<std::int64_t>& sigma, std::size_t depth, const std::vector<float>& scores, std::size_t H,
            float& best, std::vector<std::int64_t>& bestSigma) {
    // At a full assignment, previous column j is paired with current column sigma[j], and the pair
    // scores are summed and compared with the best so far; with four speakers, 24 assignments are
    // visited.
    if (depth == H) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < H; ++j) sum += scores[j * H + static_cast<std::size_t>(sigma[j])];
        if (sum > best) {
            best = sum;
            bestSigma = sigma;
        }
        return;
    }
    // Each entry from depth onward is swapped into place in turn and swapped back after the
    // recursion, so sigma is restored for the caller. Since i = 0 swaps nothing, the identity is
    // the first full assignment reached.
    for (std::size_t i = 0; i < H - depth; ++i) {
        std::swap(sigma[depth], sigma[depth + i]);
        search(sigma, depth + 1, scores, H, best, bestSigma);
        std::swap(sigma[depth], sigma[depth + i]);
    }
}

}  // namespace

OfflineSortformerDiarizer::OfflineSortformerDiarizer(const OfflineSortformerConfig& config,
                                                     const std::optional<DiarizerTimelineConfig>& timelineConfig)
    : config_(config), timelineConfig_(timelineFor(timelineConfig)) {}

// The model is loaded before the lock is taken, so a slow load or compile does not block
// isAvailable() or a running diarization. A later call replaces the installed models.
void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath,
                                           platform::ml::MLComputeUnits computeUnits) {
    auto models = OfflineSortformerModels::load(config_, modelPath, computeUnits);
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
}

// If the hub load throws, models_ is left as it was, because the store happens only afterwards.
void OfflineSortformerDiarizer::initializeFromHuggingFace(platform::ml::MLComputeUnits computeUnits,
                                                          const ProgressHandler& progressHandler,
                                                          std::stop_token stop) {
    auto models =
        OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits, progressHandler, stop);
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
}

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

OfflineSortformerDiarizer::WindowPlan OfflineSortformerDiarizer::planWindows(std::int64_t melFrames,
                                                                             const OfflineSortformerConfig& config) {
    constexpr std::int64_t W = Config::windowOutputFrames;
    constexpr std::int64_t s = Config::subsamplingFactor;
    WindowPlan plan;
    // Zero or negative frame counts give an empty plan, with zero output frames and zero overlap.
    if (melFrames < 1) return plan;
    // The overlap is held below W, so the step is at least one output frame (8 mel frames); a
    // negative overlap counts as 0. With the default of 100, step = (384 − 100) × 8 = 2272 mel
    // frames.
    const std::int64_t ov = std::min(W - 1, config.overlapOutputFrames);
    plan.overlapFrames = std::max<std::int64_t>(0, ov);
    const std::int64_t step = (W - plan.overlapFrames) * s;
    // Each output frame covers 8 mel frames, rounded up: 5000 mel frames give 625.
    plan.outputFrames = (melFrames + s - 1) / s;
    // Windows start at multiples of step and run at most 3072 frames. The loop stops at the first
    // short window or when the next start would reach the end. With 5000 frames and the default
    // overlap, this gives {0, 3072} and then {2272, 2728}, which is short. With overlap 0 and
    // exactly 3072 frames, the next start equals the end, so only one window is made.
    for (std::int64_t start = 0;; start += step) {
        const std::int64_t rest = melFrames - start;
        plan.windows.push_back({start, std::min(rest, Config::windowMelFrames)});
        if (rest < Config::windowMelFrames || start + step >= melFrames) break;
    }
    return plan;
}

std::vector<std::int64_t> OfflineSortformerDiarizer::bestSpeakerPermutation(std::span<const float> previous,
                                                                            std::span<const float> current,
                                                                            std::int64_t frameCount,
                                                                            std::int64_t numSpeakers) {
    // Zero speakers give an empty mapping; too few frames in either span give the identity, which
    // leaves every column where it is.
    if (numSpeakers <= 0) return {};
    const auto H = static_cast<std::size_t>(numSpeakers);
    std::vector<std::int64_t> identity(H);
    std::iota(identity.begin(), identity.end(), 0);
    if (frameCount < 1 || previous.size() < static_cast<std::size_t>(frameCount) * H ||
        current.size() < static_cast<std::size_t>(frameCount) * H) {
        return identity;
    }
    // scores[j·H + k] sums, over the frames, previous column j times current column k, which
    // measures how much the two are active together. Zero previous values are skipped because they
    // add nothing.
    std::vector<float> scores(H * H, 0.0f);
    for (std::size_t i = 0; i < static_cast<std::size_t>(frameCount); ++i) {
        for (std::size_t j = 0; j < H; ++j) {
            const float p = previous[i * H + j];
            if (p == 0.0f) continue;
            for (std::size_t k = 0; k < H; ++k) scores[j * H + k] += p * current[i * H + k];
        }
    }
    std::vector<std::int64_t> sigma = identity;
    std::vector<std::int64_t> bestSigma = identity;
    float best = std::numeric_limits<float>::lowest();
    // best starts at the lowest float, so the identity, which is reached first, always sets it.
    search(sigma, 0, scores, H, best, bestSigma);
    std::vector<std::int64_t> result(H);
    // bestSigma maps merged columns to current ones, so inverting it gives each current column its
    // merged column. For example, bestSigma {1, 2, 0, 3} gives result {2, 0, 1, 3}, and current
    // column 0 is written to merged column 2.
    for (std::size_t j = 0; j < H; ++j) result[static_cast<std::size_t>(bestSigma[j])] = static_cast<std::int64_t>(j);
    return result;
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate,
                                                                             std::stop_token stop) {
    // A NaN, an infinity or a sample near the float range would poison
    // every feature it reaches.
    if (!allSamplesUsable(samples)) throw SortformerError::invalidAudioData();
    // The lock is held from here to the return, across resampling, the mel transform and every
    // window.
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    std::vector<float> converted;
    // Audio is resampled only when a rate is given and it differs from 16000. converted keeps the
    // new samples alive while samples views them.
    if (sourceSampleRate && *sourceSampleRate != static_cast<double>(Config::sampleRate) && !samples.empty()) {
        converted = targetConverter().resample(samples, *sourceSampleRate);
        samples = converted;
    }
    if (samples.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    // The result is frame-major, 128 values per frame, as the window subspans below assume.
    auto mel = melSpectrogram_.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const std::int64_t F = mel.melLength;
    if (F < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    constexpr std::int64_t M = Config::melFeatures;
    constexpr std::int64_t H = Config::numSpeakers;
    constexpr std::int64_t s = Config::subsamplingFactor;
    const auto plan = planWindows(F, config_);
    const std::int64_t T = plan.outputFrames;
    // merged holds T rows of four speaker values; filled marks the rows that an earlier window has
    // already written.
    std::vector<float> merged(static_cast<std::size_t>(T * H), 0.0f);
    std::vector<bool> filled(static_cast<std::size_t>(T), false);
    for (std::size_t w = 0; w < plan.windows.size(); ++w) {
        // Cancellation is checked once before each window, so a window that has started runs to
        // its end.
        if (stop.stop_requested()) throw platform::CancellationError();
        const auto [start, n] = plan.windows[w];
        const auto preds =
            models_->runOffline(std::span<const float>(mel.mel).subspan(static_cast<std::size_t>(start * M),
                                                                        static_cast<std::size_t>(n * M)),
                                n);
        // A window of n mel frames yields ⌈n ÷ 8⌉ usable rows, capped at 384; for example, 2728
        // frames give 341. Prediction rows past these are ignored.
        const std::int64_t valid = std::min((n + s - 1) / s, Config::windowOutputFrames);
        if (static_cast<std::int64_t>(preds.size()) < valid * H) {
            throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(preds.size()) +
                                                   " values, expected " + std::to_string(valid * H));
        }
        // start is a multiple of the step, which is itself a multiple of 8, so first is exact; the
        // second default window starts at output row 284.
        const std::int64_t first = start / s;
        std::vector<std::int64_t> perm(static_cast<std::size_t>(H));
        std::iota(perm.begin(), perm.end(), 0);
        // Only later windows are realigned, and only over rows they share with what is already
        // merged. For the default second window, m = min(T − 284, valid, 100), which covers rows
        // 284 to 383 when enough frames follow.
        if (w > 0 && plan.overlapFrames > 0) {
            const std::int64_t m = std::min({T - first, valid, plan.overlapFrames});
            if (m > 0) {
                perm =
                    bestSpeakerPermutation(std::span<const float>(merged).subspan(static_cast<std::size_t>(first * H),
                                                                                  static_cast<std::size_t>(m * H)),
                                           std::span<const float>(preds).first(static_cast<std::size_t>(m * H)), m, H);
            }
        }
        // Rows past T are dropped. A row written before is averaged with the new value, so 0.8 and
        // 0.4 give 0.6. A row written by three windows a, b, c ends as a/4 + b/4 + c/2.
        for (std::int64_t i = 0; i < valid && first + i < T; ++i) {
            const auto row = static_cast<std::size_t>(first + i);
            for (std::int64_t k = 0; k < H; ++k) {
                float& target = merged[row * H + static_cast<std::size_t>(perm[static_cast<std::size_t>(k)])];
                const float value = preds[static_cast<std::size_t>(i * H + k)];
                target = filled[row] ? (target + value) * 0.5f : value;
            }
            filled[row] = true;
        }
    }
    logger_.info("Offline diarization: " + std::to_string(plan.windows.size()) + " window(s), " + std::to_string(T) +
                 " frames");
    auto timeline = std::make_shared<DiarizerTimeline>(timelineConfig_);
    timeline->rebuild(std::move(merged), {}, false, true);
    return timeline;
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                             std::stop_token stop) {
    // The file is converted to 16000 Hz mono here, so the samples overload is given no source rate
    // and does not resample again.
    const auto samples = targetConverter().resampleAudioFile(audioFile);
    return processComplete(samples, std::nullopt, stop);
}

}  // namespace sonvex
