// The vocabulary rescorer's CTC-vs-CTC comparison of one candidate beside
// the constrained CTC scorings it makes (at most four: the term with and
// without the word-boundary marker, the transcript words with and without
// their punctuation), on one model window of log-probabilities: 188 frames
// over a 1024-piece vocabulary and its blank, a two-word span of a second
// with the default margin. What the comparison adds to the scorings is its
// text work (normalising, possessives, similarities, the window) and the
// reason text.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

namespace {

using namespace sonvex;

constexpr int columns = 1025;
constexpr int blankId = 1024;
constexpr std::size_t frames = 188;

// Ids by character, the marker at 1: about one token per letter, as the CTC
// models' tokenizers give for rare words.
CtcTokenizer characterTokenizer() {
    return CtcTokenizer::withEncoding([](std::string_view text, bool withBoundary) {
        std::vector<int> ids;
        if (withBoundary) ids.push_back(1);
        for (const unsigned char c : text) ids.push_back(c == ' ' ? 1 : 2 + c % 1000);
        return ids;
    });
}

// Log-softmax rows of seeded noise; the term's tokens are spoken over frames
// 40 to 60, the blank leads elsewhere.
Matrix<float> logProbs(const std::vector<int>& spoken) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    Matrix<float> logits(frames, columns, 0.0f);
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t c = 0; c < columns; ++c) logits(t, c) = noise(random);
        logits(t, blankId) += 8.0f;
    }
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        const std::size_t t = 40 + 2 * i;
        logits(t, static_cast<std::size_t>(spoken[i])) += 12.0f;
        logits(t, blankId) -= 8.0f;
    }
    return CtcKeywordSpotter::applyLogSoftmax(logits, blankId);
}

struct Fixture {
    VocabularyRescorer rescorer = VocabularyRescorer(CtcKeywordSpotter(CtcModels{}, blankId), CustomVocabularyContext{},
                                                     characterTokenizer(), VocabularyRescorer::Config::defaultConfig());
    std::vector<RescorerWordTiming> words = {{"cube", 3.2, 3.8, std::nullopt, 0.9f},
                                             {"ernetes,", 3.8, 4.4, std::nullopt, 0.9f}};
    CTCMatchCandidate candidate;
    Matrix<float> matrix;
    double frameDuration = 0.08;

    Fixture() {
        candidate.origin = CandidateOrigin::termCentricMultiWord;
        candidate.originalPhrase = "cube ernetes,";
        candidate.vocabTerm = "Kubernetes";
        candidate.vocabTokens = rescorer.ctcTokenizer()->encode("Kubernetes");
        candidate.similarity = 0.75f;
        candidate.spanLength = 2;
        candidate.spanIndices = {0, 1};
        candidate.spanStartTime = 3.2;
        candidate.spanEndTime = 4.4;
        matrix = logProbs(candidate.vocabTokens);
    }
};

void compareCTCScores(benchmark::State& state) {
    const Fixture fixture;
    const OccurrencesByForm occurrences;
    for (auto _ : state) {
        auto result = fixture.rescorer.compareCTCScores(fixture.candidate, fixture.words, occurrences, fixture.matrix,
                                                        fixture.frameDuration, 4.5f,
                                                        ContextBiasingConstants::defaultMarginSeconds);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(compareCTCScores)->Unit(benchmark::kMicrosecond);

// The same four scorings in the same windows, nothing else.
void constrainedScoringsAlone(benchmark::State& state) {
    const Fixture fixture;
    const auto& tokenizer = *fixture.rescorer.ctcTokenizer();
    const auto& spotter = fixture.rescorer.spotter();
    const std::vector<std::vector<int>> tokens = {fixture.candidate.vocabTokens,
                                                  tokenizer.encodeWithoutBoundary("Kubernetes"),
                                                  tokenizer.encode("cube ernetes,"), tokenizer.encode("cube ernetes")};
    // 3.2 s to 4.4 s with one frame of margin each side.
    const int start = 39;
    const int end = 56;
    for (auto _ : state) {
        for (const auto& ids : tokens) {
            auto score = spotter.constrainedCtcScore(fixture.matrix, ids, start, end);
            benchmark::DoNotOptimize(score);
        }
    }
}
BENCHMARK(constrainedScoringsAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
