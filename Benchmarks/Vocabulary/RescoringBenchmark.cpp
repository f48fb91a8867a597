// Rescoring one utterance of 30 words against vocabularies of 10 and 100
// terms, beside the CTC model pass over the same utterance that made the
// log-probabilities it reuses. The utterance is tone speech (three 80 ms
// frames a piece, so 30 words take two model windows); five of its words
// are vocabulary terms, three of them written with one letter wrong, so the
// passes propose candidates and compare them on the audio. An utterance
// without token timings should cost nothing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"
#include "SonvexAudio/Vocabulary/CtcKeywordSpotter.hpp"
#include "SonvexAudio/Vocabulary/CtcModels.hpp"
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"
#include "Tools/CtcModels/CtcModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::CtcModelSet;
using sonvex::CtcKeywordSpotter;
using sonvex::VocabularyRescorer;

// Thirty spoken words; the term loop below places terms at words 3, 9, 15, 21 and 27, so only the
// first five terms are ever heard.
constexpr std::size_t wordCount = 30;

// Built once and shared by every benchmark in the file, so model loading, speech synthesis and the
// CTC pass never fall inside a timed loop; tokens holds one timing per written word, in transcript
// order.
struct Setup {
    sonvex::CtcModels models;
    fs::path folder;
    std::vector<float> samples;
    std::vector<sonvex::TokenTiming> tokens;
    std::string transcript;
    std::vector<std::string> terms;
    CtcKeywordSpotter::CtcLogProbResult logProbs;
};

const Setup& setup() {
    static const Setup built = [] {
        Setup made;
        made.folder = fs::path(KORVANE_CTC_MODELS_ROOT) / sonvex::folderName(sonvex::Repo::parakeetCtc110m);
        made.models = sonvex::CtcModels::loadDirect(made.folder);
        const auto tokenizer = sonvex::CtcTokenizer::load(made.folder);
        // The first termCount of these hundred words make each benchmark's vocabulary, so a
        // vocabulary of 10 or 100 always holds the five spoken terms.
        made.terms = CtcModelSet::spokenLetterWords(100, 21, 7);
        // Words 3, 9, 15, 21 and 27 are terms; 9, 15 and 21 are written with
        // their second letter doubled.
        auto spoken = CtcModelSet::spokenLetterWords(wordCount, 22, 7);
        // The spoken copy stays correct, so the audio carries the true term, while the written
        // copy may be misspelled, so the rescorer has something to replace.
        std::vector<std::string> written = spoken;
        // t counts the terms placed: w = 3, 9, 15, 21, 27 takes terms 0 to 4. For w in 9..21 the
        // second letter is doubled, so a written "abc" becomes "abbc".
        for (std::size_t w = 3, t = 0; w < wordCount; w += 6, ++t) {
            spoken[w] = written[w] = made.terms[t];
            if (w >= 9 && w <= 21) written[w].insert(1, 1, written[w][1]);
        }
        std::vector<int> ids;
        // The token offset at which each word starts; the closing push after the loop makes
        // starts[w + 1] - 1 the last token of word w, which needs every word to encode to at least
        // one token.
        std::vector<std::size_t> starts;
        for (const auto& word : spoken) {
            starts.push_back(ids.size());
            const auto encoded = tokenizer.encode(word);
            ids.insert(ids.end(), encoded.begin(), encoded.end());
        }
        starts.push_back(ids.size());
        korvane::tone::ToneSpeechOptions options;
        options.startOffset = 320;
        const auto utterance = CtcModelSet::speakIds(ids, options);
        // Each timing runs from the first token's frame to the end of the last token's frames, at
        // 0.08 s a frame: first.frame 10, last.frame 13 and last.frames 3 give 0.8 s to 1.28 s.
        // The text carries the U+2581 boundary marker before the written form.
        for (std::size_t w = 0; w < wordCount; ++w) {
            const auto& first = utterance.truth[starts[w]];
            const auto& last = utterance.truth[starts[w + 1] - 1];
            made.tokens.push_back({"\u2581" + written[w], 0, static_cast<double>(first.frame) * 0.08,
                                   static_cast<double>(last.frame + last.frames) * 0.08, 0.9f});
            // The transcript is the written forms joined by single spaces, so it agrees word for
            // word with tokens.
            made.transcript += (w ? " " : "") + written[w];
        }
        // Copied rather than moved, since utterance is const.
        made.samples = utterance.samples;
        const CtcKeywordSpotter spotter(made.models, static_cast<int>(made.models.vocabulary.size()));
        made.logProbs = spotter.computeLogProbsChunked(made.samples);
        return made;
    }();
    return built;
}

// A rescorer over the first termCount terms, each with its token ids; callers build it outside the
// timed loop, and termCount must not exceed the 100 terms in setup.
VocabularyRescorer rescorerOf(std::size_t termCount) {
    const auto& data = setup();
    const auto tokenizer = sonvex::CtcTokenizer::load(data.folder);
    sonvex::CustomVocabularyContext vocabulary;
    for (std::size_t t = 0; t < termCount; ++t)
        vocabulary.terms.emplace_back(data.terms[t], std::nullopt, std::nullopt, std::nullopt,
                                      tokenizer.encode(data.terms[t]));
    return VocabularyRescorer::create(CtcKeywordSpotter(data.models, static_cast<int>(data.models.vocabulary.size())),
                                      vocabulary, VocabularyRescorer::Config::defaultConfig(), data.folder);
}

}  // namespace

// Times the model pass alone; the rows counter reports the frame count of the result computed once
// in setup.
static void CtcLogProbabilityPass(benchmark::State& state) {
    const auto& data = setup();
    const CtcKeywordSpotter spotter(data.models, static_cast<int>(data.models.vocabulary.size()));
    for (auto _ : state) benchmark::DoNotOptimize(spotter.computeLogProbsChunked(data.samples));
    state.counters["rows"] = static_cast<double>(data.logProbs.totalFrames);
}
BENCHMARK(CtcLogProbabilityPass)->Unit(benchmark::kMillisecond);

static void RescoreUtterance(benchmark::State& state) {
    const auto& data = setup();
    const auto termCount = static_cast<std::size_t>(state.range(0));
    const VocabularyRescorer rescorer = rescorerOf(termCount);
    // The similarity floor follows the term count, as a session would choose it, so the 10-term
    // and 100-term runs may differ in floor as well as in size.
    const float minSimilarity =
        sonvex::ContextBiasingConstants::rescorerConfig(static_cast<int>(termCount)).minSimilarity;
    std::size_t replacements = 0;
    for (auto _ : state) {
        const auto output = rescorer.ctcTokenRescore(data.transcript, data.tokens, data.logProbs.logProbs,
                                                     data.logProbs.frameDuration, 4.5f, 0.5, minSimilarity);
        // Only the last iteration's count is reported; every iteration rescores the same input.
        replacements = output.replacements.size();
        benchmark::DoNotOptimize(output);
    }
    state.counters["terms"] = static_cast<double>(termCount);
    state.counters["replacements"] = static_cast<double>(replacements);
}
BENCHMARK(RescoreUtterance)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// Empty token timings with the same transcript and log-probabilities; the floor is fixed because
// no candidate is expected.
static void RescoreWithoutTimings(benchmark::State& state) {
    const auto& data = setup();
    const VocabularyRescorer rescorer = rescorerOf(100);
    for (auto _ : state)
        benchmark::DoNotOptimize(rescorer.ctcTokenRescore(data.transcript, {}, data.logProbs.logProbs,
                                                          data.logProbs.frameDuration, 4.5f, 0.5, 0.6f));
}
BENCHMARK(RescoreWithoutTimings)->Unit(benchmark::kMicrosecond);

// One term written as n lines of the same text, each with an alias of its
// own: every line carries the whole group's aliases, so a scan of the words
// per line would cost n x n x words.
static void RescoreUtteranceAgainstAnAliasGroup(benchmark::State& state) {
    const auto& data = setup();
    const auto lines = static_cast<std::size_t>(state.range(0));
    const auto tokenizer = sonvex::CtcTokenizer::load(data.folder);
    sonvex::CustomVocabularyContext vocabulary;
    // Term 1 is spoken at word 9 and written there with a doubled letter, so the group has a word
    // to match.
    const std::string& text = data.terms[1];
    for (std::size_t line = 0; line < lines; ++line)
        vocabulary.terms.emplace_back(text, std::nullopt, std::vector<std::string>{text + " " + std::to_string(line)},
                                      std::nullopt, tokenizer.encode(text));
    const VocabularyRescorer rescorer =
        VocabularyRescorer::create(CtcKeywordSpotter(data.models, static_cast<int>(data.models.vocabulary.size())),
                                   vocabulary, VocabularyRescorer::Config::defaultConfig(), data.folder);
    // The floor is chosen as if each line were a separate term.
    const float minSimilarity = sonvex::ContextBiasingConstants::rescorerConfig(static_cast<int>(lines)).minSimilarity;
    std::size_t replacements = 0;
    for (auto _ : state) {
        const auto output = rescorer.ctcTokenRescore(data.transcript, data.tokens, data.logProbs.logProbs,
                                                     data.logProbs.frameDuration, 4.5f, 0.5, minSimilarity);
        replacements = output.replacements.size();
        benchmark::DoNotOptimize(output);
    }
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["replacements"] = static_cast<double>(replacements);
}
// Doubling and then quadrupling the line count shows whether cost grows with the square of the
// group.
BENCHMARK(RescoreUtteranceAgainstAnAliasGroup)->Arg(100)->Arg(200)->Arg(800)->Unit(benchmark::kMillisecond);
