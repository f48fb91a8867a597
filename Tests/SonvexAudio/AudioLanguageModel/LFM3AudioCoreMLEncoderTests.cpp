/*
 * Tests the Core ML audio encoder, which is built from one bundle whose functions are named n12,
 * n96 and n375 after the rows each call gives. The tests check which function offline encoding
 * picks, and that synthetic tone speech reads back the same rows offline and live. Live encoding
 * feeds random-sized pushes through LFM3AudioMelStream and LFM3AudioEncoderPlanner into 12-row
 * calls, handing caches from one call to the next. The tests also check that cache backing sets
 * alternate between calls and that bad models or calls are refused with exact messages. The
 * helpers decode half-float output rows and read their slot, start and loudness channels.
 */
#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioCoreMLEncoder.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioLogMel.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/AudioLanguageModels/LFM3AudioModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

#include <gtest/gtest.h>

#include <random>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::LFM3AudioModelSet;
using platform::ml::MLModel;

// The root comes from a build-time macro and is joined with the folder name of the LFM3 audio
// repo.
fs::path modelFolder() { return fs::path(KORVANE_LFM3_MODELS_ROOT) / folderName(Repo::lfm3Audio); }

// Each key loads the same bundle again, configured for the function "n" plus the key, so key 12
// loads function n12; on a repeated key emplace keeps the model loaded first.
std::map<std::int64_t, std::shared_ptr<MLModel>> functions(const std::string& bundle,
                                                           const std::vector<std::int64_t>& keys) {
    std::map<std::int64_t, std::shared_ptr<MLModel>> loaded;
    for (const auto key : keys) {
        platform::ml::MLModelConfiguration configuration;
        configuration.setFunctionName(std::string("n").append(std::to_string(key)));
        loaded.emplace(key, MLModel::load(modelFolder() / bundle, configuration));
    }
    return loaded;
}

LFM3AudioCoreMLEncoder encoder() {
    // Loads three function sizes: the 12-row live size and the 96- and 375-row offline sizes.
    return LFM3AudioCoreMLEncoder(functions(LFM3AudioModelSet::encoderBundle, {12, 96, 375}));
}

constexpr std::int64_t width = LFM3AudioCoreMLEncoder::rowWidth;

// Rows are row-major with rowWidth half values each, so row 2, channel 5 is element 2 * width + 5,
// converted from its half bits to float.
float channel(const std::vector<std::uint16_t>& rows, std::int64_t row, std::int64_t channel) {
    return platform::ml::halfBitsToFloat(rows[static_cast<std::size_t>(row * width + channel)]);
}

// What each row says: the slot whose evidence is positive, or -1.
std::vector<int> saidSlots(const std::vector<std::uint16_t>& rows) {
    std::vector<int> said;
    // Integer division: trailing values that do not fill a whole row are ignored.
    for (std::int64_t r = 0; r < static_cast<std::int64_t>(rows.size()) / width; ++r) {
        int slot = -1;
        for (int s = 0; s < korvane::tone::ToneAlphabet::slotCount; ++s) {
            // A later slot overwrites an earlier one, so if several slot channels are positive the
            // highest slot is reported.
            if (channel(rows, r, LFM3AudioModelSet::slotChannel + s) > 0) slot = s;
        }
        said.push_back(slot);
    }
    return said;
}

std::vector<std::int64_t> startRows(const std::vector<std::uint16_t>& rows) {
    std::vector<std::int64_t> starts;
    for (std::int64_t r = 0; r < static_cast<std::int64_t>(rows.size()) / width; ++r) {
        // Only an exact 1.0 marks a start; any other value, even close to it, does not.
        if (channel(rows, r, LFM3AudioModelSet::startChannel) == 1.0f) starts.push_back(r);
    }
    return starts;
}

// Live: pushes of the given sizes through the streaming front end, 12-row calls.
std::vector<std::uint16_t> encodeLive(LFM3AudioCoreMLEncoder& audioEncoder, const std::vector<float>& samples,
                                      std::mt19937& random, bool handOnCaches = true) {
    // Clears caches left by an earlier encode, so this live run starts from the same state as an
    // offline one.
    audioEncoder.resetCaches();
    LFM3AudioMelStream stream;
    LFM3AudioEncoderPlanner planner(12);
    std::vector<std::uint16_t> rows;
    std::size_t at = 0;
    while (at < samples.size()) {
        // Each push is 1 to 6000 samples, cut to what remains, so the split differs on every call
        // and every round.
        const std::size_t size = std::min<std::size_t>(1 + random() % 6000, samples.size() - at);
        const auto block = stream.push(std::span<const float>(samples.data() + at, size), false);
        at += size;
        // Non-final planning gives only full 12-row calls; frames that do not fill a call wait in
        // the planner.
        for (const auto& call : planner.plan(block, false)) {
            // With handOnCaches false every call starts from zeroed caches, which is what the
            // round-0 check below relies on to see different rows.
            if (!handOnCaches) audioEncoder.resetCaches();
            audioEncoder.run({call}, 12, rows);
        }
    }
    // The final push flushes the stream's last padded frames, and final planning turns everything
    // still pending into calls, all run together.
    audioEncoder.run(planner.plan(stream.push({}, true), true), 12, rows);
    return rows;
}

TEST(LFM3AudioCoreMLEncoder, ChoosesTheSmallestOfflineFunctionThatHoldsTheRows) {
    const auto audioEncoder = encoder();
    // Each pair is a row count and the function expected: 0 and 96 rows fit n96, 97 and 375 need
    // n375, and 500 rows, which no function holds, still get the largest, n375. The 12-row live
    // function is not chosen while offline sizes are loaded.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 96}, {96, 96}, {97, 375}, {375, 375}, {500, 375}};
    for (const auto& [rows, function] : cases) EXPECT_EQ(audioEncoder.offlineFunction(rows), function) << rows;
    // Only the live size loaded: it serves offline too.
    const LFM3AudioCoreMLEncoder liveOnly(functions(LFM3AudioModelSet::encoderBundle, {12}));
    EXPECT_EQ(liveOnly.offlineFunction(500), 12);

    auto full = encoder();
    for (const std::int64_t frames : {768, 769, 4000}) {
        // 128 bands by frames, all at -2.0, the log-mel value of digital silence. Rows come to one
        // per 8 frames, rounded up: 768 gives 96, 769 gives 97, and 4000 gives 500, which must
        // span several n375 calls.
        LFM3AudioMelBuffer silence{std::vector<float>(static_cast<std::size_t>(128 * frames), -2.0f), frames};
        const auto rows = full.encode(silence);
        EXPECT_EQ(rows.size(), static_cast<std::size_t>((frames + 7) / 8 * width)) << frames;
    }
}

TEST(LFM3AudioCoreMLEncoder, ToneSpeechReadsBackOfflineAndLiveAlike) {
    std::mt19937 random(54);
    auto audioEncoder = encoder();
    const LFM3AudioLogMel mel;
    // Offsets off the 1280-sample grid, clear of the span where a row's
    // uncentred frames and the grid disagree.
    const std::int64_t offsets[] = {0, 160, 333, 500, 1000, 1111};
    // A buffer of the wrong size (3 rows) filled with a non-zero pattern, so the check below
    // proves encode resizes and overwrites it fully.
    std::vector<std::uint16_t> keptRows(3 * width, 0x7E00);
    for (int round = 0; round < 6; ++round) {
        std::vector<int> script;
        // Scripts are 3 to 42 tokens of slots 0 to 30.
        const int length = 3 + static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) {
            // Repeats now and then, so equal tokens follow each other.
            script.push_back(!script.empty() && random() % 4 == 0 ? script.back() : static_cast<int>(random() % 31));
        }
        korvane::tone::ToneSpeechOptions options;
        options.startOffset = offsets[round];
        // One to three gap frames between tokens, and trailing silence only in even rounds.
        options.gapFrames = 1 + static_cast<std::int64_t>(random() % 3);
        options.trailingSilence = round % 2 == 0 ? 0.32 : 0.0;
        const auto utterance = korvane::tone::ToneSynthesiser::speakSlots(script, options);

        const auto melFrames = mel.logMel(utterance.samples);
        const auto offline = audioEncoder.encode(melFrames);
        ASSERT_EQ(offline.size(), static_cast<std::size_t>((melFrames.frames + 7) / 8 * width));

        // The truth gives frames in output-row units, so each token marks its rows with its slot,
        // every other row is -1, and each token's first row is a start.
        std::vector<int> expectedSlots(offline.size() / width, -1);
        std::vector<std::int64_t> expectedStarts;
        for (const auto& token : utterance.truth) {
            expectedStarts.push_back(token.frame);
            for (std::int64_t f = token.frame; f < token.frame + token.frames; ++f) {
                // A token reaching past the last encoded row would write out of bounds, so it
                // stops the round instead.
                ASSERT_LT(f, static_cast<std::int64_t>(expectedSlots.size()));
                expectedSlots[f] = token.slot;
            }
        }
        EXPECT_EQ(saidSlots(offline), expectedSlots) << "round " << round;
        EXPECT_EQ(startRows(offline), expectedStarts) << "round " << round;
        EXPECT_EQ(channel(offline, 0, LFM3AudioModelSet::loudnessChannel), -2.0f);  // leading silence
        // The encoder's kept call inputs and a kept row buffer, both last
        // filled for another length, give what a fresh encoder gives.
        EXPECT_EQ(encoder().encode(melFrames), offline) << "round " << round;
        audioEncoder.encode(melFrames, keptRows);
        EXPECT_EQ(keptRows, offline) << "round " << round;

        // Live in 12-row calls, the caches handed on: the very same rows.
        EXPECT_EQ(encodeLive(audioEncoder, utterance.samples, random), offline) << "round " << round;
        if (round == 0) {
            // Without the caches handed on, the rows change.
            EXPECT_NE(encodeLive(audioEncoder, utterance.samples, random, false), offline);
        }
    }
}

TEST(LFM3AudioCoreMLEncoder, CallsHandTheirCachesOnThroughTwoBackingSets) {
    auto audioEncoder = encoder();
    LFM3AudioEncoderPlanner planner(12);
    // 200 frames planned final at T 12 give calls of 12, 12 and 1 rows: 96 + 96 frames, then 8
    // left.
    const auto calls = planner.plan(LFM3AudioMelBuffer{std::vector<float>(128 * 200, -2.0f), 200}, true);
    ASSERT_EQ(calls.size(), 3u);
    const auto zeroConv = audioEncoder.conv();
    std::vector<std::uint16_t> rows;
    audioEncoder.run({calls[0]}, 12, rows);
    // flip toggles between 0 and 1 after each successful run, naming the backing set the next call
    // reads its caches from.
    EXPECT_EQ(audioEncoder.flip(), 1);
    const auto firstConv = audioEncoder.conv();
    EXPECT_NE(firstConv, zeroConv);
    audioEncoder.run({calls[1]}, 12, rows);
    EXPECT_EQ(audioEncoder.flip(), 0);
    EXPECT_NE(audioEncoder.conv(), firstConv);
    audioEncoder.run({calls[2]}, 12, rows);
    EXPECT_EQ(audioEncoder.conv(), firstConv);  // the backing sets take turns
    // 12 + 12 + 1 = 25 rows appended to the same vector across the three runs.
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(25 * width));
    audioEncoder.resetCaches();
    // resetCaches returns to the same cache view the encoder started with.
    EXPECT_EQ(audioEncoder.conv(), zeroConv);
}

TEST(LFM3AudioCoreMLEncoder, Refusals) {
    const auto message = [](auto action) -> std::string {
        try {
            action();
        } catch (const LFM3AudioError& error) {
            return error.what();
        }
        return "no error";
    };
    // An empty function map is refused as a missing model.
    EXPECT_EQ(message([] { LFM3AudioCoreMLEncoder({}); }), "LFM3-Audio model not found: AudioEncoder functions");
    // A bundle whose functions lack the conv tensor is refused when the encoder is built.
    EXPECT_EQ(message([] { LFM3AudioCoreMLEncoder(functions(LFM3AudioModelSet::convlessEncoderBundle, {12})); }),
              "Invalid LFM3-Audio model: missing tensor conv");

    LFM3AudioEncoderPlanner planner(12);
    // 96 non-final frames plan as one 12-row call.
    const auto calls = planner.plan(LFM3AudioMelBuffer{std::vector<float>(128 * 96, -2.0f), 96}, false);
    auto audioEncoder = encoder();
    std::vector<std::uint16_t> rows;
    // Asking for a row count with no loaded function is refused before anything runs.
    EXPECT_EQ(message([&] { audioEncoder.run(calls, 7, rows); }),
              "LFM3-Audio model not found: AudioEncoder function n7");
    // A call made for 12 rows does not fit the 96-row function: nothing changes.
    const auto conv = audioEncoder.conv();
    // A 12-row call carries 128 × (8·12 + 8) = 13312 mel values; the 96-row function wants 128 ×
    // (8·96 + 8) = 99328. The mismatch is caught before caches or flip change.
    EXPECT_EQ(message([&] { audioEncoder.run(calls, 96, rows); }),
              "LFM3-Audio processing failed: encoder input size 13312 vs 99328");
    EXPECT_EQ(audioEncoder.conv(), conv);
    EXPECT_EQ(audioEncoder.flip(), 0);
    EXPECT_TRUE(rows.empty());

    // Rows of 1024 values cannot give 12 rows of 2048: the caches were taken already.
    LFM3AudioCoreMLEncoder narrow(functions(LFM3AudioModelSet::narrowEncoderBundle, {12, 96}));
    // 12 rows of 2048 would be 24576 values, but the narrow bundle gives 12 × 1024 = 12288.
    EXPECT_EQ(message([&] { narrow.run(calls, 12, rows); }),
              "LFM3-Audio processing failed: encoder output size 24576 vs 12288");
    // Unlike the input check, the output check comes after the caches were handed on, so flip has
    // already advanced, yet no rows are appended.
    EXPECT_EQ(narrow.flip(), 1);
    EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace sonvex
