// Token emission of the multilingual recogniser: token times, language tags,
// the vocabulary-biased choice and its diagnostic line.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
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

constexpr std::int64_t the = 1;
constexpr std::int64_t a = 2;
constexpr std::int64_t weak = MultilingualModelSet::weakTokenId;

std::filesystem::path bareFolder() { return decodeFolder("bare", {"decoder", "joint"}); }

EncodedChunks speak(const std::vector<std::int64_t>& ids, const ToneSpeechOptions& options = {}) {
    std::vector<int> slots;
    for (const std::int64_t id : ids) slots.push_back(MultilingualModelSet::slotOf(static_cast<std::int32_t>(id)));
    return encodeSpeech(ToneSynthesiser::speakSlots(slots, options).samples);
}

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
    options.leadingSilence = 142 * 0.08;
    const auto chunks = speak({the, the}, options);
    Manager manager(nullptr);
    manager.loadModels(bareFolder());
    for (std::size_t chunk = 0; chunk < 10; ++chunk) manager.decodeEncoderOutput(chunks[chunk].encoded, nullptr);
    ASSERT_EQ(manager.absoluteFrameBase(), 140);
    ASSERT_TRUE(manager.accumulatedTokenIds().empty());
    manager.decodeEncoderOutput(chunks[10].encoded, nullptr);
    const auto timings = manager.accumulatedTokenTimings();
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].token, "\u2581the");
    EXPECT_EQ(timings[0].tokenId, the);
    EXPECT_NEAR(timings[0].startTime, 11.44, 1e-9);
    EXPECT_NEAR(timings[0].endTime, 11.52, 1e-9);
    EXPECT_EQ(timings[0].confidence, 1.0f);
    // The second burst follows one silent frame after the first's two.
    EXPECT_NEAR(timings[1].startTime, 11.68, 1e-9);
    EXPECT_EQ(manager.absoluteFrameBase(), 154);
}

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
    const std::vector<std::int64_t> plain{the, a};
    const std::vector<std::int64_t> lifted{the, weak, a};
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::int64_t> expected;
    };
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
        const StreamTokens decoded = decodeOnce(chunks, testCase.terms);
        EXPECT_EQ(decoded.ids, testCase.expected);
    }
}

// The "bias-flip" lines a biased decode writes to standard error.
std::string biasFlipLines(const EncodedChunks& chunks) {
    char path[] = "/tmp/korvane-bias-log-XXXXXX";
    const int file = ::mkstemp(path);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    decodeOnce(chunks, {CustomVocabularyTerm("the korvane")});
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    std::ifstream in(path);
    std::string lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("bias-flip", 0) == 0) lines += line + "\n";
    ::unlink(path);
    return lines;
}

// The switch is read once per process: each value gets a child process.
void expectBiasLog(const std::optional<std::string>& value, const std::string& expected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto chunks = speak({the, weak});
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
    expectBiasLog("1", "bias-flip: '<blank>'(0.0) -> '\u2581korvane'(-2.0)\n");
    for (const auto* off : {"", "0", "False"}) expectBiasLog(std::string(off), "");
    expectBiasLog(std::nullopt, "");
}

}  // namespace
}  // namespace sonvex
