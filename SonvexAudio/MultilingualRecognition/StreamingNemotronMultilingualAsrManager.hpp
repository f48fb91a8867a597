#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Results/TokenTiming.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/StreamingRecognition/EncoderCacheManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualStreamingConfig.hpp"
#include "SonvexAudio/Vocabulary/CustomVocabularyTerm.hpp"

namespace platform {
class PCMBuffer;
}  // namespace platform

namespace platform::ml {
class MLModel;
class MLMultiArray;
class MLPredictionOptions;
class MLState;
}  // namespace platform::ml

namespace sonvex {

class NemotronMultilingualTokenizer;
class NemotronVocabularyBias;
struct SharedNemotronMultilingualModels;
struct NemotronMultilingualEncoder;

// The multilingual cache-aware streaming recogniser, prompted per language.
// One object per live audio stream: load a model folder, choose a language
// (its prompt id goes to the encoder's "prompt_id" input) and whether the
// prediction network is seeded with the language's tag token, then push
// 16 kHz audio and finish utterances.
//
// Every public operation takes the recogniser's lock, so they run one at a
// time. Loading reads and compiles the whole model set aside, without the
// lock, and lands it at once: a failed load leaves the recogniser as it was.
// The operations are spread over several source files: this one's own file
// holds construction, the controls, loading, warm-up and the stream resets;
// the stream life cycle and the chunk decode have files of their own.
class StreamingNemotronMultilingualAsrManager {
public:
    using PartialCallback = std::function<void(const std::string&)>;

    // The only chunk length (ms) for which a split encoder exists.
    static constexpr int splitEncoderChunkMs = 2240;

    // What the last finish() recorded.
    struct DecodeStats {
        std::int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        std::int64_t processedChunks = 0;
        bool operator==(const DecodeStats&) const = default;
    };

    // Without a configuration: CPU and Neural Engine, low-precision
    // accumulation allowed. A given configuration object is kept itself, not
    // copied. Nothing is loaded and nothing is logged.
    explicit StreamingNemotronMultilingualAsrManager(std::shared_ptr<platform::ml::MLModelConfiguration> configuration);
    ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    NemotronMultilingualStreamingConfig config() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool enabled);
    std::uint64_t prepNanos() const;
    std::uint64_t encNanos() const;
    std::uint64_t decNanos() const;
    std::int64_t chunkCount() const;
    std::int64_t vadSkipCount() const;
    std::int64_t specWindowsTotal() const;
    std::int64_t specWindowsAllBlank() const;
    std::int64_t specWindowsHitNonBlank() const;
    std::int64_t detectedBlankSpanCount() const;
    std::int64_t blankRescueCount() const;
    std::shared_ptr<platform::ml::MLModelConfiguration> mlConfiguration() const;

    // Replaces the partial-transcript callback (it cannot be removed).
    void setPartialCallback(PartialCallback callback);
    // Sets the prompt of the code (the default prompt for none or an unknown
    // code) and remembers the code; with the forced prefix on, seeds the
    // prediction network with the code's tag. Never throws: a failed seed is
    // logged.
    void setLanguage(const std::optional<std::string>& code);
    // Turning the prefix on seeds at once; turning it off leaves the
    // prediction network's state as it is. Never throws.
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    // Sets the encoder's prompt id directly; the language code stays and
    // nothing is seeded. An id outside 32 bits is logged and refused.
    void setPromptId(std::int64_t id);
    std::int64_t promptId() const;
    // The stream's first detected language, also one the forced prefix set
    // before any audio; decodes nothing.
    std::optional<std::string> detectedLanguage() const;

    // Loads the model folder: "metadata.json", the encoder ("encoder_v2",
    // else "encoder", compiled from "encoder.mlpackage" when needed, or the
    // three split pieces from `splitEncoderDirectory`, 2240 ms models only),
    // the decode models present, "tokenizer.json"; then fresh stream state
    // and a warm-up. Resets the prompt to the model's default; the language
    // code and the forced-prefix switch stay. Throws ASRError or the
    // runtime's error; the recogniser is then unchanged.
    void loadModels(const std::filesystem::path& from,
                    const std::optional<std::filesystem::path>& splitEncoderDirectory = std::nullopt);

    // A new stream on the loaded models (seeds the forced prefix again).
    // Never throws: failures are logged.
    void reset();
    // reset(), then releases the front ends, encoder, bare decoder and joint,
    // tokenizer, caches and states; the fused models stay. Never throws.
    void cleanup();

    DecodeStats lastDecodeStats() const;

    // --- Custom vocabulary ---

    // Replaces the terms (an empty list clears them) and rebuilds the bias.
    // Never throws: problems are logged.
    void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
    // The decoding bias from the terms and the loaded tokenizer: none without
    // terms or tokenizer, or when only the argmax model could decode and no
    // "decoder_joint" can be loaded beside it (an error line). A term weight
    // above 6 is logged and biases with the 4.5 default. Never throws.
    void rebuildVocabularyBias();
    // Loads "decoder_joint" from the recogniser's own model folder when it is
    // missing and the folder has it (compiled, or its package compiled once);
    // a failure is logged. Does nothing after only adopting a shared set.
    void loadDecoderJointForVocabulary();

    // --- One model set shared by several recognisers ---

    // Loads the folder once: "metadata.json", the encoder ("encoder_v2" or
    // "encoder" compiled, else "encoder.mlpackage"), every decode model
    // offered (at most one fused model: argmax, else without encoder
    // projection, else plain), "tokenizer.json". Packages are compiled for
    // this load alone. Without `configuration`: CPU and Neural Engine, low
    // precision allowed; the batched joint follows
    // "SONVEXAUDIO_JOINT_BATCHED_CU". Refuses a folder without a decode path
    // and a batched joint without both bare models (ASRError); other errors
    // pass through unchanged. Touches no recogniser.
    static SharedNemotronMultilingualModels preloadShared(
        const std::filesystem::path& from, std::shared_ptr<platform::ml::MLModelConfiguration> configuration = nullptr);
    // downloadVariant() with the encoder, then preloadShared() on its folder.
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        std::string_view languageCode, int chunkMs, const std::optional<std::filesystem::path>& to = std::nullopt,
        std::shared_ptr<platform::ml::MLModelConfiguration> configuration = nullptr,
        const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // Takes the set's models, tokenizer, metadata and configuration objects
    // as they are and builds this recogniser's own front ends, stream state,
    // prediction options and step buffers; loads nothing. The prompt goes
    // back to the model's default (the language code stays); the utterance,
    // the vocabulary and its bias are left as they are. A set without
    // encoder, tokenizer, model configuration or decode path is refused with
    // ASRError processingFailed naming what is missing; that error, or the
    // stream state's allocation error, leaves the recogniser unchanged.
    void loadFromShared(const SharedNemotronMultilingualModels& shared);

    // --- Model downloads into the cache (static: folders only, no recogniser
    // is touched). Every base folder defaults to the catalogue's models
    // folder; the cache lives in its "nemotron-multilingual" folder. ---

    // "latin" for en, es, fr, it, pt and de in any case, else "multilingual".
    static std::string languageDirectory(std::string_view languageCode);
    // The variant folder <base>/nemotron-multilingual/<family>/<n>ms, fetched
    // when its "metadata.json" (or, with `includeEncoder` and a chunk length
    // without a newer encoder, "encoder.mlmodelc") is missing; compiled
    // models only, and never "encoder.mlmodelc" when the newer encoder
    // serves instead. A cached folder gets its tokenizer repaired when it
    // has the duplicate blank defect, and "encoder_v2.mlmodelc" topped up
    // when `includeEncoder` asks for it. Throws the hub's or the file
    // system's error; a failed repair, or a failed top-up while
    // "encoder.mlmodelc" is usable, is only logged.
    static std::filesystem::path downloadVariant(std::string_view languageCode, int chunkMs,
                                                 const std::optional<std::filesystem::path>& to, bool includeEncoder,
                                                 const ProgressHandler& progressHandler = {},
                                                 std::stop_token stopToken = {});
    // The split encoder's folder <base>/nemotron-multilingual/encoder-split/
    // 2240ms, fetched (without packages) unless its three pieces are there.
    static std::filesystem::path downloadSplitEncoder(const std::optional<std::filesystem::path>& to = std::nullopt,
                                                      const ProgressHandler& progressHandler = {},
                                                      std::stop_token stopToken = {});
    // Fetches "encoder-v2/<n>ms" into the variant folder and moves its
    // "encoder_v2.mlmodelc" into place; the staging folder goes.
    static void downloadEncoderV2(int chunkMs, const std::filesystem::path& into,
                                  const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    // Whether a cached "tokenizer.json" maps an id other than the metadata's
    // blank index to "<blank>". Never throws: a file that cannot be read or
    // parsed has no defect.
    static bool hasCorruptDuplicateBlank(const std::filesystem::path& tokenizerURL,
                                         const std::filesystem::path& metadataURL) noexcept;
    // The same test on a tokenizer file's bytes.
    static bool hasCorruptDuplicateBlank(std::string_view tokenizerJson, std::int64_t blankIndex) noexcept;

    // --- SDK-internal operations (the loader's pieces, used by the shared
    // model set and by tests) ---

    // The compiled model "compiledName" in the folder; else the package
    // compiled once and cached beside it as <package stem>.mlmodelc (a bundle
    // another loader placed there first wins); when it cannot be cached, the
    // compiler's temporary bundle, which loadCompiledModel() removes after
    // loading.
    std::filesystem::path compiledModelURL(const std::filesystem::path& directory, std::string_view compiledName,
                                           std::string_view packageName) const;
    // compiledModelURL(), then the load; a temporary bundle is removed once
    // the model is in memory.
    std::shared_ptr<platform::ml::MLModel> loadCompiledModel(
        const std::filesystem::path& directory, std::string_view compiledName, std::string_view packageName,
        const platform::ml::MLModelConfiguration& configuration) const;

    // Runs each model the decode will use once on zero inputs; changes
    // nothing and swallows every failure.
    void warmup();
    // Fresh encoder caches (length 1) and state, zero prediction-network
    // states, the blank as last token, no carried mel or prefetched chunk.
    // Throws the runtime's array error, or ASRError processingFailed for a
    // cache or state shape of more than 2^26 elements (nothing is made).
    void resetStates();
    // Feeds the chosen language's tag through the bare prediction network.
    void seedForcedPrefix();

    // The configuration a model loads with: the compute units the variable
    // names ("CPU"/"CPU_ONLY", "CPU_AND_GPU", "ALL", "CPU_AND_NE", any case)
    // in a new configuration, else `fallback` itself (an unknown value is
    // logged).
    static std::shared_ptr<platform::ml::MLModelConfiguration> computeUnits(
        std::string_view environmentVariable, const std::shared_ptr<platform::ml::MLModelConfiguration>& fallback,
        const AppLogger& logger);
    // True when a path component is exactly "encoder.mlmodelc".
    static bool pathHasEncoderModelcComponent(std::string_view path);
    // "encoder_v2.mlmodelc" when it exists in the folder, else
    // "encoder.mlmodelc".
    static std::string encoderCompiledName(const std::filesystem::path& directory);
    // Preallocated output arrays for every fixed-shape output but the
    // recurrent and cache ones; none when no output qualifies.
    static std::shared_ptr<platform::ml::MLPredictionOptions> makePredictionOptions(
        const std::shared_ptr<platform::ml::MLModel>& model);
    // "0", "false" or "no" in any case.
    static bool isExplicitlyDisabled(const std::optional<std::string>& value);

    // --- Process-wide switches: each variable is read once, on first use,
    // and kept for the life of the process; text that does not parse, or is
    // out of range, gives the default silently. ---

    // "SONVEXAUDIO_RESCUE_RMS_THRESHOLD" as a number of any sign, else
    // 0.0025. The rescue runs only above 0.
    static float blankRescueRmsThreshold();
    // True unless "SONVEXAUDIO_DISABLE_BLANK_RESCUE" is set to anything but
    // "0", "false" or "no" (any case); the empty text turns the rescue off.
    static bool blankRescueEnabled();
    // "SONVEXAUDIO_VAD_RMS_THRESHOLD" when strictly between 0 and 1, else 0
    // (no loudness gate).
    static float vadRmsThreshold();
    // "SONVEXAUDIO_VAD_HANGOVER_CHUNKS" when above 0, else 2.
    static std::int64_t vadHangoverChunks();

    // --- Decode inputs. Sources are read through their strides, as float32
    // or float16 elements; a source of another element type, rank other than
    // three, or too small for what is read is refused with ASRError
    // processingFailed carrying `failure` (the calling step's message).
    // Fresh arrays are float32. ---

    // The encoder's "mel" input for a chunk's mel [1, melFeatures, T]:
    // [1, melFeatures, totalMelFrames] with the carried mel cache first, the
    // chunk from frame preEncodeCache on (extra frames dropped) and zeros
    // elsewhere.
    std::shared_ptr<platform::ml::MLMultiArray> makeEncoderMelInput(const platform::ml::MLMultiArray& mel) const;
    // The next mel cache: the last min(T, preEncodeCache) frames of the mel.
    std::shared_ptr<platform::ml::MLMultiArray> makeMelCache(const platform::ml::MLMultiArray& mel) const;
    // The two above with every setting passed in; they touch no recogniser,
    // so they run on any thread.
    static std::shared_ptr<platform::ml::MLMultiArray> makeMelInput(const platform::ml::MLMultiArray* cache,
                                                                    const platform::ml::MLMultiArray& mel,
                                                                    std::int64_t totalFrames, std::int64_t melFeatures,
                                                                    std::int64_t cacheFrames);
    static std::shared_ptr<platform::ml::MLMultiArray> makeMelCacheTail(const platform::ml::MLMultiArray& mel,
                                                                        std::int64_t melFeatures,
                                                                        std::int64_t cacheFrames);
    // Frame 0 of a channel-major [1, H, T] "decoder_out" as a contiguous
    // [1, H, 1] copy that outlives the source.
    static std::shared_ptr<platform::ml::MLMultiArray> copyDecoderOutput(const platform::ml::MLMultiArray& decoderOut,
                                                                         std::string_view failure);
    // Frame t of the channel-major encoder output [1, D, T] into the first D
    // elements of a float32 buffer laid out contiguously (the step buffer),
    // or into a fresh [1, D, 1] array.
    static void fillEncoderStep(platform::ml::MLMultiArray& destination, const platform::ml::MLMultiArray& encoded,
                                std::int64_t frame, std::string_view failure);
    static std::shared_ptr<platform::ml::MLMultiArray> makeEncoderStep(const platform::ml::MLMultiArray& encoded,
                                                                       std::int64_t frame, std::string_view failure);
    // Row t of the frame-major projection [1, T, H] into the first H elements
    // of such a buffer, or into a fresh [1, 1, H] array.
    static void fillEncoderProjStep(platform::ml::MLMultiArray& destination,
                                    const platform::ml::MLMultiArray& projection, std::int64_t frame,
                                    std::string_view failure);
    static std::shared_ptr<platform::ml::MLMultiArray> makeEncoderProjStep(const platform::ml::MLMultiArray& projection,
                                                                           std::int64_t frame,
                                                                           std::string_view failure);

    // --- Greedy decode steps ---

    // The model arrangement a decode step runs, as the log lines name them:
    // B3+B1 ("decoder_joint_noencproj" on the encoder projection), B2
    // ("decoder_joint_argmax"), B1 ("decoder_joint"), bare (decoder, then
    // joint).
    enum class DecodePath { b3b1, b2, b1, bare };
    // What a step can use, read afresh at every step.
    struct DecodePathModels {
        // "decoder_joint_noencproj" is loaded and the frame has a projection.
        bool noEncProjWithProjection = false;
        bool argmax = false;
        bool decoderJoint = false;
        // A prediction network and a joint to run bare.
        bool barePair = false;
        bool vocabularyBias = false;
    };
    // Preference B3+B1, B2, B1, bare; with a vocabulary bias the logits paths
    // come first (B3+B1, B1, bare, B2), since the argmax model cannot be
    // biased. Throws ASRError processingFailed when no path is loaded.
    static DecodePath chooseDecodePath(const DecodePathModels& models);
    // Whether "SONVEXAUDIO_DISABLE_TOKEN_PREALLOC" is in the environment at
    // all (any value, the empty one too): the greedy steps then make new
    // token arrays. Read afresh at every call.
    static bool tokenPreallocationDisabled();

    // --- Chunk decode. The decode of one chunk works on a record of its own
    // and writes no recogniser field but the vocabulary bias's tail (put back
    // when the chunk is dropped); the caller commits the record once the
    // chunk has succeeded. ---

    // What decoding one chunk has produced so far.
    struct ChunkDecode {
        // Encoder frames of the stream before the chunk (token times).
        std::int64_t frameBase = 0;
        // The token fed to the prediction network next, and its state.
        std::int32_t lastToken = 0;
        std::shared_ptr<platform::ml::MLMultiArray> hState, cState;
        // Every id emitted in the chunk, language tags included, and the
        // timings of those that are not tags.
        std::vector<std::int64_t> tokenIds;
        std::vector<TokenTiming> tokenTimings;
        // The stream's first detected language, as the chunk leaves it.
        std::optional<std::string> firstDetectedLanguage;
        // Speculative windows examined: all, blank throughout, with a hit.
        std::int64_t specWindowsTotal = 0, specWindowsAllBlank = 0, specWindowsHitNonBlank = 0;
        // Uptime (ns) when the decode began.
        std::uint64_t decodeStartNanos = 0;
        // The bias tail when the chunk began, to put back when it is dropped.
        std::optional<std::u32string> biasTailAtStart;
    };
    // The inputs of one encoder frame, built once and reused by each step on
    // the frame.
    struct StepFrame {
        std::int64_t frame = 0;
        // The frame of the encoder output [1, D, 1] (the step buffer, when
        // there is one).
        std::shared_ptr<platform::ml::MLMultiArray> encoderStep;
        // The frame's row of the encoder projection [1, 1, 640]; none when
        // the chunk has no projection or "decoder_joint_noencproj" is not
        // loaded.
        std::shared_ptr<platform::ml::MLMultiArray> projectionStep;
        // New token arrays at every step instead of the reusable ones.
        bool freshTokenArrays = false;
    };
    // Who runs a step: the greedy stage, or the drain of a speculative hit
    // (its own failure texts, its own path table, and its bare path on the
    // speculative decode's prediction network with default options).
    enum class StepRole { greedy, drain };
    // The arrays one step hands its model, for tests of what a step reuses.
    struct StepInputs {
        DecodePath path = DecodePath::b3b1;
        std::shared_ptr<platform::ml::MLMultiArray> token, tokenLength, frame;
    };
    using StepObserver = std::function<void(const StepInputs&)>;
    // Called before every decode step's model runs, with the recogniser's
    // lock held (it must not call the recogniser); none to stop.
    void setStepObserver(StepObserver observer);
    // Decodes one chunk's encoder output ([1, D, T], and its projection
    // [1, T, 640] when the encoder gave one) on the greedy paths, or with
    // `speculative` on the speculative-blank scan (which needs the
    // projection, the bare prediction network and the batched joint), from
    // the stream's decoder state and commits it as a decoded chunk: tokens,
    // timings, detected language, decoder state, window counts, a partial
    // transcript, and the frame base advanced by T. A failure leaves the
    // stream as it was but for the windows it examined, which stay counted.
    void decodeEncoderOutput(const std::shared_ptr<platform::ml::MLMultiArray>& encoded,
                             const std::shared_ptr<platform::ml::MLMultiArray>& encoderProj, bool speculative = false);
    // The stream's tokens so far (language tags included), their timings and
    // its frame base.
    std::vector<std::int64_t> accumulatedTokenIds() const;
    std::vector<TokenTiming> accumulatedTokenTimings() const;
    std::int64_t absoluteFrameBase() const;
    // The text a single token shows: "<" + language + ">" for a language
    // tag, else its decoded text; none when that is empty.
    static std::optional<std::string> tokenDisplayText(std::int64_t token,
                                                       const NemotronMultilingualTokenizer& tokenizer);
    // The token a decode step chooses from a "logits" array read as one row
    // over all its elements (float32 as is, float16 converted, through the
    // strides): the first of equal maxima, NaN below every number (a row of
    // NaN reads as a row of minus infinity), overruled by a vocabulary
    // candidate whose logit plus boost is strictly higher. An empty array or
    // one of another element type fails with ASRError processingFailed
    // carrying `failure` (the step's message).
    std::int64_t biasedArgmax(const platform::ml::MLMultiArray& logits, std::string_view failure);

    // A view of the loaded models and the stream state, for diagnostics and
    // tests. Arrays are the recogniser's own objects: read them only.
    struct Inspection {
        std::shared_ptr<const NemotronMultilingualEncoder> encoder;
        std::shared_ptr<platform::ml::MLModel> decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj,
            jointNoEncProjBatched;
        std::int64_t jointNoEncProjBatchedK = 0;
        std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
        std::shared_ptr<NemotronVocabularyBias> vocabularyBias;
        std::optional<std::filesystem::path> modelDirectory;
        bool hasMelExtractors = false;
        // The two front ends' spectrograms (null before a load).
        std::shared_ptr<const AudioMelSpectrogram> melSpectrogram, prefetchMelSpectrogram;
        std::shared_ptr<platform::ml::MLMultiArray> cacheChannel, cacheTime, cacheLen, hState, cState;
        std::shared_ptr<platform::ml::MLState> encoderState;
        std::int32_t lastToken = 0;
        std::shared_ptr<platform::ml::MLPredictionOptions> encoderPredictionOptions, decoderPredictionOptions,
            jointPredictionOptions, decoderJointPredictionOptions, decoderJointArgmaxPredictionOptions,
            decoderJointNoEncProjPredictionOptions, jointNoEncProjBatchedPredictionOptions;
        std::shared_ptr<platform::ml::MLMultiArray> encoderStepBuf, encoderProjStepBuf, tokenInputBuf, tokenLenBuf;
        std::optional<std::string> currentLanguageCode;
    };
    Inspection inspect() const;

    // --- Stream life cycle, chunk pipeline, prefetch, blank-span rescue and
    // partial transcripts ---

    // Converts the buffer to 16 kHz mono and buffers it; decodes nothing.
    // A conversion failure, or ASRError invalidAudioData for samples that
    // allSamplesUsable() refuses, is thrown and nothing is appended.
    void appendAudio(const platform::PCMBuffer& buffer);
    // Buffers the samples and decodes every whole chunk; partial transcripts
    // reach the callback. Always returns the empty text. Throws
    // ASRError notInitialized before anything is buffered when no decode
    // path is loaded, then invalidAudioData before anything is buffered when
    // a sample is not finite or beyond kMaximumSampleMagnitude; a chunk's
    // failure is thrown with that chunk still
    // buffered (nothing of it kept), so the next call decodes it again; a
    // stop request ends the call between chunks with CancellationError.
    std::string process(std::span<const float> samples, std::stop_token stopToken = {});
    // Converts (its failure thrown first), then as process(samples).
    std::string process(const platform::PCMBuffer& buffer, std::stop_token stopToken = {});
    // Ends the utterance: decodes every buffered whole chunk, then the rest
    // padded with zeros, closes an open rescue span, publishes the final
    // partial and returns the text (terminal punctuation when asked). The
    // stream's caches, frame base and detected language carry on.
    std::string finish(std::stop_token stopToken = {});
    // finish() with the utterance's token timings.
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings(std::stop_token stopToken = {});
    // The timings of the utterance in progress.
    std::vector<TokenTiming> getTokenTimings() const;
    // The utterance so far as text (no punctuation added); notes the first
    // detected language when none is known yet.
    std::string getPartialTranscript();

    // The text trimmed, its first character upper-cased and a closing mark
    // added unless it ends with one ("。" for a code starting "zh" or "ja",
    // else "."); text of white space only comes back unchanged.
    static std::string appendingTerminalPunctuation(std::string_view text,
                                                    const std::optional<std::string>& languageCode);
    // At least one Unicode letter, mark or number.
    static bool hasLexicalContent(std::string_view text);
    // A timing starting within [(startFrame - 1) * 0.08, (lastSpeechFrame +
    // 5) * 0.08] s whose text is lexical.
    static bool hasLexicalToken(const std::vector<TokenTiming>& timings, std::int64_t startFrame,
                                std::int64_t lastSpeechFrame);
    // "SONVEXAUDIO_ENABLE_SMART_SPECULATIVE" leaves the speculative path on
    // unless it is "0", "false" or "no" (any case); read afresh each time.
    static bool smartSpeculativeEnabled();
    // "SONVEXAUDIO_DISABLE_TRIPLE_STAGE" absent; any value turns the
    // prefetch off. Read afresh each time.
    static bool tripleStageEnabled();

    // The stream's position and the chunk pipeline's state, for tests.
    struct StreamInspection {
        std::int64_t absoluteFrameBase = 0;
        std::int64_t processedChunks = 0;
        std::int64_t vadConsecutiveLowChunks = 0;
        std::int64_t audioBufferOffset = 0;
        std::int64_t bufferedSamples = 0;
        std::int64_t rescueFrameCursor = 0;
        bool rescueSpanOpen = false;
        std::shared_ptr<platform::ml::MLMultiArray> prefetchedEncoded, prefetchedEncoderProj, melCache;
        std::vector<std::int64_t> accumulatedTokenIds;
    };
    StreamInspection inspectStream() const;

    // --- Speculative-blank scan: one prediction-network call and one
    // batched joint call score a window of K projected encoder frames; the
    // first frame that answers a token is emitted and drained step by step,
    // and the next window starts after it. ---

    // The width of a projected encoder frame.
    static constexpr std::int64_t speculativeProjectionWidth = 640;
    // What the scan throws for a batched joint's output or projection it
    // cannot read.
    static constexpr std::string_view speculativeJointFailure = "Speculative joint_noencproj_batched failed";
    // A chunk's projection must be three-axis float32 or float16 data,
    // speculativeProjectionWidth wide, with at least `frameCount` frames.
    static void requireSpeculativeProjection(const platform::ml::MLMultiArray& projection, std::int64_t frameCount);
    // Projection frames start ... start + count − 1 (read through the
    // strides, float16 converted) into rows 0 ... count − 1 of the window, a
    // contiguous float32 [1, K, 640], and zeros into its rows from count on.
    static void fillSpeculativeWindow(platform::ml::MLMultiArray& window, const platform::ml::MLMultiArray& projection,
                                      std::int64_t start, std::int64_t count);
    // The batched joint's "logits" must be float32 or float16 with at least
    // four axes, `rows` window frames on axis 1 and a vocabulary on axis 3.
    static void requireSpeculativeLogits(const platform::ml::MLMultiArray& logits, std::int64_t rows);
    // Window frame `row` of such logits (index 0 on every other axis but the
    // vocabulary): the row itself when it is contiguous float32, else
    // converted into `scratch`; and its unbiased winner. A contiguous float32
    // row takes the first of equal maxima, NaN never winning (index 0 when
    // nothing else is left); any other row is scanned from the blank with the
    // most negative finite score, a value replacing it only when strictly
    // greater, so an all −∞ or all-NaN row answers blank.
    struct SpeculativeRow {
        std::span<const float> values;
        std::int64_t winner = 0;
    };
    static SpeculativeRow readSpeculativeRow(const platform::ml::MLMultiArray& logits, std::int64_t row,
                                             std::int32_t blankIdx, std::vector<float>& scratch);

private:
    using Lock = std::unique_lock<std::mutex>;
    struct StagedLoad;
    // The stream state resetStates() makes, built aside so that a load can
    // stage it with the new models.
    struct StreamStates {
        EncoderCacheManager::Caches caches;
        std::shared_ptr<platform::ml::MLState> encoderState;
        std::shared_ptr<platform::ml::MLMultiArray> hState;
        std::shared_ptr<platform::ml::MLMultiArray> cState;
    };

    // The inputs reused at every decode step: one encoder frame, one
    // projected frame, the token and its length (1).
    struct StepBuffers {
        std::shared_ptr<platform::ml::MLMultiArray> encoderStepBuf, encoderProjStepBuf, tokenInputBuf, tokenLenBuf;
    };
    static StepBuffers makeStepBuffers(const NemotronMultilingualStreamingConfig& config);
    // Token and length buffers that could not be made keep the earlier ones.
    void applyStepBuffers(StepBuffers&& buffers);
    // K, the frames of one speculative window, from the batched joint's
    // "encoder_proj" input [1, K, 640]; none without a usable shape.
    static std::optional<std::int64_t> batchedJointWindow(const std::shared_ptr<platform::ml::MLModel>& model);
    // CPU and Neural Engine, low-precision accumulation allowed.
    static std::shared_ptr<platform::ml::MLModelConfiguration> defaultMLConfiguration();
    // What the vocabulary bias needs to know of the decode models; a
    // "decoder_joint" loaded for it lands in `decoderJoint`.
    struct VocabularyModels {
        bool barePair = false;
        bool argmax = false;
        bool noEncProj = false;
        std::shared_ptr<platform::ml::MLModel> decoderJoint;
    };
    std::shared_ptr<NemotronVocabularyBias> makeVocabularyBias(
        const std::vector<CustomVocabularyTerm>& terms, const NemotronMultilingualTokenizer* tokenizer,
        std::int64_t vocabSize, VocabularyModels& models, const std::optional<std::filesystem::path>& directory,
        const platform::ml::MLModelConfiguration& configuration) const;
    std::shared_ptr<platform::ml::MLModel> loadDecoderJointFor(
        const std::optional<std::filesystem::path>& directory,
        const platform::ml::MLModelConfiguration& configuration) const;
    void rebuildVocabularyBiasLocked();
    // A single model that keeps its caches in declared states, on a system
    // that runs states (version 15 on).
    static bool encoderKeepsState(const NemotronMultilingualEncoder& encoder);
    // Refuses (ASRError processingFailed, naming the metadata field) a cache
    // or recurrent state of more than 2^26 elements before allocating any.
    static StreamStates makeStreamStates(const NemotronMultilingualStreamingConfig& config,
                                         const std::shared_ptr<const NemotronMultilingualEncoder>& encoder);
    StagedLoad stageLoad(const std::filesystem::path& from,
                         const std::optional<std::filesystem::path>& splitEncoderDirectory) const;
    // The custom-vocabulary bias for the staged models and tokenizer.
    void stageVocabularyBias(StagedLoad& staged) const;
    void commit(StagedLoad&& staged);
    void applyStreamStates(StreamStates&& states);
    // The encoder caches and state, the recurrent states and the blank as
    // last token; no carried mel or prefetched chunk. Touches nothing else.
    void applyDecodeStates(StreamStates&& states);
    // The operations below expect the lock held.
    void resetStatesLocked();
    void resetLocked();
    void seedForcedPrefixLocked();
    void trySeedForcedPrefix();
    void warmupLocked() const;
    void resetBlankRescueState();
    void resetVocabularyBiasTail();
    std::shared_ptr<platform::ml::MLMultiArray> makeEncoderMelInputLocked(const platform::ml::MLMultiArray& mel) const;
    std::shared_ptr<platform::ml::MLMultiArray> makeMelCacheLocked(const platform::ml::MLMultiArray& mel) const;
    // --- Chunk decode (lock held) ---
    // A record that starts from the stream's decoder state, frame base,
    // detected language and bias tail, timed from now.
    ChunkDecode beginChunkDecodeLocked() const;
    // The step inputs of frame t: the step buffers refilled in place, or new
    // arrays where there are none; the token-array switch read afresh.
    StepFrame makeStepFrameLocked(const platform::ml::MLMultiArray& encoded,
                                  const std::shared_ptr<platform::ml::MLMultiArray>& encoderProj, std::int64_t frame,
                                  std::string_view failure);
    // The greedy search over every frame of the chunk: steps until a blank or
    // the 10th token of a frame.
    void decodeGreedyLocked(ChunkDecode& chunk, const platform::ml::MLMultiArray& encoded,
                            const std::shared_ptr<platform::ml::MLMultiArray>& encoderProj);
    // One step on the frame from the record's token and state, on the path
    // the loaded models allow now. A token is emitted and its state taken
    // into the record (true); a blank changes nothing (false).
    bool decodeStepLocked(ChunkDecode& chunk, const StepFrame& frame, StepRole role,
                          const std::shared_ptr<platform::ml::MLModel>& drainDecoder = nullptr);
    // The emission of a non-blank token at a frame of the chunk: the record's
    // ids, the bias tail, the timing (not for a language tag) and the first
    // detected language. The path commits the token and state itself.
    void emitTokenLocked(ChunkDecode& chunk, std::int64_t token, std::int64_t frame,
                         const NemotronMultilingualTokenizer& tokenizer);
    void recordEmittedTokenLocked(ChunkDecode& chunk, std::int64_t token, std::int64_t frame,
                                  const NemotronMultilingualTokenizer& tokenizer);
    // The token a logits array chooses (all of its elements one row over the
    // vocabulary), the bias applied. float32 or float16 elements, read
    // through the strides; NaN never wins. Another type or an empty array
    // fails with `failure`.
    std::int64_t biasedArgmaxLocked(const platform::ml::MLMultiArray& logits, std::string_view failure);
    // The bias applied to a row whose unbiased winner is known: a candidate
    // whose logit plus boost is strictly above the best score so far wins.
    std::int64_t biasedChoiceLocked(const float* row, std::int64_t count, std::int64_t unbiasedWinner);
    // The "bias-flip: " line on standard error, when the bias log is on.
    void logBiasFlipLocked(std::int64_t from, std::int64_t to, float fromScore, float toScore) const;
    // The end of a successful decode: the record's tokens, timings, language,
    // window counts and decoder state land on the stream, the decode time is
    // counted, and a chunk that emitted a token publishes a partial.
    void commitChunkDecodeLocked(ChunkDecode&& chunk);
    // A failed decode: the bias tail goes back to where the chunk began; the
    // windows it examined stay counted.
    void abandonChunkDecodeLocked(const ChunkDecode& chunk);

    // Stream life cycle and chunk pipeline. Stream calls hold
    // `streamMutex_` throughout and release `mutex_` only around the inline
    // encoder prediction, the wait for the prefetch and the callbacks; a
    // reset, clean-up or load meanwhile bumps `streamGeneration_`, and the
    // chunk in flight then writes nothing.
    struct PartialDelivery {
        PartialCallback callback;
        std::string text;
    };
    // What the prefetch of the next chunk works on, captured by value but
    // for the samples: the caller's copy, which outlives the prefetch (its
    // task group is joined before the chunk's call returns).
    struct PrefetchInputs {
        std::span<const float> nextChunk;
        bool encoderIsStateful = false;
        std::shared_ptr<platform::ml::MLMultiArray> cacheChannel, cacheTime, cacheLen, melCache;
        std::optional<NemotronMelExtractor> melExtractor;
        std::int32_t promptId = 0;
        std::int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
        std::shared_ptr<const NemotronMultilingualEncoder> encoder;
        float vadRmsThreshold = 0.0f;
    };
    struct PrefetchResult {
        std::shared_ptr<platform::ml::MLMultiArray> encoded, projection, cacheChannel, cacheTime, cacheLen, melTail;
    };
    // Whether the next chunk is prefetched at all: the switch (read now),
    // an encoder without states, the caches and a front end, and a next
    // chunk that the loudness gate (when on) finds loud.
    static bool prefetchWanted(const PrefetchInputs& inputs);
    // The next chunk's mel and encoder run; none when the encoder gave no
    // cache outputs.
    static std::optional<PrefetchResult> prefetchNextChunk(const PrefetchInputs& inputs);
    enum class ChunkOutcome { decoded, skipped, voided };
    bool decodeReadyLocked() const;
    // Decodes the whole chunks beyond the offset; false when the stream was
    // reset meanwhile.
    bool drainChunksLocked(Lock& lock, const std::stop_token& stopToken);
    ChunkOutcome processChunkLocked(std::span<const float> chunk, const std::vector<float>* nextChunk, Lock& lock);
    // `consumed` turns true once the chunk's own decode is committed, also
    // when a rescue after it fails.
    ChunkOutcome processChunkWithBlankRescueLocked(std::span<const float> chunk, const std::vector<float>* nextChunk,
                                                   Lock& lock, bool& consumed);
    static bool blankRescueActive();
    // The rescue's operations return false when the stream was reset while
    // they ran.
    bool scanRescueWindowsLocked(std::span<const float> chunk, std::int64_t firstFrame, Lock& lock);
    bool closeBlankRescueSpanLocked(Lock& lock);
    bool rescueBlankSpanLocked(const std::vector<float>& audio, std::int64_t startFrame, std::int64_t endFrame,
                               Lock& lock);
    void prepareFreshDecodeStateLocked();
    // Queues the partial transcript; deliverPartials() hands it out.
    void publishPartialTranscriptLocked(const PartialCallback& callback, bool final);
    std::vector<std::int64_t> publishableTokenIds(const std::vector<std::int64_t>& ids,
                                                  const std::vector<TokenTiming>& timings) const;
    // Calls the queued callbacks with `mutex_` released.
    void deliverPartials(Lock& lock);
    std::pair<std::string, std::vector<TokenTiming>> finishLocked(Lock& lock, const std::stop_token& stopToken);

    std::mutex streamMutex_;
    std::uint64_t streamGeneration_ = 0;
    std::vector<PartialDelivery> pendingPartials_;
    // The chunk window by window from the record's token and state: each
    // window of K projected frames scored against one prediction-network
    // output; the first frame that answers a token emits it and is drained
    // on the greedy paths (10 tokens a frame in all), and the next window
    // starts after it. Adds the windows to the record's counts.
    void decodeSmartSpeculativeLocked(ChunkDecode& chunk, const platform::ml::MLMultiArray& encoded,
                                      const std::shared_ptr<platform::ml::MLMultiArray>& encoderProj);

    mutable std::mutex mutex_;

    // Logging, configuration and models.
    const AppLogger logger_{"NemotronMultilingualStreaming"};
    std::optional<NemotronMelExtractor> melExtractor_;
    std::optional<NemotronMelExtractor> prefetchMelExtractor_;
    std::shared_ptr<const NemotronMultilingualEncoder> encoder_;
    std::shared_ptr<platform::ml::MLModel> decoder_;
    std::shared_ptr<platform::ml::MLModel> joint_;
    std::shared_ptr<platform::ml::MLModel> decoderJoint_;
    std::shared_ptr<platform::ml::MLModel> decoderJointArgmax_;
    std::shared_ptr<platform::ml::MLModel> decoderJointNoEncProj_;
    std::shared_ptr<platform::ml::MLModel> jointNoEncProjBatched_;
    std::int64_t jointNoEncProjBatchedK_ = 8;
    const AudioConverter audioConverter_;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
    NemotronMultilingualStreamingConfig config_;
    bool appendTerminalPunctuation_ = false;

    // Stream audio, tokens and results.
    std::vector<float> audioBuffer_;
    std::int64_t audioBufferOffset_ = 0;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<CustomVocabularyTerm> vocabularyTerms_;
    std::shared_ptr<NemotronVocabularyBias> vocabularyBias_;
    std::optional<std::filesystem::path> modelDirectory_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    // Encoder frames of the stream before the current chunk, counted from
    // the last reset().
    std::int64_t absoluteFrameBase_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    std::optional<std::string> firstDetectedLanguage_;

    // Encoder and decoder states.
    std::shared_ptr<platform::ml::MLMultiArray> cacheChannel_;
    std::shared_ptr<platform::ml::MLMultiArray> cacheTime_;
    std::shared_ptr<platform::ml::MLMultiArray> cacheLen_;
    std::shared_ptr<platform::ml::MLState> encoderState_;
    std::shared_ptr<platform::ml::MLMultiArray> melCache_;
    std::shared_ptr<platform::ml::MLMultiArray> prefetchedMel_;
    std::shared_ptr<platform::ml::MLPredictionOptions> encoderPredictionOptions_;
    std::shared_ptr<platform::ml::MLPredictionOptions> decoderPredictionOptions_;
    std::shared_ptr<platform::ml::MLPredictionOptions> jointPredictionOptions_;
    std::shared_ptr<platform::ml::MLPredictionOptions> decoderJointPredictionOptions_;
    std::shared_ptr<platform::ml::MLPredictionOptions> decoderJointArgmaxPredictionOptions_;
    std::shared_ptr<platform::ml::MLPredictionOptions> decoderJointNoEncProjPredictionOptions_;
    std::shared_ptr<platform::ml::MLPredictionOptions> jointNoEncProjBatchedPredictionOptions_;
    std::shared_ptr<platform::ml::MLMultiArray> encoderStepBuf_;
    std::shared_ptr<platform::ml::MLMultiArray> encoderProjStepBuf_;
    std::shared_ptr<platform::ml::MLMultiArray> encProjBatchReusable_;
    std::shared_ptr<platform::ml::MLMultiArray> tokenInputBuf_;
    std::shared_ptr<platform::ml::MLMultiArray> tokenLenBuf_;
    std::shared_ptr<platform::ml::MLMultiArray> prefetchedEncoded_;
    std::shared_ptr<platform::ml::MLMultiArray> prefetchedEncoderProj_;
    std::shared_ptr<platform::ml::MLMultiArray> prefetchedCacheChannel_;
    std::shared_ptr<platform::ml::MLMultiArray> prefetchedCacheTime_;
    std::shared_ptr<platform::ml::MLMultiArray> prefetchedCacheLen_;

    // Statistics (never cleared).
    std::uint64_t prepNanos_ = 0;
    std::uint64_t encNanos_ = 0;
    std::uint64_t decNanos_ = 0;
    std::int64_t chunkCount_ = 0;
    std::int64_t vadSkipCount_ = 0;
    std::int64_t specWindowsTotal_ = 0;
    std::int64_t specWindowsAllBlank_ = 0;
    std::int64_t specWindowsHitNonBlank_ = 0;
    std::int64_t vadConsecutiveLowChunks_ = 0;

    // Blank-span rescue.
    std::int64_t rescueFrameCursor_ = 0;
    bool rescueSpanOpen_ = false;
    std::int64_t rescueSpanStartFrame_ = 0;
    std::int64_t rescueSpanLastSpeechFrame_ = 0;
    std::int64_t rescueSpanSpeechWindows_ = 0;
    std::int64_t rescueSpanPreRollFrames_ = 0;
    std::int64_t rescueSilentWindowRun_ = 0;
    std::vector<float> rescueSpanAudio_;
    bool rescueSpanOverflowed_ = false;
    std::vector<float> rescuePreRollTail_;
    bool inBlankRescue_ = false;
    std::int64_t detectedBlankSpanCount_ = 0;
    std::int64_t blankRescueCount_ = 0;

    std::shared_ptr<platform::ml::MLMultiArray> hState_;
    std::shared_ptr<platform::ml::MLMultiArray> cState_;
    std::int32_t lastToken_;
    std::int32_t currentPromptId_;

    // Controls and publication.
    std::optional<std::string> currentLanguageCode_;
    bool useForcedPrefix_ = false;
    PartialCallback partialCallback_;
    std::int64_t partialPublicationSuppressionDepth_ = 0;
    std::optional<std::string> lastDeliveredPartialText_;
    std::int64_t processedChunks_ = 0;
    std::int64_t lastFinishTokenCount_ = 0;
    std::optional<std::string> lastFinishDetectedLanguage_;
    std::int64_t lastFinishProcessedChunks_ = 0;
    std::shared_ptr<platform::ml::MLModelConfiguration> mlConfiguration_;
    // Chunk decode: the test observer of steps, and the logits of a step
    // converted or gathered where they cannot be read in place.
    StepObserver stepObserver_;
    std::vector<float> logitsScratch_;
};

}  // namespace sonvex
