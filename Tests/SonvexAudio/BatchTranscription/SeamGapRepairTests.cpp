/*
 * Exercises the seam-gap repair in ChunkProcessor. seamGapSettings turns a minimum gap, a ladder,
 * the v3-family flag, a threshold, optional word-start ids and a vocabulary into limits.
 * findSeamGapProbes walks a token list, keeps holes that are long enough and voiced enough, and
 * returns probes with lead and tail words and audio placements, recording what it probed in a
 * SeamGapRepairState so later passes skip those holes. selectSeamGapTokens then filters the tokens
 * re-decoded for one probe. Audio is built from whole frames, silent except the listed loud ones,
 * and every token time is in frames.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"

namespace sonvex {
namespace {

using Tokens = std::vector<WindowToken>;
using Probe = ChunkProcessor::SeamGapProbe;

// Ids start at 1 and are all distinct, so "the" and "The" are different tokens that only the word
// folding makes equal.
enum Id : int { the = 1, The, cat, s, question, stop, dog, comma, sat, ed };

// Pieces starting with U+2581 begin a word. The bare pieces "s", "ed" and the punctuation are
// glued onto the word before them, so cat then s reads as "cats".
const TokenVocabulary& vocabulary() {
    static const TokenVocabulary pieces = {
        {the, "\u2581the"}, {The, "\u2581The"}, {cat, "\u2581cat"}, {s, "s"},           {question, "?"},
        {stop, "."},        {dog, "\u2581dog"}, {comma, ","},       {sat, "\u2581sat"}, {ed, "ed"},
    };
    return pieces;
}

// One decoder frame is 0.08 s (0.8 s makes 10 frames). At 16 kHz that is 1280 samples, so 239360
// samples is 187 frames.
constexpr std::int64_t frame = ChunkProcessor::frameSamples;

// Fields go in aggregate order: id, start frame, confidence, duration in frames. The hole after a
// token begins at start plus duration.
WindowToken at(int id, std::int64_t timestamp, float confidence = 0.9f, std::int64_t duration = 1) {
    return {id, timestamp, confidence, duration};
}

// Audio of `frames` frames, loud (RMS 0.1) in the frames listed, else silent.
std::shared_ptr<ArrayAudioSampleSource> audio(std::int64_t frames, const std::vector<std::int64_t>& loud) {
    // Every frame listed in `loud` must lie below `frames`, or the fill writes past the buffer.
    std::vector<float> samples(static_cast<std::size_t>(frames * frame), 0.0f);
    // The sign flips with frame parity, but the magnitude is always 0.1, so each loud frame has
    // RMS 0.1.
    for (const std::int64_t k : loud) std::fill_n(samples.begin() + k * frame, frame, (k % 2 == 0) ? 0.1f : -0.1f);
    return std::make_shared<ArrayAudioSampleSource>(std::move(samples));
}

// Half-open: range(11, 14) gives 11, 12, 13.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> frames;
    for (std::int64_t k = from; k < to; ++k) frames.push_back(k);
    return frames;
}

// Uses a 0.5 s minimum gap, an empty ladder and a 0.01 threshold. Without word marks the
// word-start ids are nullopt, which the settings treat as single-token comparison.
ChunkProcessor::SeamGapSettings settingsFor(const ChunkProcessor& processor, bool wordMarks, bool v3Family = false) {
    return processor.seamGapSettings(0.5, {}, v3Family, 0.01f,
                                     wordMarks ? ChunkProcessor::wordStartTokenIds(vocabulary()) : std::nullopt,
                                     vocabulary());
}

// The lambda takes seconds, not minutes; each processor reads silent audio of that length.
TEST(SeamGapRepair, ConstantsFollowTheSettingsAndTheAudioLength) {
    const auto minutes = [](double seconds) {
        return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(
            std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f)));
    };
    const auto ninety = minutes(90);
    const auto five = minutes(300);
    const auto words = ChunkProcessor::wordStartTokenIds(vocabulary());
    // The probe limit grows with the recording: 32 for 90 s, 60 for 300 s.
    EXPECT_EQ(ninety.seamGapSettings(0.5, {}, false, 0.01f, words, vocabulary()).probeLimit, 32);
    EXPECT_EQ(five.seamGapSettings(0.5, {}, false, 0.01f, words, vocabulary()).probeLimit, 60);

    const auto plain = ninety.seamGapSettings(0.5, {}, false, 0.01f, words, vocabulary());
    // A 0.5 s minimum gives 6 frames with word marks and three times that, 18, without them.
    EXPECT_EQ(plain.minimumGapFrames, 6);
    EXPECT_EQ(plain.redecodeSamples, 239360);
    EXPECT_EQ(plain.firstHoleIndex, 0);
    EXPECT_EQ(ninety.seamGapSettings(0.5, {}, false, 0.01f, std::nullopt, vocabulary()).minimumGapFrames, 18);
    // The v3 family starts at hole index -1, which matches the test below where only v3 probes the
    // hole before the first token.
    EXPECT_EQ(ninety.seamGapSettings(0.5, {}, true, 0.01f, words, vocabulary()).firstHoleIndex, -1);
    // The ladder's first function bounds the excerpt: 10 s gives 159872 samples.
    EXPECT_EQ(ninety.seamGapSettings(0.5, {10.0, 15.0}, false, 0.01f, words, vocabulary()).redecodeSamples, 158720);
}

// Each case places the voiced frames at the start of the hole, so only the hole length or the
// voiced count decides whether a probe appears.
TEST(SeamGapRepair, HolesAreProbedByLengthAndVoicedAudio) {
    // A hole of the minimum length is examined and one frame less is not (the
    // 0.5 s voiced test needs 7 blocks, so a 6-frame hole, examined at the
    // default minimum, never holds enough speech; 0.8 s makes 10 frames).
    struct Case {
        const char* name;
        bool wordMarks;
        double minimumGapSeconds;
        std::int64_t gapFrames;
        std::int64_t voicedFrames;
        bool probed;
    };
    const Case cases[] = {
        {"10 frames at 0.8 s", true, 0.8, 10, 10, true},       {"9 frames at 0.8 s", true, 0.8, 9, 9, false},
        {"18 frames without marks", false, 0.5, 18, 18, true}, {"17 frames without marks", false, 0.5, 17, 17, false},
        {"6 voiced blocks", true, 0.5, 20, 6, false},          {"7 voiced blocks", true, 0.5, 20, 7, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // The lead token at frame 10 lasts one frame: the hole starts at 11.
        const ChunkProcessor processor(audio(200, range(11, 11 + each.voicedFrames)));
        const auto settings = processor.seamGapSettings(
            each.minimumGapSeconds, {}, false, 0.01f,
            each.wordMarks ? ChunkProcessor::wordStartTokenIds(vocabulary()) : std::nullopt, vocabulary());
        ChunkProcessor::SeamGapRepairState state;
        // Cat at frame 10 lasting one frame and dog at 11 + gapFrames leave exactly gapFrames
        // empty frames, from 11 to the dog exclusive.
        const Tokens tokens = {at(cat, 10), at(dog, 11 + each.gapFrames)};
        const auto probes = processor.findSeamGapProbes(tokens, settings, state);
        ASSERT_EQ(probes.size(), each.probed ? 1u : 0u);
        if (!each.probed) continue;
        EXPECT_EQ(probes[0].gapStartFrame, 11);
        EXPECT_EQ(probes[0].gapEndFrame, 11 + each.gapFrames);
        EXPECT_EQ(probes[0].leadWord->text, "cat");
        EXPECT_EQ(probes[0].tailWord, (ChunkProcessor::SeamWord{"dog", 11 + each.gapFrames}));
    }
}

// Cat at 399 with duration 1 puts the hole start at frame 400, and dog ends it after gapFrames.
TEST(SeamGapRepair, PlacementsDependOnTheHoleLength) {
    const ChunkProcessor processor(audio(1000, range(0, 1000)));
    const auto settings = settingsFor(processor, true);
    const auto placements = [&](std::int64_t gapFrames) {
        ChunkProcessor::SeamGapRepairState state;
        const auto probes =
            processor.findSeamGapProbes({at(cat, 399, 0.9f, 1), at(dog, 400 + gapFrames)}, settings, state);
        std::vector<std::pair<std::int64_t, std::size_t>> found;
        for (const auto& placement : probes.at(0).placements)
            found.emplace_back(placement.start, placement.audio.size());
        return found;
    };
    // 12800 samples is a 0.8 s (10-frame) margin on each side, 25600 in all.
    const std::int64_t s = 400 * frame;
    // 17 frames: only the hole with 0.8 s either side.
    EXPECT_EQ(placements(17), (std::vector<std::pair<std::int64_t, std::size_t>>{{s - 12800, 17 * frame + 25600}}));
    // 18 frames: from the hole, centred on it, then the hole with margins.
    const std::int64_t e = 418 * frame;
    // Worked for 18 frames: the midpoint (400 + 418) / 2 = 409 frames is 523520 samples, minus
    // half of 239360 gives 403840, which floors to frame 315, i.e. 403200.
    const std::int64_t centred = ((s + e) / 2 - 239360 / 2) / frame * frame;
    EXPECT_EQ(placements(18), (std::vector<std::pair<std::int64_t, std::size_t>>{
                                  {s, 239360}, {centred, 239360}, {s - 12800, 18 * frame + 25600}}));
}

// The hole runs from frame 260 to 290 in a 300-frame recording. A 187-frame excerpt cannot fit
// after it, so placements must be shifted back while staying frame-aligned.
TEST(SeamGapRepair, PlacementsStayInsideTheRecording) {
    // 300 frames; a hole near the end gets excerpts moved back to fit.
    const ChunkProcessor processor(audio(300, range(0, 300)));
    const auto settings = settingsFor(processor, true);
    ChunkProcessor::SeamGapRepairState state;
    const auto probes = processor.findSeamGapProbes({at(cat, 259), at(dog, 290)}, settings, state);
    ASSERT_EQ(probes.size(), 1u);
    for (const auto& placement : probes[0].placements) {
        EXPECT_EQ(placement.start % frame, 0);
        EXPECT_GE(placement.start, 0);
        EXPECT_LE(placement.start + static_cast<std::int64_t>(placement.audio.size()), 300 * frame);
        // Each placement here must be flagged as the last chunk.
        EXPECT_TRUE(placement.isLastChunk);
    }
}

// The holes before "s" (a continuation) and before "." (punctuation) are skipped. All four holes
// are 19 frames, above the 6-frame minimum.
TEST(SeamGapRepair, HoleSelectionSkipsContinuationsPunctuationAndProbedHoles) {
    const ChunkProcessor processor(audio(400, range(0, 400)));
    const auto settings = settingsFor(processor, true);
    ChunkProcessor::SeamGapRepairState state;
    const Tokens tokens = {at(cat, 10), at(s, 30), at(dog, 50), at(stop, 70), at(sat, 90)};
    // Only the hole before "dog" and the one before "sat" are examined.
    const auto probes = processor.findSeamGapProbes(tokens, settings, state);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].gapEndFrame, 50);
    EXPECT_EQ(probes[0].leadWord->text, "cats");
    EXPECT_EQ(probes[1].gapEndFrame, 90);
    // The lead word looks past the full stop to "dog".
    EXPECT_EQ(probes[1].leadWord, (ChunkProcessor::SeamWord{"dog", 50}));
    // A later pass does not probe them again, even though they are still empty.
    EXPECT_TRUE(processor.findSeamGapProbes(tokens, settings, state).empty());
    // The state keeps the count across calls, so the second pass adds nothing to the two probes
    // from the first.
    EXPECT_EQ(state.probeCount, 2);
}

TEST(SeamGapRepair, TheHoleBeforeTheFirstTokenIsForTheV3FamilyOnly) {
    const ChunkProcessor processor(audio(400, range(0, 400)));
    // The one-frame gap between cat and dog is too short, so the only candidate is frames 0 to 30
    // before cat.
    const Tokens tokens = {at(cat, 30), at(dog, 32)};
    for (const bool v3 : {false, true}) {
        ChunkProcessor::SeamGapRepairState state;
        const auto probes = processor.findSeamGapProbes(tokens, settingsFor(processor, true, v3), state);
        ASSERT_EQ(probes.size(), v3 ? 1u : 0u);
        if (!v3) continue;
        EXPECT_EQ(probes[0].gapStartFrame, 0);
        EXPECT_FALSE(probes[0].leadWord);
        ASSERT_EQ(probes[0].placements.size(), 1u);
        EXPECT_EQ(probes[0].placements[0].start, 0);
        // The placement is exactly the 30 frames before the first token, with no margin.
        EXPECT_EQ(probes[0].placements[0].audio.size(), static_cast<std::size_t>(30 * frame));
    }
}

// 1125 frames is 90 s. Tokens every 20 frames from 0 to 800 leave 40 holes of 19 voiced frames
// each.
TEST(SeamGapRepair, ProbesStopAtTheLimit) {
    // 90 s: 32 probes allowed; 40 voiced holes.
    const ChunkProcessor processor(audio(1125, range(0, 1125)));
    const auto settings = settingsFor(processor, true);
    Tokens tokens;
    for (std::int64_t k = 0; k <= 40; ++k) tokens.push_back(at(k % 2 ? cat : dog, k * 20));
    ChunkProcessor::SeamGapRepairState state;
    EXPECT_EQ(processor.findSeamGapProbes(tokens, settings, state).size(), 32u);
    // Once 32 probes are used up, the remaining 8 holes are never offered.
    EXPECT_TRUE(processor.findSeamGapProbes(tokens, settings, state).empty());
}

// The source claims 100 frames but throws on every read. The exception must leave
// findSeamGapProbes instead of yielding an empty probe list.
TEST(SeamGapRepair, ReadErrorsEndTheSearch) {
    struct Failing : AudioSampleSource {
        std::int64_t sampleCount() const override { return 100 * frame; }
        void copySamples(float*, std::int64_t, std::int64_t) const override { throw std::runtime_error("disk gone"); }
    };
    const ChunkProcessor processor(std::make_shared<Failing>());
    const auto settings = settingsFor(processor, true);
    ChunkProcessor::SeamGapRepairState state;
    EXPECT_THROW((void)processor.findSeamGapProbes({at(cat, 10), at(dog, 40)}, settings, state), std::runtime_error);
}

// --- Selection of the re-decoded tokens -------------------------------------

struct SelectionCase {
    // A nullopt lead means the hole has no word before it; a nullopt expected means the whole
    // re-decode is rejected.
    const char* name;
    std::optional<ChunkProcessor::SeamWord> lead;
    Tokens decoded;
    std::optional<Tokens> expected;
};

TEST(SeamGapRepair, SelectionKeepsWhatWasHeardInsideTheHole) {
    const ChunkProcessor processor(audio(10, {}));
    const auto settings = settingsFor(processor, true);
    const ChunkProcessor::SeamWord lead{"the", 10};
    // Every case shares a hole from frame 11 to 30, a lead "the" at frame 10 and a tail "sat" at
    // 30. For example, The at 15 plus a comma folds to "the" and lies 5 frames from the lead, so
    // it is dropped, while at 17 frames it stays.
    const SelectionCase cases[] = {
        {"a token at the hole's start needs no lead word",
         std::nullopt,
         {at(cat, 11), at(dog, 14), at(sat, 20), at(the, 29)},
         Tokens{at(cat, 11), at(dog, 14), at(sat, 20)}},
        {"with a lead word it is left out",
         ChunkProcessor::SeamWord{"x", 0},
         {at(cat, 11), at(dog, 14), at(sat, 20), at(the, 29)},
         Tokens{at(dog, 14), at(sat, 20)}},
        {"a continuation at the end - 1 is kept",
         lead,
         {at(dog, 14), at(s, 29), at(the, 30)},
         Tokens{at(dog, 14), at(s, 29)}},
        {"a continuation past the end takes the end - 1, then its word goes",
         lead,
         {at(sat, 14), at(dog, 20), at(s, 33)},
         Tokens{at(sat, 14)}},
        {"a leading continuation is trimmed", lead, {at(ed, 13), at(dog, 16)}, Tokens{at(dog, 16)}},
        {"2 frames from the lead word: dropped whatever it says",
         lead,
         {at(cat, 12), at(dog, 20)},
         Tokens{at(dog, 20)}},
        {"5 frames: dropped when it folds to the lead word",
         lead,
         {at(The, 15), at(comma, 16), at(dog, 20)},
         Tokens{at(dog, 20)}},
        {"5 frames: another word stays", lead, {at(cat, 15), at(dog, 20)}, Tokens{at(cat, 15), at(dog, 20)}},
        {"7 frames: the same word stays",
         lead,
         {at(The, 17), at(comma, 18), at(dog, 22)},
         Tokens{at(The, 17), at(comma, 18), at(dog, 22)}},
        {"the tail word heard again is dropped", lead, {at(cat, 14), at(sat, 28)}, Tokens{at(cat, 14)}},
        {"a question mark then a full stop keeps the question mark",
         lead,
         {at(dog, 14), at(question, 15), at(stop, 16)},
         Tokens{at(dog, 14), at(question, 15)}},
        {"median 0.8 is accepted",
         lead,
         {at(cat, 14, 0.5f), at(s, 15, 0.6f), at(dog, 18, 0.8f), at(s, 19, 0.9f)},
         Tokens{at(cat, 14, 0.5f), at(s, 15, 0.6f), at(dog, 18, 0.8f), at(s, 19, 0.9f)}},
        {"median 0.65 is rejected",
         lead,
         {at(cat, 14, 0.5f), at(s, 15, 0.6f), at(dog, 18, 0.65f), at(s, 19, 0.9f)},
         std::nullopt},
        {"nothing inside the hole", lead, {at(cat, 5), at(dog, 30)}, std::nullopt},
    };
    for (const SelectionCase& each : cases) {
        SCOPED_TRACE(each.name);
        Probe probe;
        probe.gapStartFrame = 11;
        probe.gapEndFrame = 30;
        probe.leadWord = each.lead;
        probe.tailWord = {"sat", 30};
        EXPECT_EQ(ChunkProcessor::selectSeamGapTokens(probe, each.decoded, settings), each.expected);
    }
}

// Lead cat at 10 and tail dog at 40 leave a hole from 11 to 40.
TEST(SeamGapRepair, SelectionWithoutWordMarksComparesSingleTokens) {
    const ChunkProcessor processor(audio(10, {}));
    const auto settings = settingsFor(processor, false);
    Probe probe;
    probe.gapStartFrame = 11;
    probe.gapEndFrame = 40;
    probe.leadWord = ChunkProcessor::SeamWord{"cat", 10};
    probe.tailWord = {"dog", 40};
    // No leading trim, no continuation past the hole; the first token 2
    // frames from the lead word goes alone.
    const Tokens decoded = {at(s, 12), at(ed, 14), at(cat, 20), at(s, 39), at(ed, 41)};
    // s at 12 is dropped alone for lying 2 frames from the lead. ed at 14 survives because nothing
    // trims a leading continuation. Only ed at 14 and cat at 20 remain.
    EXPECT_EQ(ChunkProcessor::selectSeamGapTokens(probe, decoded, settings), (Tokens{at(ed, 14), at(cat, 20)}));
}

TEST(SeamGapRepair, WordTextFoldsCaseDiacriticsWidthAndDropsPunctuation) {
    const TokenVocabulary pieces = {{1, "\u2581Cr\u00E8me"}, {2, ","}, {3, "\u2581\uFF23\uFF41\uFF54"}, {4, "s!"}};
    // The grave accent and capital go, and the comma adds nothing: "Crème," becomes "creme".
    EXPECT_EQ(ChunkProcessor::seamWordText({1, 2}, pieces), "creme");
    // Full-width letters fold to ASCII, and the "!" inside the piece "s!" is dropped.
    EXPECT_EQ(ChunkProcessor::seamWordText({3, 4}, pieces), "cats");
    // An id missing from the vocabulary appears as '#' followed by the id.
    EXPECT_EQ(ChunkProcessor::seamWordText({3, 99}, pieces), "cat#99");
}

}  // namespace
}  // namespace sonvex
