// Spotting a 100-term vocabulary in the CTC log-probabilities of 60 s of
// tone speech, beside the CTC model pass over the same 60 s that produced
// them (five overlapping windows of the tone CTC set). A boosting session
// runs the pass once per utterance and spots every term in its output, so
// spotting should cost well below the pass it reuses.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "SonvexAudio/Vocabulary/CtcKeywordSpotter.hpp"
#include "SonvexAudio/Vocabulary/CtcModels.hpp"
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"
#include "Tools/CtcModels/CtcModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::CtcModelSet;
using sonvex::CtcKeywordSpotter;

constexpr std::size_t seconds = 60;
constexpr int termCount = 100;

struct Setup {
    sonvex::CtcModels models;
    std::vector<float> samples;
    sonvex::CustomVocabularyContext vocabulary;
    CtcKeywordSpotter::CtcLogProbResult logProbs;
};

const Setup& setup() {
    static const Setup built = [] {
        Setup made;
        const fs::path folder = fs::path(KORVANE_CTC_MODELS_ROOT) / sonvex::folderName(sonvex::Repo::parakeetCtc110m);
        made.models = sonvex::CtcModels::loadDirect(folder);
        const auto tokenizer = sonvex::CtcTokenizer::load(folder);
        // Speech of words, some of them vocabulary terms, filling 60 s.
        const auto terms = CtcModelSet::spokenLetterWords(termCount, 11, 9);
        for (const auto& term : terms)
            made.vocabulary.terms.emplace_back(term, std::nullopt, std::nullopt, std::nullopt, tokenizer.encode(term));
        // Every piece takes three 80 ms frames: 240 pieces leave room for
        // the silences at both ends.
        std::vector<int> ids;
        const auto spoken = CtcModelSet::spokenLetterWords(termCount, 12, 9);
        for (std::size_t index = 0;; ++index) {
            const auto encoded = tokenizer.encode(index % 2 == 0 ? terms[index] : spoken[index]);
            if (ids.size() + encoded.size() > 240) break;
            ids.insert(ids.end(), encoded.begin(), encoded.end());
        }
        korvane::tone::ToneSpeechOptions options;
        options.totalSamples = static_cast<std::int64_t>(seconds * 16000);
        // Windows start every 162.5 frames: a quarter frame off the grid,
        // no window hears a burst split half and half.
        options.startOffset = 320;
        auto utterance = CtcModelSet::speakIds(ids, options);
        made.samples = std::move(utterance.samples);
        const CtcKeywordSpotter spotter(made.models, static_cast<int>(made.models.vocabulary.size()));
        made.logProbs = spotter.computeLogProbsChunked(made.samples);
        return made;
    }();
    return built;
}

}  // namespace

static void CtcModelPass(benchmark::State& state) {
    const auto& data = setup();
    const CtcKeywordSpotter spotter(data.models, static_cast<int>(data.models.vocabulary.size()));
    for (auto _ : state) benchmark::DoNotOptimize(spotter.computeLogProbsChunked(data.samples));
    state.counters["rows"] = static_cast<double>(data.logProbs.totalFrames);
}
BENCHMARK(CtcModelPass)->Unit(benchmark::kMillisecond);

static void SpotVocabulary(benchmark::State& state) {
    const auto& data = setup();
    const CtcKeywordSpotter spotter(data.models, static_cast<int>(data.models.vocabulary.size()));
    std::size_t detections = 0;
    for (auto _ : state) {
        const auto result = spotter.spotKeywordsFromLogProbs(data.logProbs.logProbs, data.logProbs.frameDuration,
                                                             data.vocabulary, -6.5f);
        detections = result.detections.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["terms"] = termCount;
    state.counters["detections"] = static_cast<double>(detections);
}
BENCHMARK(SpotVocabulary)->Unit(benchmark::kMillisecond);
