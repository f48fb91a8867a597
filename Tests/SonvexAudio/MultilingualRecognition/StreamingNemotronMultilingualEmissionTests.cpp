// Token emission of the multilingual recogniser: token times, language tags,
// the vocabulary-biased choice and its diagnostic line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronVocabularyBias.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualDecodeRuns.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;
using korvane::tone::ToneSpeechOptions;
using korvane::tone::ToneSynthesiser;
using korvane::tools::MultilingualModelSet;
using korvane::tools::MultilingualSetOptions;
using testing::decodeChunks;
using testing::decodeFolder;
using testing::EncodedChunks;
using testing::encodeSpeech;
using testing::ScopedEnvironment;
using testing::StreamTokens;

// Token ids in the set's vocabulary; the first test shows id 1 decoding as the word-start piece
// for 'the'.
constexpr std::int64_t the = 1;
constexpr std::int64_t a = 2;
// The weak tone's token. Spoken, its logit stays below the blank's, so the bias tests below show
// it emitted only where a vocabulary bias lifts it.
constexpr std::int64_t weak = MultilingualModelSet::weakTokenId;

// A folder with only the decoder and joint models, so every greedy step takes the bare pair path.
std::filesystem::path bareFolder() { return decodeFolder("bare", {"decoder", "joint"}); }

// Turns token ids into tone speech: each id maps to its synthesiser slot, the slots are spoken
// with the given options, and the samples are encoded into encoder-output chunks.
EncodedChunks speak(const std::vector<std::int64_t>& ids, const ToneSpeechOptions& options = {}) {
    std::vector<int> slots;
    for (const std::int64_t id : ids) slots.push_back(MultilingualModelSet::slotOf(static_cast<std::int32_t>(id)));
    return encodeSpeech(ToneSynthesiser::speakSlots(slots, options).samples);
}

// Decodes on a new manager each call, so no decoder state, token history or bias carries over
// between cases. An empty term list leaves the vocabulary unset instead of setting an empty one.
StreamTokens decodeOnce(const EncodedChunks& chunks, const std::vector<CustomVocabularyTerm>& terms = {}) {
    Manager manager(nullptr);
    manager.loadModels(bareFolder());
    if (!terms.empty()) manager.setCustomVocabulary(terms);
    return decodeChunks(manager, chunks);
}

TEST(StreamingNemotronMultilingualEmission, ATokenLastsOneEncoderFrameFromTheStreamsFrameBase) {
    // 140 frames of silence ahead of a burst at frame 142, heard at 143:
    // frame 3 of the chunk after ten chunks of 14 frames.
    ToneSpeechOptions options;
    // Frames here are 0.08 s, so 142 × 0.08 = 11.36 s of silence puts the first burst's start at
    // frame 142.
    options.leadingSilence = 142 * 0.08;
    const auto chunks = speak({the, the}, options);
    Manager manager(nullptr);
    manager.loadModels(bareFolder());
    // Ten chunks of 14 frames cover frames 0 to 139, all silent, so the frame base reaches 140 and
    // nothing has been emitted yet.
    for (std::size_t chunk = 0; chunk < 10; ++chunk) manager.decodeEncoderOutput(chunks[chunk].encoded, nullptr);
    ASSERT_EQ(manager.absoluteFrameBase(), 140);
    ASSERT_TRUE(manager.accumulatedTokenIds().empty());
    // The eleventh chunk spans frames 140 to 153 and holds both bursts.
    manager.decodeEncoderOutput(chunks[10].encoded, nullptr);
    const auto timings = manager.accumulatedTokenTimings();
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].token, "\u2581the");
    EXPECT_EQ(timings[0].tokenId, the);
    // The start is absolute frame 140 + 3 = 143, times 0.08 = 11.44 s; the end is one frame later,
    // 144 × 0.08 = 11.52 s.
    EXPECT_NEAR(timings[0].startTime, 11.44, 1e-9);
    EXPECT_NEAR(timings[0].endTime, 11.52, 1e-9);
    EXPECT_EQ(timings[0].confidence, 1.0f);
    // The second burst follows one silent frame after the first's two.
    EXPECT_NEAR(timings[1].startTime, 11.68, 1e-9);
    // After the eleventh chunk the base is 140 + 14 = 154. The second burst starts at frame 145
    // and is heard at 146, which gives the 146 × 0.08 = 11.68 s checked above.
    EXPECT_EQ(manager.absoluteFrameBase(), 154);
}

// Language tags stay in the id stream but get no timing entry. With German first and English
// later, the detected language stays that of the first tag.
TEST(StreamingNemotronMultilingualEmission, TagsGetNoTimingAndOnlyTheFirstSetsTheLanguage) {
    const auto chunks = speak({MultilingualModelSet::germanTagId, the, MultilingualModelSet::englishTagId, a});
    Manager manager(nullptr);
    manager.loadModels(bareFolder());
    const StreamTokens decoded = decodeChunks(manager, chunks);
    EXPECT_EQ(decoded.ids, (std::vector<std::int64_t>{MultilingualModelSet::germanTagId, the,
                                                      MultilingualModelSet::englishTagId, a}));
    ASSERT_EQ(decoded.timings.size(), 2u);
    EXPECT_EQ(decoded.timings[0].tokenId, the);
    EXPECT_EQ(decoded.timings[1].tokenId, a);
    EXPECT_EQ(manager.detectedLanguage(), "de");
}

TEST(StreamingNemotronMultilingualEmission, TheBiasLiftsAWeakToneOnlyWhereItsTermApplies) {
    // The weak tone trails the blank by exactly 2: a boost of 2 ties and
    // keeps the blank, anything above flips it.
    const auto chunks = speak({the, weak, a, weak});
    // What the decode gives when neither weak tone is lifted.
    const std::vector<std::int64_t> plain{the, a};
    // Only the weak tone right after 'the' is lifted; the one after 'a' stays below the blank.
    const std::vector<std::int64_t> lifted{the, weak, a};
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::int64_t> expected;
    };
    // A term with no weak-tone piece changes nothing. The default boost lifts, so it is above 2,
    // and 2.25 is the smallest listed boost above the tie. A one-word term lifts both weak tones,
    // whatever precedes them.
    const std::vector<Case> cases{
        {"no vocabulary", {}, plain},
        {"another term", {CustomVocabularyTerm("big city")}, plain},
        {"the term at the default boost", {CustomVocabularyTerm("the korvane")}, lifted},
        {"a tie", {CustomVocabularyTerm("the korvane", 2.0f)}, plain},
        {"just above", {CustomVocabularyTerm("the korvane", 2.25f)}, lifted},
        {"the weak tone on its own", {CustomVocabularyTerm("korvane")}, {the, weak, a, weak}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case decodes afresh, so one case's vocabulary cannot affect the next.
        const StreamTokens decoded = decodeOnce(chunks, testCase.terms);
        EXPECT_EQ(decoded.ids, testCase.expected);
    }
}

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::makeArray;

// Used to check that NaN ranks below every number, minus infinity included.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
const float notANumber = std::numeric_limits<float>::quiet_NaN();

// The values as float32 [1, 1, 1, n], as float16, with the vocabulary three
// elements apart, and as float32 [n, 1] (all elements are one row).
std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> logitsLayouts(const std::vector<float>& values) {
    const auto count = static_cast<std::int64_t>(values.size());
    // Three floats per value: value k sits at storage[3k], and the two slots between hold 777,
    // larger than every test value, so a read that ignores the strides picks a wrong index.
    auto* storage = new float[values.size() * 3];
    for (std::size_t v = 0; v < values.size() * 3; ++v) storage[v] = v % 3 ? 777.0f : values[v / 3];
    // A stride of 3 on the last axis and 3n on the outer ones describe that interleaving. The
    // deleter frees the array with delete[] once the MLMultiArray releases it.
    const auto strided = std::make_shared<MLMultiArray>(
        storage, std::vector<std::int64_t>{1, 1, 1, count}, MLMultiArrayDataType::float32,
        std::vector<std::int64_t>{3 * count, 3 * count, 3 * count, 3},
        [](void* pointer) { delete[] static_cast<float*>(pointer); }, values.size() * 3 * sizeof(float));
    // Every layout holds the same logits, so each row must give the same index in all four.
    return {{"float32", makeArray({1, 1, 1, count}, values)},
            {"float16", makeArray({1, 1, 1, count}, values, MLMultiArrayDataType::float16)},
            {"strided", strided},
            {"column", makeArray({count, 1}, values)}};
}

TEST(StreamingNemotronMultilingualEmission, TheChoiceReadsLogitsByElementTypeWithNaNBelowEveryNumber) {
    Manager manager(nullptr);
    manager.loadModels(bareFolder());
    // Ties go to the lowest index, so {4,2,4,4} gives 0. NaN ranks below any number, so
    // {NaN,1,NaN,0} gives 1 and {NaN,-inf,-inf,NaN} gives 1. Rows of only -inf or only NaN give 0.
    const std::vector<std::pair<std::vector<float>, std::int64_t>> rows{
        {{1, 7, 2, 5}, 1},
        {{4, 2, 4, 4}, 0},
        {{notANumber, 1, notANumber, 0}, 1},
        {{negativeInfinity, negativeInfinity, negativeInfinity}, 0},
        {{notANumber, notANumber, notANumber}, 0},
        {{notANumber, negativeInfinity, negativeInfinity, notANumber}, 1},
    };
    for (std::size_t row = 0; row < rows.size(); ++row) {
        for (const auto& [name, logits] : logitsLayouts(rows[row].first)) {
            SCOPED_TRACE(name + ", row " + std::to_string(row));
            EXPECT_EQ(manager.biasedArgmax(*logits, "Joint failed"), rows[row].second);
        }
    }
    // An empty row, and element types other than float32 and float16, are not read: each throws
    // ASRError whose message is the given text after 'ASR processing failed: '.
    const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> unreadable{
        {"empty", makeArray({1, 1, 1, 0}, {})},
        {"int32", makeArray({1, 1, 1, 3}, {1, 2, 3}, MLMultiArrayDataType::int32)},
        {"float64", makeArray({1, 1, 1, 3}, {1, 2, 3}, MLMultiArrayDataType::float64)},
    };
    for (const auto& [name, logits] : unreadable) {
        SCOPED_TRACE(name);
        try {
            manager.biasedArgmax(*logits, "Fused decoder_joint failed");
            // Reached only if biasedArgmax returned instead of throwing.
            ADD_FAILURE() << "the logits were read";
        } catch (const ASRError& error) {
            EXPECT_STREQ(error.what(), "ASR processing failed: Fused decoder_joint failed");
        }
    }
}

TEST(StreamingNemotronMultilingualEmission, ACandidateOverrulesOnlyWithAStrictlyHigherNumber) {
    Manager manager(nullptr);
    manager.loadModels(bareFolder());
    manager.setCustomVocabulary({CustomVocabularyTerm("korvane")});
    // Reads back the boost the bias gives the weak tone's piece for the term 'korvane', so that
    // the rows can be built around it.
    const auto bias = manager.inspect().vocabularyBias;
    ASSERT_TRUE(bias);
    const auto candidates = bias->candidates();
    const auto weakCandidate = std::find_if(candidates.begin(), candidates.end(),
                                            [](const auto& candidate) { return candidate.tokenId == weak; });
    ASSERT_NE(weakCandidate, candidates.end());
    const float boost = weakCandidate->boost;
    constexpr auto blank = MultilingualModelSet::blankId;
    // A row where the blank leads and the weak tone trails it by `gap`.
    const auto row = [&](float gap, float others = -20.0f) {
        std::vector<float> values(static_cast<std::size_t>(blank) + 1, others);
        values[static_cast<std::size_t>(blank)] = 0.0f;
        values[static_cast<std::size_t>(weak)] = -gap;
        return values;
    };
    struct Case {
        const char* name;
        std::vector<float> values;
        std::int64_t expected;
    };
    // All NaN: no entry ranks above another, so index 0 wins, as in the unbiased rows.
    const std::vector<float> allNaN(static_cast<std::size_t>(blank) + 1, notANumber);
    std::vector<float> weakAmongNaN = allNaN;
    // Minus infinity plus a finite boost stays minus infinity, yet it still ranks above the NaN
    // around it.
    weakAmongNaN[static_cast<std::size_t>(weak)] = negativeInfinity;
    // With row(boost) the weak tone reaches 0, equal to the blank, and the blank stays. With
    // row(boost - 0.5) it reaches 0.5 and flips. A NaN gap makes the weak tone NaN, which never
    // wins.
    const std::vector<Case> cases{
        {"a tie keeps the unbiased winner", row(boost), blank},
        {"just above flips", row(boost - 0.5f), weak},
        {"NaN elsewhere in the row", row(boost - 0.5f, notANumber), weak},
        {"a NaN candidate never wins", row(notANumber), blank},
        {"a row of NaN", allNaN, 0},
        {"minus infinity stands above NaN", weakAmongNaN, weak},
    };
    for (const auto& item : cases) {
        // Each case is checked in all four logits layouts.
        for (const auto& [name, logits] : logitsLayouts(item.values)) {
            SCOPED_TRACE(std::string(item.name) + ", " + name);
            EXPECT_EQ(manager.biasedArgmax(*logits, "Joint failed"), item.expected);
        }
    }
}

// The "bias-flip" lines a biased decode writes to standard error.
std::string biasFlipLines(const EncodedChunks& chunks) {
    // mkstemp fills in the X's and opens the file. Standard error points at the file for the
    // decode, then is restored from the duplicate saved here.
    char path[] = "/tmp/korvane-bias-log-XXXXXX";
    const int file = ::mkstemp(path);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    // The decode's result is dropped; only what it writes to standard error matters.
    decodeOnce(chunks, {CustomVocabularyTerm("the korvane")});
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    std::ifstream in(path);
    std::string lines;
    // rfind from position 0 is a prefix test: only lines starting with 'bias-flip' are kept, each
    // with its newline.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("bias-flip", 0) == 0) lines += line + "\n";
    ::unlink(path);
    return lines;
}

// The switch is read once per process: each value gets a child process.
void expectBiasLog(const std::optional<std::string>& value, const std::string& expected) {
    // The threadsafe style runs the child by re-executing the test binary, so each child reads the
    // variable afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto chunks = speak({the, weak});
    // The child sets the variable, collects the bias-flip lines, and echoes them in brackets on
    // standard error so that a failure shows them. It exits 0 only on a match, and the empty
    // pattern accepts any output. The streamed text names the value tried.
    EXPECT_EXIT(
        {
            ScopedEnvironment variable("SONVEXAUDIO_BIAS_LOG", value);
            const std::string lines = biasFlipLines(chunks);
            std::fprintf(stderr, "[%s]", lines.c_str());
            std::exit(lines == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (value ? "'" + *value + "'" : "unset");
}

TEST(StreamingNemotronMultilingualEmission, ABiasFlipWritesOneLineOnStandardErrorWhenTheLogIsOn) {
    // Speaking 'the' then the weak tone makes one flip: the blank scored 0.0 and the weak tone's
    // piece -2.0 before its boost.
    expectBiasLog("1", "bias-flip: '<blank>'(0.0) -> '\u2581korvane'(-2.0)\n");
    // An empty value, '0' and 'False' all leave the log off, as does an unset variable below.
    for (const auto* off : {"", "0", "False"}) expectBiasLog(std::string(off), "");
    expectBiasLog(std::nullopt, "");
}

}  // namespace
}  // namespace sonvex
