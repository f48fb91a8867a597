// BPE encoding of a 1000-term vocabulary, as a boosting session does when it
// tokenizes its terms and aliases: the tokenizer's pair-to-rank table beside
// the plain scan of the merge list for every adjacent pair. The merge list
// (about 1000 entries, the size of the CTC models' tokenizers) is learnt
// from the vocabulary itself, so most adjacent pairs have a rank, as with a
// real tokenizer. Both give the same ids; the program stops if they differ.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "SonvexAudio/Vocabulary/BpeTokenizer.hpp"

namespace {

using sonvex::BpeTokenizer;

// counters() multiplies iterations by this, so it must equal the number of terms vocabularyTerms
// returns, which it does by construction.
constexpr int termCount = 1000;
// An upper bound on merge rounds; learning stops earlier when no pair occurs at least twice.
constexpr int mergeCount = 1000;
const std::string marker = "\u2581";

std::vector<std::string> vocabularyTerms() {
    static const char* const syllables[] = {
        "ku",  "ber", "ne",  "tes", "da",  "ta",  "bri", "cks", "sno",  "wfl",  "ake", "gra", "fa",  "na",
        "py",  "tor", "ch",  "ten", "sor", "flo", "mon", "go",  "post", "gres", "red", "is",  "kaf", "ka",
        "zoo", "kee", "per", "el",  "as",  "tic", "sea", "rch", "o'",   "nei",  "l-",  "smi", "th"};
    // A fixed seed, so every run builds the same terms, merges and inputs.
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(syllables) - 1);
    // Each term has 1 to 3 words, each word 2 to 4 syllables.
    std::uniform_int_distribution<int> words(1, 3), parts(2, 4);
    std::vector<std::string> terms;
    for (int i = 0; i < termCount; ++i) {
        std::string term;
        for (int w = words(random); w > 0; --w) {
            if (!term.empty()) term += ' ';
            for (int p = parts(random); p > 0; --p) term += syllables[pick(random)];
            // In every third term the last word built (w == 1) ends in uppercase; learntTokenizer
            // lowercases characters, so encoding must handle the case difference.
            if (w == 1 && i % 3 == 0) term[term.size() - 1] = static_cast<char>(std::toupper(term.back()));
        }
        terms.push_back(term);
    }
    return terms;
}

// A tokenizer.json learnt from the terms: characters, then the most frequent
// adjacent pair merged, `mergeCount` times.
std::string learntTokenizer(const std::vector<std::string>& terms) {
    std::vector<std::vector<std::string>> words;
    std::map<std::string, int> vocab = {{"<unk>", 0}};
    // emplace keeps an existing piece's id, and the id is the map size before insertion, so ids
    // are dense in first-seen order with <unk> at 0.
    const auto add = [&](const std::string& piece) { vocab.emplace(piece, static_cast<int>(vocab.size())); };
    for (const auto& term : terms) {
        // Each word starts with the marker and spaces become markers: "ku be" gives marker, k, u,
        // marker, b, e.
        std::vector<std::string> pieces = {marker};
        for (const char c : term)
            pieces.push_back(c == ' ' ? marker : std::string(1, static_cast<char>(std::tolower(c))));
        for (const auto& piece : pieces) add(piece);
        words.push_back(std::move(pieces));
    }
    nlohmann::json merges = nlohmann::json::array();
    for (int round = 0; round < mergeCount; ++round) {
        std::map<std::pair<std::string, std::string>, int> counts;
        for (const auto& pieces : words)
            for (std::size_t i = 0; i + 1 < pieces.size(); ++i) ++counts[{pieces[i], pieces[i + 1]}];
        if (counts.empty()) break;
        auto best = counts.begin();
        // Strict > keeps the first pair in map order on ties, so the chosen merge is
        // deterministic.
        for (auto it = counts.begin(); it != counts.end(); ++it)
            if (it->second > best->second) best = it;
        // A pair seen only once is not merged and ends learning, so fewer than mergeCount merges
        // may result.
        if (best->second < 2) break;
        const auto [left, right] = best->first;
        merges.push_back(left + " " + right);
        add(left + right);
        for (auto& pieces : words) {
            std::vector<std::string> next;
            for (std::size_t i = 0; i < pieces.size();) {
                // Left-to-right, non-overlapping replacement: merging (a, a) in a, a, a gives aa,
                // a.
                if (i + 1 < pieces.size() && pieces[i] == left && pieces[i + 1] == right) {
                    next.push_back(left + right);
                    i += 2;
                } else {
                    next.push_back(pieces[i++]);
                }
            }
            pieces.swap(next);
        }
    }
    nlohmann::json document;
    // Merges are stored as "left right" strings in rank order, the first learnt having the highest
    // priority.
    document["model"] = {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}};
    document["added_tokens"] = nlohmann::json::array({{{"content", "<unk>"}, {"id", 0}}});
    return document.dump();
}

struct Fixture {
    std::vector<std::string> terms = vocabularyTerms();
    BpeTokenizer tokenizer = BpeTokenizer::parse(learntTokenizer(terms));

    Fixture() {
        for (const auto& term : terms) {
            // Both encoders are checked on every term once, during fixture construction, so
            // disagreement aborts before any timing.
            if (tokenizer.encode(term) != tokenizer.encodeScanningMerges(term)) {
                std::cerr << "rank table and merge scan disagree on \"" << term << "\"\n";
                std::abort();
            }
        }
    }
};

const Fixture& fixture() {
    // A function-local static builds the fixture once per process and shares it between both
    // benchmarks, keeping setup out of the timed loops.
    static const Fixture instance;
    return instance;
}

void counters(benchmark::State& state) {
    // Items are terms encoded, so the rate reads as terms per second.
    state.SetItemsProcessed(state.iterations() * termCount);
    // Reports the merge count actually learnt, which can be below mergeCount.
    state.counters["merges"] = static_cast<double>(fixture().tokenizer.merges().size());
}

void BM_BpeEncodeRankTable(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        for (const auto& term : f.terms) benchmark::DoNotOptimize(f.tokenizer.encode(term));
    }
    counters(state);
}
BENCHMARK(BM_BpeEncodeRankTable)->Unit(benchmark::kMillisecond);

void BM_BpeEncodeMergeScan(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        for (const auto& term : f.terms) benchmark::DoNotOptimize(f.tokenizer.encodeScanningMerges(term));
    }
    counters(state);
}
BENCHMARK(BM_BpeEncodeMergeScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
