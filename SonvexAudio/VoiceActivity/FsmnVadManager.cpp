/*
 * Turns 16 kHz mono samples into FSMN frame scores and then into speech segments. scoresLocked
 * cuts the signal into windows of windowSamples that overlap by overlapFrames frames, and
 * scoreWindow runs each window through the preprocessor and then the scorer. FsmnSegmentBuilder
 * turns the joined scores into segments. The public calls check the samples before taking lock_,
 * so one scoring run happens at a time and nothing carries over between calls.
 */
#include "SonvexAudio/VoiceActivity/FsmnVadManager.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/VoiceActivity/FsmnSegmentBuilder.hpp"

namespace sonvex {
namespace {

using platform::ml::MLFeatureType;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Returns null when the output is absent or is not a multi-array, so each caller can throw its own
// message.
std::shared_ptr<MLMultiArray> arrayOutput(const platform::ml::MLFeatureProvider& outputs, std::string_view name) {
    const auto value = outputs.featureValue(name);
    if (!value || value->type() != MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

}  // namespace

FsmnVadManager::FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}

// Uses the models already in the repository folder, or downloads them first, and then loads both.
std::unique_ptr<FsmnVadManager> FsmnVadManager::load(const ProgressHandler& progressHandler,
                                                     const std::optional<std::filesystem::path>& modelsDirectory,
                                                     std::stop_token stopToken) {
    return std::make_unique<FsmnVadManager>(
        FsmnVadModels::load(FsmnVadModels::download(false, progressHandler, modelsDirectory, std::move(stopToken))));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) {
    // Bad samples are rejected before the lock is taken, so an invalid call never waits on a
    // running one.
    if (!allSamplesUsable(audio)) throw ASRError::unusableAudioData();
    std::lock_guard guard(lock_);
    return FsmnSegmentBuilder::segments(scoresLocked(audio));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const std::filesystem::path& audioURL) {
    // Does not take the lock itself; the span overload takes it once the file has been decoded.
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return detect(std::span<const float>(samples));
}

std::vector<float> FsmnVadManager::scores(std::span<const float> audio) {
    if (!allSamplesUsable(audio)) throw ASRError::unusableAudioData();
    std::lock_guard guard(lock_);
    return scoresLocked(audio);
}

// Joins the per-window scores into one score per 160-sample frame. Each later window starts
// overlapFrames frames before the end of the frames already kept, and those first frames are
// dropped. If the first window yields 3052 frames (488320 / 160), the next one starts at (3052 -
// 2) * 160 = 488000, so it begins 320 samples before the first window ended.
std::vector<float> FsmnVadManager::scoresLocked(std::span<const float> audio) {
    std::vector<float> scores;
    const auto length = static_cast<std::int64_t>(audio.size());
    std::int64_t start = 0;
    bool first = true;
    while (start < length) {
        const std::int64_t end = std::min(start + windowSamples, length);
        std::vector<float> window =
            scoreWindow(audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        if (!first) {
            // A later window that gives no more than the overlap adds nothing new, so scoring
            // stops there.
            if (static_cast<std::int64_t>(window.size()) <= overlapFrames) break;
            scores.insert(scores.end(), window.begin() + overlapFrames, window.end());
        } else {
            scores.insert(scores.end(), window.begin(), window.end());
        }
        // The last window is never followed by another, so the start check below only guards
        // windows that are not last.
        if (end == length) break;
        // An empty or very short window gives a start of zero or less, for example (0 - 2) * 160 =
        // -320.
        const std::int64_t next = (static_cast<std::int64_t>(scores.size()) - overlapFrames) * frameSamples;
        // A window too short to move on would be scored again for ever, or
        // from before the audio.
        if (next <= start) {
            throw ASRError::processingFailed("FSMN-VAD window at sample " + std::to_string(start) + " gave " +
                                             std::to_string(window.size()) +
                                             " frames; the next window would not start after it");
        }
        start = next;
        first = false;
    }
    return scores;
}

// Scores one window, which yields at most maxFrames frames. The frame count comes from the
// preprocessor, and the scorer is run at the smallest fixed length that holds those frames.
std::vector<float> FsmnVadManager::scoreWindow(std::span<const float> window) {
    constexpr auto f32 = MLMultiArrayDataType::float32;
    const auto waveform = MLMultiArray::make({1, static_cast<std::int64_t>(window.size())}, f32);
    float* samples = waveform->data<float>();
    // Rescales samples at full scale 1 to the 16-bit integer range that the preprocessor takes.
    for (std::size_t index = 0; index < window.size(); ++index) samples[index] = window[index] * 32768.0f;
    const auto preprocessed =
        models_.preprocessor->prediction(platform::ml::MLDictionaryFeatureProvider({{"waveform", waveform}}));
    const auto features = arrayOutput(*preprocessed, "features");
    if (!features) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");

    // The frames are the second dimension of the features. A shape with fewer than two dimensions
    // counts as zero frames, and the window then adds no scores.
    const std::int64_t frames = features->shape().size() >= 2 ? features->shape()[1] : 0;
    if (frames <= 0) return {};
    if (frames > maxFrames) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(frames) +
                                         " frames; at most " + std::to_string(maxFrames));
    }
    const std::int64_t values = frames * featureSize;
    // The copy below reads frames * featureSize values, so fewer values than that would read past
    // the data.
    if (features->count() < values) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(features->count()) +
                                         " feature values for " + std::to_string(frames) + " frames; " +
                                         std::to_string(values) + " needed");
    }
    // This search always succeeds, because frames was checked above to be at most maxFrames, the
    // last length. For example, 1100 frames pick a batch of 2048, and only the first 1100 rows are
    // filled.
    const std::int64_t batch = *std::find_if(std::begin(scorerLengths), std::end(scorerLengths),
                                             [&](std::int64_t length) { return length >= frames; });
    const auto feats = MLMultiArray::make({1, batch, featureSize}, f32);
    // The fast copy needs float32 values laid out contiguously. Any other layout goes element by
    // element through value().
    if (features->dataType() == f32 && features->isContiguous()) {
        std::memcpy(feats->data<float>(), features->data<float>(), static_cast<std::size_t>(values) * sizeof(float));
    } else {
        float* target = feats->data<float>();
        for (std::int64_t index = 0; index < values; ++index)
            target[index] = static_cast<float>(features->value(index));
    }

    const auto scored = models_.scorer->prediction(platform::ml::MLDictionaryFeatureProvider({{"feats", feats}}));
    const auto scores = arrayOutput(*scored, "scores");
    if (!scores) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
    const auto& shape = scores->shape();
    // Expects a [batch, frames, channels] shape. Any other shape counts as zero frames and fails
    // the check below.
    const std::int64_t scoredFrames = shape.size() == 3 && shape[0] > 0 && shape[2] > 0 ? shape[1] : 0;
    if (scoredFrames < frames) {
        throw ASRError::processingFailed("FSMN-VAD scorer produced " + std::to_string(scoredFrames) +
                                         " frames of scores for " + std::to_string(frames) + " frames");
    }
    const std::int64_t channels = shape[2];
    std::vector<float> result(static_cast<std::size_t>(frames));
    // Keeps channel 0 of each real frame in the first batch entry and ignores the padded frames
    // beyond `frames`.
    if (scores->dataType() == f32 && scores->isContiguous()) {
        const float* data = scores->data<float>();
        for (std::int64_t frame = 0; frame < frames; ++frame)
            result[static_cast<std::size_t>(frame)] = data[frame * channels];
    } else {
        for (std::int64_t frame = 0; frame < frames; ++frame) {
            const std::int64_t index[] = {0, frame, 0};
            result[static_cast<std::size_t>(frame)] = static_cast<float>(scores->value(index));
        }
    }
    return result;
}

}  // namespace sonvex
