// Seam-gap repair: stretches of the joined transcript that carry speech but
// no token (a word at a seam that neither window heard whole) are decoded
// again from short excerpts around them, and what the decoder hears inside
// the hole is put back.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

#include "Platform/Dispatch/TaskGroup.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

namespace sonvex {

namespace {

// Frame and sample positions convert by multiplying or dividing by this; dividing rounds down, so
// a sample position maps to the frame that holds it.
constexpr std::int64_t frame = ChunkProcessor::frameSamples;
// Upper bound on a re-decode excerpt: it is used when no ladder lengths are given and also caps
// the first ladder length.
constexpr std::int64_t modelWindow = ASRConstants::maxModelSamples;
// Holes of at least this many frames also get excerpts that start at the
// hole and that centre on it.
constexpr std::int64_t longGapFrames = 18;
// Audio kept either side of a hole in its widest excerpt (0.8 s).
constexpr std::int64_t gapMarginSamples = 12800;
// Lead and tail words this close to a re-decoded word are the same word.
constexpr std::int64_t sameWordFrames = 2;
// Between 3 and 6 frames apart, a decoded word counts as the neighbour only when its folded text
// equals the neighbour's.
constexpr std::int64_t nearWordFrames = 6;
// A probe's kept tokens are accepted only if the middle of their sorted confidences reaches this;
// for an even count the upper middle is used, so 0.6, 0.7 passes.
constexpr float acceptedMedianConfidence = 0.7f;
// A hole is probed only when its frame blocks louder than the speech threshold add up to at least
// this much time.
constexpr double minimumVoicedSeconds = 0.5;
// Passes 0, 1 and 2 run at most, so there are three rounds of probing, each on the transcript the
// previous round extended.
constexpr int lastPass = 2;

// Without a word-start set no token counts as a word start.
bool isWordStart(int id, const ChunkProcessor::SeamGapSettings& settings) {
    return settings.wordStartIds && settings.wordStartIds->contains(id);
}

// The set stays empty unless the vocabulary yielded punctuation-only ids, and then nothing is
// punctuation-only.
bool isPunctuationOnly(int id, const ChunkProcessor::SeamGapSettings& settings) {
    return settings.punctuationOnlyIds.contains(id);
}

// A word start that begins a real word, not a punctuation mark.
bool startsRealWord(int id, const ChunkProcessor::SeamGapSettings& settings) {
    return isWordStart(id, settings) && !isPunctuationOnly(id, settings);
}

// Ids of the half-open token range [begin, end), in order.
std::vector<int> idsOf(const std::vector<WindowToken>& tokens, std::size_t begin, std::size_t end) {
    std::vector<int> ids;
    for (std::size_t i = begin; i < end; ++i) ids.push_back(tokens[i].token);
    return ids;
}

// Drops leading tokens up to the first one that starts a real word.
void trimToFirstWord(std::vector<WindowToken>& kept, const ChunkProcessor::SeamGapSettings& settings) {
    // Without a word-start set words cannot be told apart, so nothing is dropped.
    if (!settings.wordStartIds) return;
    // When no token starts a real word, find_if returns end and every token is erased.
    const auto first = std::find_if(kept.begin(), kept.end(),
                                    [&](const WindowToken& token) { return startsRealWord(token.token, settings); });
    kept.erase(kept.begin(), first);
}

// Drops the first (or last) word of `kept` while it is the neighbouring word
// the transcript already has: within 2 frames of it whatever it says, within
// 6 frames when it says the same.
void trimNeighbourWord(std::vector<WindowToken>& kept, const ChunkProcessor::SeamWord& neighbour, bool fromFront,
                       const ChunkProcessor::SeamGapSettings& settings) {
    // Each turn drops the outermost word only if it matches the neighbour, so a neighbour decoded
    // twice in a row goes too; the loop stops at the first word that differs or when nothing is
    // left.
    while (!kept.empty()) {
        // kept is non-empty here, so there is at least one span.
        const auto spans = ChunkProcessor::wordSpans(kept, settings);
        const auto [begin, end] = fromFront ? spans.front() : spans.back();
        // Compares first-token timestamps: with the neighbour at 103, a word at 105 is the same
        // word whatever it says, and a word at 108 is the same only if its text matches.
        const std::int64_t distance = std::llabs(kept[begin].timestamp - neighbour.timestamp);
        const bool same =
            distance <= sameWordFrames ||
            (distance <= nearWordFrames && !neighbour.text.empty() &&
             ChunkProcessor::seamWordText(idsOf(kept, begin, end), settings.vocabulary) == neighbour.text);
        // An empty neighbour text never matches by text, only by the 2-frame rule.
        if (!same) return;
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(begin), kept.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

// Frame count as seconds with two decimals, for log messages.
std::string secondsText(std::int64_t frames) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fs", static_cast<double>(frames) * ASRConstants::secondsPerEncoderFrame);
    return text;
}

// One probe's outcome from the pool.
struct ProbeResult {
    // Position in the probe list, so results that arrive out of order land in the right slot.
    std::size_t index = 0;
    // Worker that ran the probe; it goes back to the idle queue once collected.
    std::size_t workerIndex = 0;
    std::vector<WindowToken> tokens;
};

// Re-decodes every probe on the workers, at most one probe per worker at a
// time, the longest-idle worker first; stores each probe's tokens by probe
// index. The first error cancels the others, waits for them and is rethrown.
template <typename Redecode>
void runProbes(std::size_t probeCount, std::size_t workerCount, const Redecode& redecode,
               std::vector<std::vector<WindowToken>>& recovered, const std::stop_token& stopToken) {
    platform::TaskGroup<ProbeResult> group(stopToken);
    std::deque<std::size_t> idle;
    // At least one slot exists even for a zero worker count, so the loop never waits on an empty
    // queue with nothing in flight.
    for (std::size_t worker = 0; worker < std::max<std::size_t>(workerCount, 1); ++worker) idle.push_back(worker);
    // Blocks until any running probe finishes; recovered must already hold probeCount entries.
    const auto collectOne = [&] {
        ProbeResult result = *group.next();
        recovered[result.index] = std::move(result.tokens);
        idle.push_back(result.workerIndex);
    };
    for (std::size_t index = 0; index < probeCount; ++index) {
        // With every worker busy, one probe is collected first, so at most workerCount probes run
        // at once.
        if (idle.empty()) collectOne();
        const std::size_t worker = idle.front();
        idle.pop_front();
        // redecode is captured by reference; it outlives the tasks because all of them are
        // collected before returning.
        group.addTask([&redecode, index, worker](std::stop_token token) { return redecode(index, worker, token); });
    }
    while (group.inFlight() >= 1) collectOne();
}

}  // namespace

// Two decodes of one word compare equal despite capitals, accents, width or attached punctuation,
// because punctuation and symbols are dropped and the rest is folded. An id missing from the
// vocabulary adds "#" and its number, so such ids still compare by id.
std::string ChunkProcessor::seamWordText(const std::vector<int>& tokenIds, const TokenVocabulary& vocabulary) {
    std::string text;
    for (const int id : tokenIds) {
        const auto piece = vocabulary.find(id);
        if (piece == vocabulary.end()) {
            text += '#';
            text += std::to_string(id);
            continue;
        }
        // The piece is read through repairingUtf8 before being split into scalars.
        for (const char32_t scalar : platform::unicode::scalars(platform::unicode::repairingUtf8(piece->second))) {
            if (platform::unicode::isPunctuation(scalar) || platform::unicode::isSymbol(scalar)) continue;
            platform::unicode::appendUtf8(text, scalar);
        }
    }
    return platform::unicode::foldingCaseDiacriticsAndWidth(text);
}

// Half-open index spans, one per word. Each real word start after index 0 opens a new span, and
// the first span begins at 0 even if token 0 starts no word. With tokens A b C where A and C start
// words, the result is (0,2),(2,3). Without a word-start set each token is a span, and empty input
// gives none.
std::vector<std::pair<std::size_t, std::size_t>> ChunkProcessor::wordSpans(const std::vector<WindowToken>& tokens,
                                                                           const SeamGapSettings& settings) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (tokens.empty()) return spans;
    std::size_t begin = 0;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const bool cuts = !settings.wordStartIds || startsRealWord(tokens[i].token, settings);
        if (!cuts) continue;
        spans.emplace_back(begin, i);
        begin = i;
    }
    spans.emplace_back(begin, tokens.size());
    return spans;
}

// step -1 looks back from the token before a hole, step +1 forward from the token after it;
// punctuation-only tokens are skipped in that direction until a list end stops the walk.
ChunkProcessor::SeamWord ChunkProcessor::seamWord(const std::vector<WindowToken>& tokens, std::size_t index, int step,
                                                  const SeamGapSettings& settings) {
    std::size_t anchor = index;
    while (isPunctuationOnly(tokens[anchor].token, settings)) {
        const bool hasNext = step < 0 ? anchor > 0 : anchor + 1 < tokens.size();
        if (!hasNext) break;
        anchor = step < 0 ? anchor - 1 : anchor + 1;
    }
    const WindowToken& at = tokens[anchor];
    // Without word starts the "word" is the single anchor token.
    if (!settings.wordStartIds) return {seamWordText({at.token}, settings.vocabulary), at.timestamp};

    // The search runs from the front for a token with the same id and timestamp, and the first
    // match is used.
    const auto first = std::find_if(tokens.begin(), tokens.end(), [&](const WindowToken& token) {
        return token.token == at.token && token.timestamp == at.timestamp;
    });
    std::size_t begin = 0;
    // Walks back to the nearest real word start at or before that token; index 0 is never tested
    // and is the default.
    for (auto i = static_cast<std::size_t>(first - tokens.begin()); i >= 1; --i) {
        if (startsRealWord(tokens[i].token, settings)) {
            begin = i;
            break;
        }
    }
    // The word runs to the next real word start, and its timestamp is that of its first token.
    std::size_t end = begin + 1;
    while (end < tokens.size() && !startsRealWord(tokens[end].token, settings)) ++end;
    return {seamWordText(idsOf(tokens, begin, end), settings.vocabulary), tokens[begin].timestamp};
}

// Only whole frame blocks are tested: from 0 to 2.5 frames checks two blocks and ignores the
// partial one. A block counts only if its RMS is strictly above the threshold.
double ChunkProcessor::voicedSeconds(std::int64_t from, std::int64_t to, float threshold) const {
    std::int64_t voiced = 0;
    for (std::int64_t block = from; block + frame <= to; block += frame) {
        if (rootMeanSquare(readSamples(block, frame)) > threshold) ++voiced;
    }
    return static_cast<double>(voiced) * ASRConstants::secondsPerEncoderFrame;
}

ChunkProcessor::SeamGapSettings ChunkProcessor::seamGapSettings(double minimumGapSeconds,
                                                                const std::vector<double>& ladderSeconds, bool v3Family,
                                                                float speechRmsThreshold,
                                                                std::optional<TokenIdSet> wordStartIds,
                                                                TokenVocabulary vocabulary) const {
    SeamGapSettings settings;
    // Truncates toward zero.
    const auto minimumFrames = static_cast<std::int64_t>(minimumGapSeconds / ASRConstants::secondsPerEncoderFrame);
    // Floors the minimum at 2 frames with word starts and at 18 without, so a setting of 5 frames
    // stays 5 with word starts but becomes 18 without.
    settings.minimumGapFrames = std::max<std::int64_t>(minimumFrames, wordStartIds ? 2 : longGapFrames);
    std::int64_t window = modelWindow;
    // The first ladder length, capped at modelWindow, sets the excerpt size.
    if (!ladderSeconds.empty()) {
        window = std::min<std::int64_t>(static_cast<std::int64_t>(ladderSeconds.front() * ASRConstants::sampleRate),
                                        modelWindow);
    }
    // One mel hop shorter than the window, rounded down to whole frames and never under one frame.
    settings.redecodeSamples = std::max<std::int64_t>((window - ASRConstants::melHopSize) / frame * frame, frame);
    const double minutes = static_cast<double>(totalSamples) / ASRConstants::sampleRate / 60.0;
    // Twelve probes per minute of audio, at least 32: ten minutes allow 120, two minutes get 32
    // rather than 24.
    settings.probeLimit = std::max<std::int64_t>(static_cast<std::int64_t>(minutes * 12), 32);
    // At -1 the search also looks at a hole from time 0 up to the first token.
    settings.firstHoleIndex = v3Family ? -1 : 0;
    settings.speechRmsThreshold = speechRmsThreshold;
    settings.wordStartIds = std::move(wordStartIds);
    // The vocabulary is used here before it is moved into the settings.
    if (auto punctuation = punctuationOnlyTokenIds(vocabulary)) settings.punctuationOnlyIds = std::move(*punctuation);
    settings.vocabulary = std::move(vocabulary);
    return settings;
}

std::vector<ChunkProcessor::SeamGapProbe> ChunkProcessor::findSeamGapProbes(const std::vector<WindowToken>& tokens,
                                                                            const SeamGapSettings& settings,
                                                                            SeamGapRepairState& state) const {
    std::vector<SeamGapProbe> probes;
    const auto count = static_cast<std::int64_t>(tokens.size());
    const std::int64_t length = settings.redecodeSamples;
    // An excerpt of at most length samples is shifted left so it ends by the audio end, clamped at
    // 0 and then snapped down to a frame boundary; it is flagged last when its nominal end reaches
    // the audio end.
    const auto placement = [&](std::int64_t start, std::int64_t span) -> std::optional<SeamGapPlacement> {
        const std::int64_t size = std::min(length, span);
        std::int64_t adjusted = std::max<std::int64_t>(std::min(start, totalSamples - size), 0);
        adjusted = adjusted / frame * frame;
        const std::int64_t end = std::min(totalSamples, adjusted + size);
        if (end <= adjusted) return std::nullopt;
        return SeamGapPlacement{adjusted, readSamples(adjusted, end - adjusted), adjusted + size >= totalSamples};
    };

    // k is the token before the hole, and -1 is the hole before the first token; k + 1 always
    // indexes a token.
    for (std::int64_t k = settings.firstHoleIndex; k <= count - 2; ++k) {
        // probeCount lives in the shared state, so the limit bounds all passes together.
        if (state.probeCount >= settings.probeLimit) break;
        const WindowToken& next = tokens[static_cast<std::size_t>(k + 1)];
        if (settings.wordStartIds) {
            // Holes count only before a real word start, never inside a word.
            if (!isWordStart(next.token, settings) || isPunctuationOnly(next.token, settings)) continue;
        }
        // The hole starts where token k ends, its duration counted as at least one frame.
        const std::int64_t gapStart = k < 0
                                          ? 0
                                          : tokens[static_cast<std::size_t>(k)].timestamp +
                                                std::max<std::int64_t>(tokens[static_cast<std::size_t>(k)].duration, 1);
        const std::int64_t gapEnd = next.timestamp;
        // A hole start is probed once across all passes, even when nothing was recovered from it.
        if (gapEnd - gapStart < settings.minimumGapFrames || state.processedGapStarts.contains(gapStart)) continue;
        const std::int64_t s = gapStart * frame;
        const std::int64_t e = std::min(totalSamples, gapEnd * frame);
        if (e <= s) continue;
        // Holes with too little loud audio are not worth decoding and stay unrecorded.
        if (voicedSeconds(s, e, settings.speechRmsThreshold) < minimumVoicedSeconds) continue;
        state.processedGapStarts.insert(gapStart);
        ++state.probeCount;

        SeamGapProbe probe;
        probe.gapStartFrame = gapStart;
        probe.gapEndFrame = gapEnd;
        // The leading hole gets one excerpt from time 0, no longer than the hole, and has no lead
        // word.
        if (k < 0) {
            const std::int64_t size = std::min(length, e);
            probe.placements.push_back({0, readSamples(0, size), size >= totalSamples});
        } else {
            std::vector<std::pair<std::int64_t, std::int64_t>> windows;
            // Long holes get a start-aligned and a centred excerpt first; every hole gets the
            // margin excerpt, whose span is cut to length when hole plus margins is longer,
            // keeping its start.
            if (gapEnd - gapStart >= longGapFrames) {
                windows.emplace_back(s, length);
                windows.emplace_back((s + e) / 2 - length / 2, length);
            }
            windows.emplace_back(s - gapMarginSamples, e - s + 2 * gapMarginSamples);
            for (const auto& [start, span] : windows) {
                if (auto excerpt = placement(start, span)) probe.placements.push_back(std::move(*excerpt));
            }
            // The lead word looks back past punctuation from token k, and the tail word looks
            // forward from k + 1.
            probe.leadWord = seamWord(tokens, static_cast<std::size_t>(k), -1, settings);
        }
        probe.tailWord = seamWord(tokens, static_cast<std::size_t>(k + 1), +1, settings);
        probes.push_back(std::move(probe));
    }
    return probes;
}

std::optional<std::vector<WindowToken>> ChunkProcessor::selectSeamGapTokens(const SeamGapProbe& probe,
                                                                            const std::vector<WindowToken>& decoded,
                                                                            const SeamGapSettings& settings) {
    const std::int64_t gapStart = probe.gapStartFrame;
    const std::int64_t gapEnd = probe.gapEndFrame;
    std::vector<WindowToken> kept;
    std::optional<std::size_t> lastKept;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const std::int64_t t = decoded[i].timestamp;
        // With a lead word the hole's first frame is excluded, and the last frame always is: for a
        // hole 100 to 110 timestamps 101 to 108 are kept.
        const bool afterStart = probe.leadWord ? gapStart < t : gapStart <= t;
        if (afterStart && t < gapEnd - 1) {
            kept.push_back(decoded[i]);
            lastKept = i;
        }
    }

    // The word the last kept token belongs to may run on past the hole.
    bool overran = false;
    if (lastKept && settings.wordStartIds) {
        // Tokens after the last kept one are appended while they continue its word; an empty
        // word-start set treats every token as a continuation.
        for (std::size_t j = *lastKept + 1; j < decoded.size(); ++j) {
            const int id = decoded[j].token;
            bool appended = false;
            if (settings.wordStartIds->empty() || !isWordStart(id, settings)) {
                appended = true;
            } else if (isPunctuationOnly(id, settings)) {
                // A mark carrying its own word marker inside a word.
                appended = j + 1 < decoded.size() && !isWordStart(decoded[j + 1].token, settings);
            }
            // Tokens that start a new word end the run.
            if (!appended) break;
            WindowToken continued = decoded[j];
            // Continuations are clamped into the hole so they sort there; one that lay past it
            // marks the word as reaching into the tail word.
            if (continued.timestamp >= gapEnd) overran = true;
            continued.timestamp = std::min(continued.timestamp, gapEnd - 1);
            kept.push_back(continued);
        }
    }

    trimToFirstWord(kept, settings);
    // The whole last word is dropped when it overran.
    if (overran && !kept.empty()) {
        const std::size_t begin = wordSpans(kept, settings).back().first;
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(begin), kept.end());
    }
    if (probe.leadWord) trimNeighbourWord(kept, *probe.leadWord, true, settings);
    trimNeighbourWord(kept, probe.tailWord, false, settings);
    // A run of trailing punctuation is cut down to one mark.
    while (kept.size() >= 2 && isPunctuationOnly(kept.back().token, settings) &&
           isPunctuationOnly(kept[kept.size() - 2].token, settings)) {
        kept.pop_back();
    }
    // Neighbour trimming can leave a leading fragment, so the front is trimmed again.
    trimToFirstWord(kept, settings);

    if (kept.empty()) return std::nullopt;
    std::vector<float> confidences;
    for (const WindowToken& token : kept) confidences.push_back(token.confidence);
    std::sort(confidences.begin(), confidences.end());
    // Confidences 0.5, 0.8, 0.9 give median 0.8 and are accepted.
    if (confidences[confidences.size() / 2] < acceptedMedianConfidence) return std::nullopt;
    return kept;
}

// Placements are tried in order, each with a fresh decoder state, and the first accepted selection
// wins; an empty result means none was accepted.
std::vector<WindowToken> ChunkProcessor::redecodeSeamGap(const SeamGapProbe& probe, AsrManager& worker,
                                                         int decoderLayers, std::int64_t windowSamples,
                                                         const SeamGapSettings& settings,
                                                         std::optional<Language> language, std::stop_token stopToken) {
    for (const SeamGapPlacement& placement : probe.placements) {
        if (placement.audio.empty()) continue;
        // A state that cannot be allocated fails the probe, and the repair
        // with it.
        TdtDecoderState state = TdtDecoderState::make(decoderLayers);
        std::vector<float> samples = placement.audio;
        const auto validLength = static_cast<std::int64_t>(samples.size());
        // Short excerpts are zero-padded to the full window; validLength and the frame count,
        // rounded up, tell the decoder how much is real audio.
        if (validLength < windowSamples) samples.resize(static_cast<std::size_t>(windowSamples), 0.0f);
        TdtDecodeOptions options;
        options.isLastChunk = placement.isLastChunk;
        // Timestamps then come out in transcript frames, comparable with the hole bounds.
        options.globalFrameOffset = placement.start / frame;
        options.language = language;
        options.stopToken = stopToken;
        const WindowDecodeResult decoded =
            worker.decodeWindowWithRecovery(samples, validLength, (validLength + frame - 1) / frame, state, options);

        const TdtHypothesis& hypothesis = decoded.hypothesis;
        const std::size_t count = hypothesis.ySequence.size();
        // An excerpt that decodes to nothing moves on to the next placement.
        if (count == 0 || decoded.encoderSequenceLength == 0) continue;
        // Disagreeing arrays make this excerpt say nothing.
        if (hypothesis.timestamps.size() != count || hypothesis.tokenConfidences.size() != count) continue;
        const std::vector<WindowToken> tokens = windowTokens(hypothesis, decoded.encoderSequenceLength);
        if (auto selected = selectSeamGapTokens(probe, tokens, settings)) return std::move(*selected);
    }
    return {};
}

std::vector<WindowToken> ChunkProcessor::repairSeamGaps(std::vector<WindowToken> tokens,
                                                        const std::vector<AsrManager*>& workers, int decoderLayers,
                                                        std::int64_t windowSamples, const SeamGapSettings& settings,
                                                        std::optional<Language> language,
                                                        std::stop_token stopToken) const {
    SeamGapRepairState state;
    for (int pass = 0;; ++pass) {
        // The state carries processed holes and the probe count across passes.
        const std::vector<SeamGapProbe> probes = findSeamGapProbes(tokens, settings, state);
        if (probes.empty()) return tokens;

        std::vector<std::vector<WindowToken>> recovered(probes.size());
        const auto redecode = [&](std::size_t index, std::size_t workerIndex, std::stop_token token) {
            return ProbeResult{index, workerIndex,
                               redecodeSeamGap(probes[index], *workers.at(workerIndex), decoderLayers, windowSamples,
                                               settings, language, std::move(token))};
        };
        // Returns only after every probe has finished.
        runProbes(probes.size(), workers.size(), redecode, recovered, stopToken);

        std::vector<WindowToken> found;
        for (std::size_t i = 0; i < probes.size(); ++i) {
            // Empty means no placement of that probe was accepted.
            if (recovered[i].empty()) continue;
            logger.info("Seam-gap repair: recovered " + std::to_string(recovered[i].size()) + " tokens in " +
                        secondsText(probes[i].gapStartFrame) + "\u2013" + secondsText(probes[i].gapEndFrame) + " gap");
            found.insert(found.end(), recovered[i].begin(), recovered[i].end());
        }
        if (found.empty()) return tokens;
        // The stable sort keeps existing tokens ahead of recovered ones with equal timestamps.
        tokens.insert(tokens.end(), found.begin(), found.end());
        std::stable_sort(tokens.begin(), tokens.end(),
                         [](const WindowToken& a, const WindowToken& b) { return a.timestamp < b.timestamp; });
        // Recovered words can open new holes beside them, so another pass runs; the loop also ends
        // when no probe is found or nothing is recovered.
        if (pass == lastPass) return tokens;
    }
}

}  // namespace sonvex
