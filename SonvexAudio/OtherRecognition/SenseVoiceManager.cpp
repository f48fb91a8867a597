/*
 * Runs SenseVoice recognition. A public transcribe takes the lock, then transcribeLocked checks
 * the models and scales the audio through the preprocessor. It pads the features to an encoder
 * frame bucket, runs the encoder to CTC logits and decodes them greedily. It then splits special
 * tags from the text and scores the language, emotion and event tags from the first logit rows.
 * The constructor reads the frame buckets once from the encoder's input description, falling back
 * to the defaults. The models, query values, candidates and buckets are not changed after
 * construction; the lock makes transcriptions run one at a time.
 */
#include "SonvexAudio/OtherRecognition/SenseVoiceManager.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayUtilities.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/SpecialTokens.hpp"
#include "SonvexAudio/OtherRecognition/StackedFeatureArrays.hpp"
#include "SonvexAudio/Vocabulary/CtcDecoding.hpp"

namespace sonvex {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLMultiArrayShapeConstraintType;
namespace Arrays = StackedFeatureArrays;

namespace {

// Tags listed here win over other tags when choosing the language.
constexpr std::array<std::string_view, 6> knownLanguages = {"zh", "en", "yue", "ja", "ko", "nospeech"};
// Rows read for the tag scores; the fourth (text normalisation) is not scored.
constexpr std::int64_t scoredRows = 4;

std::vector<std::int64_t> defaultBuckets() {
    return {SenseVoiceConfig::buckets.begin(), SenseVoiceConfig::buckets.end()};
}

// Rows of logits, however few, before any is read.
void requireLogitRows(const MLMultiArray& logits) {
    const auto& shape = logits.shape();
    // Needs rank 3 with at least one batch and one vocabulary entry; a frame count of 0 passes.
    if (shape.size() < 3 || shape[0] < 1 || shape[2] < 1) {
        throw ASRError::processingFailed("SenseVoice encoder `ctc_logits` has shape " + Arrays::shapeText(logits) +
                                         "; expected [1, T, V]");
    }
}

}  // namespace

std::optional<SenseVoiceTagScore> SenseVoiceTranscription::emotion() const {
    // The first emotion entry as given by SenseVoiceTagScoring::scores; none when there are no
    // candidates.
    if (scores.emotion.empty()) return std::nullopt;
    return scores.emotion.front();
}

std::optional<SenseVoiceTagScore> SenseVoiceTranscription::event() const {
    if (scores.event.empty()) return std::nullopt;
    return scores.event.front();
}

// The last two initialisers read `models_`, the moved-in record, not the parameter it was moved
// from. A null encoder gives the default buckets.
SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)),
      language_(language),
      textNorm_(textNorm),
      tagCandidates_(SenseVoiceTagScoring::candidates(models_.vocabulary)),
      encoderFrameCounts_(models_.encoder ? readEncoderFrameCounts(*models_.encoder) : defaultBuckets()) {}

std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const ProgressHandler& progressHandler,
                                                           std::stop_token stopToken) {
    // Uses the constructor's default language and text-normalisation query values.
    return std::make_unique<SenseVoiceManager>(
        SenseVoiceModels::downloadAndLoad(precision, progressHandler, std::move(stopToken)));
}

// An unspecified constraint contributes its one fixed shape, an enumerated one all its shapes, and
// a range the defaults. The middle size of each rank-3 shape is kept; the set sorts ascending and
// drops duplicates. Shapes [1,256,560] and [1,128,560] give {128, 256}, so back() is the longest.
std::vector<std::int64_t> SenseVoiceManager::readEncoderFrameCounts(const platform::ml::MLModel& encoder) {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    const auto speech = inputs.find("speech");
    if (speech == inputs.end() || !speech->second.multiArrayConstraint) return defaultBuckets();
    const auto& constraint = *speech->second.multiArrayConstraint;
    std::vector<std::vector<std::int64_t>> shapes;
    switch (constraint.shapeConstraint.type) {
        case MLMultiArrayShapeConstraintType::unspecified:
            shapes = {constraint.shape};
            break;
        case MLMultiArrayShapeConstraintType::enumerated:
            shapes = constraint.shapeConstraint.enumeratedShapes;
            break;
        case MLMultiArrayShapeConstraintType::range:
            return defaultBuckets();
    }
    std::set<std::int64_t> counts;
    for (const auto& shape : shapes) {
        if (shape.size() == 3) counts.insert(shape[1]);
    }
    if (counts.empty()) return defaultBuckets();
    return {counts.begin(), counts.end()};
}

std::shared_ptr<MLMultiArray> SenseVoiceManager::runPreprocessor(std::span<const float> audio) const {
    // Every transcription starts here: a NaN, an infinity or a sample past
    // the SDK's range is refused before any model hears it.
    Arrays::requireModel(models_.preprocessor, "SenseVoice preprocessor");
    // Refused before any model runs.
    if (!allSamplesUsable(audio)) throw ASRError::unusableAudioData();
    const auto count = static_cast<std::int64_t>(audio.size());
    auto waveform = MLMultiArray::make({1, count}, MLMultiArrayDataType::float32);
    float* samples = waveform->data<float>();
    for (std::int64_t index = 0; index < count; ++index)
        samples[index] = audio[static_cast<std::size_t>(index)] * SenseVoiceConfig::waveformScale;
    const auto outputs = models_.preprocessor->prediction(MLDictionaryFeatureProvider({{"waveform", waveform}}));
    return Arrays::outputArray(*outputs, "features", "SenseVoice preprocessor produced no `features`");
}

std::pair<std::shared_ptr<MLMultiArray>, std::int64_t> SenseVoiceManager::runEncoder(
    const MLMultiArray& features) const {
    Arrays::requireModel(models_.encoder, "SenseVoice encoder");
    const std::int64_t frames =
        Arrays::featureFrames(features, SenseVoiceConfig::featureDim, "SenseVoice preprocessor");
    const std::int64_t longest = encoderFrameCounts_.empty() ? SenseVoiceConfig::maxFrames : encoderFrameCounts_.back();
    std::int64_t kept = frames;
    // Longer input is cut: 2000 frames with a longest bucket of 1800 keeps 1800 and logs a
    // warning.
    if (frames > longest) {
        logger_.warning("Audio exceeds max length; truncating " + std::to_string(frames) + " \u2192 " +
                        std::to_string(longest) + " frames");
        kept = longest;
    }
    // The smallest frame count at least `kept`; the features are padded to it.
    const std::int64_t bucket = Arrays::firstCountAtLeast(encoderFrameCounts_, kept);
    const auto speech = Arrays::paddedFeatures(features, kept, bucket, SenseVoiceConfig::featureDim);
    // `speech_lengths` carries the kept count, not the bucket size.
    const auto outputs = models_.encoder->prediction(MLDictionaryFeatureProvider({
        {"speech", speech},
        {"speech_lengths", Arrays::scalarInt32(static_cast<std::int32_t>(kept))},
        {"language", Arrays::scalarInt32(language_)},
        {"textnorm", Arrays::scalarInt32(textNorm_)},
    }));
    auto logits = Arrays::outputArray(*outputs, "ctc_logits", "SenseVoice encoder produced no `ctc_logits`");
    requireLogitRows(*logits);
    // Valid logit rows are the kept frames plus the 4 query outputs in front.
    return {std::move(logits), kept + SenseVoiceConfig::numQueryTokens};
}

std::string SenseVoiceManager::decodeText(const MLMultiArray& logits, std::int64_t validFrames) const {
    requireLogitRows(logits);
    // Never reads past the logits' frame count.
    const std::int64_t rows = std::clamp<std::int64_t>(validFrames, 0, logits.shape()[1]);
    std::vector<int> ids;
    int previous = -1;
    for (const int id : argmaxPerRow(logits, rows)) {
        // Greedy CTC decoding: blanks and repeats are dropped. `previous` is also updated on a
        // blank, so "a, blank, a" keeps both a's.
        if (id != SenseVoiceConfig::blankId && id != previous) ids.push_back(id);
        previous = id;
    }
    return decodeCtcTokenIds(ids, models_.vocabulary);
}

SenseVoiceTranscription SenseVoiceManager::transcribeLocked(std::span<const float> audio) const {
    // A default or partial record is refused before any model runs.
    Arrays::requireModel(models_.preprocessor, "SenseVoice preprocessor");
    Arrays::requireModel(models_.encoder, "SenseVoice encoder");
    // No samples, nothing said: the preprocessor takes at least one.
    if (audio.empty()) return {};
    const auto features = runPreprocessor(audio);
    const auto [logits, valid] = runEncoder(*features);

    auto result = splitTags(decodeText(*logits, valid));
    result.scores = scoreTags(*logits, valid, tagCandidates_);
    return result;
}

SenseVoiceTranscription SenseVoiceManager::splitTags(const std::string& decoded) {
    SenseVoiceTranscription result;
    for (const auto& token : findSpecialTokens(decoded)) result.tags.push_back(token.name);
    // The text is what remains after the special tokens are removed, with blanks trimmed from both
    // ends.
    result.text = platform::unicode::trimmingBlanks(removingSpecialTokens(decoded));
    for (const auto& tag : result.tags) {
        if (std::find(knownLanguages.begin(), knownLanguages.end(), tag) != knownLanguages.end()) {
            result.language = tag;
            break;
        }
    }
    // With no known language tag, the first tag of any kind is used.
    if (!result.language && !result.tags.empty()) result.language = result.tags.front();
    return result;
}

SenseVoiceTagScores SenseVoiceManager::scoreTags(const MLMultiArray& logits, std::int64_t validFrames,
                                                 const SenseVoiceTagScoring::Candidates& candidates) {
    requireLogitRows(logits);
    // At most the 4 query rows, fewer if fewer rows are valid. Fewer than 3 rows give empty
    // scores.
    const auto rows = floatRows(logits, std::min(scoredRows, validFrames));
    if (rows.rows() < 3) return SenseVoiceTagScores::empty();
    return {SenseVoiceTagScoring::scores(rows[0], candidates.language),
            SenseVoiceTagScoring::scores(rows[1], candidates.emotion),
            SenseVoiceTagScoring::scores(rows[2], candidates.event)};
}

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(std::span<const float> audio) {
    // The lock serialises calls; transcribeLocked itself takes no lock.
    std::lock_guard guard(lock_);
    return transcribeLocked(audio);
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) { return transcribeDetailed(audio).text; }

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    // The file is resampled first, then goes through the locked path.
    return transcribe(AudioConverter().resampleAudioFile(audioURL));
}

}  // namespace sonvex
