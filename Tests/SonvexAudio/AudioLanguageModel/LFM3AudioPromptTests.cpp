/*
 * Checks the prompt helpers: the fixed chat texts and token id sets, splitAtQuietPoints, which
 * cuts a recording into consecutive pieces at quiet moments, and the disk capacity probe with its
 * override. The split tests run at 16000 samples a second, so 40 s is 640000 samples.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioPrompt.hpp"

#include <gtest/gtest.h>

#include <random>

namespace sonvex {
namespace {

TEST(LFM3AudioPrompt, ChatTexts) {
    EXPECT_EQ(offlinePrompt(std::nullopt).prefix,
              "<|startoftext|><|im_start|>system\nPerform ASR.<|im_end|>\n<|im_start|>user\n");
    EXPECT_EQ(offlinePrompt(std::string("English")).prefix,
              "<|startoftext|><|im_start|>system\nPerform ASR in English.<|im_end|>\n<|im_start|>user\n");
    EXPECT_EQ(offlinePrompt(std::nullopt).suffix, "<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(livePrompt(), "<|startoftext|><|im_start|>system\nPerform live ASR.<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(deferredFunctionQs(), (std::set<std::int64_t>{13, 16}));
    EXPECT_EQ(suppressedTokenIds(), (std::set<std::int32_t>{125031, 125032}));
    EXPECT_EQ(stopTokenIds(), (std::set<std::int32_t>{124900, 125014}));
    // The placeholder id is one of the suppressed ids.
    EXPECT_TRUE(suppressedTokenIds().contains(lfm3AudioPlaceholderId));
}

// Splits with the arguments every case uses and returns the piece lengths, checking that the
// pieces are back-to-back views spanning the whole input.
std::vector<std::size_t> pieceLengths(const std::vector<float>& samples) {
    const auto pieces = splitAtQuietPoints(samples, 16000, 30, 40, 5);
    std::vector<std::size_t> lengths;
    const float* next = samples.data();
    for (const auto& piece : pieces) {
        // Consecutive views of the input: no gap, no overlap.
        EXPECT_EQ(piece.data(), next);
        next += piece.size();
        lengths.push_back(piece.size());
    }
    // After the last piece the cursor must sit at the end, so no tail is dropped.
    EXPECT_EQ(next, samples.data() + samples.size());
    return lengths;
}

TEST(LFM3AudioPrompt, SplitsLongAudioAtQuietPoints) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::vector<std::size_t> lengths;
    };
    // 400160 is 25 s (400000 samples) plus 160, half of a 20 ms window of 320 samples, the
    // mid-window cut the quiet case below confirms; 70 s gives 400160 + 400160 + 319680 = 1120000,
    // the last piece short enough to stay whole.
    const std::vector<Case> cases = {
        {"empty", 0, {0}},
        {"40 s stays whole", 640000, {640000}},
        {"40 s and a sample is cut at the first candidate of silence", 640001, {400160, 239841}},
        // 70 s of silence: the earliest window wins each time.
        {"70 s of silence", 1120000, {400160, 400160, 319680}},
    };
    for (const auto& [name, count, lengths] : cases) {
        EXPECT_EQ(pieceLengths(std::vector<float>(count, 0.0f)), lengths) << name;
    }

    // Loud noise but a quiet 20 ms at 28 s: the cut is in its middle.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> recording(800000);
    for (float& sample : recording) sample = noise(random);
    // 448000 is 28 s; the 320 zeros span 20 ms, and the first cut at 448160 is their midpoint.
    std::fill_n(recording.begin() + 448000, 320, 0.0f);
    EXPECT_EQ(pieceLengths(recording).front(), 448160u);
}

TEST(LFM3AudioPrompt, PiecesCoverRandomRecordings) {
    std::mt19937 random(17);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int round = 0; round < 4; ++round) {
        // Lengths start at 640001 samples, just over 40 s, so every recording must be split.
        std::vector<float> recording(640001 + random() % 2000000);
        // Scaling by 0 to 3 leaves some samples silent and others loud.
        for (float& sample : recording) sample = noise(random) * static_cast<float>(random() % 4);
        const auto lengths = pieceLengths(recording);
        // Every piece but the last is 400000 to 480000 samples, 25 s to 30 s; the last is at most
        // 30 s.
        for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
            EXPECT_GE(lengths[i], 400000u);
            EXPECT_LE(lengths[i], 480000u);
        }
        EXPECT_LE(lengths.back(), 480000u);
    }
    // This set of fractional durations is rejected with std::invalid_argument.
    EXPECT_THROW(splitAtQuietPoints(std::vector<float>(2000), 16000, 0.05, 0.1, 0.06), std::invalid_argument);
}

// Without an override a real measurement exists and is positive; an installed probe's value is
// returned as is, unknown included, and an empty probe brings measuring back.
TEST(LFM3AudioPrompt, DiskCapacity) {
    const auto measured = availableDiskCapacity();
    ASSERT_TRUE(measured);
    EXPECT_GT(*measured, 0);
    setAvailableDiskCapacityProbe([] { return std::optional<std::int64_t>(20500000000); });
    EXPECT_EQ(availableDiskCapacity(), 20500000000);
    setAvailableDiskCapacityProbe([] { return std::optional<std::int64_t>(); });
    EXPECT_FALSE(availableDiskCapacity());
    setAvailableDiskCapacityProbe({});
    EXPECT_TRUE(availableDiskCapacity());
}

}  // namespace
}  // namespace sonvex
