// The spotter's log-probability passes on tone speech, through the CTC tone
// set served by a loopback registry and loaded from the cache offline, and
// on single bundles that depart from the model contract.
//
// The tone head: during a spoken piece's two-frame burst its column stands
// more than 10 (natural log) above every other, in the gaps the blank does,
// so after the log-softmax the leading column sits within 0.01 of 0 and the
// spotter's per-token scores of spoken terms lie near 0 while unspoken ones
// fall far below any threshold.
//
// Times: the model's frames are 1280 samples, but a window of n samples
// kept as r rows reports n / r / 16000 s per row (0.0798 s for a full
// window, 0.0795 s for 12 s); the tests compare frames, and times only as
// frame x frameDuration.
#include "Platform/ML/MLModel.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Vocabulary/CtcDecoding.hpp"
#include "SonvexAudio/Vocabulary/CtcKeywordSpotter.hpp"
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "Tools/CtcModels/CtcModelSet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::CtcModelSet;

fs::path builtFolder() { return fs::path(KORVANE_CTC_MODELS_ROOT) / folderName(Repo::parakeetCtc110m); }

// The tone set through the hub into an empty models root, then once more
// from that cache with the hub offline.
const CtcModels& toneModels() {
    static const CtcModels models = [] {
        testing::ServedRegistry registry;
        registry.serveFolder(Repo::parakeetCtc110m, builtFolder());
        const platform::ml::testing::ScratchFolder scratch;
        const fs::path folder = scratch / "Models" / folderName(Repo::parakeetCtc110m);
        {
            const testing::ScopedOfflineMode online(false);
            CtcModels::load(folder);
        }
        const testing::ScopedOfflineMode offline(true);
        return CtcModels::load(folder);
    }();
    return models;
}

const CtcTokenizer& tokenizer() {
    static const CtcTokenizer instance = CtcTokenizer::load(builtFolder());
    return instance;
}

int blankId() { return static_cast<int>(toneModels().vocabulary.size()); }

CustomVocabularyTerm termOf(const std::string& text) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, tokenizer().encode(text));
}

CustomVocabularyContext vocabularyOf(const std::vector<std::string>& texts) {
    CustomVocabularyContext context;
    for (const auto& text : texts) context.terms.push_back(termOf(text));
    return context;
}

// The tokenizer's pieces of `text` as tone speech.
korvane::tone::ToneUtterance speak(const std::string& text, korvane::tone::ToneSpeechOptions options = {}) {
    return CtcModelSet::speakIds(tokenizer().encode(text), options);
}

// Frames of the first and one past the last burst of `term` inside the
// utterance's truth.
std::pair<std::int64_t, std::int64_t> truthSpan(const korvane::tone::ToneUtterance& utterance,
                                                const std::string& term) {
    const auto ids = tokenizer().encode(term);
    std::vector<int> spoken;
    for (const auto& token : utterance.truth) spoken.push_back(CtcModelSet::idOf(token.piece));
    const auto found = std::search(spoken.begin(), spoken.end(), ids.begin(), ids.end());
    EXPECT_NE(found, spoken.end()) << term;
    const auto first = static_cast<std::size_t>(found - spoken.begin());
    const auto& last = utterance.truth[first + ids.size() - 1];
    return {utterance.truth[first].frame, last.frame + last.frames};
}

std::vector<float> slice(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    return {samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(to)};
}

void expectRowsEqual(const Matrix<float>& actual, std::size_t actualFrom, const Matrix<float>& expected,
                     std::size_t expectedFrom, std::size_t count) {
    ASSERT_LE(actualFrom + count, actual.rows());
    ASSERT_LE(expectedFrom + count, expected.rows());
    for (std::size_t j = 0; j < count; ++j) {
        const auto a = actual[actualFrom + j];
        const auto e = expected[expectedFrom + j];
        ASSERT_TRUE(std::equal(a.begin(), a.end(), e.begin(), e.end())) << "row " << actualFrom + j;
    }
}

TEST(CtcLogProbsTest, TwelveSecondsSpotTheSpokenTermOnceAtItsTruth) {
    korvane::tone::ToneSpeechOptions options;
    options.totalSamples = 192000;
    const auto utterance = speak("we run kubernetes in the cloud", options);
    const CtcKeywordSpotter spotter(toneModels(), blankId());
    const auto result =
        spotter.spotKeywordsWithLogProbs(utterance.samples, vocabularyOf({"kubernetes", "water", "python"}), -6.5f);

    // max(1, min(188, ceil(192000 x 188 / 240000))) rows.
    EXPECT_EQ(result.totalFrames, 151);
    EXPECT_EQ(result.logProbs.rows(), 151u);
    EXPECT_EQ(result.logProbs.columns(), 36u);
    EXPECT_DOUBLE_EQ(result.frameDuration, 192000.0 / 151 / 16000);
    ASSERT_EQ(result.detections.size(), 1u);
    const auto& detection = result.detections[0];
    EXPECT_EQ(detection.term.text(), "kubernetes");
    const auto [start, end] = truthSpan(utterance, "kubernetes");
    EXPECT_NEAR(detection.startFrame, start, 1);
    EXPECT_NEAR(detection.endFrame, end, 1);
    EXPECT_EQ(detection.startTime, detection.startFrame * result.frameDuration);
    EXPECT_EQ(detection.endTime, detection.endFrame * result.frameDuration);
    EXPECT_GT(detection.score, -0.1f);
    EXPECT_EQ(detection.totalFrames, 151);

    // The decoders read the same rows back as the spoken text.
    const auto rows = result.logProbs.toRows();
    EXPECT_EQ(ctcGreedyDecode(rows, toneModels().vocabulary, blankId()), "we run kubernetes in the cloud");
    EXPECT_EQ(ctcBeamSearch(rows, toneModels().vocabulary, nullptr, 4, 0.0f, 0.0f, blankId(), 4),
              "we run kubernetes in the cloud");
}

TEST(CtcLogProbsTest, FortySecondsGoThroughOverlappingChunks) {
    // Chunks [0, 240000), [208000, 448000), [416000, 640000): 188, then 163
    // and 151 new rows after 25 overlapping ones each, 502 in all. Row r of
    // chunk c's own rows (from 163 c on) stands for the model frame that
    // starts at sample 208000 c + 1280 (r - 163 c); a chunk's stride is
    // 162.5 frames, so words sit a quarter frame off every chunk's grid
    // (320 samples past a multiple of 1280), never on the ambiguous half.
    korvane::tone::ToneSpeechOptions options;
    options.leadingSilence = 0.0;
    options.trailingSilence = 0.0;
    std::vector<float> samples(640000, 0.0f);
    const auto place = [&](const std::string& text, std::size_t at) {
        const auto spoken = speak(text, options).samples;
        std::copy(spoken.begin(), spoken.end(), samples.begin() + static_cast<std::ptrdiff_t>(at));
        return at + spoken.size();
    };
    // "cloud" and "water" inside the two overlaps, "kubernetes" in chunk 1 alone.
    EXPECT_LT(place("cloud", 1280 * 165 + 320), 240000u);
    EXPECT_LT(place("kubernetes", 1280 * 200 + 320), 416000u);
    EXPECT_LT(place("water", 1280 * 328 + 320), 448000u);

    const CtcKeywordSpotter spotter(toneModels(), blankId());
    const auto vocabulary = vocabularyOf({"cloud", "kubernetes", "water", "python"});
    const auto result = spotter.spotKeywordsWithLogProbs(samples, vocabulary, -6.5f);
    ASSERT_EQ(result.totalFrames, 502);
    std::vector<std::string> found;
    for (const auto& detection : result.detections) found.push_back(detection.term.text());
    EXPECT_EQ(found, (std::vector<std::string>{"cloud", "kubernetes", "water"}));

    // A term in an overlap sits where a single window over that stretch
    // alone puts it, shifted by the chunk's first own row.
    for (const auto& [index, from, firstRow] :
         {std::tuple{std::size_t{0}, 208000u, 163}, std::tuple{std::size_t{2}, 416000u, 326}}) {
        const auto& detection = result.detections[index];
        SCOPED_TRACE(detection.term.text());
        const auto alone = spotter.spotKeywordsWithLogProbs(slice(samples, from, from + 32000),
                                                            vocabularyOf({detection.term.text()}), -6.5f);
        ASSERT_EQ(alone.detections.size(), 1u);
        EXPECT_NEAR(detection.startFrame, firstRow + alone.detections[0].startFrame, 1);
        EXPECT_NEAR(detection.endFrame, firstRow + alone.detections[0].endFrame, 1);
    }

    // Every row is one chunk's own: outside the overlaps the only chunk's,
    // inside them the chunk the row lies farther inside (13 rows of the
    // earlier chunk, then 12 of the later one).
    const auto first = spotter.computeLogProbsForChunk(slice(samples, 0, 240000));
    const auto second = spotter.computeLogProbsForChunk(slice(samples, 208000, 448000));
    const auto third = spotter.computeLogProbsForChunk(slice(samples, 416000, 640000));
    ASSERT_EQ(third.totalFrames, 176);
    expectRowsEqual(result.logProbs, 0, first.logProbs, 0, 176);
    expectRowsEqual(result.logProbs, 176, second.logProbs, 13, 163);
    expectRowsEqual(result.logProbs, 339, third.logProbs, 13, 163);
    EXPECT_EQ(result.frameDuration, first.frameDuration);
}

// Two equal letters are kept apart by one silent frame. A chunk's rows
// stand half a frame off its predecessor's, so the overlap must not blend
// the two: the merged rows read what each chunk read, wherever in the
// overlap the letters fall.
TEST(CtcLogProbsTest, EqualLettersInAnOverlapStayApart) {
    const CtcKeywordSpotter spotter(toneModels(), blankId());
    korvane::tone::ToneSpeechOptions options;
    options.leadingSilence = 0.0;
    options.trailingSilence = 0.0;
    const std::string text = "hhf ffw";
    const auto spoken = speak(text, options).samples;
    for (const std::int64_t frame : {160, 163, 166, 169, 172, 175, 178, 181}) {
        for (const std::int64_t offset : {320, 960}) {
            SCOPED_TRACE(std::to_string(frame) + " + " + std::to_string(offset));
            std::vector<float> samples(300000, 0.0f);
            std::copy(spoken.begin(), spoken.end(), samples.begin() + frame * 1280 + offset);
            const auto result = spotter.computeLogProbsChunked(samples);
            EXPECT_EQ(ctcGreedyDecode(result.logProbs.toRows(), toneModels().vocabulary, blankId()), text);
        }
    }
}

// Seeded random scripts of 20 to 50 s over every spoken piece of the set,
// with repeats, pauses and noise, kept clear of both chunk grids' ambiguous
// half frames (chunks lie half a frame off each other's grid). The greedy
// reading of the merged rows is exactly the script, every token in the row
// its chunk's grid gives it.
TEST(CtcLogProbsTest, RandomScriptsOverManyChunksReadBackExactly) {
    const CtcKeywordSpotter spotter(toneModels(), blankId());
    std::vector<int> slots;
    for (const auto& token : CtcModelSet::toneVocabulary().tokens()) slots.push_back(token.slot);
    constexpr std::int64_t chunkStride = 208000;
    constexpr std::int64_t rowsPerChunk = 163;
    for (const std::uint64_t seed : {41, 42, 43}) {
        korvane::test::ToneScriptOptions options;
        options.maxTokens = 300;
        options.maxSamples = (20 + static_cast<std::int64_t>(seed % 4) * 10) * 16000;
        options.minSamples = 240001;
        options.maxPause = 3.0;
        options.ambiguousOffsets = {0, 640};
        const auto script = korvane::test::randomToneScript(seed, slots, options);
        SCOPED_TRACE(script.description());
        const auto result = spotter.computeLogProbsChunked(script.utterance.samples);

        // Greedy path: the first row of each run of a non-blank arg-max.
        std::vector<int> ids;
        std::vector<std::size_t> rows;
        int previous = blankId();
        for (std::size_t row = 0; row < result.logProbs.rows(); ++row) {
            const auto values = result.logProbs[row];
            const int best = static_cast<int>(std::max_element(values.begin(), values.end()) - values.begin());
            if (best != blankId() && best != previous) {
                ids.push_back(best);
                rows.push_back(row);
            }
            previous = best;
        }
        std::vector<int> spokenIds;
        std::vector<std::size_t> expectedRows;
        for (const auto& token : script.utterance.truth) {
            spokenIds.push_back(CtcModelSet::toneVocabulary().tokenOfSlot(token.slot)->tokenId);
            // Chunk c's rows stand at merged rows 163 c + 13 to 163 c + 175
            // (chunk 0's from row 0, the last chunk's to its end). The token
            // is read first in the earliest of these rows that holds its
            // first frame on that chunk's own grid.
            const auto count = static_cast<std::int64_t>(script.utterance.samples.size());
            std::optional<std::int64_t> first;
            for (std::int64_t c = 0; chunkStride * c < count; ++c) {
                const bool last = chunkStride * c + 240000 >= count;
                const std::int64_t local = (token.startSample - chunkStride * c + 640) / 1280;
                if (token.startSample - chunkStride * c + 640 < 0) break;
                if ((c == 0 || local >= 13) && (last || local < 176)) {
                    first = std::min(first.value_or(rowsPerChunk * c + local), rowsPerChunk * c + local);
                }
                if (last) break;
            }
            expectedRows.push_back(static_cast<std::size_t>(first.value_or(-1)));
        }
        EXPECT_EQ(ids, spokenIds);
        EXPECT_EQ(rows, expectedRows);
        EXPECT_EQ(ctcGreedyDecode(result.logProbs.toRows(), toneModels().vocabulary, blankId()),
                  decodeCtcTokenIds(spokenIds, toneModels().vocabulary));
    }
}

TEST(CtcLogProbsTest, RowsStandForTheRealSamples) {
    const CtcKeywordSpotter spotter(toneModels(), blankId());
    const auto utterance = speak("the cloud").samples;
    struct Case {
        std::size_t samples;
        int rows;
        double frameDuration;
    };
    for (const Case& test : {Case{1, 1, 1.0 / 16000}, Case{1281, 2, 1281.0 / 2 / 16000},
                             Case{192000, 151, 192000.0 / 151 / 16000}, Case{240000, 188, 240000.0 / 188 / 16000},
                             // A second chunk of 32001 samples keeps 26 rows; 25 of them overlap the first.
                             Case{240001, 189, 240000.0 / 188 / 16000}}) {
        SCOPED_TRACE(test.samples);
        std::vector<float> samples(test.samples, 0.0f);
        std::copy_n(utterance.begin(), std::min(utterance.size(), samples.size()), samples.begin());
        const auto result = spotter.spotKeywordsWithLogProbs(samples, CustomVocabularyContext{});
        EXPECT_EQ(result.totalFrames, test.rows);
        EXPECT_EQ(result.logProbs.rows(), static_cast<std::size_t>(test.rows));
        EXPECT_DOUBLE_EQ(result.frameDuration, test.frameDuration);
        EXPECT_TRUE(result.detections.empty());
    }
    const auto none = spotter.spotKeywordsWithLogProbs({}, vocabularyOf({"cloud"}));
    EXPECT_EQ(none.totalFrames, 0);
    EXPECT_EQ(none.frameDuration, 0.0);
    EXPECT_TRUE(none.logProbs.empty());

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(spotter.spotKeywordsWithLogProbs(utterance, vocabularyOf({"cloud"}), std::nullopt, stop.get_token()),
                 platform::CancellationError);
}

TEST(CtcLogProbsTest, ModelContractVariantsGiveTheSameRowsOrTheirMessages) {
    const fs::path variants(KORVANE_CTC_CONTRACT_VARIANTS_FOLDER);
    const auto load = [&](const std::string& name) {
        return platform::ml::MLModel::load(variants / (name + ".mlmodelc"), CtcModels::melSpectrogramConfiguration());
    };
    const auto samples = speak("the cloud").samples;
    const auto base = CtcKeywordSpotter(toneModels(), blankId()).computeLogProbsForChunk(samples);
    ASSERT_EQ(base.totalFrames, static_cast<int>(std::ceil(samples.size() * 188.0 / 240000)));

    struct Case {
        const char* mel;  // nullptr: the set's own
        const char* encoder;
        float tolerance;  // of the rows' probabilities, unless there is a message
        const char* message;
    };
    const std::vector<Case> cases = {
        {nullptr, "AudioEncoderRankFourOutput", 0.0f, nullptr},
        {nullptr, "AudioEncoderHeadOutputOnly", 1e-5f, nullptr},
        {"MelSpectrogramRankOneAudio", nullptr, 0.0f, nullptr},
        {"MelSpectrogramRankFourFeatures", "AudioEncoderRankFourFeatures", 0.0f, nullptr},
        // The samples are rounded to half precision on the way in.
        {"MelSpectrogramFloat16Audio", nullptr, 1e-4f, nullptr},
        {"MelSpectrogramNoFeatures", nullptr, -1.0f, "Missing melspectrogram_features from CTC MelSpectrogram model"},
        {nullptr, "AudioEncoderNoHead", -1.0f,
         "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)"},
        {nullptr, "AudioEncoderRankFiveOutput", -1.0f, "Unexpected CTC output rank: [1, 2, 3, 4, 5]"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.mel ? test.mel : "") + " " + (test.encoder ? test.encoder : ""));
        CtcModels models = toneModels();
        if (test.mel) models.melSpectrogram = load(test.mel);
        if (test.encoder) models.encoder = load(test.encoder);
        const CtcKeywordSpotter spotter(models, blankId());
        if (test.message) {
            try {
                spotter.computeLogProbsForChunk(samples);
                ADD_FAILURE() << "no error";
            } catch (const ASRError& error) {
                EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
                EXPECT_EQ(std::string(error.what()), std::string("ASR processing failed: ") + test.message);
            }
            continue;
        }
        const auto result = spotter.computeLogProbsForChunk(samples);
        ASSERT_EQ(result.logProbs.rows(), base.logProbs.rows());
        ASSERT_EQ(result.logProbs.columns(), base.logProbs.columns());
        EXPECT_EQ(result.frameDuration, base.frameDuration);
        // Compared as probabilities: half-precision audio moves the far
        // tails of the log-probabilities (columns near e^-40) a lot and the
        // likely columns hardly at all.
        float largest = 0.0f;
        for (std::size_t i = 0; i < base.logProbs.storage().size(); ++i)
            largest = std::max(largest,
                               std::abs(std::exp(result.logProbs.storage()[i]) - std::exp(base.logProbs.storage()[i])));
        EXPECT_LE(largest, test.tolerance);
    }
}

}  // namespace
}  // namespace sonvex
