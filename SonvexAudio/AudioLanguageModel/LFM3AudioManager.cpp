/*
 * Runs LFM3-Audio transcription over an encoder, a language-model backbone and a tokenizer shared
 * by all calls. Offline, audio is split at quiet points and each piece's log-mel frames are
 * encoded into audio rows. A prompt lines placeholder ids up with those rows, and decoding is
 * greedy until a stop id or a cap. Live, a LiveState sits behind a mutex; each call works on a
 * copy and commits it only while the same session is open. A ticket-ordered busy flag runs
 * model-using calls one at a time, in arrival order.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioManager.hpp"

#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioPrompt.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"

#include <chrono>

namespace sonvex {

namespace {

// What the head may not pick: offline, and in the live chunks before the last.
const std::set<std::int32_t>& offlineExcluded() {
    // Built once on first call, from the suppressed ids plus two more that the head may not pick
    // offline.
    static const std::set<std::int32_t> ids = [] {
        std::set<std::int32_t> result = suppressedTokenIds();
        result.insert({125015, 125012});
        return result;
    }();
    return ids;
}

const std::set<std::int32_t>& liveExcluded() {
    static const std::set<std::int32_t> ids = [] {
        std::set<std::int32_t> result = suppressedTokenIds();
        // The live set adds five ids for the chunks before the last; the final chunk uses
        // suppressedTokenIds() alone.
        result.insert({125012, 125015, 124900, 125016, 124895});
        return result;
    }();
    return ids;
}

// Ids that end the final live chunk.
bool endsFinalChunk(std::int32_t token) { return token == 124900 || token == 124895 || token == 124899; }

// Text made only of whitespace gives an empty string.
std::string trimmed(const std::string& text) {
    constexpr const char* blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A NaN, an infinity or a sample past the SDK's range is no sound: such
// audio is refused before the front end or any model hears it, and before
// it can touch a live session's stream.
void requireUsableSamples(std::span<const float> samples) {
    if (!allSamplesUsable(samples))
        throw LFM3AudioError::processingFailed("audio contains non-finite or out-of-range samples");
}

// The coreAI variant has no backbone here and fails with the models' own unsupported-platform
// message.
std::unique_ptr<LFM3AudioLanguageModel> backboneOf(const LFM3AudioModels& models) {
    const auto* coreML = std::get_if<LFM3AudioModels::CoreMLLanguageModel>(&models.languageModel);
    if (coreML == nullptr) throw LFM3AudioError::unsupportedPlatform(LFM3AudioModels::coreAIUnsupportedMessage());
    return std::make_unique<LFM3AudioCoreMLBackbone>(models.config, models.embedding, coreML->stages, coreML->head);
}

}  // namespace

// Holds the manager's busy flag for a scope.
class LFM3AudioManager::BusyFlag {
public:
    // The constructor waits for this caller's turn, and the destructor passes the turn on even
    // when an exception leaves the scope.
    explicit BusyFlag(LFM3AudioManager& manager) : manager_(manager) { manager_.acquire(); }
    ~BusyFlag() { manager_.release(); }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;

private:
    LFM3AudioManager& manager_;
};

LFM3AudioManager::LFM3AudioManager(const LFM3AudioModels& models) : LFM3AudioManager(models, nullptr) {}

// An injected language model takes precedence; only a null one builds the Core ML backbone, so the
// coreAI check runs only then. The live prompt is encoded once here.
LFM3AudioManager::LFM3AudioManager(const LFM3AudioModels& models, std::unique_ptr<LFM3AudioLanguageModel> languageModel)
    : backend_(models.backend),
      includesSpeech_(models.includesSpeech),
      tokenizer_(models.tokenizerURL),
      languageModel_(languageModel ? std::move(languageModel) : backboneOf(models)),
      encoder_(models.encoder),
      livePrompt_(tokenizer_.encode(livePrompt())) {}

LFM3AudioManager::~LFM3AudioManager() = default;

std::unique_ptr<LFM3AudioManager> LFM3AudioManager::downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                                                    const LFM3AudioComputeUnits& computeUnits,
                                                                    const ProgressHandler& progressHandler,
                                                                    std::stop_token stopToken) {
    const auto models =
        LFM3AudioModels::downloadAndLoad(backend, includeSpeech, computeUnits, progressHandler, std::move(stopToken));
    return std::make_unique<LFM3AudioManager>(models);
}

void LFM3AudioManager::acquire() {
    std::unique_lock lock(mutex_);
    // Each caller takes the next ticket and waits until serving_ reaches it, so tickets 0, 1 and 2
    // run in that order.
    const std::uint64_t ticket = nextTicket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
}

void LFM3AudioManager::release() {
    {
        const std::lock_guard lock(mutex_);
        // All waiters are woken because each one checks for its own ticket.
        ++serving_;
    }
    turn_.notify_all();
}

LFM3AudioTranscription LFM3AudioManager::transcribe(const std::filesystem::path& file,
                                                    const std::optional<std::string>& language) {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(file);
    return transcribe(std::span<const float>(samples), language);
}

LFM3AudioTranscription LFM3AudioManager::transcribe(std::span<const float> samples,
                                                    const std::optional<std::string>& language) {
    {
        const std::lock_guard lock(mutex_);
        if (live_) throw LFM3AudioError::liveSessionActive();
    }
    requireUsableSamples(samples);
    const BusyFlag busy(*this);
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    std::int64_t tokenCount = 0;
    // Each piece is decoded on its own. A piece whose text trims to empty adds neither text nor a
    // separating space, but its ids still count towards tokenCount.
    for (const auto piece : splitAtQuietPoints(samples, sampleRate, 30, 40, 5)) {
        const auto ids = transcribeSegment(piece, language);
        tokenCount += static_cast<std::int64_t>(ids.size());
        const std::string pieceText = trimmed(tokenizer_.decode(ids, true));
        if (pieceText.empty()) continue;
        if (!text.empty()) text += ' ';
        text += pieceText;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // The reported duration is the sample count divided by sampleRate, and elapsed is wall-clock
    // seconds.
    return {std::move(text), static_cast<double>(samples.size()) / sampleRate, elapsed.count(), tokenCount};
}

std::int32_t LFM3AudioManager::feedToken(std::int32_t token, const std::set<std::int32_t>& excluding) {
    // This reuses the feed's single id slot. std::get throws bad_variant_access if tokenFeed_
    // holds another alternative.
    std::get<LFM3AudioFeed::Ids>(tokenFeed_.value).ids[0] = token;
    return languageModel_->forward(tokenFeed_, excluding);
}

std::vector<std::int32_t> LFM3AudioManager::transcribeSegment(std::span<const float> piece,
                                                              const std::optional<std::string>& language) {
    auto& feed = std::get<LFM3AudioFeed::IdsWithAudio>(promptFeed_.value);
    // The encoder fills feed.audio, whose size divided by rowWidth is the number of audio rows.
    encoder_.encode(mel_.logMel(piece), feed.audio);
    const auto rowCount = feed.audio.size() / static_cast<std::size_t>(LFM3AudioCoreMLEncoder::rowWidth);
    const LFM3AudioPrompt prompt = offlinePrompt(language);
    feed.ids = tokenizer_.encode(prompt.prefix);
    // One placeholder id per audio row sits between the prompt prefix and the suffix.
    feed.ids.insert(feed.ids.end(), rowCount, placeholderId);
    const auto suffix = tokenizer_.encode(prompt.suffix);
    feed.ids.insert(feed.ids.end(), suffix.begin(), suffix.end());

    const auto& excluded = offlineExcluded();
    // The model is reset before each segment, so no context carries from piece to piece.
    languageModel_->reset();
    std::int32_t token = languageModel_->forward(promptFeed_, excluded);
    std::vector<std::int32_t> generated;
    // Each token is fed back to get the next one. The stop id is not kept, and output is capped at
    // maxSegmentTokens ids.
    while (!stopTokenIds().contains(token) && generated.size() < maxSegmentTokens) {
        generated.push_back(token);
        token = feedToken(token, excluded);
    }
    return generated;
}

void LFM3AudioManager::startLiveTranscription() {
    {
        const std::lock_guard lock(mutex_);
        if (live_) throw LFM3AudioError::liveSessionActive();
    }
    const BusyFlag busy(*this);
    {
        // Another start may have opened a session while this one waited.
        const std::lock_guard lock(mutex_);
        if (live_) throw LFM3AudioError::liveSessionActive();
        // The caches are reset, and the new state gets a fresh session number under the lock, so a
        // later commit can tell an old session from this one.
        encoder_.resetCaches();
        live_.emplace(mel_);
        live_->session = ++sessions_;
    }
    try {
        // If preparing fails, the session just opened is dropped and the error passes on.
        languageModel_->prepare(13);
    } catch (...) {
        const std::lock_guard lock(mutex_);
        live_.reset();
        throw;
    }
}

std::string LFM3AudioManager::appendLiveAudio(std::span<const float> samples) {
    requireUsableSamples(samples);
    const BusyFlag busy(*this);
    // Work happens on a copy, so a failure leaves the stored session as it was.
    std::optional<LiveState> copy;
    {
        const std::lock_guard lock(mutex_);
        if (!live_) throw LFM3AudioError::noLiveSession();
        copy = *live_;
    }
    LiveState& state = *copy;
    try {
        state.melBuffer.append(state.melStream.push(samples, false));
        // Only whole chunks of liveChunkFrames are processed; leftover frames wait for more audio
        // or for the finish.
        while (state.melBuffer.frames >= liveChunkFrames) {
            const LFM3AudioMelBuffer chunk = state.melBuffer.slice(0, liveChunkFrames);
            state.melBuffer = state.melBuffer.slice(liveChunkFrames, state.melBuffer.frames);
            processLiveChunk(chunk, false, state);
        }
    } catch (...) {
        // The session keeps what it had before this call; the encoder and the
        // language model moved on, so the next chunk starts both afresh.
        const std::lock_guard lock(mutex_);
        if (live_ && live_->session == state.session) {
            encoder_.resetCaches();
            live_->planner = LFM3AudioEncoderPlanner(12, 31, 32);
            live_->fresh = true;
        }
        throw;
    }
    std::string text = tokenizer_.decode(state.tokens, true);
    const std::lock_guard lock(mutex_);
    // The copy is committed only if the same session is still open; after a cancel or restart the
    // work is discarded, though the text is still returned.
    if (live_ && live_->session == state.session) *live_ = std::move(state);
    return text;
}

std::string LFM3AudioManager::finishLiveTranscription() {
    const BusyFlag busy(*this);
    std::optional<LiveState> taken;
    {
        const std::lock_guard lock(mutex_);
        if (!live_) throw LFM3AudioError::noLiveSession();
        // The session is taken out first, so it ends even if processing below throws.
        taken = std::move(live_);
        live_.reset();
    }
    LiveState& state = *taken;
    state.melBuffer.append(state.melStream.push({}, true));
    // The comparison is strictly greater, so a buffer of exactly liveChunkFrames frames is left
    // for the final chunk. The final call therefore always gets a tail, possibly an empty one.
    while (state.melBuffer.frames > liveChunkFrames) {
        const LFM3AudioMelBuffer chunk = state.melBuffer.slice(0, liveChunkFrames);
        state.melBuffer = state.melBuffer.slice(liveChunkFrames, state.melBuffer.frames);
        processLiveChunk(chunk, false, state);
    }
    processLiveChunk(state.melBuffer, true, state);
    return trimmed(tokenizer_.decode(state.tokens, true));
}

// This does not take the busy flag. A call in progress keeps its copy, and its commit is refused
// by the session check.
void LFM3AudioManager::cancelLiveTranscription() {
    const std::lock_guard lock(mutex_);
    live_.reset();
}

std::string LFM3AudioManager::liveTranscript() const {
    const std::lock_guard lock(mutex_);
    return live_ ? tokenizer_.decode(live_->tokens, true) : std::string();
}

void LFM3AudioManager::processLiveChunk(const LFM3AudioMelBuffer& chunk, bool final, LiveState& state) {
    auto& feed = std::get<LFM3AudioFeed::IdsWithAudio>(promptFeed_.value);
    feed.audio.clear();
    encoder_.run(state.planner.plan(chunk, final), LFM3AudioCoreMLEncoder::liveFunction, feed.audio);
    // The model restarts on a fresh session, after a failed append, and whenever the chunks
    // already processed are a non-zero multiple of liveRestartChunks. Each restart queues the live
    // prompt again.
    if (state.fresh || (state.chunks >= 1 && state.chunks % liveRestartChunks == 0)) {
        languageModel_->reset();
        state.pendingIds = livePrompt_;
        state.fresh = false;
    }
    ++state.chunks;
    const auto rowCount = feed.audio.size() / static_cast<std::size_t>(LFM3AudioCoreMLEncoder::rowWidth);
    // With no audio rows, a non-final chunk, or a final one with nothing pending, feeds nothing;
    // any pending ids stay for the next chunk.
    if (rowCount == 0 && (!final || state.pendingIds.empty())) return;

    feed.ids.assign(state.pendingIds.begin(), state.pendingIds.end());
    state.pendingIds.clear();
    feed.ids.insert(feed.ids.end(), rowCount, placeholderId);
    // The final chunk allows the live-only ids and also stops at the ids that end it.
    const auto& excluded = final ? suppressedTokenIds() : liveExcluded();
    std::int32_t token = languageModel_->forward(promptFeed_, excluded);
    const std::int64_t limit = final ? 95 : 47;
    // kept counts the ids stored before this one. At most limit + 1 ids are kept per chunk: 48 for
    // a non-final chunk and 96 for the final one.
    for (std::int64_t kept = 0;; ++kept) {
        if (token == endOfChunkId || (final && endsFinalChunk(token))) break;
        state.tokens.push_back(token);
        token = feedToken(token, excluded);
        if (kept == limit) break;  // the token just made is dropped unseen
    }
    // A non-final chunk queues endOfChunkId to lead the next chunk's feed.
    if (!final) state.pendingIds = {endOfChunkId};
}

}  // namespace sonvex
