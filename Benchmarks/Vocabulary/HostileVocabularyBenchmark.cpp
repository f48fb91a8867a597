// Inputs a hostile or careless caller can hand the vocabulary code, whose
// cost once grew faster than the work:
//  - placing n punctuation-only words in their transcript (the search tried
//    every start position from every cursor of a run without letters);
//  - building a BK-tree of n terms that share one text (each duplicate went
//    down a chain of all earlier ones);
//  - the character edit distance of non-ASCII words (a break iterator was
//    made for every call);
//  - the forms of n terms that share one lower-cased text, each with its own
//    alias (every term's forms were built from the whole group's aliases);
//  - a boosting session over n such terms (every term held a copy of the
//    group's forms);
//  - placing n ellipses among letters (every word tried every position of
//    the text).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/System/StringUtils.hpp"
#include "SonvexAudio/Vocabulary/BKTree.hpp"
#include "SonvexAudio/Vocabulary/CtcModels.hpp"
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"
#include "SonvexAudio/Vocabulary/CustomVocabularyTerm.hpp"
#include "SonvexAudio/Vocabulary/VocabularyBoostingSession.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

namespace {

using sonvex::CustomVocabularyTerm;
using sonvex::VocabularyRescorer;

void alignPunctuationWords(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<std::string> words(n, ".");
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "." : " .";
    for (auto _ : state) {
        auto ranges = VocabularyRescorer::alignWords(words, text);
        benchmark::DoNotOptimize(ranges);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(alignPunctuationWords)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

void bkTreeOfDuplicates(benchmark::State& state) {
    const std::vector<CustomVocabularyTerm> terms(static_cast<std::size_t>(state.range(0)),
                                                  CustomVocabularyTerm("Redmond"));
    for (auto _ : state) {
        sonvex::BKTree tree(terms);
        benchmark::DoNotOptimize(tree);
    }
}
BENCHMARK(bkTreeOfDuplicates)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

void nonAsciiEditDistance(benchmark::State& state) {
    const std::vector<std::string> words = {"Müller",   "Mueller", "Zürich", "Zurich",    "Ångström",
                                            "Angstrom", "Kraków",  "Krakow", "São Paulo", "Sao Paulo"};
    for (auto _ : state) {
        int total = 0;
        for (std::size_t i = 0; i + 1 < words.size(); i += 2)
            total += sonvex::StringUtils::levenshteinDistance(words[i], words[i + 1]);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(nonAsciiEditDistance)->Unit(benchmark::kMicrosecond);

void formsOfAnAliasGroup(benchmark::State& state) {
    std::vector<CustomVocabularyTerm> terms;
    for (int i = 0; i < state.range(0); ++i)
        terms.emplace_back("Redmond", std::nullopt, std::vector<std::string>{"red mond " + std::to_string(i)});
    for (auto _ : state) {
        auto forms = VocabularyRescorer::buildNormalizedTermForms(terms);
        benchmark::DoNotOptimize(forms);
    }
}
BENCHMARK(formsOfAnAliasGroup)->Arg(200)->Arg(400)->Arg(800)->Unit(benchmark::kMillisecond);

void boostingSessionOfAnAliasGroup(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(KORVANE_CTC_MODELS_ROOT) / sonvex::folderName(sonvex::Repo::parakeetCtc110m);
    static const sonvex::CtcModels models = sonvex::CtcModels::loadDirect(folder);
    const auto ids = sonvex::CtcTokenizer::load(folder).encode("Redmond");
    sonvex::CustomVocabularyContext vocabulary;
    for (int i = 0; i < state.range(0); ++i)
        vocabulary.terms.emplace_back("Redmond", std::nullopt,
                                      std::vector<std::string>{"red mond " + std::to_string(i)}, std::nullopt, ids);
    for (auto _ : state) {
        sonvex::VocabularyBoostingSession session(vocabulary, models, std::nullopt);
        benchmark::DoNotOptimize(session);
    }
}
BENCHMARK(boostingSessionOfAnAliasGroup)
    ->Arg(400)
    ->Arg(800)
    ->Arg(1600)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void alignEllipsesAmongLetters(benchmark::State& state) {
    std::vector<std::string> words;
    std::string text;
    for (int i = 0; i < state.range(0); ++i) {
        words.insert(words.end(), {"x", "\u2026"});
        text += "x \u2026 ";
    }
    for (auto _ : state) {
        auto ranges = VocabularyRescorer::alignWords(words, text);
        benchmark::DoNotOptimize(ranges);
    }
}
BENCHMARK(alignEllipsesAmongLetters)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
