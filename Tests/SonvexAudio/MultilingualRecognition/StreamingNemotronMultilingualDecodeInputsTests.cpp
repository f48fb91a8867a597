/*
 * Tests two groups of the recogniser's helpers. The process-wide switches read from environment
 * variables are parsed once per process, so each case runs in a death-test child, and a last test
 * shows that later environment changes are ignored. The builders turn mel spectrograms and model
 * outputs into model inputs; they are checked on the same values held contiguously, with padded
 * rows, transposed and as float16. Each unreadable source or buffer must fail with the caller's
 * message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::elements;
using platform::ml::testing::makeArray;
using platform::ml::testing::makePaddedArray;
using testing::ScopedEnvironment;

// --- Process-wide switches ---

struct SwitchCase {
    // Name of the environment variable the case sets.
    const char* variable;
    // Value to set, or nullopt to leave the variable unset.
    std::optional<std::string> value;
    // Expected reading; a boolean switch compares as 1 or 0.
    double expected;
};

// Adapters giving each switch the same double() shape, so expectSwitch takes any of them.
double rescueThreshold() { return Manager::blankRescueRmsThreshold(); }
// true reads as 1.0 and false as 0.0.
double rescueEnabled() { return Manager::blankRescueEnabled() ? 1.0 : 0.0; }
double vadThreshold() { return Manager::vadRmsThreshold(); }
double hangover() { return static_cast<double>(Manager::vadHangoverChunks()); }

// Each value is read once per process, so every case runs in a child.
void expectSwitch(double (*read)(), const std::vector<SwitchCase>& cases) {
    // The threadsafe style re-runs the test binary in the child, so readings cached in the parent
    // never carry over and each case sees only its own variable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& item : cases) {
        // The value is quoted in the trace, so an empty value is told apart from unset.
        SCOPED_TRACE(std::string(item.variable) + "=" + (item.value ? "'" + *item.value + "'" : "unset"));
        // The child sets the variable, reads the switch and exits 0 only on a match; any other
        // exit fails the case.
        EXPECT_EXIT(
            {
                ScopedEnvironment variable(item.variable, item.value);
                std::exit(read() == item.expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(StreamingNemotronMultilingualSwitches, RescueThresholdIsAnyParsedNumberElseTheDefault) {
    constexpr const char* name = "SONVEXAUDIO_RESCUE_RMS_THRESHOLD";
    // Only a string that parses as a number in full is taken, so a leading or trailing space gives
    // the default 0.0025; hex floats work (0x1p-4 is 1/16 = 0.0625), and zero and negative values
    // are kept as given. Expectations are float literals, which the readings must equal exactly.
    expectSwitch(rescueThreshold, {{name, std::nullopt, 0.0025f},
                                   {name, "", 0.0025f},
                                   {name, "abc", 0.0025f},
                                   {name, " 0.01", 0.0025f},
                                   {name, "0.01 ", 0.0025f},
                                   {name, "0.01", 0.01f},
                                   {name, "0x1p-4", 0.0625f},
                                   {name, "0", 0.0f},
                                   {name, "-1", -1.0f}});
}

TEST(StreamingNemotronMultilingualSwitches, RescueStaysOnOnlyForAnExplicitNo) {
    constexpr const char* name = "SONVEXAUDIO_DISABLE_BLANK_RESCUE";
    // Any set value turns rescue off except 0, false and no in any letter case; an empty value
    // turns it off too, as does " no" with its space.
    expectSwitch(rescueEnabled, {{name, std::nullopt, 1},
                                 {name, "0", 1},
                                 {name, "false", 1},
                                 {name, "FaLsE", 1},
                                 {name, "no", 1},
                                 {name, "NO", 1},
                                 {name, "", 0},
                                 {name, "1", 0},
                                 {name, "true", 0},
                                 {name, "yes", 0},
                                 {name, "off", 0},
                                 {name, " no", 0}});
}

TEST(StreamingNemotronMultilingualSwitches, LoudnessGateTakesValuesStrictlyBetweenZeroAndOne) {
    constexpr const char* name = "SONVEXAUDIO_VAD_RMS_THRESHOLD";
    // Only values strictly between 0 and 1 are taken; 0, 1, values outside that range, nan, inf
    // and text all give 0.
    expectSwitch(vadThreshold, {{name, std::nullopt, 0},
                                {name, "0.02", 0.02f},
                                {name, "0.999", 0.999f},
                                {name, "0", 0},
                                {name, "1", 0},
                                {name, "1.5", 0},
                                {name, "-0.1", 0},
                                {name, "nan", 0},
                                {name, "inf", 0},
                                {name, "abc", 0}});
}

TEST(StreamingNemotronMultilingualSwitches, HangoverIsAPositiveDecimalIntegerElseTwo) {
    constexpr const char* name = "SONVEXAUDIO_VAD_HANGOVER_CHUNKS";
    // A leading + is accepted; zero, negatives, decimals, spaces, empty text and a value too large
    // for the integer all give 2.
    expectSwitch(hangover, {{name, std::nullopt, 2},
                            {name, "3", 3},
                            {name, "+3", 3},
                            {name, "0", 2},
                            {name, "-1", 2},
                            {name, "3.0", 2},
                            {name, " 3", 2},
                            {name, "", 2},
                            {name, "abc", 2},
                            {name, "99999999999999999999", 2}});
}

TEST(StreamingNemotronMultilingualSwitches, LaterChangesOfTheEnvironmentAreNotSeen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first reads fix all four values; setting new ones afterwards, including a rescue switch
    // that would turn rescue off, must not change what is read.
    EXPECT_EXIT(
        {
            ScopedEnvironment a("SONVEXAUDIO_RESCUE_RMS_THRESHOLD", "0.01");
            ScopedEnvironment b("SONVEXAUDIO_DISABLE_BLANK_RESCUE", std::nullopt);
            ScopedEnvironment c("SONVEXAUDIO_VAD_RMS_THRESHOLD", "0.02");
            ScopedEnvironment d("SONVEXAUDIO_VAD_HANGOVER_CHUNKS", "5");
            const bool first = Manager::blankRescueRmsThreshold() == 0.01f && Manager::blankRescueEnabled() &&
                               Manager::vadRmsThreshold() == 0.02f && Manager::vadHangoverChunks() == 5;
            ScopedEnvironment a2("SONVEXAUDIO_RESCUE_RMS_THRESHOLD", "0.5");
            ScopedEnvironment b2("SONVEXAUDIO_DISABLE_BLANK_RESCUE", "1");
            ScopedEnvironment c2("SONVEXAUDIO_VAD_RMS_THRESHOLD", "0.3");
            ScopedEnvironment d2("SONVEXAUDIO_VAD_HANGOVER_CHUNKS", "7");
            const bool same = Manager::blankRescueRmsThreshold() == 0.01f && Manager::blankRescueEnabled() &&
                              Manager::vadRmsThreshold() == 0.02f && Manager::vadHangoverChunks() == 5;
            std::exit(first && same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- Builders ---

// Distinct values for element [0, i, j] of a [1, rows, columns] array, small
// enough to be exact in float16.
std::vector<float> pattern(std::int64_t rows, std::int64_t columns, float offset = 0) {
    std::vector<float> values;
    // Element [0, i, j] is offset + i * 64 + j, e.g. 1 + 64 + 2 = 67 at [0, 1, 2] with offset 1.
    for (std::int64_t i = 0; i < rows; ++i)
        for (std::int64_t j = 0; j < columns; ++j) values.push_back(offset + static_cast<float>(i * 64 + j));
    return values;
}

// A [1, rows, columns] float32 array stored column by column (axis 2 outermost
// in memory), as a transposed model output is.
std::shared_ptr<MLMultiArray> makeTransposed(std::int64_t rows, std::int64_t columns,
                                             const std::vector<float>& values) {
    auto* memory = new float[static_cast<std::size_t>(rows * columns)];
    for (std::int64_t i = 0; i < rows; ++i)
        for (std::int64_t j = 0; j < columns; ++j) memory[j * rows + i] = values[i * columns + j];
    // The deleter frees with delete[] to match the new[] above.
    return std::make_shared<MLMultiArray>(
        memory, std::vector<std::int64_t>{1, rows, columns}, MLMultiArrayDataType::float32,
        std::vector<std::int64_t>{rows * columns, 1, rows},
        [](void* pointer) { delete[] static_cast<float*>(pointer); },
        static_cast<std::size_t>(rows * columns) * sizeof(float));
}

// The same [1, rows, columns] values laid out contiguously, with padded rows,
// transposed, and (for model outputs) as float16.
std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> layouts(std::int64_t rows, std::int64_t columns,
                                                                           const std::vector<float>& values) {
    // Every layout holds the same logical values, so no builder's result may depend on which one
    // it reads.
    return {{"contiguous", makeArray({1, rows, columns}, values)},
            {"padded", makePaddedArray({1, rows, columns}, values, columns + 3)},
            {"transposed", makeTransposed(rows, columns, values)},
            {"float16", makeArray({1, rows, columns}, values, MLMultiArrayDataType::float16)}};
}

// Element [0, i, j] of a rank-3 array.
float at(const MLMultiArray& array, std::int64_t i, std::int64_t j) {
    const std::vector<std::int64_t> index{0, i, j};
    // Reads through value(index), so the array's strides and data type are honoured whatever the
    // layout.
    return static_cast<float>(array.value(index));
}

TEST(StreamingNemotronMultilingualDecodeInputs, EncoderMelInputPlacesTheChunkAfterTheCacheSlot) {
    // A recogniser without models still has the built-in config that sizes these inputs.
    const Manager manager(nullptr);
    const auto config = manager.config();
    const std::int64_t channels = config.melFeatures, total = config.totalMelFrames, cache = config.preEncodeCache;
    ASSERT_GT(cache, 0);
    // Chunk length that exactly fills the input after the cache slot.
    const std::int64_t exact = total - cache;
    // Exact, 40 frames short (the end is zero-filled), and 7 too long (the last 7 frames are
    // dropped).
    for (const std::int64_t frames : {exact, exact - 40, exact + 7}) {
        SCOPED_TRACE(frames);
        // Offset 1 keeps every chunk value off zero, so a misplaced zero fill shows; rows are
        // padded to frames + 2.
        const auto mel = makePaddedArray({1, channels, frames}, pattern(channels, frames, 1), frames + 2);
        const auto input = manager.makeEncoderMelInput(*mel);
        ASSERT_EQ(input->shape(), (std::vector<std::int64_t>{1, channels, total}));
        EXPECT_EQ(input->dataType(), MLMultiArrayDataType::float32);
        // Every 31st channel is checked, starting from the first.
        for (std::int64_t c = 0; c < channels; c += 31) {
            for (std::int64_t k = 0; k < total; ++k) {
                const std::int64_t j = k - cache;
                // Chunk frame j sits at k = cache + j; the cache slot and anything past the chunk
                // read zero.
                const float expected = j >= 0 && j < frames ? at(*mel, c, j) : 0.0f;
                ASSERT_EQ(at(*input, c, k), expected) << "channel " << c << " frame " << k;
            }
        }
    }
}

TEST(StreamingNemotronMultilingualDecodeInputs, MelCacheKeepsTheLastFramesOrAllOfAShortMel) {
    const Manager manager(nullptr);
    const std::int64_t channels = manager.config().melFeatures, cache = manager.config().preEncodeCache;
    // Longer than the cache, equal to it, and 4 short; a short mel is kept whole.
    for (const std::int64_t frames : {cache + 20, cache, cache - 4}) {
        SCOPED_TRACE(frames);
        const auto mel = makeTransposed(channels, frames, pattern(channels, frames));
        const auto tail = manager.makeMelCache(*mel);
        // kept is min(frames, cache), e.g. cache - 4 for the short mel.
        const std::int64_t kept = std::min(frames, cache);
        ASSERT_EQ(tail->shape(), (std::vector<std::int64_t>{1, channels, kept}));
        for (std::int64_t c = 0; c < channels; c += 17)
            for (std::int64_t k = 0; k < kept; ++k) ASSERT_EQ(at(*tail, c, k), at(*mel, c, frames - kept + k));
    }
}

TEST(StreamingNemotronMultilingualDecodeInputs, StateFreeMelBuildersReadEveryLayoutAlike) {
    // Three channels, a cache of two frames and eight input frames.
    const auto expectedInput = std::vector<float>{-1, -2, 1,   2,   3,   4,   5,   0,  //
                                                  -3, -4, 65,  66,  67,  68,  69,  0,  //
                                                  -5, -6, 129, 130, 131, 132, 133, 0};
    // The cache is [1, 3, 2] stored transposed; channel 0 holds -1 and -2.
    const auto cache = makeTransposed(3, 2, {-1, -2, -3, -4, -5, -6});
    // Mel values are 1 + i * 64 + j over 3 channels and 5 frames.
    for (const auto& [name, mel] : layouts(3, 5, pattern(3, 5, 1))) {
        SCOPED_TRACE(name);
        // Each channel row holds the two cache frames, the five mel frames, then one zero frame to
        // reach 8.
        EXPECT_EQ(elements(*Manager::makeMelInput(cache.get(), *mel, 8, 3, 2)), expectedInput);
        // The tail is each channel's last two mel frames: 4 and 5, 68 and 69, 132 and 133.
        EXPECT_EQ(elements(*Manager::makeMelCacheTail(*mel, 3, 2)), (std::vector<float>{4, 5, 68, 69, 132, 133}));
    }
}

TEST(StreamingNemotronMultilingualDecodeInputs, StepBuildersCopyOneFrameFromEveryLayout) {
    // Sources are [1, 5, 4]: five rows of four frames each.
    constexpr std::int64_t width = 5, frames = 4;
    for (const auto& [name, source] : layouts(width, frames, pattern(width, frames))) {
        SCOPED_TRACE(name);
        // Channel-major sources: "encoded" and "decoder_out".
        const auto step = Manager::makeEncoderStep(*source, 2, "Decoder failed");
        EXPECT_EQ(step->shape(), (std::vector<std::int64_t>{1, width, 1}));
        // Frame 2 of each of the five rows is i * 64 + 2: 2, 66, 130, 194, 258.
        EXPECT_EQ(elements(*step), (std::vector<float>{2, 66, 130, 194, 258}));
        auto buffer = MLMultiArray::make({1, width, 1}, MLMultiArrayDataType::float32);
        // The fill writes frame 3 into a buffer the caller owns.
        Manager::fillEncoderStep(*buffer, *source, 3, "Decoder failed");
        EXPECT_EQ(elements(*buffer), (std::vector<float>{3, 67, 131, 195, 259}));
        // The decoder output is frame 0, copied into a new contiguous array.
        const auto decoderOut = Manager::copyDecoderOutput(*source, "Decoder failed");
        EXPECT_EQ(decoderOut->shape(), (std::vector<std::int64_t>{1, width, 1}));
        EXPECT_TRUE(decoderOut->isContiguous());
        EXPECT_EQ(elements(*decoderOut), (std::vector<float>{0, 64, 128, 192, 256}));

        // Frame-major source: "encoder_proj" [1, T, H], here T = 5 and H = 4.
        const auto projStep = Manager::makeEncoderProjStep(*source, 1, "Joint failed");
        EXPECT_EQ(projStep->shape(), (std::vector<std::int64_t>{1, 1, frames}));
        // Row 1 across all four columns: 64 to 67.
        EXPECT_EQ(elements(*projStep), (std::vector<float>{64, 65, 66, 67}));
        // A fill writes the buffer's first elements and leaves the rest.
        auto projBuffer = makeArray({1, 1, 6}, {9, 9, 9, 9, 9, 9});
        Manager::fillEncoderProjStep(*projBuffer, *source, 4, "Joint failed");
        // Row 4 is 256 to 259, written over the first four nines.
        EXPECT_EQ(elements(*projBuffer), (std::vector<float>{256, 257, 258, 259, 9, 9}));
    }
}

TEST(StreamingNemotronMultilingualDecodeInputs, UnreadableSourcesAndBuffersFailWithTheCallersMessage) {
    const auto good = makeArray({1, 4, 3}, pattern(4, 3));
    const auto ints = makeArray({1, 4, 3}, pattern(4, 3), MLMultiArrayDataType::int32);
    const auto rank2 = makeArray({4, 3}, pattern(4, 3));
    const auto empty = makeArray({1, 4, 0}, {});
    auto small = MLMultiArray::make({1, 2, 1}, MLMultiArrayDataType::float32);
    auto half = MLMultiArray::make({1, 4, 1}, MLMultiArrayDataType::float16);
    auto room = MLMultiArray::make({1, 4, 1}, MLMultiArrayDataType::float32);
    // good has frames 0 to 2 and rows 0 to 3, so frame 3 and projection row 4 lie past its end;
    // small holds only 2 elements against good's 4 rows and 3 columns; float16 sources are read
    // above, but a float16 buffer is refused.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"int32 encoded", [&] { Manager::makeEncoderStep(*ints, 0, "Drain B2 failed"); }},
        {"rank-2 encoded", [&] { Manager::makeEncoderStep(*rank2, 0, "Drain B2 failed"); }},
        {"frame past the end", [&] { Manager::fillEncoderStep(*room, *good, 3, "Drain B2 failed"); }},
        {"negative frame", [&] { Manager::makeEncoderStep(*good, -1, "Drain B2 failed"); }},
        {"buffer too small", [&] { Manager::fillEncoderStep(*small, *good, 0, "Drain B2 failed"); }},
        {"float16 buffer", [&] { Manager::fillEncoderStep(*half, *good, 0, "Drain B2 failed"); }},
        {"int32 projection", [&] { Manager::makeEncoderProjStep(*ints, 0, "Drain B2 failed"); }},
        {"projection row past the end", [&] { Manager::makeEncoderProjStep(*good, 4, "Drain B2 failed"); }},
        {"projection wider than the buffer",
         [&] { Manager::fillEncoderProjStep(*small, *good, 0, "Drain B2 failed"); }},
        {"decoder output without frames", [&] { Manager::copyDecoderOutput(*empty, "Drain B2 failed"); }},
        {"int32 decoder output", [&] { Manager::copyDecoderOutput(*ints, "Drain B2 failed"); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            // The text is the fixed prefix followed by exactly the message the caller passed.
            EXPECT_STREQ(error.what(), "ASR processing failed: Drain B2 failed");
        }
    }
    // A mel with fewer channels than the configuration is refused, not read.
    const Manager manager(nullptr);
    EXPECT_THROW(manager.makeEncoderMelInput(*good), ASRError);
    EXPECT_THROW(manager.makeMelCache(*good), ASRError);
}

}  // namespace
}  // namespace sonvex
