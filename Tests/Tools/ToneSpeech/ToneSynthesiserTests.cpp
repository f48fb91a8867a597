// The alphabet table, a family's piece mapping, and the synthesiser's
// samples and truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "Tools/ToneSpeech/ToneAlphabet.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace korvane::tone {
namespace {

// The message of the ToneSpeechError `body` throws.
std::string errorOf(const std::function<void()>& body) {
    // Only ToneSpeechError is caught here, so any other exception escapes the helper and fails the
    // test on its own.
    try {
        body();
    } catch (const ToneSpeechError& error) {
        return error.what();
    }
    // Reaching this point means `body` returned without throwing. The failure is non-fatal, and
    // the empty string returned then also fails whichever message comparison follows.
    ADD_FAILURE() << "no ToneSpeechError";
    return {};
}

// Each entry reads as token id, piece, slot: "▁sat" is token 40 in slot 30. Slots such as 1, 2 and
// 4 are given to no piece, so a family need not fill the table.
const ToneVocabulary family({{5, "\u2581the", 0}, {9, "\u2581cat", 3}, {2, "s", 7}, {40, "\u2581sat", 30}});

TEST(ToneAlphabetTest, SlotsLieTwoBandsApartBetweenTheResolvableLimitAndTheTop) {
    const auto& bank = ToneAlphabet::melBank();
    // Silence takes the index one past the last tone slot (31, going by the error messages below),
    // so it can never collide with a real slot.
    EXPECT_EQ(ToneAlphabet::silence, ToneAlphabet::slotCount);
    EXPECT_GE(ToneAlphabet::frequency(0), 300.0);
    EXPECT_LE(ToneAlphabet::frequency(ToneAlphabet::slotCount - 1), 5700.0);
    for (int slot = 0; slot < ToneAlphabet::slotCount; ++slot) {
        // Each slot's tone sits exactly on the centre of its mel band, where that band's weight
        // peaks at 1.
        EXPECT_DOUBLE_EQ(ToneAlphabet::frequency(slot), bank.centreHz(ToneAlphabet::band(slot)));
        EXPECT_NEAR(bank.weight(ToneAlphabet::band(slot), ToneAlphabet::frequency(slot)), 1.0, 1e-9);
        if (slot > 0) {
            // Stepping two bands per slot leaves one untouched band between neighbouring tones.
            EXPECT_EQ(ToneAlphabet::band(slot) - ToneAlphabet::band(slot - 1), 2);
        }
    }
    // The highest slot's band must still exist in the bank.
    EXPECT_LT(ToneAlphabet::band(ToneAlphabet::slotCount - 1), bank.bands);
}

TEST(ToneAlphabetTest, AFamilyMapsEachPieceToOneSlot) {
    EXPECT_EQ(family.slotsOf({"\u2581the", "\u2581cat", "s"}), (std::vector<int>{0, 3, 7}));
    // ASSERT rather than EXPECT stops the test before the dereference on the next line when the
    // lookup comes back null.
    ASSERT_NE(family.tokenOfSlot(30), nullptr);
    EXPECT_EQ(family.tokenOfSlot(30)->tokenId, 40);
    // Slot 1 belongs to no piece, so the reverse lookup yields null instead of throwing.
    EXPECT_EQ(family.tokenOfSlot(1), nullptr);

    EXPECT_EQ(errorOf([] { family.slotOf("\u2581dog"); }), "unknown piece: \u2581dog");
    EXPECT_EQ(errorOf([] {
                  // slotCount itself is one past the last valid slot, so it is refused the same
                  // way as -1.
                  ToneVocabulary({{1, "a", ToneAlphabet::slotCount}});
              }),
              "slot 31 is outside the table of 31 tone slots");
    EXPECT_EQ(errorOf([] { ToneVocabulary({{1, "a", -1}}); }), "slot -1 is outside the table of 31 tone slots");
    EXPECT_EQ(errorOf([] { ToneVocabulary({{1, "a", 2}, {2, "b", 2}}); }), "slot 2 is given to more than one piece");
    EXPECT_EQ(errorOf([] {
                  ToneVocabulary({{1, "a", 2}, {1, "b", 3}});
              }),
              "token id 1 is given to more than one piece");
    EXPECT_EQ(errorOf([] { ToneVocabulary({{1, "a", 2}, {2, "a", 3}}); }), "piece \"a\" is given more than one slot");
}

TEST(ToneSynthesiserTest, TruthNamesEveryBurstOnTheFrameGrid) {
    ToneSpeechOptions options;  // 0.32 s of silence each side: 4 frames
    options.wordPause = 0.2;    // rounded up to 3 frames
    const auto utterance = ToneSynthesiser::speakPieces(family, {"\u2581the", "\u2581cat", "s", "\u2581sat"}, options);
    ASSERT_EQ(utterance.truth.size(), 4u);
    // Each burst advances 3 frames (its 2 frames plus the gap). A "▁" piece starts a new word and
    // adds the 3-frame pause, so "▁cat" lands at 4+3+3=10. "s" continues that word at 13, and
    // "▁sat" lands at 13+3+3=19.
    const std::vector<std::int64_t> frames{4, 4 + 3 + 3, 4 + 3 + 3 + 3, 4 + 3 + 3 + 3 + 3 + 3};
    for (std::size_t index = 0; index < frames.size(); ++index) {
        EXPECT_EQ(utterance.truth[index].frame, frames[index]) << index;
        EXPECT_EQ(utterance.truth[index].startSample, frames[index] * frameSamples) << index;
        EXPECT_EQ(utterance.truth[index].frames, 2);
    }
    EXPECT_EQ(utterance.truth[2].piece, "s");
    EXPECT_EQ(utterance.truth[2].slot, 7);
    // The length ends 2 frames after the last burst's start, then adds the 4 trailing frames, so
    // no gap follows the final burst: (19+2+4) frames.
    EXPECT_EQ(utterance.samples.size(), static_cast<std::size_t>((frames.back() + 2 + 4) * frameSamples));

    // Bursts peak at the amplitude; silences and gaps hold exact zeros.
    std::vector<bool> inBurst(utterance.samples.size(), false);
    for (const auto& token : utterance.truth) {
        float peak = 0.0f;
        for (std::int64_t n = 0; n < ToneSynthesiser::burstSamples; ++n) {
            // Marks every sample a burst covers, so the loop below can require exact zeros
            // everywhere else.
            inBurst[static_cast<std::size_t>(token.startSample + n)] = true;
            peak = std::max(peak, std::abs(utterance.samples[static_cast<std::size_t>(token.startSample + n)]));
        }
        EXPECT_NEAR(peak, options.amplitude, 1e-3);
    }
    for (std::size_t n = 0; n < inBurst.size(); ++n) {
        if (!inBurst[n]) {
            // ASSERT stops at the first nonzero sample instead of reporting every one after it.
            ASSERT_EQ(utterance.samples[n], 0.0f) << n;
        }
    }
    // Raised-cosine edges: quiet at both ends of a burst.
    const auto first = static_cast<std::size_t>(utterance.truth[0].startSample);
    // The first and last samples of the first burst sit where the envelope is near zero.
    EXPECT_LT(std::abs(utterance.samples[first]), 1e-4);
    EXPECT_LT(std::abs(utterance.samples[first + ToneSynthesiser::burstSamples - 1]), 1e-4);
}

TEST(ToneSynthesiserTest, AnOffsetMovesTheTruthToTheFrameHoldingMostOfTheBurst) {
    for (const auto& [offset, frame] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 4}, {400, 4}, {639, 4}, {641, 5}, {1279, 5}, {1280, 5}}) {
        ToneSpeechOptions options;
        options.startOffset = offset;
        const auto utterance = ToneSynthesiser::speakSlots({1}, options);
        // The offset shifts only where the burst's samples start; the truth frame is derived from
        // that shifted start.
        EXPECT_EQ(utterance.truth[0].startSample, 4 * frameSamples + offset);
        EXPECT_EQ(utterance.truth[0].frame, frame) << offset;
    }
}

TEST(ToneSynthesiserTest, SameInputsGiveTheSameSamplesBitForBit) {
    ToneSpeechOptions options;
    options.snrDb = 20.0;
    options.noiseSeed = 3;
    options.startOffset = 333;
    // Padding every utterance to windowSamples puts the noise-only tail in the compared samples
    // too.
    options.totalSamples = windowSamples;
    const auto a = ToneSynthesiser::speakWords({{1, 2}, {3}}, options);
    const auto b = ToneSynthesiser::speakWords({{1, 2}, {3}}, options);
    ASSERT_EQ(a.samples.size(), static_cast<std::size_t>(windowSamples));
    // A byte comparison demands identical bit patterns, which is stricter than float equality.
    EXPECT_EQ(std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)), 0);
    options.noiseSeed = 4;
    // Only the seed changed, so differing samples show the noise depends on it.
    EXPECT_NE(ToneSynthesiser::speakWords({{1, 2}, {3}}, options).samples, a.samples);

    // The noise sits 20 dB below a burst's power.
    ToneSpeechOptions noiseOnly;
    noiseOnly.snrDb = 20.0;
    noiseOnly.totalSamples = windowSamples;
    // With no slots the window holds noise alone, so its mean square below is the noise power.
    const auto quiet = ToneSynthesiser::speakSlots({}, noiseOnly).samples;
    double power = 0.0;
    for (const float value : quiet) power += static_cast<double>(value) * value;
    power /= static_cast<double>(quiet.size());
    // 0.1²/2 is the mean power of a sine of amplitude 0.1, the burst power the SNR is measured
    // against. The ratio should come out at -20 dB.
    EXPECT_NEAR(10.0 * std::log10(power / (0.1 * 0.1 / 2.0)), -20.0, 0.1);

    // Called directly with a seed, voiceLikeNoise also repeats exactly.
    EXPECT_EQ(ToneSynthesiser::voiceLikeNoise(1.0, 0.05, 9), ToneSynthesiser::voiceLikeNoise(1.0, 0.05, 9));
}

TEST(ToneSynthesiserTest, BadInputIsRefusedByName) {
    // Applies one change to default options, speaks slot 1, and returns the message that call
    // throws.
    const auto withOptions = [](auto change) {
        return errorOf([&] {
            ToneSpeechOptions options;
            change(options);
            ToneSynthesiser::speakSlots({1}, options);
        });
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(errorOf([] { ToneSynthesiser::speakSlots({ToneAlphabet::slotCount}); }),
              "slot 31 is outside the table of 31 tone slots");
    EXPECT_EQ(errorOf([] { ToneSynthesiser::speakPieces(family, {"\u2581the", "dog"}); }), "unknown piece: dog");
    // Only the option's name in the message is checked, not the full wording.
    EXPECT_NE(withOptions([](auto& o) { o.wordPause = -0.1; }).find("word pause"), std::string::npos);
    EXPECT_NE(withOptions([&](auto& o) { o.leadingSilence = nan; }).find("leading silence"), std::string::npos);
    EXPECT_NE(withOptions([&](auto& o) { o.trailingSilence = inf; }).find("trailing silence"), std::string::npos);
    EXPECT_NE(withOptions([&](auto& o) { o.amplitude = nan; }).find("amplitude"), std::string::npos);
    EXPECT_NE(withOptions([&](auto& o) { o.amplitude = inf; }).find("amplitude"), std::string::npos);
    EXPECT_NE(withOptions([&](auto& o) { o.snrDb = inf; }).find("SNR"), std::string::npos);
    EXPECT_NE(withOptions([](auto& o) { o.gapFrames = 0; }).find("gap"), std::string::npos);
    EXPECT_NE(withOptions([](auto& o) { o.startOffset = -1; }).find("start offset"), std::string::npos);
    // One slot with default options needs 4+2+4 frames, which is 12800 samples, so a total of 1000
    // cannot hold it.
    EXPECT_EQ(withOptions([](auto& o) { o.totalSamples = 1000; }), "utterance of 12800 samples does not fit in 1000");
    EXPECT_NE(errorOf([&] { ToneSynthesiser::voiceLikeNoise(1.0, nan); }).find("amplitude"), std::string::npos);
}

}  // namespace
}  // namespace korvane::tone
