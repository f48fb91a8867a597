// The greedy decoder over in-test bundles: the counting prediction network
// and a joint that answers from a script keyed by (frame, tokens fed so far).
#include "SonvexAudio/Transducer/TdtDecoder.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <stop_token>

#include "Platform/ML/MLModelError.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "Tests/SonvexAudio/Transducer/ScriptedTransducer.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

using platform::ml::MLModel;
using testing::JointAnswer;
using testing::JointFault;
using testing::JointScript;

// Encoder hidden size shared by the encoder output, the scripted joint's input and the decoder
// config.
constexpr std::int64_t hidden = 16;
// Blank id for the counting network's slot table and for every blankFor answer.
constexpr std::int32_t blank = 8192;

// Bins are frame counts here: tokenFor(…, 4) makes a token last four frames, and bin 5 is
// rejected.
JointAnswer blankFor(std::int32_t bin) { return {blank, 0.9f, bin}; }
JointAnswer tokenFor(std::int32_t token, std::int32_t bin, float probability = 0.9f) {
    return {token, probability, bin};
}

// Only the TDT settings and the hidden size are set; the rest comes from ASRConfig defaults.
ASRConfig configWith(const TdtConfig& tdt) { return ASRConfig({.tdtConfig = tdt, .encoderHiddenSize = hidden}); }

// Built once on first use and shared by the tests that use it. What was fed lives in each
// TdtDecoderState's cell state, not in the model.
const std::shared_ptr<MLModel>& counting() {
    static const auto model = testing::countingNetwork(2, blank);
    return model;
}

struct Decoded {
    TdtHypothesis hypothesis;
    TdtDecodeCounts counts;
};

// One window of `frames` frames (the encoder's length unless given).
Decoded decodeWindow(const JointScript& script, std::int64_t frames, TdtDecoderState& state,
                     TdtDecodeOptions options = {}, const TdtConfig& tdt = {}, std::int64_t topK = 0,
                     std::optional<std::int64_t> sequenceLength = std::nullopt, JointFault fault = JointFault::none,
                     const MLModel* decoderModel = nullptr) {
    const auto joint = testing::scriptedJoint(script, hidden, topK, fault);
    const TdtDecoderV3 decoder(configWith(tdt));
    Decoded decoded;
    // Points the decoder's counters at the returned struct, replacing any counts pointer the
    // caller passed.
    options.counts = &decoded.counts;
    // A given sequenceLength can claim a frame count other than the one the encoder output holds;
    // both length arguments get it.
    const std::int64_t length = sequenceLength.value_or(frames);
    decoded.hypothesis =
        decoder.decodeWithTimings(testing::countingEncoderOutput(hidden, frames), length, length,
                                  decoderModel != nullptr ? *decoderModel : *counting(), *joint, state, options);
    return decoded;
}

// Every frame t answers token 200 + t lasting four frames.
JointScript ticking(std::int64_t frames) {
    JointScript script(frames, 4, blankFor(1));
    // at(frame, answer) sets every feed count, so the answer holds whatever was fed before.
    for (std::int64_t t = 0; t < frames; ++t) script.at(t, tokenFor(static_cast<std::int32_t>(200 + t), 4));
    return script;
}
std::vector<std::int64_t> ticksFrom(std::int64_t start, std::int64_t frames) {
    std::vector<std::int64_t> tokens;
    // Expected tokens from start, one every four frames, leaving out any whose duration reaches
    // the window end. From 28 in 36 frames, 28 + 4 < 36 keeps 228, while 32 + 4 = 36 drops 232.
    for (std::int64_t t = start; t + 4 < frames; t += 4) tokens.push_back(200 + t);
    return tokens;
}

struct DecoderCase {
    const char* name;
    std::int64_t frames;
    std::function<JointScript()> script;
    std::function<void(TdtDecoderState&, TdtDecodeOptions&, TdtConfig&)> setup;
    std::vector<std::int64_t> tokens;
    std::optional<std::vector<std::int64_t>> timestamps = std::nullopt;
    std::optional<std::vector<std::int64_t>> durations = std::nullopt;
    // Expected time jump (checked when given; a last window leaves none).
    std::optional<std::int64_t> timeJump = std::nullopt;
    std::optional<std::int64_t> jointCalls = std::nullopt;
    std::optional<std::int64_t> predictionCalls = std::nullopt;
    // Extra checks run after the shared ones in the loop below.
    std::function<void(const Decoded&, const TdtDecoderState&)> extra = nullptr;
};

const TokenVocabulary& flushVocabulary() {
    static const TokenVocabulary vocabulary = {{320, "s"}, {321, "\u2581cat"}};
    return vocabulary;
}

TEST(TdtDecoder, CasesOverAScriptedJoint) {
    const auto none = [](TdtDecoderState&, TdtDecodeOptions&, TdtConfig&) {};
    const auto blanks = [](std::int64_t frames, std::int32_t bin) {
        return [frames, bin] { return JointScript(frames, 4, blankFor(bin)); };
    };
    const std::vector<DecoderCase> cases = {
        {"a carried jump of 3 with adjustment 25 starts at 28", 36, [] { return ticking(36); },
         [](TdtDecoderState& state, TdtDecodeOptions& options, TdtConfig&) {
             // Jump 3 plus adjustment 25 puts the start at 28. After 228, the next token would
             // reach frame 36, so the jump left is 0.
             state.timeJump = 3;
             options.contextFrameAdjustment = 25;
         },
         ticksFrom(28, 36), std::vector<std::int64_t>{28}, std::vector<std::int64_t>{4}, 0},
        {"a jump of -2 with adjustment 1 starts at 0", 36, [] { return ticking(36); },
         [](TdtDecoderState& state, TdtDecodeOptions& options, TdtConfig&) {
             // -2 + 1 is negative, and the start is clamped to frame 0.
             state.timeJump = -2;
             options.contextFrameAdjustment = 1;
         },
         ticksFrom(0, 36)},
        {"a jump of 0 with adjustment 0 starts at 25", 36, [] { return ticking(36); },
         [](TdtDecoderState& state, TdtDecodeOptions&, TdtConfig&) { state.timeJump = 0; }, ticksFrom(25, 36)},
        {"the start override wins over the jump", 36, [] { return ticking(36); },
         [](TdtDecoderState& state, TdtDecodeOptions& options, TdtConfig&) {
             state.timeJump = 3;
             options.contextFrameAdjustment = 25;
             // With an override set, neither the jump nor the adjustment is used.
             options.startFrameOverride = 0;
         },
         ticksFrom(0, 36)},
        {"a start at or past the window decodes nothing and keeps the state",
         40,
         [] { return ticking(40); },
         [](TdtDecoderState& state, TdtDecodeOptions& options, TdtConfig&) {
             state.timeJump = 3;
             // 200 lies past the 40 frames, so no model runs, the carried jump 3 stays and the
             // state is not primed.
             options.startFrameOverride = 200;
         },
         {},
         std::nullopt,
         std::nullopt,
         3,
         0,
         0,
         [](const Decoded& decoded, const TdtDecoderState& state) {
             // No priming took place, so no projection was cached and nothing was fed.
             EXPECT_FALSE(state.predictorOutput);
             EXPECT_FALSE(decoded.hypothesis.lastToken);
             EXPECT_EQ(testing::totalFed(*state.cellState), 0);
         }},
        {"an all-blank window: one joint call per frame, no feed after priming",
         20,
         blanks(20, 0),
         none,
         {},
         std::nullopt,
         std::nullopt,
         0,
         20,
         1,
         [](const Decoded& decoded, const TdtDecoderState& state) {
             // No token came out, so the state records none.
             EXPECT_FALSE(state.lastToken);
             // The primed projection stays cached: the next window needs no priming.
             EXPECT_TRUE(state.predictorOutput);
             // Priming feeds the blank once, and blanks the joint returns are not fed. Bin 0 still
             // moves one frame, hence 20 joint calls for 20 frames.
             EXPECT_EQ(testing::timesFed(*state.cellState, blank, blank), 1);
             // Blanks add nothing to the score.
             EXPECT_EQ(decoded.hypothesis.score, 0.0f);
         }},
        {"a token whose duration reaches the end is not emitted",
         12,
         [] { return JointScript(12, 4, blankFor(1)).at(10, tokenFor(310, 3)); },
         none,
         {},
         std::nullopt,
         std::nullopt,
         1,
         11,
         1},
        {"two tokens at one frame: the second lasts one frame",
         10,
         [] { return JointScript(10, 4, blankFor(1)).at(5, 1, tokenFor(301, 0)).at(5, 2, tokenFor(302, 0)); },
         none,
         {301, 302},
         std::vector<std::int64_t>{5, 5},
         std::vector<std::int64_t>{0, 1},
         0},
        {"one symbol per step moves one frame past the duration",
         10,
         [] {
             // Eight feed rows. Count 1 is the state after priming, so 303 is the first token, at
             // frame 3.
             JointScript script(10, 8, blankFor(1));
             script.at(3, 1, tokenFor(303, 0));
             // Counts 2 to 4 at frame 9 each answer 309, so three 309s come out there before count
             // 5 reads the blank fallback.
             for (std::int64_t fed = 2; fed <= 4; ++fed) script.at(9, fed, tokenFor(309, 0));
             return script;
         },
         [](TdtDecoderState&, TdtDecodeOptions&, TdtConfig& tdt) { tdt.maxSymbolsPerStep = 1; },
         {303, 309, 309, 309},
         std::vector<std::int64_t>{3, 9, 9, 9},
         std::vector<std::int64_t>{0, 0, 0, 0},
         0},
        {"the emission limit ends the window at 150 tokens", 188, [] { return JointScript(188, 2, tokenFor(400, 1)); },
         none, std::vector<std::int64_t>(150, 400), std::nullopt, std::nullopt, 151 - 188, 151, 151,
         [](const Decoded&, const TdtDecoderState& state) {
             // 400 was fed once per emitted token, 150 times. With priming that makes 151
             // prediction calls, and the window ends at frame 151, hence the jump 151 - 188 = -37.
             EXPECT_EQ(testing::timesFed(*state.cellState, 400, blank), 150);
         }},
        {"tokens before the acceptance bound are suppressed but fed",
         50,
         [] { return JointScript(50, 4, blankFor(1)).at(38, tokenFor(338, 1)).at(42, tokenFor(342, 1, 0.5f)); },
         [](TdtDecoderState&, TdtDecodeOptions& options, TdtConfig&) { options.acceptanceBound = 40; },
         {342},
         std::vector<std::int64_t>{42},
         std::vector<std::int64_t>{1},
         0,
         std::nullopt,
         3,
         [](const Decoded& decoded, const TdtDecoderState& state) {
             // 338 at frame 38 lies before bound 40, so it is recorded as suppressed rather than
             // emitted.
             EXPECT_EQ(decoded.hypothesis.suppressedTokens, std::vector<std::int64_t>{338});
             EXPECT_EQ(decoded.hypothesis.suppressedTimestamps, std::vector<std::int64_t>{38});
             // The score holds only the emitted token's probability 0.5, not the suppressed
             // token's.
             EXPECT_FLOAT_EQ(decoded.hypothesis.score, 0.5f);
             // lastToken follows the emitted token, not the suppressed one.
             EXPECT_EQ(decoded.hypothesis.lastToken, 342);
             // The suppressed token still went through the network; priming, 338 and 342 make the
             // 3 prediction calls.
             EXPECT_EQ(testing::timesFed(*state.cellState, 338, blank), 1);
         }},
        {"the offset moves recorded frames and the bound",
         50,
         [] { return JointScript(50, 4, blankFor(1)).at(38, tokenFor(338, 1)).at(42, tokenFor(342, 1)); },
         [](TdtDecoderState&, TdtDecodeOptions& options, TdtConfig&) {
             options.globalFrameOffset = 100;
             // Frames are recorded with the offset added, so 42 becomes 142. The bound 140 is
             // compared against offset frames, so 138 falls before it.
             options.acceptanceBound = 140;
         },
         {342},
         std::vector<std::int64_t>{142}},
        {"the tail flush of the last window stops after five blanks",
         20,
         blanks(20, 1),
         [](TdtDecoderState&, TdtDecodeOptions& options, TdtConfig&) { options.isLastChunk = true; },
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         25,
         1},
        {"a flushed token is stamped at the last frame",
         20,
         [] { return JointScript(20, 4, blankFor(2)).at(19, 1, tokenFor(319, 1)); },
         [](TdtDecoderState&, TdtDecodeOptions& options, TdtConfig&) { options.isLastChunk = true; },
         {319},
         std::vector<std::int64_t>{19},
         std::vector<std::int64_t>{1},
         std::nullopt,
         16,
         2},
        {"a flush gives nothing again that was heard before its last token",
         20,
         [] {
             // Counts 3 and 4 at frame 18 answer 318 again, yet the result holds 318 only once,
             // before 319.
             return JointScript(20, 5, blankFor(1))
                 .at(18, 1, tokenFor(318, 1))
                 .at(19, 2, tokenFor(319, 2))
                 .at(18, 3, tokenFor(318, 1))
                 .at(18, 4, tokenFor(318, 1));
         },
         [](TdtDecoderState&, TdtDecodeOptions& options, TdtConfig&) { options.isLastChunk = true; },
         {318, 319},
         std::vector<std::int64_t>{18, 19}},
        {"a flush inside the audio stops at a word start",
         20,
         [] { return JointScript(20, 4, blankFor(2)).at(19, 1, tokenFor(320, 0)).at(19, 2, tokenFor(321, 0)); },
         [](TdtDecoderState&, TdtDecodeOptions& options, TdtConfig&) {
             // flushTail without isLastChunk: the flush runs inside the audio and consults the
             // vocabulary.
             options.flushTail = true;
             // 321's piece starts with the word-start mark; 320's does not.
             options.vocabulary = &flushVocabulary();
         },
         {320},
         std::vector<std::int64_t>{19},
         std::vector<std::int64_t>{0},
         0,
         12,
         2,
         [](const Decoded&, const TdtDecoderState& state) {
             // The flush stopped at 321 without feeding it. Ten main-loop calls on even frames
             // plus two flush calls give the 12 joint calls.
             EXPECT_EQ(testing::timesFed(*state.cellState, 321, blank), 0);
             EXPECT_EQ(state.lastToken, 320);
         }},
        {"punctuation at the end drops the cached projection",
         10,
         [] { return JointScript(10, 4, blankFor(1)).at(4, tokenFor(7883, 1)); },
         none,
         {7883},
         std::nullopt,
         std::nullopt,
         0,
         std::nullopt,
         2,
         [](const Decoded&, const TdtDecoderState& state) {
             // 7883 is in the default punctuation set, so the state keeps the token but drops the
             // cached projection.
             EXPECT_EQ(state.lastToken, 7883);
             EXPECT_FALSE(state.predictorOutput);
         }},
        {"the caller's punctuation set replaces the default one",
         10,
         [] { return JointScript(10, 4, blankFor(1)).at(4, tokenFor(7883, 1)); },
         [](TdtDecoderState&, TdtDecodeOptions& options, TdtConfig&) {
             // Static so the pointer stays valid after setup returns. With only 5 in the set, 7883
             // keeps its projection.
             static const std::unordered_set<int> mine = {5};
             options.punctuationTokenIds = &mine;
         },
         {7883},
         std::nullopt,
         std::nullopt,
         0,
         std::nullopt,
         2,
         [](const Decoded&, const TdtDecoderState& state) { EXPECT_TRUE(state.predictorOutput); }},
        {"a NaN probability gives confidence 0, more than 1 gives 1",
         10,
         [] {
             return JointScript(10, 4, blankFor(1))
                 .at(2, tokenFor(302, 1, std::numeric_limits<float>::quiet_NaN()))
                 .at(5, tokenFor(305, 1, 3.0f));
         },
         none,
         {302, 305},
         std::nullopt,
         std::nullopt,
         0,
         std::nullopt,
         std::nullopt,
         [](const Decoded& decoded, const TdtDecoderState&) {
             EXPECT_EQ(decoded.hypothesis.tokenConfidences, (std::vector<float>{0.0f, 1.0f}));
         }},
    };
    for (const DecoderCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh two-layer state for each case, to match the counting network.
        TdtDecoderState state(2);
        TdtDecodeOptions options;
        TdtConfig tdt;
        row.setup(state, options, tdt);
        const Decoded decoded = decodeWindow(row.script(), row.frames, state, options, tdt);
        const TdtHypothesis& hypothesis = decoded.hypothesis;
        EXPECT_EQ(hypothesis.ySequence, row.tokens);
        if (row.timestamps) {
            // Compares only the shared prefix; a length difference already fails the ySequence
            // check.
            const std::size_t n = std::min(row.timestamps->size(), hypothesis.timestamps.size());
            EXPECT_EQ(std::vector<std::int64_t>(hypothesis.timestamps.begin(), hypothesis.timestamps.begin() + n),
                      *row.timestamps);
        }
        if (row.durations) {
            const std::size_t n = std::min(row.durations->size(), hypothesis.tokenDurations.size());
            EXPECT_EQ(
                std::vector<std::int64_t>(hypothesis.tokenDurations.begin(), hypothesis.tokenDurations.begin() + n),
                *row.durations);
        }
        // Timestamps, durations and confidences must run parallel to ySequence in every case.
        EXPECT_EQ(hypothesis.timestamps.size(), hypothesis.ySequence.size());
        EXPECT_EQ(hypothesis.tokenDurations.size(), hypothesis.ySequence.size());
        EXPECT_EQ(hypothesis.tokenConfidences.size(), hypothesis.ySequence.size());
        EXPECT_TRUE(std::is_sorted(hypothesis.timestamps.begin(), hypothesis.timestamps.end()));
        // A last chunk leaves no carried jump.
        if (options.isLastChunk) {
            EXPECT_FALSE(state.timeJump);
        }
        if (row.timeJump) {
            EXPECT_EQ(state.timeJump, row.timeJump);
        }
        if (row.jointCalls) {
            EXPECT_EQ(decoded.counts.jointCalls, *row.jointCalls);
        }
        if (row.predictionCalls) {
            EXPECT_EQ(decoded.counts.predictionCalls, *row.predictionCalls);
        }
        ASSERT_TRUE(hypothesis.decState);
        // The hypothesis's decoder state holds the very cell array of the state the window
        // updated.
        EXPECT_EQ(hypothesis.decState->cellState, state.cellState);
        if (row.extra) row.extra(decoded, state);
    }
}

TEST(TdtDecoder, AShortEncoderOutputDecodesNothingAndRunsNoModel) {
    // Lengths 0 and 1 are both too short to decode.
    for (const std::int64_t length : {0, 1}) {
        TdtDecoderState state(2);
        state.timeJump = 7;
        // 12 frames of encoder output, but a sequence length of 0 or 1 is given.
        const Decoded decoded = decodeWindow(ticking(12), 12, state, {}, {}, 0, length);
        EXPECT_TRUE(decoded.hypothesis.ySequence.empty());
        EXPECT_EQ(decoded.counts.jointCalls + decoded.counts.predictionCalls, 0);
        // The kept jump and the missing projection show that no step ran.
        EXPECT_EQ(state.timeJump, 7);
        EXPECT_FALSE(state.predictorOutput);
    }
}

// Window after window on one state: the second continues without priming,
// takes every token once, and starts where the carried jump says.
TEST(TdtDecoder, CarriedStateContinuesAndFeedsNoTokenTwice) {
    TdtDecoderState state(2);
    // Six feed rows. Priming makes the count 1 before 301 at frame 3, and each token lasts two
    // frames.
    const auto first =
        decodeWindow(JointScript(20, 6, blankFor(1)).at(3, tokenFor(301, 2)).at(10, tokenFor(302, 2)), 20, state);
    EXPECT_EQ(first.hypothesis.ySequence, (std::vector<std::int64_t>{301, 302}));
    // Priming plus 301 and 302.
    EXPECT_EQ(first.counts.predictionCalls, 3);
    EXPECT_EQ(state.lastToken, 302);
    ASSERT_TRUE(state.predictorOutput);
    EXPECT_EQ(state.timeJump, 0);
    // The blank from priming, 301 and 302.
    EXPECT_EQ(testing::totalFed(*state.cellState), 3);

    // An independent copy carries the projection in an array of its own.
    const TdtDecoderState copy = TdtDecoderState::deepCopy(state);
    ASSERT_TRUE(copy.predictorOutput);
    // EXPECT_NE compares the pointers: the copy owns separate arrays.
    EXPECT_NE(copy.predictorOutput, state.predictorOutput);
    EXPECT_NE(copy.cellState, state.cellState);

    const auto secondScript = [] { return JointScript(20, 6, blankFor(1)).at(5, tokenFor(303, 2)); };
    TdtDecodeOptions options;
    // With the carried jump 0, this adjustment starts the window at frame 2.
    options.contextFrameAdjustment = 2;
    const auto second = decodeWindow(secondScript(), 20, state, options);
    EXPECT_EQ(second.hypothesis.ySequence, std::vector<std::int64_t>{303});
    EXPECT_EQ(second.hypothesis.timestamps, std::vector<std::int64_t>{5});
    // Only 303 went through the network: no priming, 302 not again.
    EXPECT_EQ(second.counts.predictionCalls, 1);
    // Frames 2 to 19 but the one the token's duration skipped.
    EXPECT_EQ(second.counts.jointCalls, 17);
    // Each token went through the network once across both windows, and the blank only when
    // priming.
    for (const std::int64_t id : {301, 302, 303}) EXPECT_EQ(testing::timesFed(*state.cellState, id, blank), 1);
    EXPECT_EQ(testing::timesFed(*state.cellState, blank, blank), 1);

    // The copy decodes the same way and its source's arrays stay as they were.
    TdtDecoderState again = copy;
    const auto fromCopy = decodeWindow(secondScript(), 20, again, options);
    EXPECT_EQ(fromCopy.hypothesis.ySequence, second.hypothesis.ySequence);
    EXPECT_EQ(fromCopy.counts.predictionCalls, 1);
    // The three carried feeds plus 303.
    EXPECT_EQ(testing::totalFed(*again.cellState), 4);
    // Still 4 from the second window, so decoding on the copy added nothing here.
    EXPECT_EQ(testing::totalFed(*state.cellState), 4);
}

// After punctuation the state holds the token but no projection: the next
// window computes one on the state without feeding the token again.
TEST(TdtDecoder, AfterPunctuationTheProjectionIsComputedWithoutFeedingAgain) {
    TdtDecoderState state(2);
    // 7883 ends the first window as punctuation, leaving no cached projection.
    decodeWindow(JointScript(10, 6, blankFor(1)).at(4, tokenFor(7883, 1)), 10, state);
    ASSERT_FALSE(state.predictorOutput);
    TdtDecodeOptions options;
    options.contextFrameAdjustment = 1;
    // A last chunk, so the jump is cleared at the end.
    options.isLastChunk = true;
    const auto next = decodeWindow(JointScript(10, 6, blankFor(1)).at(6, tokenFor(306, 1)), 10, state, options);
    EXPECT_EQ(next.hypothesis.ySequence, std::vector<std::int64_t>{306});
    EXPECT_EQ(testing::timesFed(*state.cellState, 7883, blank), 1);
    EXPECT_EQ(testing::timesFed(*state.cellState, 306, blank), 1);
    // Priming blank, 7883 and 306. Computing the projection again did not feed 7883 a second time.
    EXPECT_EQ(testing::totalFed(*state.cellState), 3);
    EXPECT_FALSE(state.timeJump);
}

TEST(TdtDecoder, LanguageFiltersReplaceTokensFromTheTopK) {
    static const TokenVocabulary vocabulary = {{300, "\u2581\u041F\u0440\u0438\u0432\u0435\u0442"},
                                               {301, "\u2581Privet"},
                                               {302, "x"},
                                               {506, "\u2581de"},
                                               {507, "\u2581le"}};
    // Top-K logits; the fourth entry pairs the blank with a very low logit.
    const std::vector<float> logits = {3, 2, 1, -50};
    // Softmax share of the second candidate: e^(2 - 3) / (1 + e^-1 + e^-2 + e^-53) ≈ 0.368 / 1.503
    // ≈ 0.245. A replacement takes this confidence instead of the joint's 0.8.
    const float second = std::exp(2.0f - 3.0f) / (1.0f + std::exp(-1.0f) + std::exp(-2.0f) + std::exp(-53.0f));
    struct Row {
        const char* name;
        Language language;
        JointAnswer answer;
        std::int64_t expected;
        float confidence;
    };
    const Row rows[] = {
        {"a Cyrillic piece under Polish",
         Language::polish,
         {300, 0.8f, 1, {300, 301, 302, blank}, logits},
         301,
         second},
        {"a Cyrillic piece under Russian stays",
         Language::russian,
         {300, 0.8f, 1, {300, 301, 302, blank}, logits},
         300,
         0.8f},
        {"an override id under French", Language::french, {506, 0.8f, 1, {506, 507, 302, blank}, logits}, 507, second},
        {"an override id under Spanish stays",
         Language::spanish,
         {506, 0.8f, 1, {506, 507, 302, blank}, logits},
         506,
         0.8f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TdtDecoderState state(2);
        TdtDecodeOptions options;
        options.language = row.language;
        options.vocabulary = &vocabulary;
        // topK 4, so the joint emits all four ids and logits of the answer.
        const auto decoded = decodeWindow(JointScript(10, 4, blankFor(1)).at(3, row.answer), 10, state, options, {}, 4);
        // ASSERT guards the index into tokenConfidences below.
        ASSERT_EQ(decoded.hypothesis.ySequence, std::vector<std::int64_t>{row.expected});
        // 0.8 when the token is kept, the softmax share when it is replaced.
        EXPECT_NEAR(decoded.hypothesis.tokenConfidences[0], row.confidence, 1e-6);
        // The replacement is what the prediction network was fed.
        EXPECT_EQ(testing::timesFed(*state.cellState, row.expected, blank), 1);
    }
    // No language: nothing is filtered.
    TdtDecoderState state(2);
    TdtDecodeOptions options;
    options.vocabulary = &vocabulary;
    const auto plain = decodeWindow(JointScript(10, 4, blankFor(1)).at(3, rows[0].answer), 10, state, options, {}, 4);
    EXPECT_EQ(plain.hypothesis.ySequence, std::vector<std::int64_t>{300});
}

// Bad model outputs and bad calls end the decode with the step's message.
TEST(TdtDecoder, FailuresCarryTheirMessages) {
    static const TokenVocabulary vocabulary = {{300, "\u2581a"}};
    // Maps each failure to text: an ASRError by its message, an MLModelError prefixed with
    // "runtime: ", and cancellation as "cancelled". Other exception types propagate.
    const auto failure = [](const std::function<void()>& run) -> std::string {
        try {
            run();
        } catch (const ASRError& error) {
            return error.what();
        } catch (const platform::ml::MLModelError& error) {
            return std::string("runtime: ") + error.what();
        } catch (const platform::CancellationError&) {
            return "cancelled";
        }
        return "no failure";
    };
    // The answer carries one id and one logit while topK is 5, so the joint pads both to 5.
    // fewerLogits then leaves 4, hence "5 vs 4".
    const auto withTopK = [](JointFault fault, bool language) {
        return [fault, language] {
            TdtDecoderState state(2);
            TdtDecodeOptions options;
            // Without a language, float top_k_ids go unchecked, as the second case below shows.
            if (language) options.language = Language::english;
            options.vocabulary = &vocabulary;
            decodeWindow(JointScript(6, 4, blankFor(1)).at(2, {300, 0.9f, 1, {300}, {1.0f}}), 6, state, options, {}, 5,
                         std::nullopt, fault);
        };
    };
    const auto projection = [](std::vector<std::int64_t> shape) {
        return [shape] {
            TdtDecoderState state(2);
            const auto network = testing::projectionOfShape(shape);
            decodeWindow(JointScript(6, 4, blankFor(1)), 6, state, {}, {}, 0, std::nullopt, JointFault::none,
                         network.get());
        };
    };
    EXPECT_EQ(failure([] {
                  TdtDecoderState state(2);
                  // Bin 5 is rejected, while bin 4 works in the other tests.
                  decodeWindow(JointScript(6, 4, blankFor(1)).at(2, tokenFor(300, 5)), 6, state);
              }),
              "ASR processing failed: Duration bin index out of range: 5");
    EXPECT_EQ(failure([] {
                  // The encoder reports more frames than its output holds.
                  TdtDecoderState state(2);
                  const auto joint = testing::scriptedJoint(JointScript(12, 4, blankFor(1)), hidden);
                  // Frame 8 is the first index past the 8 frames held.
                  TdtDecoderV3(configWith({}))
                      .decodeWithTimings(testing::countingEncoderOutput(hidden, 8), 12, 12, *counting(), *joint, state);
              }),
              "ASR processing failed: Encoder frame index out of range: 8");
    EXPECT_EQ(failure([] {
                  TdtDecoderState state(2);
                  // 9000 is above the blank, outside the blankId + 1 slots countingNetwork was
                  // built with. The error comes from the model run.
                  decodeWindow(JointScript(6, 4, blankFor(1)).at(2, tokenFor(9000, 1)), 6, state);
              }).rfind("runtime: ", 0),
              0u);
    // A well-formed top-K pair with a language decodes normally.
    EXPECT_EQ(failure(withTopK(JointFault::none, true)), "no failure");
    EXPECT_EQ(failure(withTopK(JointFault::topKIdsAsFloat, false)), "no failure");
    EXPECT_EQ(failure(withTopK(JointFault::topKIdsAsFloat, true)),
              "ASR processing failed: Expected Int32 for top_k_ids, got 65568");
    EXPECT_EQ(failure(withTopK(JointFault::onlyTopKIds, true)),
              "ASR processing failed: Joint decision top-K outputs must be present as a pair (top_k_ids + "
              "top_k_logits)");
    EXPECT_EQ(failure(withTopK(JointFault::fewerLogits, true)),
              "ASR processing failed: Joint decision top-K length mismatch: 5 vs 4");
    // A [1, 1, 2] token_id fails as a model error, not as an ASRError.
    EXPECT_EQ(failure(withTopK(JointFault::wideTokenId, false)).rfind("runtime: ", 0), 0u);
    // A [1, 1, 640] projection is accepted.
    EXPECT_EQ(failure(projection({1, 1, 640})), "no failure");
    EXPECT_EQ(failure(projection({1, 640, 2})),
              "ASR processing failed: Decoder projection time axis must be 1: [1, 640, 2]");
    // The hidden axis must match the width the joint's decoder_step takes.
    EXPECT_EQ(failure(projection({1, 512, 1})),
              "ASR processing failed: Decoder projection hidden size mismatch: [1, 512, 1]");
    EXPECT_EQ(failure([] {
                  TdtDecoderState state(2);
                  std::stop_source stop;
                  // Stop is requested before decoding, so the decode ends in a CancellationError.
                  stop.request_stop();
                  TdtDecodeOptions options;
                  options.stopToken = stop.get_token();
                  decodeWindow(JointScript(6, 4, blankFor(1)), 6, state, options);
              }),
              "cancelled");
}

TEST(TdtDecoder, TheV2ConfigurationForcesBlank1024) {
    const ASRConfig base({.tdtConfig = TdtConfig{}, .parallelChunkConcurrency = 3});
    const TdtDecoderV2 v2(base);
    // V2 forces the blank to 1024 and keeps the other fields, such as the concurrency of 3.
    EXPECT_EQ(v2.config.tdtConfig().blankId, 1024);
    EXPECT_EQ(v2.config.parallelChunkConcurrency(), 3);
    TdtConfig already;
    already.blankId = 1024;
    const ASRConfig ready({.tdtConfig = already});
    // A config already at blank 1024 comes back equal.
    EXPECT_EQ(TdtDecoderV2(ready).config, ready);
}

}  // namespace
}  // namespace sonvex
