// The second 12 s window of a stream (4 s after the first) over the v3 tone
// set, full of tone speech: the window decode the seam follows (a fresh
// state with the acceptance bound, recovery included), the seam steps on
// its result (trailing-word cut, trailing-word alignment, repetition
// search), and the whole window transcription. The seam should cost a small
// fraction of a percent of the decode; the limit is the decode.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/WindowSeam.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::TransducerModelSet;
using sonvex::AsrManager;
using sonvex::AsrModelVersion;

// Samples per encoder frame, used to convert the frame counts below into sample offsets and
// lengths.
constexpr std::int64_t frameSamples = sonvex::ASRConstants::samplesPerEncoderFrame;
// Both window counts are in encoder frames: a window of 150 frames and a hop of 50 give the 12 s
// window starting 4 s in, as described above.
constexpr std::int64_t windowFrames = 150;
constexpr std::int64_t hopFrames = 50;

// Every input the three benchmarks need, built once so that none of the set-up falls inside a
// timed loop.
struct Stream {
    std::unique_ptr<AsrManager> manager;
    // The second window's samples, zero-filled to one model window.
    std::vector<float> window;
    // Number of real samples in `window`, recorded before the zero padding is appended.
    std::int64_t validLength = 0;
    // The first window's tokens on the stream's timeline.
    std::vector<std::int64_t> previousTokens;
    // Encoder-frame timestamps of `previousTokens`, index for index.
    std::vector<std::int64_t> previousFrames;
    // Index into `previousTokens` returned by the trailing-word cut; it also picks the timestamp
    // that sets the acceptance bound.
    std::size_t cut = 0;
    sonvex::TdtDecodeOptions resetOptions;
    // The second window's decode, made once here so that BM_SeamSteps times only the seam steps
    // and never the model.
    sonvex::TdtHypothesis decoded;
};

const Stream& stream() {
    // A function-local static is initialised on the first call, and every later call returns the
    // same object. Each benchmark calls stream() before its timing loop, so the build cost is
    // never measured.
    static const Stream made = [] {
        Stream s;
        const fs::path folder = fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / "parakeet-tdt-0.6b-v3";
        s.manager = std::make_unique<AsrManager>(
            sonvex::ASRConfig(), sonvex::AsrModels::loadLocal(folder, AsrModelVersion::v3, std::nullopt));
        const auto& vocabulary = TransducerModelSet::toneVocabulary(TransducerModelSet::Version::v3);
        std::vector<std::string> pieces;
        // The 62 pieces cycle through the vocabulary by index modulo its size, so a vocabulary
        // shorter than 62 pieces simply repeats.
        for (std::size_t index = 0; index < 62; ++index)
            pieces.push_back(vocabulary.tokens()[index % vocabulary.tokens().size()].piece);
        korvane::tone::ToneSpeechOptions options;
        // The audio is 200 frames long, so the second window (frames 50 to 200) ends exactly at
        // the last sample.
        options.totalSamples = (windowFrames + hopFrames) * frameSamples;
        const auto samples = korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces, options).samples;

        sonvex::TdtDecoderState state(s.manager->decoderLayerCount());
        const std::span<const float> all(samples);
        // The first window is transcribed with no previous tokens and a new state. Its tokens and
        // timestamps become the history that the seam compares against.
        const auto first = s.manager->transcribeWindow(all.first(windowFrames * frameSamples), state, {}, std::nullopt,
                                                       0, false, std::nullopt, 0, 0);
        s.previousTokens = first.tokens;
        s.previousFrames = first.timestamps;

        const auto second = all.subspan(hopFrames * frameSamples, windowFrames * frameSamples);
        s.window.assign(second.begin(), second.end());
        s.validLength = static_cast<std::int64_t>(s.window.size());
        // Padding to the model's fixed input length happens only after `validLength` has been
        // taken, so the decoder is told where the real audio ends.
        s.window.resize(sonvex::ASRConstants::maxModelSamples, 0.0f);
        // The dereference assumes the cut exists for this audio.
        s.cut = *sonvex::WindowSeam::trailingWordCut({.previousTokens = s.previousTokens,
                                                      .previousTimestamps = s.previousFrames,
                                                      .vocabulary = s.manager->vocabulary().get(),
                                                      .globalFrameOffset = hopFrames});
        s.resetOptions.startFrameOverride = 0;
        s.resetOptions.acceptanceBound = sonvex::WindowSeam::acceptanceBound(s.previousFrames[s.cut], hopFrames);
        // The decode starts from a new state rather than the first window's state. This matches
        // `decoderStateReset = true` in the seam call.
        sonvex::TdtDecoderState fresh(s.manager->decoderLayerCount());
        s.decoded = s.manager->decodeWindowWithRecovery(s.window, s.validLength, std::nullopt, fresh, s.resetOptions)
                        .hypothesis;
        return s;
    }();
    return made;
}

void BM_WindowDecode(benchmark::State& state) {
    const Stream& s = stream();
    for (auto _ : state) {
        // A new state on every iteration gives each decode the same starting point; a reused state
        // would carry over from the previous iteration.
        sonvex::TdtDecoderState fresh(s.manager->decoderLayerCount());
        auto result = s.manager->decodeWindowWithRecovery(s.window, s.validLength, std::nullopt, fresh, s.resetOptions);
        benchmark::DoNotOptimize(result.encoderSequenceLength);
    }
}

void BM_SeamSteps(benchmark::State& state) {
    const Stream& s = stream();
    const auto vocabulary = s.manager->vocabulary();
    const auto punctuation = s.manager->punctuationTokenIds();
    for (auto _ : state) {
        // The cut is recomputed inside the loop, so its cost is counted in the seam time.
        const auto cut = sonvex::WindowSeam::trailingWordCut({.previousTokens = s.previousTokens,
                                                              .previousTimestamps = s.previousFrames,
                                                              .vocabulary = vocabulary.get(),
                                                              .globalFrameOffset = hopFrames});
        // Deduplication runs on the stored hypothesis, suppressed tokens included, against the
        // history and the cut.
        const auto result = sonvex::WindowSeam::deduplicate({.previousTokens = s.previousTokens,
                                                             .previousTimestamps = s.previousFrames,
                                                             .cutIndex = cut,
                                                             .decoderStateReset = true,
                                                             .globalFrameOffset = hopFrames,
                                                             .tokens = s.decoded.ySequence,
                                                             .timestamps = s.decoded.timestamps,
                                                             .suppressedTokens = s.decoded.suppressedTokens,
                                                             .suppressedTimestamps = s.decoded.suppressedTimestamps,
                                                             .vocabulary = vocabulary.get(),
                                                             .punctuationTokenIds = punctuation.get()},
                                                            s.manager->logger());
        benchmark::DoNotOptimize(result.droppedCurrentCount);
    }
    // These counters record the input sizes behind the measured seam time.
    state.counters["previousTokens"] = static_cast<double>(s.previousTokens.size());
    state.counters["windowTokens"] = static_cast<double>(s.decoded.ySequence.size());
    state.counters["suppressed"] = static_cast<double>(s.decoded.suppressedTokens.size());
}

void BM_TranscribeWindow(benchmark::State& state) {
    const Stream& s = stream();
    // The span covers only the real samples, without the padding. Padding is left to
    // transcribeWindow, whereas BM_WindowDecode passes the already padded window.
    const std::span<const float> samples(s.window.data(), static_cast<std::size_t>(s.validLength));
    for (auto _ : state) {
        sonvex::TdtDecoderState decoderState(s.manager->decoderLayerCount());
        // Passing the first window's history with the hop offset makes this call do the decode
        // plus the seam steps, so its time can be set against the two benchmarks above.
        auto result = s.manager->transcribeWindow(samples, decoderState, s.previousTokens,
                                                  std::span<const std::int64_t>(s.previousFrames), hopFrames, false,
                                                  std::nullopt, 0, 0);
        benchmark::DoNotOptimize(result.droppedPreviousCount);
    }
}

}  // namespace

BENCHMARK(BM_WindowDecode)->Unit(benchmark::kMillisecond);
// Microseconds, because the seam steps are expected to take only a tiny fraction of the
// millisecond-scale decodes.
BENCHMARK(BM_SeamSteps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranscribeWindow)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
