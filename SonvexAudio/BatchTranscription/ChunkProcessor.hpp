#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "SonvexAudio/BatchTranscription/WindowToken.hpp"
#include "SonvexAudio/Core/Audio/AudioSampleSource.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Transducer/AsrModelVersion.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"
#include "SonvexAudio/Transducer/Language.hpp"

namespace sonvex {

class AsrManager;
struct ASRResult;
struct TdtHypothesis;

// Transcribes audio longer than one model window: plans overlapping windows
// from the audio's energy, decodes them and joins their tokens at the seams.
// A plain value; every operation is per call and leaves it unchanged.
//
// Positions are sample offsets at 16 kHz; one encoder frame is 1280 samples
// (0.08 s). Every operation that reads audio fails with the sample source's
// error on the first failed read.
class ChunkProcessor {
public:
    static constexpr std::int64_t frameSamples = 1280;

    // One chosen window start.
    struct ChunkStartDecision {
        // First sample of the window's own audio.
        std::int64_t start = 0;
        // The window may decode a warm-up prefix before `start` (speech
        // follows the cut closely).
        bool useWarmupPrefix = false;
        // `start` was placed in a detected pause.
        bool pauseCut = false;

        bool operator==(const ChunkStartDecision&) const = default;
    };

    // One window as the pool decodes it. It reads [readStart(), audioEnd).
    struct PlannedWindow {
        std::int64_t index = 0;
        std::int64_t start = 0;
        // Samples before `start` decoded as warm-up; their tokens are dropped.
        std::int64_t warmupSamples = 0;
        // Samples before `start` read as mel context.
        std::int64_t contextSamples = 0;
        // `start` + window body, capped at the audio's end.
        std::int64_t chunkEnd = 0;
        // End of the audio the window reads; never after `chunkEnd`.
        std::int64_t audioEnd = 0;
        bool isLastChunk = false;

        std::int64_t readStart() const { return start - std::max(warmupSamples, contextSamples); }
        // The window stops short of its extent where the next window starts
        // (a cut in a pause of an encoder ladder's plan): no later window
        // keeps a token of its last frames.
        bool endsWhereTheNextStarts() const { return !isLastChunk && audioEnd < chunkEnd; }
        bool operator==(const PlannedWindow&) const = default;
    };

    // A planned window in encoder frames of the recording's timeline.
    struct WindowFrames {
        std::int64_t decodeStart = 0;
        std::int64_t end = 0;
        // The first frame whose tokens the window keeps, where its warm-up
        // prefix ends; at or before `decodeStart` it keeps all it decodes.
        std::int64_t firstKept = 0;

        bool operator==(const WindowFrames&) const = default;
    };

    // Window length, stride, mel context and warm-up prefix, in samples.
    struct WindowGeometry {
        std::int64_t window = 0;
        std::int64_t stride = 0;
        std::int64_t context = 0;
        std::int64_t warmupPrefix = 0;

        bool operator==(const WindowGeometry&) const = default;
    };

    // The planned windows and their frames, one entry each, in window order.
    struct WindowPlan {
        std::vector<PlannedWindow> windows;
        std::vector<WindowFrames> frames;
    };

    // The frames of the two windows either side of a seam.
    struct SeamFrames {
        WindowFrames left;
        WindowFrames right;
    };

    using TokenIdSet = std::unordered_set<int>;
    // Id to the representative id of its case group.
    using CaseGroups = std::unordered_map<int, int>;

    // Over the whole of `sampleSource`, with the recogniser's settings
    // (2.0 s overlap, 1280 samples of mel context, no warm-up frames).
    explicit ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource);

    std::shared_ptr<const AudioSampleSource> sampleSource;
    std::int64_t totalSamples = 0;
    AppLogger logger{"ChunkProcessor"};
    // Nominal overlap of neighbouring windows.
    double overlapSeconds = 2.0;
    // Samples of left context read before a window when the model set uses
    // mel chunk context.
    std::int64_t melContextSamples = 1280;
    // Warm-up prefix allowed for model sets without mel chunk context.
    std::int64_t noMelWarmupPrefixFrames = 0;

    // --- Long-audio transcription -------------------------------------------

    // Transcribes the whole source with `asrManager`'s settings and models:
    // the dual-decode run when the settings ask for it on a v3-family set
    // without mel chunk context, otherwise planned windows decoded on a pool
    // of recognisers (`asrManager` first), joined at the seams and repaired
    // where a seam lost speech. `progress` hears the dispatched fraction.
    // Fails with read, decode and cancellation errors; nothing partial is
    // returned.
    ASRResult process(AsrManager& asrManager, std::chrono::steady_clock::time_point startTime,
                      const std::function<void(double)>& progress, std::optional<Language> language,
                      std::stop_token stopToken) const;

    // The joined tokens of the whole audio as the recogniser's result:
    // unknown tokens dropped, text, timings, confidence; the duration is the
    // whole audio's.
    ASRResult assembleResult(const AsrManager& asrManager, const std::vector<WindowToken>& tokens,
                             std::chrono::steady_clock::time_point startTime) const;

    // --- Window planning ---------------------------------------------------

    WindowGeometry windowGeometry(bool usesMelChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    std::int64_t overlapSamples(std::int64_t window) const;
    // The end of the last 1280-sample block (walking back) whose RMS is at
    // least 0.0005; the whole length when every block is quieter.
    std::int64_t trimmedSpeechEnd() const;
    // A quarter below the loud end of the non-silent blocks' RMS values,
    // scaled by 0.3, within [0.0005, 0.008]; 0.008 for digital silence.
    float speechRmsThreshold() const;
    std::vector<ChunkStartDecision> fixedChunkStarts(std::int64_t stride) const;
    // Starts placed in pauses near the nominal grid, for model sets without
    // mel chunk context. A window given a warm-up prefix of
    // `warmupPrefixSamples` (at most its start), or a window at a pause cut
    // of the encoder ladder's plan, reads that much less after its start;
    // the next start keeps its margin before that earlier end.
    std::vector<ChunkStartDecision> pauseAwareChunkStarts(std::int64_t window, std::int64_t stride, bool warmupEnabled,
                                                          bool useEncoderLadder,
                                                          std::int64_t warmupPrefixSamples = 0) const;
    // Sum of squares of every 1280-sample block (the last may be shorter).
    std::vector<float> blockEnergies() const;
    // The middle of the latest quiet run of three or more hops in the last
    // 5 s a window from `previousStart` can reach.
    std::optional<std::int64_t> ladderPauseStart(std::int64_t previousStart, std::int64_t window,
                                                 const std::vector<float>& blockEnergies) const;
    // Whether some 320-sample block in the 0.2 s after `position` reaches
    // 0.003 RMS (true too when that stretch runs past the audio).
    bool speechFollows(std::int64_t position) const;
    // Mean square of [position − halfWidth, position + halfWidth) within the
    // audio; 0 when that is empty.
    float meanSquareEnergy(std::int64_t position, std::int64_t halfWidth) const;
    // Turns start decisions into windows. `trimmedSpeechEnd` is the length of
    // the audio when the trimmed-end policy is off. With the encoder ladder a
    // window stops where a pause-cut next window starts, and that window
    // reads the two frames before its start as a warm-up.
    WindowPlan planWindows(const std::vector<ChunkStartDecision>& decisions, const WindowGeometry& geometry,
                           std::int64_t trimmedSpeechEnd, bool trimmedEndPolicy, bool useEncoderLadder) const;
    static WindowFrames windowFrames(const PlannedWindow& window);

    // `count` samples from `offset` in a zero-filled buffer of exactly that
    // size (empty for a count below 1), with room for `capacity` samples so
    // that a window filled up later is not moved.
    std::vector<float> readSamples(std::int64_t offset, std::int64_t count, std::int64_t capacity = 0) const;
    // Square root of the mean square, summed in 32-bit floats in sample
    // order; 0 for no samples.
    static float rootMeanSquare(const std::vector<float>& samples);

    // --- Seam join ---------------------------------------------------------

    // Joins the token lists of two neighbouring windows without the words
    // both heard and without losing words only one heard. Every table and
    // the seam frames are optional. `readFrames`, the windows' frames where
    // `seamFrames` are not given (the timing is not realigned), only tell
    // which audio both windows read: a mark said on both sides of a seam
    // where they share none is two marks.
    std::vector<WindowToken> mergeWindowTokens(const std::vector<WindowToken>& left,
                                               const std::vector<WindowToken>& right,
                                               const std::optional<TokenIdSet>& wordStartIds,
                                               const std::optional<CaseGroups>& caseGroups,
                                               const std::optional<TokenIdSet>& punctuationOnlyIds,
                                               const std::optional<SeamFrames>& seamFrames,
                                               const std::optional<SeamFrames>& readFrames = std::nullopt) const;
    // Ids whose piece starts a word ("▁" or a space first) or is
    // punctuation-only; none for an empty vocabulary.
    static std::optional<TokenIdSet> wordStartTokenIds(const TokenVocabulary& vocabulary);
    // Every id that shares its lower-cased piece with another id, mapped to
    // one representative of that group; none when no group has two members.
    static std::optional<CaseGroups> caseInsensitiveTokenGroups(const TokenVocabulary& vocabulary);
    // Ids whose non-empty piece holds only punctuation and symbol scalars;
    // none for an empty vocabulary.
    static std::optional<TokenIdSet> punctuationOnlyTokenIds(const TokenVocabulary& vocabulary);
    // Each timestamp raised to the largest one before it.
    static std::vector<WindowToken> enforceMonotonicTimestamps(std::vector<WindowToken> tokens);

    // --- Window decodes ----------------------------------------------------

    // One decoded window: its plan index, its tokens, and the pool worker
    // that decoded it (handed back to the idle queue).
    struct TaskResult {
        std::int64_t index = 0;
        std::vector<WindowToken> tokens;
        std::size_t workerIndex = 0;
    };

    // One token list per planned window, by plan index; absent until decoded.
    using WindowResults = std::vector<std::optional<std::vector<WindowToken>>>;
    // Told the fraction of the audio dispatched so far.
    using ProgressCallback = std::function<void(double)>;
    // Decodes one window's audio on the worker with this index.
    using WindowDecode = std::function<TaskResult(const PlannedWindow& window, std::vector<float> samples,
                                                  std::size_t workerIndex, std::stop_token stopToken)>;
    // Told each finished window, in the order windows finish.
    using WindowFinished = std::function<void(const TaskResult& result)>;

    // Runs `decode` for every planned window on a pool of `workerCount`
    // workers: each window's audio is read just before it is dispatched to
    // the longest-idle worker, at most one window per worker is in flight,
    // and results are stored by window index whatever order they finish in.
    // `progress` gets the dispatched fraction after every window but the
    // last. The first error (a read error, a decode's error, or
    // platform::CancellationError once `stopToken` asks to stop) cancels the
    // windows in flight, waits for them and is rethrown; callbacks cannot
    // fail the run.
    void scheduleWindows(const WindowPlan& plan, std::size_t workerCount, const WindowDecode& decode,
                         const ProgressCallback& progress, const WindowFinished& finished, WindowResults& results,
                         std::stop_token stopToken) const;

    // The recognisers of one long transcription: the caller's first, then
    // the extra ones the caller keeps for its pools (AsrManager::poolWorkers),
    // which share the caller's loaded models and are held here for the run.
    struct WorkerPool {
        std::vector<AsrManager*> workers;
        std::vector<std::shared_ptr<AsrManager>> owned;
    };
    // None when `size` is below 1, or when more than one worker is asked for
    // and the primary holds no model set.
    std::optional<WorkerPool> makeWorkerPool(AsrManager& primary, int size) const;

    // Decodes every planned window on the workers (scheduleWindows), each
    // window from a fresh decoder state (transcribeChunk); the primary's
    // window handler hears each finished window.
    void decodeWindowsInParallel(const std::vector<AsrManager*>& workers, const WindowPlan& plan, int decoderLayers,
                                 std::optional<AsrModelVersion> modelVersion, std::optional<float> speechRmsThreshold,
                                 std::optional<Language> language, const ProgressCallback& progress,
                                 WindowResults& results, std::stop_token stopToken) const;

    // The decoded windows' tokens joined at their seams, as the long-audio
    // transcription joins them before its seam-gap repair: each seam told
    // the windows' frames (realigning its timing only when asked), the
    // timestamps made non-decreasing, duplicate words removed. A single
    // window is not joined.
    std::vector<WindowToken> joinWindowTokens(const AsrManager& asrManager, const WindowPlan& plan,
                                              const WindowResults& results, std::optional<AsrModelVersion> version,
                                              bool seamTimingRealignment) const;

    // Reads a window's audio again, as the pool first read it.
    using WindowReader = std::function<std::vector<float>()>;
    // Decodes one window on `worker` from a fresh decoder state, its tokens
    // on the recording's timeline. An empty span decodes nothing. With
    // `readAgain` the window's models write their outputs over the samples
    // once they have read them, and an empty-decode retry has the samples
    // read anew. Fails with
    // the decode's errors, the reader's, the decoder state's allocation error
    // and ASRError::processingFailed for misaligned decoder output.
    static TaskResult transcribeChunk(const PlannedWindow& window, std::vector<float> samples, AsrManager& worker,
                                      std::size_t workerIndex, int decoderLayers,
                                      std::optional<AsrModelVersion> modelVersion,
                                      std::optional<float> speechRmsThreshold, std::optional<Language> language,
                                      std::int64_t modelWindow, std::stop_token stopToken,
                                      const WindowReader& readAgain = {});

    // What a window's decode is told, from its plan and its audio.
    struct WindowDecodeInputs {
        // The audio filled with zeros up to the model window.
        std::vector<float> samples;
        // Samples before filling.
        std::int64_t validLength = 0;
        std::int64_t encoderFrameCount = 0;
        std::int64_t contextFrames = 0;
        // The frame of the window's first sample read on the recording's
        // timeline (added to every local frame).
        std::int64_t globalFrameOffset = 0;
        // Tokens stamped earlier belong to the warm-up and are dropped.
        std::optional<std::int64_t> firstKeptFrame;
        // Decoding starts here rather than after the context frames.
        std::optional<std::int64_t> startFrame;
        // No later window keeps a token of this window's last frames: the
        // last window, or one that stops where the next starts. The decoder
        // then flushes its tail whole, a word begun there included.
        bool isLastChunk = false;
        // The decoder's tail flush runs: the windows above, or one that ends
        // in silence for the versions that trim their tail.
        bool flushTail = false;
    };
    // `samples` are the window's audio as the pool read it (not empty).
    static WindowDecodeInputs windowDecodeInputs(const PlannedWindow& window, std::vector<float> samples,
                                                 std::optional<float> speechRmsThreshold,
                                                 std::optional<AsrModelVersion> modelVersion, std::int64_t modelWindow);
    // The last 0.48 s all below `threshold` RMS, block by block; never for
    // fewer than 7680 samples.
    static bool endsInSilence(const std::vector<float>& samples, float threshold);
    // As many tokens as the shortest list.
    static std::vector<WindowToken> zipWindowTokens(const std::vector<std::int64_t>& tokenIds,
                                                    const std::vector<std::int64_t>& timestamps,
                                                    const std::vector<float>& confidences,
                                                    const std::vector<std::int64_t>& durations);
    // The tokens of a window's final hypothesis; none when it has no token
    // or the encoder gave no frames. Throws ASRError::processingFailed when
    // timestamps or confidences disagree in number with the tokens;
    // disagreeing durations become zeros.
    static std::vector<WindowToken> windowTokens(const TdtHypothesis& hypothesis, std::int64_t encoderSequenceLength);

    // --- Duplicate words ---------------------------------------------------

    // Drops the capitalised one of two neighbouring words that differ only in
    // letter case and start within the overlap of each other.
    std::vector<WindowToken> removeDuplicateWords(const std::vector<WindowToken>& tokens,
                                                  const TokenVocabulary& vocabulary) const;

    // --- Seam-gap repair ---------------------------------------------------

    // A word next to a hole: its folded text and its first token's frame.
    struct SeamWord {
        std::string text;
        std::int64_t timestamp = 0;

        bool operator==(const SeamWord&) const = default;
    };
    // One audio excerpt a hole is re-decoded from.
    struct SeamGapPlacement {
        // First sample, a whole number of frames.
        std::int64_t start = 0;
        std::vector<float> audio;
        bool isLastChunk = false;
    };
    // One hole to re-decode: frames [gapStartFrame, gapEndFrame), the words
    // either side (no lead word before the first token) and the excerpts to
    // try, in order.
    struct SeamGapProbe {
        std::int64_t gapStartFrame = 0;
        std::int64_t gapEndFrame = 0;
        std::optional<SeamWord> leadWord;
        SeamWord tailWord;
        std::vector<SeamGapPlacement> placements;
    };
    // What a repair works with, fixed for the whole repair.
    struct SeamGapSettings {
        // Holes shorter than this are left alone.
        std::int64_t minimumGapFrames = 0;
        // Samples of one re-decode excerpt (at most).
        std::int64_t redecodeSamples = 0;
        // Probes over all passes.
        std::int64_t probeLimit = 0;
        // -1 when the hole before the first token is examined, else 0.
        std::int64_t firstHoleIndex = 0;
        // Blocks above it count as voiced.
        float speechRmsThreshold = 0;
        // Ids that start a word; none for vocabularies without word marks.
        std::optional<TokenIdSet> wordStartIds;
        TokenVocabulary vocabulary;
        // Derived from the vocabulary.
        TokenIdSet punctuationOnlyIds;
    };
    // What carries over from pass to pass.
    struct SeamGapRepairState {
        std::unordered_set<std::int64_t> processedGapStarts;
        std::int64_t probeCount = 0;
    };

    // The repair's constants for this audio. `ladderSeconds` are the
    // recogniser's encoder ladder seconds; `v3Family` says whether the
    // first worker's models examine the hole before the first token.
    SeamGapSettings seamGapSettings(double minimumGapSeconds, const std::vector<double>& ladderSeconds, bool v3Family,
                                    float speechRmsThreshold, std::optional<TokenIdSet> wordStartIds,
                                    TokenVocabulary vocabulary) const;
    // Finds the holes of one pass that hold speech and are not yet probed,
    // with their excerpts; counts them into `state`.
    std::vector<SeamGapProbe> findSeamGapProbes(const std::vector<WindowToken>& tokens, const SeamGapSettings& settings,
                                                SeamGapRepairState& state) const;
    // Fills the holes of a joined token list (two tokens or more) that carry
    // speech but no token by re-decoding their audio on the workers, in up
    // to three passes. Fails with a read error or a re-decode's error (the
    // other re-decodes cancelled and awaited first).
    std::vector<WindowToken> repairSeamGaps(std::vector<WindowToken> tokens, const std::vector<AsrManager*>& workers,
                                            int decoderLayers, std::int64_t windowSamples,
                                            const SeamGapSettings& settings, std::optional<Language> language,
                                            std::stop_token stopToken) const;
    // Re-decodes one hole's excerpts in order on `worker`, each from a fresh
    // decoder state, and gives the first confident selection; empty when
    // none is accepted.
    static std::vector<WindowToken> redecodeSeamGap(const SeamGapProbe& probe, AsrManager& worker, int decoderLayers,
                                                    std::int64_t windowSamples, const SeamGapSettings& settings,
                                                    std::optional<Language> language, std::stop_token stopToken);
    // What one excerpt's decode gives to the hole: the tokens inside it,
    // the word they end in, without the words the transcript already has
    // either side; none unless their median confidence is at least 0.7.
    static std::optional<std::vector<WindowToken>> selectSeamGapTokens(const SeamGapProbe& probe,
                                                                       const std::vector<WindowToken>& decoded,
                                                                       const SeamGapSettings& settings);
    // The list cut before every word start that is not punctuation-only:
    // [begin, end) index pairs.
    static std::vector<std::pair<std::size_t, std::size_t>> wordSpans(const std::vector<WindowToken>& tokens,
                                                                      const SeamGapSettings& settings);
    // The word around tokens[index], looking past punctuation in direction
    // `step` (-1 or +1).
    static SeamWord seamWord(const std::vector<WindowToken>& tokens, std::size_t index, int step,
                             const SeamGapSettings& settings);
    // The pieces' letters without word marks, punctuation and symbols
    // ("#" and the id for an unknown id), folded without case, diacritic
    // and width distinctions.
    static std::string seamWordText(const std::vector<int>& tokenIds, const TokenVocabulary& vocabulary);
    // Seconds of whole 1280-sample blocks from `from` (ending by `to`) whose
    // RMS is above the threshold.
    double voicedSeconds(std::int64_t from, std::int64_t to, float threshold) const;

    // --- Dual-decode window run --------------------------------------------
    //
    // Three window plans of the recording are probed on the first seams, one
    // is kept, and its windows are decoded one after another, each from a
    // fresh decoder state.

    // Which window plan the arbitration keeps.
    enum class WindowPlanChoice {
        // Pause-aware starts ("A").
        pauseAware,
        // Pause-aware starts with warm-up prefixes ("B").
        pauseAwareWithWarmup,
        // Starts every stride ("C").
        uniform,
    };
    static char windowPlanLetter(WindowPlanChoice choice);
    // Tests only: the arbitration keeps this plan whatever its probes say
    // (they still run and are logged). The recogniser never sets it.
    std::optional<WindowPlanChoice> forcedWindowPlan;

    // The arbitration's fixed thresholds.
    struct DualDecodeThresholds {
        static constexpr int maxProbeSeams = 3;
        static constexpr int warmupPrefixFrames = 7;
        static constexpr float warmupConfidenceMargin = 0.001f;
        static constexpr float warmupMaxTokenRatio = 0.9f;
        static constexpr float warmupMinTokenRatio = 0.6f;
        static constexpr float uniformMinTokenRatio = 1.15f;
        static constexpr float uniformConfidenceTolerance = 0.03f;
        static constexpr float uniformMinAgreement = 0.75f;
    };
    // Samples of every window of the run (187 frames).
    static constexpr std::int64_t dualDecodeWindowSamples = 239360;

    // Where one window of the run reads: [readStart, upper), with `warmup`
    // samples before its own start; it reaches the end of the audio when
    // `end` does.
    struct DecodeWindowBounds {
        std::int64_t readStart = 0;
        std::int64_t upper = 0;
        std::int64_t end = 0;
        std::int64_t warmup = 0;
        // The window reaches the end of the audio, or reached back to hold
        // it: it reads to the trimmed end and its tail is flushed.
        bool isLast = false;

        bool operator==(const DecodeWindowBounds&) const = default;
    };
    // The window from `start` with `contextSamples` of warm-up (at most
    // `start`); the last window reaches back to hold about a whole window.
    DecodeWindowBounds decodeWindowBounds(std::int64_t start, std::int64_t windowSamples, std::int64_t contextSamples,
                                          std::int64_t audioEnd) const;
    // `plan` with starts a stride apart added after its last until one
    // window of the run reaches the end of the audio.
    std::vector<ChunkStartDecision> completedPlan(std::vector<ChunkStartDecision> plan, std::int64_t stride,
                                                  bool allowsWarmupPrefix, std::int64_t audioEnd) const;
    // Reads and decodes one window of the run on `asrManager` from a fresh
    // decoder state, with the empty-decode recovery; its tokens on the
    // recording's timeline. Fails with read and decode errors and
    // ASRError::processingFailed for misaligned decoder output.
    std::vector<WindowToken> decodeWindow(std::int64_t start, std::int64_t windowSamples, std::int64_t contextSamples,
                                          std::int64_t audioEnd, AsrManager& asrManager, int decoderLayers,
                                          std::int64_t paddedLength, std::optional<Language> language,
                                          std::stop_token stopToken) const;

    // The figures the arbitration compares and the plan they choose.
    struct WindowPlanJudgement {
        std::int64_t countA = 0;
        std::int64_t countB = 0;
        std::int64_t countC = 0;
        float confidenceA = 0;
        float confidenceB = 0;
        float confidenceC = 0;
        float ratioB = 1;
        float ratioC = 1;
        float agreement = 1;
        WindowPlanChoice choice = WindowPlanChoice::pauseAware;

        // "[dual-decode probe] A=(n=..., conf=...) ... -> A"
        std::string description() const;
    };
    using ProbeLists = std::vector<std::vector<WindowToken>>;
    // Judges the three plans by their probe windows' tokens.
    WindowPlanJudgement judgeWindowPlans(const ProbeLists& planA, const ProbeLists& planB,
                                         const ProbeLists& planC) const;
    // Decodes one window of the run: (start, contextSamples) -> tokens.
    using RunWindowDecode = std::function<std::vector<WindowToken>(std::int64_t start, std::int64_t contextSamples)>;
    // Probes windows 1 … probeCount under the three plans (a window equal to
    // plan A's is decoded once), logs the judgement at debug level and gives
    // the choice with the chosen plan's probe lists.
    std::pair<WindowPlanChoice, ProbeLists> arbitrateWindowPlans(const std::vector<ChunkStartDecision>& planA,
                                                                 const std::vector<ChunkStartDecision>& planB,
                                                                 const std::vector<ChunkStartDecision>& planC,
                                                                 std::int64_t probeCount, const RunWindowDecode& decode,
                                                                 const std::stop_token& stopToken) const;
    // The frames of window `index` of a plan; none past the plan's end.
    std::optional<WindowFrames> plannedWindowFrames(std::int64_t index, const std::vector<ChunkStartDecision>& plan,
                                                    bool allowsWarmupPrefix, std::int64_t audioEnd) const;
    // The whole run: plans, window 0, the arbitration, the chosen plan's
    // other windows, the seam join and the result. Only the first worker
    // (or `asrManager`) decodes; no seam-gap repair runs.
    ASRResult transcribeWithDualDecodeArbitration(AsrManager& asrManager, const std::vector<AsrManager*>& workers,
                                                  int decoderLayers, std::int64_t paddedLength,
                                                  std::chrono::steady_clock::time_point startTime,
                                                  const ProgressCallback& progressHandler,
                                                  std::optional<Language> language, std::stop_token stopToken) const;
};

}  // namespace sonvex
