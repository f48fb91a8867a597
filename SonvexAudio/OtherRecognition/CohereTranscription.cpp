/*
 * Runs whole transcriptions on top of the single-window encoder and greedy decoder. Each
 * transcribing entry checks the samples and the model record, takes the pipeline's mutex and hands
 * off to a private worker, so transcribeOneWindow and transcribeChunkedLocked must only run with
 * that mutex held. decodeWindow turns one span into a fixed mel, encodes it and decodes it.
 * transcribeLong either slides overlapping 35 s windows and stitches their ids with
 * mergeOverlappingTokens, or, for languages written without spaces, cuts the audio at quiet points
 * with planPauseChunks and joins the chunks' texts.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/System/Elapsed.hpp"
#include "SonvexAudio/OtherRecognition/CohereAsrError.hpp"
#include "SonvexAudio/OtherRecognition/CoherePipeline.hpp"
#include "SonvexAudio/OtherRecognition/SeamOverlapRun.hpp"

namespace sonvex {

namespace {

using Clock = std::chrono::steady_clock;

// Built once on first use and shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("CoherePipeline");
    return instance;
}

std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Long audio in languages written with spaces: 35 s windows every 30 s.
constexpr std::int64_t windowHop = 480000;
// Pause-chunked path: nominal chunks of 320000 samples (20 s at 16 kHz), each cut sought in the
// 160000 samples (10 s) before its nominal end.
constexpr std::int64_t pauseChunkSamples = 320000;
constexpr std::int64_t pauseSearchSamples = 160000;
// Sliding-window merge: a shared run is sought in the last 48 ids so far and the first 48 of the
// new window, and must be at least 4 ids long.
constexpr int mergeMaxOverlap = 48;
constexpr int mergeMinMatch = 4;

// A NaN, an infinity or a sample past the SDK's range is no sound: such
// audio is refused before the mel front end or any model sees it.
void requireUsableSamples(std::span<const float> audio) {
    if (!allSamplesUsable(audio))
        throw CohereAsrError::invalidInput("Audio contains non-finite or out-of-range samples");
}

// A record built by default or only in part is refused before the front end
// or any model runs.
void requireLoaded(const CoherePipeline::LoadedModels& models) {
    if (!models.encoder) throw CohereAsrError::modelNotFound("the model record holds no encoder");
    if (!models.decoder) throw CohereAsrError::modelNotFound("the model record holds no decoder");
}

}  // namespace

// decodeWindow calls mel_ without a null check, so a pipeline without a front end is refused at
// construction.
CoherePipeline::CoherePipeline(std::unique_ptr<CohereMelSpectrogram> mel) : mel_(std::move(mel)) {
    if (!mel_) throw CohereAsrError::invalidInput("a pipeline needs a mel front end");
}

CoherePipeline::~CoherePipeline() = default;

// Each decoder step fills one cache slot, and greedyDecode runs promptLength + budget - 1 steps,
// so a budget of cacheLength - promptLength + 1 uses exactly every slot; with a 108-slot cache
// and, say, a 10-id prompt that is 99 tokens. The result is clamped to [0, maxCacheSlots].
int CoherePipeline::tokenBudget(std::int64_t cacheLength, std::optional<int> maxNewTokens) {
    std::int64_t budget = cacheLength - static_cast<std::int64_t>(CohereAsrConfig::promptLength) + 1;
    // A caller's limit can only lower the budget; a negative limit ends at 0 through the clamp.
    if (maxNewTokens) budget = std::min<std::int64_t>(std::max<std::int64_t>(budget, 0), *maxNewTokens);
    return static_cast<int>(std::clamp<std::int64_t>(budget, 0, maxCacheSlots));
}

// The mel is fitted to exactly encoderMelFrames frames, so the encoder always sees one full-width
// input. With overlapSamples > 0 the same hidden states are decoded a second time.
CoherePipeline::WindowResult CoherePipeline::decodeWindow(std::span<const float> samples, const LoadedModels& models,
                                                          CohereAsrConfig::Language language, int budget,
                                                          float repetitionPenalty, int noRepeatNgram,
                                                          std::int64_t overlapSamples) const {
    auto computed = mel_->compute(samples, encoderMelFrames);
    auto fitted = CohereMelSpectrogram::padOrTruncate(std::move(computed.mel), computed.validFrames, encoderMelFrames);
    // A span that yields no valid mel frame is refused before any model runs.
    if (fitted.featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");

    WindowResult window;
    const auto encoderStart = Clock::now();
    const auto encoded = runEncoder(fitted.mel, fitted.featureLength, *models.encoder);
    window.encoderSeconds = secondsSince(encoderStart);
    const auto decoderStart = Clock::now();
    window.decoded = greedyDecode(encoded.hiddenStates, encoded.validEncoderFrames, language, budget, *models.decoder,
                                  models.cacheLength, models.cacheDataType, noRepeatNgram, repetitionPenalty,
                                  usesStaticSelfMask(models.decoderVariant));
    if (overlapSamples > 0) {
        // The same encoder frames, with those past the overlap masked: what
        // this window heard in the audio it shares with the one before.
        const int heardFrames = encoderValidFrames(mel_->validFrameCount(overlapSamples), encoded.validEncoderFrames,
                                                   encoderMelFrames, encoderOutputFrames);
        // heardFrames is capped at this window's own valid encoder frames, so the second pass
        // never attends past them; only its ids are kept and its cap flag is dropped.
        window.overlapIds = greedyDecode(encoded.hiddenStates, heardFrames, language, budget, *models.decoder,
                                         models.cacheLength, models.cacheDataType, noRepeatNgram, repetitionPenalty,
                                         usesStaticSelfMask(models.decoderVariant))
                                .tokenIds;
    }
    window.decoderSeconds = secondsSince(decoderStart);
    // Only the main decode's cap is warned about, and only it is counted by callers.
    if (window.decoded.hitCap) {
        logger().warning("Window hit the " + std::to_string(budget) + "-token decode cap without EOS (" +
                         std::to_string(models.cacheLength) +
                         "-slot cache); trailing speech in this window was dropped.");
    }
    return window;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeOneWindow(
    std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
    std::optional<int> maxNewTokens, float repetitionPenalty, int noRepeatNgram, Clock::time_point startTime) {
    auto window = decodeWindow(audio, models, language, tokenBudget(models.cacheLength, maxNewTokens),
                               repetitionPenalty, noRepeatNgram);
    TranscriptionResult result;
    result.text = detokenize(window.decoded.tokenIds, models.vocabulary);
    result.tokenIds = std::move(window.decoded.tokenIds);
    result.encoderSeconds = window.encoderSeconds;
    result.decoderSeconds = window.decoderSeconds;
    result.cappedWindows = window.decoded.hitCap ? 1 : 0;
    result.totalSeconds = secondsSince(startTime);
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language,
                                                               std::optional<int> maxNewTokens, float repetitionPenalty,
                                                               int noRepeatNgram) {
    requireUsableSamples(audio);
    requireLoaded(models);
    // The clock starts before the lock, so totalSeconds includes any wait behind another
    // transcription on this pipeline.
    const auto start = Clock::now();
    const std::lock_guard lock(mutex_);
    return transcribeOneWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, start);
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   std::optional<int> maxNewTokens,
                                                                   float repetitionPenalty, int noRepeatNgram) {
    requireUsableSamples(audio);
    requireLoaded(models);
    const auto start = Clock::now();
    const std::lock_guard lock(mutex_);
    const auto total = static_cast<std::int64_t>(audio.size());
    if (total <= CohereAsrConfig::maxSamples) {
        return transcribeOneWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, start);
    }
    // Languages written without spaces skip the sliding windows and take the pause-chunked path
    // under the lock already held.
    if (CohereAsrConfig::writesWithoutSpaces(language)) {
        return transcribeChunkedLocked(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, start);
    }

    const int budget = tokenBudget(models.cacheLength, maxNewTokens);
    TranscriptionResult result;
    // Window k covers [30k s, 30k + 35 s) clipped to the audio. For 62.5 s of audio, window 0 is
    // 0-35 s; window 1 starts at 30 s and reaches the end, and since 30 + 35 >= 62.5 the loop
    // stops after it.
    for (std::int64_t k = 0;; ++k) {
        const std::int64_t first = windowHop * k;
        const std::int64_t end = std::min(total, first + CohereAsrConfig::maxSamples);
        const auto window = decodeWindow(
            audio.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)), models, language,
            budget, repetitionPenalty, noRepeatNgram, k > 0 ? CohereAsrConfig::maxSamples - windowHop : 0);
        logger().debug("Window " + std::to_string(k) + " [" + std::to_string(first / CohereAsrConfig::sampleRate) +
                       "s, " + std::to_string(end / CohereAsrConfig::sampleRate) +
                       "s): " + std::to_string(window.decoded.tokenIds.size()) + " tokens, encoder " +
                       twoDecimals(window.encoderSeconds) + "s, decoder " + twoDecimals(window.decoderSeconds) + "s" +
                       (window.decoded.hitCap ? ", hit cap" : ""));
        // Window 0 merges into empty ids and is taken whole; later windows offer their overlap
        // ids, so heardOverlap is tried before the seam search.
        result.tokenIds = mergeOverlappingTokens(result.tokenIds, window.decoded.tokenIds, mergeMaxOverlap,
                                                 mergeMinMatch, window.overlapIds);
        result.encoderSeconds += window.encoderSeconds;
        result.decoderSeconds += window.decoderSeconds;
        if (window.decoded.hitCap) ++result.cappedWindows;
        // The loop ends once a window reaches the end of the audio, so no window starts past it
        // and only the last may be shorter than 35 s.
        if (first + CohereAsrConfig::maxSamples >= total) break;
    }
    result.text = detokenize(result.tokenIds, models.vocabulary);
    result.totalSeconds = secondsSince(start);
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeChunked(
    std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
    std::optional<int> maxNewTokens, float repetitionPenalty, int noRepeatNgram, Clock::time_point startTime) {
    requireUsableSamples(audio);
    requireLoaded(models);
    const std::lock_guard lock(mutex_);
    return transcribeChunkedLocked(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, startTime);
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeChunkedLocked(
    std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
    std::optional<int> maxNewTokens, float repetitionPenalty, int noRepeatNgram, Clock::time_point startTime) {
    // Runs with mutex_ already held by transcribeChunked or transcribeLong.
    const int budget = tokenBudget(models.cacheLength, maxNewTokens);
    const auto ranges =
        planPauseChunks(audio, pauseChunkSamples, pauseSearchSamples, CohereAsrConfig::pauseEnergyWindowSamples);
    TranscriptionResult result;
    std::string text;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto [first, end] = ranges[i];
        // Chunks share no samples, so their ids are appended as they are, with no merge.
        const auto window =
            decodeWindow(audio.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)), models,
                         language, budget, repetitionPenalty, noRepeatNgram);
        const auto& ids = window.decoded.tokenIds;
        logger().debug("Chunk " + std::to_string(i) + " [" + twoDecimals(static_cast<double>(first) / 16000.0) + "s, " +
                       twoDecimals(static_cast<double>(end) / 16000.0) + "s): " + std::to_string(ids.size()) +
                       " tokens" + (window.decoded.hitCap ? ", hit cap" : ""));
        result.tokenIds.insert(result.tokenIds.end(), ids.begin(), ids.end());
        const std::string chunkText = detokenize(ids, models.vocabulary);
        // Each chunk's text is trimmed of surrounding whitespace and joined with no separator, so
        // result.text is built from the chunk texts and can differ from detokenizing
        // result.tokenIds as a whole.
        const auto kept = chunkText.find_first_not_of(" \t\r\n");
        if (kept != std::string::npos) {
            const auto last = chunkText.find_last_not_of(" \t\r\n");
            text += chunkText.substr(kept, last - kept + 1);
        }
        result.encoderSeconds += window.encoderSeconds;
        result.decoderSeconds += window.decoderSeconds;
        if (window.decoded.hitCap) ++result.cappedWindows;
    }
    result.text = std::move(text);
    result.totalSeconds = secondsSince(startTime);
    return result;
}

// The ranges are contiguous and half-open and cover the audio exactly. With the constants above,
// every chunk but the last ends at least 10 s and less than 20 s after it starts.
std::vector<CoherePipeline::SampleRange> CoherePipeline::planPauseChunks(std::span<const float> audio,
                                                                         std::int64_t chunkSamples,
                                                                         std::int64_t searchSamples,
                                                                         std::int64_t energyWindow) {
    const auto total = static_cast<std::int64_t>(audio.size());
    // Empty audio gives no ranges; audio no longer than one chunk, or a chunk size below 1, gives
    // a single range of everything.
    if (chunkSamples < 1 || total <= chunkSamples) {
        if (total == 0) return {};
        return {{0, total}};
    }
    std::vector<SampleRange> ranges;
    std::int64_t start = 0;
    for (;;) {
        const std::int64_t nominal = start + chunkSamples;
        if (nominal >= total) {
            ranges.push_back({start, total});
            return ranges;
        }
        const std::int64_t search = std::max(nominal - searchSamples, start);
        std::int64_t cut;
        // The energy scan needs more than one whole window inside the search span; otherwise the
        // cut falls at the span's midpoint.
        if (energyWindow >= 1 && nominal - search > energyWindow) {
            cut = search;
            double lowest = 0;
            bool first = true;
            // Windows start at search and step by energyWindow; only those ending strictly before
            // nominal are scored, the earliest wins among equal energies, and the cut is the
            // chosen window's first sample.
            for (std::int64_t window = search; window + energyWindow < nominal; window += energyWindow) {
                double energy = 0;
                for (std::int64_t i = window; i < window + energyWindow; ++i) {
                    const double sample = audio[static_cast<std::size_t>(i)];
                    energy += sample * sample;
                }
                if (first || energy < lowest) {
                    lowest = energy;
                    cut = window;
                    first = false;
                }
            }
        } else {
            cut = (search + nominal) / 2;
        }
        // Keeps each range at least one sample long, so the loop always advances.
        cut = std::max(cut, start + 1);
        ranges.push_back({start, cut});
        start = cut;
    }
}

std::vector<std::int32_t> CoherePipeline::mergeOverlappingTokens(std::span<const std::int32_t> a,
                                                                 std::span<const std::int32_t> b, int maxOverlap,
                                                                 int minMatch,
                                                                 std::optional<std::span<const std::int32_t>> heard) {
    if (a.empty()) return {b.begin(), b.end()};
    if (b.empty()) return {a.begin(), a.end()};
    // The heard-overlap rule goes first: when heardOverlap returns a count, all of `a` is kept and
    // `b` resumes after that many ids.
    if (const auto repeated = heard ? heardOverlap(a, b, *heard) : std::nullopt) {
        std::vector<std::int32_t> merged(a.begin(), a.end());
        merged.insert(merged.end(), b.begin() + static_cast<std::ptrdiff_t>(*repeated), b.end());
        return merged;
    }
    const std::size_t overlap = static_cast<std::size_t>(std::max(maxOverlap, 0));
    const auto tail = a.subspan(a.size() - std::min(a.size(), overlap));
    const auto head = b.first(std::min(b.size(), overlap));

    std::vector<std::int32_t> merged(a.begin(), a.end());
    const auto run = seamOverlapRun(tail, head, static_cast<std::size_t>(std::max(minMatch, 0)));
    // The seam is accepted only if the ids of `a` after the run plus the ids of `b` up to its end
    // fit in maxOverlap. E.g. a 100-id `a` gives a 48-id tail; a run ending at tail position 40
    // and head position 10 costs 8 + 10 = 18 <= 48, so `a` is cut to 92 ids and `b` follows from
    // index 10.
    if (run && tail.size() - run->tailEnd + run->headEnd <= overlap) {
        merged.resize(a.size() - (tail.size() - run->tailEnd));
        merged.insert(merged.end(), b.begin() + static_cast<std::ptrdiff_t>(run->headEnd), b.end());
    } else {
        // With no acceptable run the two lists are joined whole, so any repeat at the seam stays.
        merged.insert(merged.end(), b.begin(), b.end());
    }
    return merged;
}

}  // namespace sonvex
