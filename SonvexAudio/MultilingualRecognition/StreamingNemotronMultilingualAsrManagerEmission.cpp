// Token emission and the vocabulary-biased choice: what every decode path
// does with the token it picks, and how a custom-vocabulary candidate may
// overrule the plain argmax.
#include <chrono>
#include <cmath>
#include <limits>

#include "Platform/Json/FloatFormat.hpp"
#include "Platform/Log/LogSink.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronVocabularyBias.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
namespace arrays = StreamingModelArrays;

namespace {

// One encoder frame: 1280 samples at 16 kHz.
constexpr double encoderFrameSeconds = 0.08;

// Reads the steady clock, which a wall-clock change cannot move backwards, as nanoseconds since
// its epoch; the value is only useful as a difference between two calls, as in the decode timing.
std::uint64_t uptimeNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// Decoding works on this copy of the committed stream state, and the committed fields change only
// in commitChunkDecodeLocked, so a decode that throws leaves them untouched. The bias tail is the
// one shared thing a decode changes directly (emitTokenLocked advances it), so its starting value
// is saved for abandonChunkDecodeLocked to put back.
StreamingNemotronMultilingualAsrManager::ChunkDecode StreamingNemotronMultilingualAsrManager::beginChunkDecodeLocked()
    const {
    ChunkDecode chunk;
    chunk.frameBase = absoluteFrameBase_;
    chunk.lastToken = lastToken_;
    chunk.hState = hState_;
    chunk.cState = cState_;
    chunk.firstDetectedLanguage = firstDetectedLanguage_;
    if (vocabularyBias_) chunk.biasTailAtStart = vocabularyBias_->tail();
    chunk.decodeStartNanos = uptimeNanos();
    return chunk;
}

// Merges a finished chunk into the stream: it adds the elapsed decode time, takes over the new
// decoder state, and appends the token ids and timings.
void StreamingNemotronMultilingualAsrManager::commitChunkDecodeLocked(ChunkDecode&& chunk) {
    decNanos_ += uptimeNanos() - chunk.decodeStartNanos;  // wraps, as the counter's sums do
    lastToken_ = chunk.lastToken;
    hState_ = std::move(chunk.hState);
    cState_ = std::move(chunk.cState);
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), chunk.tokenIds.begin(), chunk.tokenIds.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), chunk.tokenTimings.begin(),
                                    chunk.tokenTimings.end());
    // The stream keeps the first language it ever detected; later chunks cannot replace it.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = std::move(chunk.firstDetectedLanguage);
    specWindowsTotal_ += chunk.specWindowsTotal;
    specWindowsAllBlank_ += chunk.specWindowsAllBlank;
    specWindowsHitNonBlank_ += chunk.specWindowsHitNonBlank;
    // A chunk that emitted nothing, such as an all-blank one, triggers no partial callback.
    if (!chunk.tokenIds.empty()) publishPartialTranscriptLocked(partialCallback_, false);
}

// Rolls the bias tail back to where the chunk started, because the abandoned chunk's tokens
// already advanced it. Tokens and decoder state were never committed, so nothing else is undone.
// The speculative window counts are still added, since those windows did run.
void StreamingNemotronMultilingualAsrManager::abandonChunkDecodeLocked(const ChunkDecode& chunk) {
    if (vocabularyBias_ && chunk.biasTailAtStart) vocabularyBias_->restoreTail(*chunk.biasTailAtStart);
    specWindowsTotal_ += chunk.specWindowsTotal;
    specWindowsAllBlank_ += chunk.specWindowsAllBlank;
    specWindowsHitNonBlank_ += chunk.specWindowsHitNonBlank;
}

// Every chosen non-blank id, language tags included, goes into tokenIds. Only the first tag that
// has display text sets the chunk's language, with its angle brackets stripped.
void StreamingNemotronMultilingualAsrManager::emitTokenLocked(ChunkDecode& chunk, std::int64_t token,
                                                              std::int64_t frame,
                                                              const NemotronMultilingualTokenizer& tokenizer) {
    chunk.tokenIds.push_back(token);
    recordEmittedTokenLocked(chunk, token, frame, tokenizer);
    if (!config_.langTagTokenIds.contains(token)) return;
    const auto text = tokenDisplayText(token, tokenizer);
    if (text && !chunk.firstDetectedLanguage)
        chunk.firstDetectedLanguage = NemotronMultilingualTokenizer::stripAngleBrackets(*text);
}

void StreamingNemotronMultilingualAsrManager::recordEmittedTokenLocked(ChunkDecode& chunk, std::int64_t token,
                                                                       std::int64_t frame,
                                                                       const NemotronMultilingualTokenizer& tokenizer) {
    // Tags advance the bias too; an id without an ordinary piece leaves it.
    if (vocabularyBias_) vocabularyBias_->advance(token);
    // Language tags get no timing entry, so tokenTimings can be shorter than tokenIds.
    if (config_.langTagTokenIds.contains(token)) return;
    // Each token spans one encoder frame from its absolute frame index. For example, frameBase 100
    // and frame 3 give start 103 × 0.08 = 8.24 s and end 8.32 s. Confidence is always 1.0.
    const double start = static_cast<double>(chunk.frameBase + frame) * encoderFrameSeconds;
    chunk.tokenTimings.push_back(TokenTiming{tokenizer.rawToken(token).value_or(""), static_cast<int>(token), start,
                                             start + encoderFrameSeconds, 1.0f});
}

// Decodes the single id. A language tag comes back wrapped in angle brackets, and emitTokenLocked
// strips them again. An id that decodes to no text gives nullopt.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenDisplayText(
    std::int64_t token, const NemotronMultilingualTokenizer& tokenizer) {
    const NemotronMultilingualDecoded decoded = tokenizer.decode({token});
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (decoded.text.empty()) return std::nullopt;
    return decoded.text;
}

// Locking entry point for callers that do not already hold mutex_.
std::int64_t StreamingNemotronMultilingualAsrManager::biasedArgmax(const MLMultiArray& logits,
                                                                   std::string_view failure) {
    Lock lock(mutex_);
    return biasedArgmaxLocked(logits, failure);
}

std::int64_t StreamingNemotronMultilingualAsrManager::biasedArgmaxLocked(const MLMultiArray& logits,
                                                                         std::string_view failure) {
    // Model outputs are downloaded data: only the two float types are read,
    // and never an empty row.
    const MLMultiArrayDataType type = logits.dataType();
    if ((type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) || logits.count() < 1)
        throw ASRError::processingFailed(std::string(failure));
    // Without a bias or its candidates the plain argmax is returned before any row is read or
    // copied.
    const std::int64_t winner = arrays::argmax(logits, "logits", logitsScratch_);
    if (!vocabularyBias_ || vocabularyBias_->candidates().empty()) return winner;
    const float* row = nullptr;
    // Contiguous float32 is read in place. Float16 or strided data is first copied as floats into
    // logitsScratch_.
    if (type == MLMultiArrayDataType::float32 && logits.isContiguous()) {
        row = logits.data<float>();
    } else {
        arrays::readAll(logits, "logits", logitsScratch_);
        row = logitsScratch_.data();
    }
    return biasedChoiceLocked(row, logits.count(), winner);
}

// Starts from the unbiased winner's raw logit and lets each candidate compete with its logit plus
// boost. For example, winner 5 at 2.0 and candidate 9 at 1.5 with boost 0.8 give 2.3 > 2.0, so 9
// is returned. A candidate equal to the winner gets its boost here, which raises the bar for the
// candidates after it.
std::int64_t StreamingNemotronMultilingualAsrManager::biasedChoiceLocked(const float* row, std::int64_t count,
                                                                         std::int64_t unbiasedWinner) {
    if (!vocabularyBias_) return unbiasedWinner;
    const auto& candidates = vocabularyBias_->candidates();
    if (candidates.empty()) return unbiasedWinner;
    std::int64_t best = unbiasedWinner;
    // The winner's own boost is not added here; NaN counts as below every
    // number, so a row of NaN is beaten like a row of -infinity.
    float bestScore = row[unbiasedWinner];
    if (std::isnan(bestScore)) bestScore = -std::numeric_limits<float>::infinity();
    for (const auto& candidate : candidates) {
        // Negative ids and ids past the row's end are skipped, so a candidate can never index
        // outside the row.
        if (candidate.tokenId < 0 || candidate.tokenId >= count) continue;
        const float score = row[candidate.tokenId] + candidate.boost;
        // Strictly above: a tie keeps the earlier holder.
        if (bestScore < score) {
            best = candidate.tokenId;
            bestScore = score;
        }
    }
    // The log shows both raw logits without boosts, and only when the choice changed.
    if (best != unbiasedWinner) logBiasFlipLocked(unbiasedWinner, best, row[unbiasedWinner], row[best]);
    return best;
}

// Writes the change only when bias logging is on. The blank id shows as "<blank>", and an id with
// no piece, or no tokenizer at all, shows as "?".
void StreamingNemotronMultilingualAsrManager::logBiasFlipLocked(std::int64_t from, std::int64_t to, float fromScore,
                                                                float toScore) const {
    if (!biasLogEnabled()) return;
    const auto piece = [this](std::int64_t id) -> std::string {
        if (!tokenizer_) return "?";
        return tokenizer_->rawToken(id).value_or("?");
    };
    const std::string fromPiece = from == config_.blankIdx ? "<blank>" : piece(from);
    const std::string line = "bias-flip: '" + fromPiece + "'(" + platform::formatFloat(fromScore) + ") -> '" +
                             piece(to) + "'(" + platform::formatFloat(toScore) + ")";
    // Straight to standard error in one write, not through the logger.
    (void)platform::writeStandardErrorLine(line);
}

// Returns a copy taken under the lock, so the caller can read it while decoding goes on.
std::vector<std::int64_t> StreamingNemotronMultilingualAsrManager::accumulatedTokenIds() const {
    Lock lock(mutex_);
    return accumulatedTokenIds_;
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::accumulatedTokenTimings() const {
    Lock lock(mutex_);
    return accumulatedTokenTimings_;
}

// decodeEncoderOutput advances this by the frame count of each committed chunk.
std::int64_t StreamingNemotronMultilingualAsrManager::absoluteFrameBase() const {
    Lock lock(mutex_);
    return absoluteFrameBase_;
}

}  // namespace sonvex
