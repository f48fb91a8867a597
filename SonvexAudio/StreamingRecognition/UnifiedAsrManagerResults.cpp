// The result side of the unified offline recogniser: text, token timings,
// detailed results and vocabulary rescoring.
#include <chrono>

#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrUtils.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedText.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex {

namespace {

// Keeps only the ids, in the merged order, for the tokenizer's decode; frames and confidences are
// left behind.
std::vector<std::int64_t> idsOf(const std::vector<WindowToken>& tokens) {
    std::vector<std::int64_t> ids;
    ids.reserve(tokens.size());
    for (const WindowToken& token : tokens) ids.push_back(token.token);
    return ids;
}

}  // namespace

// Seconds of audio from the sample count alone: 32000 samples at 16000 Hz give 2.0 s. This is both
// the result's duration and the limit for the last token's end.
double UnifiedAsrManager::audioDuration(std::size_t sampleCount) const {
    return static_cast<double>(sampleCount) / static_cast<double>(config_.sampleRate);
}

// One encoder frame in seconds, the factor that turns a token's frame index into time: 1280 /
// 16000 = 0.08 s with the defaults.
double UnifiedAsrManager::frameDuration() const {
    return static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
}

std::vector<TokenTiming> UnifiedAsrManager::makeTokenTimings(const std::vector<WindowToken>& tokens,
                                                             const Tokenizer& vocabulary,
                                                             std::optional<double> audioDuration,
                                                             double frameDuration) {
    std::vector<TokenTiming> timings;
    for (const WindowToken& token : tokens) {
        const auto piece = vocabulary.piece(token.token);
        // A token whose id has no piece gets no timing at all, so there can be fewer timings than
        // tokens.
        if (!piece) continue;
        // A token on frame 25 spans 2.0 to 2.08 s at 0.08 s a frame.
        const double start = static_cast<double>(token.timestamp) * frameDuration;
        UnifiedText::appendClipped(
            timings, {UnifiedText::tokenText(*piece), token.token, start, start + frameDuration, token.confidence});
    }
    // Only the last end is held to the duration. With 2.05 s of audio, a last token at 2.0–2.08 s
    // ends at 2.05, and one starting at 2.1 s keeps end 2.1 rather than ending before it starts.
    if (audioDuration && !timings.empty() && timings.back().endTime > *audioDuration) {
        timings.back().endTime = std::max(*audioDuration, timings.back().startTime);
    }
    return timings;
}

std::optional<VocabularyRescorer::RescoreOutput> UnifiedAsrManager::applyVocabularyBoosting(
    const std::string& text, const std::vector<TokenTiming>& timings, std::span<const float> samples,
    const std::stop_token& stopToken) const {
    // The held pointer keeps this session alive for the whole rescoring, even if
    // configureVocabularyBoosting installs another meanwhile.
    const auto boosting = heldBoosting();
    if (!boosting) return std::nullopt;
    return boosting->rescore(text, timings, samples, stopToken);
}

void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                    const CtcModels& ctcModels,
                                                    const std::optional<VocabularyRescorer::Config>& config,
                                                    VocabularyBoostingSession::Thresholds thresholds) {
    // The session is built before the lock is taken. A throwing constructor therefore leaves the
    // previous session installed, and building does not hold up others waiting on mutex_. Without
    // a config, itnDefaultConfig is used.
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? *config : VocabularyBoostingSession::itnDefaultConfig(), thresholds);
    {
        const std::lock_guard guard(mutex_);
        // Transcriptions that already fetched the old session finish with it.
        vocabularyBoosting_ = std::move(session);
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) + " terms");
}

std::string UnifiedAsrManager::transcribe(std::span<const float> samples, std::stop_token stopToken) {
    return transcribeWithTimings(samples, std::move(stopToken)).text;
}

std::string UnifiedAsrManager::transcribe(const platform::PCMBuffer& buffer, std::stop_token stopToken) {
    std::vector<float> samples;
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
    return transcribe(samples, std::move(stopToken));
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(std::span<const float> samples,
                                                                                     std::stop_token stopToken) {
    const ASRResult result = transcribeDetailed(samples, std::move(stopToken));
    return {result.text, result.tokenTimings.value_or(std::vector<TokenTiming>{})};
}

ASRResult UnifiedAsrManager::transcribeDetailed(std::span<const float> samples, std::stop_token stopToken) {
    // Taken before the processing lock, so processingTime also counts the wait for an earlier
    // transcription as well as decoding and rescoring.
    const auto startTime = std::chrono::steady_clock::now();
    Decoded decoded;
    {
        const std::lock_guard processing(processingMutex_);
        decoded = decode(samples, stopToken);
    }
    const std::vector<WindowToken>& tokens = decoded.tokens;
    // This is the tokenizer the tokens were decoded with, not the one held now, so ids and pieces
    // stay matched even if another load installs new models meanwhile.
    const Tokenizer& tokenizer = *decoded.tokenizer;
    const std::string text = tokenizer.decode(idsOf(tokens));
    const double duration = audioDuration(samples.size());
    std::vector<TokenTiming> timings = makeTokenTimings(tokens, tokenizer, duration, frameDuration());
    // Rescoring runs without the processing lock: the next transcription
    // may decode meanwhile.
    const auto rescored = applyVocabularyBoosting(text, timings, samples, stopToken);

    // Confidence is 0.1 for text that is empty or only whitespace and 0.5 for text without tokens.
    // Otherwise it is the tokens' mean clamped to [0.1, 1]: confidences 0.9, 0.7 and 0.2 give 0.6,
    // and a mean of 0.04 gives 0.1.
    float confidence = 0.1f;
    if (!platform::unicode::trimmingWhitespaceAndNewlines(text).empty()) {
        if (tokens.empty()) {
            confidence = 0.5f;
        } else {
            float sum = 0;
            for (const WindowToken& token : tokens) sum += token.confidence;
            confidence = std::clamp(sum / static_cast<float>(tokens.size()), 0.1f, 1.0f);
        }
    }
    ASRResult result;
    result.text = text;
    result.confidence = confidence;
    result.duration = duration;
    // Timings and confidence describe the decoded text even when rescoring replaces the text
    // below.
    result.tokenTimings = std::move(timings);
    if (rescored) {
        std::vector<RescoringResult> replacements;
        std::vector<std::string> applied;
        for (const auto& replacement : rescored->replacements) {
            // Only replacements marked shouldReplace are reported, and the applied terms are their
            // replacement words.
            if (!replacement.shouldReplace) continue;
            replacements.push_back(replacement);
            if (replacement.replacementWord) applied.push_back(*replacement.replacementWord);
        }
        result.text = rescored->text;
        result.ctcDetectedTerms = rescored->detectedTerms;
        // Empty lists leave these fields absent rather than set to nothing; detected terms are
        // copied whatever they hold.
        if (!replacements.empty()) result.ctcReplacements = std::move(replacements);
        if (!applied.empty()) result.ctcAppliedTerms = std::move(applied);
    }
    result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    return result;
}

}  // namespace sonvex
