/*
 * Tests the speculative scan of the streaming multilingual decoder. The first part drives its
 * static helpers directly: copying valid projection frames into a K-row window, and reading each
 * row's winner from batched logits across layouts, element types and strides. The rest decodes
 * encoded tone speech chunk by chunk. The scan runs windows of up to K frames through the batched
 * joint and skips past an all-blank window. On a non-blank row it emits that token, drains the
 * rest of the frame on a greedy path and restarts on the next frame. Results are checked against a
 * bare greedy decode, the window counters, step observers and prediction tallies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualDecodeRuns.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualFolders.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"

namespace sonvex {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::elements;
using platform::ml::testing::makeArray;
using platform::ml::testing::makePaddedArray;

// Width of the encoder projection the scan reads; the helpers refuse 639 and 641.
constexpr std::int64_t projectionWidth = Manager::speculativeProjectionWidth;
// The one message that every refused projection, window or logits array gives.
constexpr const char* jointFailure = "ASR processing failed: Speculative joint_noencproj_batched failed";
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
const float notANumber = std::numeric_limits<float>::quiet_NaN();

// Element [0, t, i] of a frame-major projection: distinct and exact in
// float16 too.
float projectionValue(std::int64_t t, std::int64_t i) { return static_cast<float>(t * 8 + i % 8) - 20.0f; }

// Frame-major values, with element [0, t, i] at t × 640 + i; for example, t 4, i 9 gives 4 × 8 + 1
// − 20 = 13. All values are small integers, so a float16 copy holds them exactly.
std::vector<float> projectionValues(std::int64_t frames) {
    std::vector<float> values;
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t i = 0; i < projectionWidth; ++i) values.push_back(projectionValue(t, i));
    return values;
}

// [1, frames, 640] stored feature-major ([0, t, i] at i × frames + t).
std::shared_ptr<MLMultiArray> featureMajorProjection(std::int64_t frames) {
    // The array takes ownership of this buffer through the deleter passed below. Strides {frames ×
    // 640, 1, frames} put frames next to each other: with 6 frames, [0, 4, 9] sits at 9 × 6 + 4 =
    // 58.
    auto* memory = new float[static_cast<std::size_t>(frames * projectionWidth)];
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t i = 0; i < projectionWidth; ++i) memory[i * frames + t] = projectionValue(t, i);
    return std::make_shared<MLMultiArray>(
        memory, std::vector<std::int64_t>{1, frames, projectionWidth}, MLMultiArrayDataType::float32,
        std::vector<std::int64_t>{frames * projectionWidth, 1, frames},
        [](void* pointer) { delete[] static_cast<float*>(pointer); },
        static_cast<std::size_t>(frames * projectionWidth) * sizeof(float));
}

// Only an ASRError with exactly that message passes. A call that returns records a failure, and
// any other exception type leaves this function.
template <class Call>
void expectJointFailure(Call&& call) {
    try {
        call();
        ADD_FAILURE() << "nothing was refused";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), jointFailure);
    }
}

// The window is filled from frame 4 with 2 valid rows of a 6-frame projection. Rows 0 and 1 must
// equal frames 4 and 5 whatever the source layout or type, and rows 2 and 3 must turn from 99s
// into zeros.
TEST(StreamingNemotronMultilingualSpeculativeWindow, FillsValidRowsFromEveryLayoutAndZerosTheRest) {
    constexpr std::int64_t frames = 6;
    const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> layouts{
        {"contiguous", makeArray({1, frames, projectionWidth}, projectionValues(frames))},
        {"padded", makePaddedArray({1, frames, projectionWidth}, projectionValues(frames), projectionWidth + 5)},
        {"feature-major", featureMajorProjection(frames)},
        {"float16", makeArray({1, frames, projectionWidth}, projectionValues(frames), MLMultiArrayDataType::float16)},
    };
    for (const auto& [name, projection] : layouts) {
        SCOPED_TRACE(name);
        // A window the previous chunk left full: the rows past the valid
        // frames must come back as zeros.
        auto window = makeArray({1, 4, projectionWidth}, std::vector<float>(4 * projectionWidth, 99.0f));
        // Validation comes first, as in the scan: the projection must hold at least the chunk's 6
        // frames before any window is filled.
        Manager::requireSpeculativeProjection(*projection, frames);
        Manager::fillSpeculativeWindow(*window, *projection, 4, 2);
        const auto values = elements(*window);
        for (std::int64_t k = 0; k < 4; ++k)
            for (std::int64_t i = 0; i < projectionWidth; ++i)
                ASSERT_EQ(values[static_cast<std::size_t>(k * projectionWidth + i)],
                          k < 2 ? projectionValue(4 + k, i) : 0.0f)
                    << "row " << k << " feature " << i;
    }
}

// A projection must be rank 3, exactly 640 wide, float32 or float16, and at least as long as the
// chunk. A window must be float32, and the rows asked for must lie inside both arrays.
TEST(StreamingNemotronMultilingualSpeculativeWindow, RefusesProjectionsAndWindowsItCannotRead) {
    const auto good = makeArray({1, 6, projectionWidth}, projectionValues(6));
    const auto window = MLMultiArray::make({1, 4, projectionWidth}, MLMultiArrayDataType::float32);
    struct Case {
        const char* name;
        std::shared_ptr<MLMultiArray> projection;
        std::int64_t frameCount;
    };
    const std::vector<Case> projections{
        {"639 wide", makeArray({1, 6, 639}, std::vector<float>(6 * 639)), 6},
        {"641 wide", makeArray({1, 6, 641}, std::vector<float>(6 * 641)), 6},
        {"fewer frames than the chunk", good, 7},
        {"two axes", makeArray({6, projectionWidth}, projectionValues(6)), 6},
        {"int32", makeArray({1, 6, projectionWidth}, projectionValues(6), MLMultiArrayDataType::int32), 6},
        {"float64", makeArray({1, 6, projectionWidth}, projectionValues(6), MLMultiArrayDataType::float64), 6},
    };
    for (const auto& item : projections) {
        SCOPED_TRACE(item.name);
        expectJointFailure([&] { Manager::requireSpeculativeProjection(*item.projection, item.frameCount); });
        // good is wrong only through the frame count it is paired with, which
        // fillSpeculativeWindow does not take, so it is left out here.
        if (item.projection != good)
            expectJointFailure([&] { Manager::fillSpeculativeWindow(*window, *item.projection, 0, 1); });
    }
    // Rows outside the projection or the window.
    expectJointFailure([&] { Manager::fillSpeculativeWindow(*window, *good, 3, 4); });
    // Five rows into a 4-row window.
    expectJointFailure([&] { Manager::fillSpeculativeWindow(*window, *good, 0, 5); });
    // A negative start frame.
    expectJointFailure([&] { Manager::fillSpeculativeWindow(*window, *good, -1, 1); });
    const auto halfWindow = MLMultiArray::make({1, 4, projectionWidth}, MLMultiArrayDataType::float16);
    // A float16 window is refused even with a good projection.
    expectJointFailure([&] { Manager::fillSpeculativeWindow(*halfWindow, *good, 0, 1); });
}

// Batched logits [1, rows, 1, vocabulary] holding `values` row by row.
std::shared_ptr<MLMultiArray> logitsOf(std::int64_t rows, std::int64_t vocabulary, const std::vector<float>& values,
                                       MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    // Row r's vocabulary starts at r × vocabulary, since axes 0 and 2 have size 1.
    return makeArray({1, rows, 1, vocabulary}, values, type);
}

// The winners differ between readers only on rows with nothing above minus infinity. The
// contiguous float32 reader picks index 0, or the first minus-infinity entry beside NaNs, while
// float16 and strided reads fall back to the blank. On other rows both take the first greatest
// non-NaN value.
TEST(StreamingNemotronMultilingualSpeculativeRows, WinnerOfEachRowByElementTypeAndStride) {
    constexpr std::int32_t blank = 3;
    struct Case {
        const char* name;
        std::vector<float> row;
        std::int64_t contiguousFloat32, otherwise;
    };
    const std::vector<Case> cases{
        {"plain maximum", {1, 7, 2, 5}, 1, 1},
        {"equal maxima: the first", {4, 2, 4, 4}, 0, 0},
        {"blank highest", {1, 2, 0, 6}, 3, 3},
        {"NaN never wins", {notANumber, 1, notANumber, 0}, 1, 1},
        {"all minus infinity", {negativeInfinity, negativeInfinity, negativeInfinity, negativeInfinity}, 0, blank},
        {"all NaN", {notANumber, notANumber, notANumber, notANumber}, 0, blank},
        {"NaN beside minus infinity", {notANumber, negativeInfinity, negativeInfinity, notANumber}, 1, blank},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // The row under test is row 1; row 0 is a decoy.
        std::vector<float> values{9, 9, 9, 9};
        values.insert(values.end(), item.row.begin(), item.row.end());
        // Shared scratch: rows that cannot be read in place are copied here, and read.values then
        // points into it.
        std::vector<float> scratch;
        const auto contiguous = logitsOf(2, 4, values);
        const auto read = Manager::readSpeculativeRow(*contiguous, 1, blank, scratch);
        EXPECT_EQ(read.winner, item.contiguousFloat32);
        EXPECT_EQ(read.values.data(), contiguous->data<float>() + 4) << "not read in place";

        const auto half = logitsOf(2, 4, values, MLMultiArrayDataType::float16);
        EXPECT_EQ(Manager::readSpeculativeRow(*half, 1, blank, scratch).winner, item.otherwise) << "float16";
        // The vocabulary on axis 3 with a stride of 3.
        std::vector<float> storage(24, -777.0f);
        for (std::size_t r = 0; r < 2; ++r)
            for (std::size_t v = 0; v < 4; ++v) storage[r * 12 + v * 3] = values[r * 4 + v];
        // No deleter: storage owns the memory and outlives the array within this iteration.
        const auto strided = std::make_shared<MLMultiArray>(
            storage.data(), std::vector<std::int64_t>{1, 2, 1, 4}, MLMultiArrayDataType::float32,
            std::vector<std::int64_t>{24, 12, 12, 3}, nullptr, storage.size() * sizeof(float));
        const auto stridedRead = Manager::readSpeculativeRow(*strided, 1, blank, scratch);
        EXPECT_EQ(stridedRead.winner, item.otherwise) << "strided";
        // The copied row must match the input exactly, NaN for NaN.
        for (std::size_t v = 0; v < 4; ++v) {
            const float expected = item.row[v];
            EXPECT_TRUE(stridedRead.values[v] == expected ||
                        (std::isnan(expected) && std::isnan(stridedRead.values[v])));
        }
    }
}

// Logits must have rank 4 or more, be float32 or float16, have every axis non-empty, and hold at
// least as many rows as the window.
TEST(StreamingNemotronMultilingualSpeculativeRows, RefusesLogitsItCannotRead) {
    std::vector<float> scratch;
    const std::vector<float> eight{1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        std::shared_ptr<MLMultiArray> logits;
        std::int64_t rows;
    };
    const std::vector<Case> cases{
        {"rank three", makeArray({1, 2, 4}, eight), 1},
        {"fewer rows than the window", logitsOf(2, 4, eight), 3},
        {"no vocabulary", makeArray({1, 2, 1, 0}, {}), 1},
        {"an empty axis", makeArray({1, 2, 0, 4}, {}), 1},
        {"int32", logitsOf(2, 4, eight, MLMultiArrayDataType::int32), 1},
        {"float64", logitsOf(2, 4, eight, MLMultiArrayDataType::float64), 1},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        expectJointFailure([&] { Manager::requireSpeculativeLogits(*item.logits, item.rows); });
        // The last row the window would ask for; for example, row 2 for a 3-row window over 2-row
        // logits.
        expectJointFailure([&] { Manager::readSpeculativeRow(*item.logits, item.rows - 1, 0, scratch); });
    }
    // A fifth axis is read at index 0.
    const auto fiveAxes = makeArray({1, 2, 1, 4, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0});
    EXPECT_NO_THROW(Manager::requireSpeculativeLogits(*fiveAxes, 2));
    EXPECT_EQ(Manager::readSpeculativeRow(*fiveAxes, 1, 0, scratch).winner, 2);
}

// --- The scan over tone speech ---

using korvane::tone::ToneSpeechOptions;
using korvane::tone::ToneSynthesiser;
using korvane::tools::MultilingualModelSet;
using korvane::tools::MultilingualSetOptions;
using Path = Manager::DecodePath;
using platform::ml::MLPredictionTally;
using testing::decodeChunks;
using testing::decodeFolder;
using testing::EncodedChunks;
using testing::encodeSpeech;
using testing::frameOf;
using testing::ScopedEnvironment;
using testing::StreamTokens;

// Two ordinary token ids of the fixture vocabulary, 1 being the token the broken argmax model
// below answers.
constexpr std::int64_t the = 1;
constexpr std::int64_t a = 2;
// The model set's weak token, whose score trails the blank by 2 in the bias test.
constexpr std::int64_t weak = MultilingualModelSet::weakTokenId;
constexpr const char* decoderBundle = "decoder.mlmodelc";
constexpr const char* batchedBundle = "joint_noencproj_batched.mlmodelc";

// A folder for the scan (the bare prediction network and the batched joint)
// whose other decode models make every drain step take one path.
struct ScanFolder {
    std::string name;
    std::vector<std::string> models;
    Path drain;   // the drain's path without a bias
    Path biased;  // and with one
    // K and the logits type of the folder's batched joint, set by scanFolders.
    MultilingualSetOptions options{};
};

// Sets K and the batched joint's logits type; int32 builds logits the scan must refuse.
MultilingualSetOptions windowOf(std::int64_t frames, MLMultiArrayDataType logits = MLMultiArrayDataType::float32) {
    MultilingualSetOptions options;
    options.batchedFrames = frames;
    options.logitsType = logits;
    return options;
}

// Every drain path, with windows of 4 and of 8 frames, and float16 logits
// on the logits paths.
std::vector<ScanFolder> scanFolders() {
    const std::vector<ScanFolder> bases{
        {"b3b1", {"decoder", "joint", "decoder_joint_noencproj"}, Path::b3b1, Path::b3b1},
        // The argmax model cannot be biased: the bias drains on the bare
        // pair, or on "decoder_joint" when the folder offers no bare joint.
        {"b2", {"decoder", "joint", "decoder_joint_argmax"}, Path::b2, Path::bare},
        {"b2-b1", {"decoder", "decoder_joint_argmax", "decoder_joint"}, Path::b2, Path::b1},
        {"b1", {"decoder", "decoder_joint"}, Path::b1, Path::b1},
        {"bare", {"decoder", "joint"}, Path::bare, Path::bare},
    };
    // Tests pick folders by index. 0–4 are b3b1, b2, b2-b1, b1 and bare with K 4; 5–9 are the same
    // with K 8; 10–12 are b3b1, b1 and bare with K 8 and float16 logits.
    std::vector<ScanFolder> folders;
    for (const std::int64_t frames : {4, 8}) {
        for (ScanFolder folder : bases) {
            folder.name = "speculative-" + folder.name + "-k" + std::to_string(frames);
            folder.models.push_back("joint_noencproj_batched");
            folder.options = windowOf(frames);
            folders.push_back(folder);
        }
    }
    for (const auto& base : {bases[0], bases[3], bases[4]}) {
        ScanFolder folder = base;
        folder.name = "speculative-" + folder.name + "-k8-f16";
        folder.models.push_back("joint_noencproj_batched");
        folder.options = windowOf(8, MLMultiArrayDataType::float16);
        folders.push_back(folder);
    }
    return folders;
}

std::filesystem::path folderOf(const ScanFolder& folder) {
    return decodeFolder(folder.name, folder.models, folder.options);
}

// Decodes every chunk on the speculative path, in order.
StreamTokens decodeChunksSpeculatively(Manager& manager, const EncodedChunks& chunks) {
    // Passing true sends each chunk through the scan. Tokens and timings are read after the last
    // chunk, so a failure mid-stream throws out of this function.
    for (const auto& chunk : chunks) manager.decodeEncoderOutput(chunk.encoded, chunk.projection, true);
    return {manager.accumulatedTokenIds(), manager.accumulatedTokenTimings()};
}

// The reference decode: the prediction network and joint alone, with no fused or batched model.
std::filesystem::path bareGreedyFolder() { return decodeFolder("bare", {"decoder", "joint"}); }

// The windows a correct scan opens over a stream whose tokens lie on
// `tokenFrames` (stream frames, in order): per chunk, a window of up to K
// frames from its start; a window holding a token frame ends at it (a hit
// at that row) and the next starts on the frame after it.
struct Windows {
    std::int64_t total = 0, allBlank = 0, hits = 0;
    std::set<std::int64_t> hitRows;
    bool hitOnLastFrame = false;
};

// Take a 14-frame chunk, K 8 and a token on its frame 2. Window 0–7 hits at row 2, window 3–10 is
// blank, and window 11–13 holds 3 valid frames and is blank. That gives total 3, allBlank 2 and
// hits 1.
Windows windowsOf(const EncodedChunks& chunks, const std::vector<std::int64_t>& tokenFrames, std::int64_t k) {
    const std::set<std::int64_t> frames(tokenFrames.begin(), tokenFrames.end());
    Windows windows;
    std::int64_t base = 0;
    for (const auto& chunk : chunks) {
        // Axis 2 of the encoder output is the chunk's frame count.
        const std::int64_t count = chunk.encoded->shape()[2];
        std::int64_t start = 0;
        while (start < count) {
            const std::int64_t valid = std::min(count - start, k);
            ++windows.total;
            std::int64_t hit = -1;
            for (std::int64_t row = 0; row < valid && hit < 0; ++row)
                if (frames.contains(base + start + row)) hit = row;
            if (hit < 0) {
                ++windows.allBlank;
                start += valid;
                continue;
            }
            ++windows.hits;
            windows.hitRows.insert(hit);
            // A hit on the chunk's last frame closes the chunk's windows.
            if (start + hit == count - 1) windows.hitOnLastFrame = true;
            start += hit + 1;
        }
        // tokenFrames are stream frames, so each chunk's frames are offset by all frames before
        // it.
        base += count;
    }
    return windows;
}

// Seeded, so a seed always gives the same utterance, capped at 100000 samples and a pause of 2.0.
korvane::test::ToneScript scanScript(std::uint64_t seed) {
    korvane::test::ToneScriptOptions options;
    options.maxSamples = 100000;
    options.maxPause = 2.0;
    return korvane::test::randomToneScript(seed, MultilingualModelSet::scriptSlots(), options);
}

// For each seed, the bare greedy decode must first read back the script's own tokens. Its token
// frames then give, through windowsOf, the windows, blanks and hits that every scan folder must
// report. Each folder must also show exactly one drain step per hit, on its drain path, and end on
// the same last token.
TEST(StreamingNemotronMultilingualSpeculativeScan, ReadsBackSeededScriptsAsTheGreedyPathsDoOnEveryDrainPath) {
    std::set<std::int64_t> rowsHitK4, rowsHitK8;
    bool lastFrameHit = false;
    for (const std::uint64_t seed : {71u, 72u, 73u}) {
        const auto script = scanScript(seed);
        const auto chunks = encodeSpeech(script.utterance.samples);
        Manager greedy(nullptr);
        greedy.loadModels(bareGreedyFolder());
        const StreamTokens expected = decodeChunks(greedy, chunks);
        const auto truth = korvane::test::multilingual::truthOf(script.utterance);
        ASSERT_EQ(expected.ids, truth.ids) << script.description();
        std::vector<std::int64_t> tokenFrames;
        for (const TokenTiming& timing : expected.timings) tokenFrames.push_back(frameOf(timing));

        for (const ScanFolder& folder : scanFolders()) {
            SCOPED_TRACE(script.description() + ", " + folder.name);
            Manager manager(nullptr);
            manager.loadModels(folderOf(folder));
            std::vector<Path> paths;
            manager.setStepObserver([&](const Manager::StepInputs& inputs) { paths.push_back(inputs.path); });
            const StreamTokens decoded = decodeChunksSpeculatively(manager, chunks);
            EXPECT_EQ(decoded, expected);
            EXPECT_EQ(manager.inspect().lastToken, greedy.inspect().lastToken);
            // One drain step per hit frame, each ending on the blank.
            const Windows windows = windowsOf(chunks, tokenFrames, folder.options.batchedFrames);
            EXPECT_EQ(paths.size(), static_cast<std::size_t>(windows.hits));
            EXPECT_TRUE(std::all_of(paths.begin(), paths.end(), [&](Path path) { return path == folder.drain; }));
            EXPECT_EQ(manager.specWindowsTotal(), windows.total);
            EXPECT_EQ(manager.specWindowsAllBlank(), windows.allBlank);
            EXPECT_EQ(manager.specWindowsHitNonBlank(), windows.hits);
            (folder.options.batchedFrames == 4 ? rowsHitK4 : rowsHitK8)
                .insert(windows.hitRows.begin(), windows.hitRows.end());
            lastFrameHit = lastFrameHit || windows.hitOnLastFrame;
        }
    }
    // The scripts hit windows at their first, a middle and their last frame,
    // and a chunk at its last frame.
    for (const auto& [rows, last] : {std::pair{rowsHitK4, 3}, std::pair{rowsHitK8, 7}}) {
        EXPECT_TRUE(rows.contains(0));
        EXPECT_TRUE(rows.contains(last));
        const std::int64_t lastRow = last;
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](std::int64_t row) { return row > 0 && row < lastRow; }));
    }
    EXPECT_TRUE(lastFrameHit);
}

// Uses folder 5 (b3b1, K 8) through process and finishWithTokenTimings. Unset and "1" turn the
// scan on, while "0", "FALSE" and "No" turn it off. The transcript must be the same either way.
TEST(StreamingNemotronMultilingualSpeculativeScan, TheStreamTakesTheScanUnlessTheSwitchTurnsItOff) {
    const auto script = scanScript(111);
    const auto& samples = script.utterance.samples;
    std::optional<std::pair<std::string, std::vector<TokenTiming>>> first;
    for (const char* value : {static_cast<const char*>(nullptr), "1", "0", "FALSE", "No"}) {
        SCOPED_TRACE(value ? value : "unset");
        const ScopedEnvironment variable("SONVEXAUDIO_ENABLE_SMART_SPECULATIVE",
                                         value ? std::optional<std::string>(value) : std::nullopt);
        Manager manager(nullptr);
        manager.loadModels(folderOf(scanFolders()[5]));
        manager.process(samples);
        const auto transcript = manager.finishWithTokenTimings();
        const bool on = !value || std::string(value) == "1";
        EXPECT_EQ(manager.specWindowsTotal() > 0, on);
        EXPECT_FALSE(transcript.second.empty());
        // The unset run's transcript is the reference for the others.
        if (!first) first = transcript;
        EXPECT_EQ(transcript, *first);
    }
}

// With two vocabulary terms set, every folder must give the biased greedy tokens. Every drain step
// must take the folder's biased path; for example, the b2 folder drains on bare, since the argmax
// model cannot take a bias.
TEST(StreamingNemotronMultilingualSpeculativeScan, ChoosesAsTheGreedyPathsDoUnderAVocabularyBias) {
    const auto chunks = encodeSpeech(scanScript(81).utterance.samples);
    const std::vector<CustomVocabularyTerm> terms{CustomVocabularyTerm("new york"),
                                                  CustomVocabularyTerm("the korvane")};
    Manager greedy(nullptr);
    greedy.loadModels(bareGreedyFolder());
    greedy.setCustomVocabulary(terms);
    const StreamTokens expected = decodeChunks(greedy, chunks);
    ASSERT_FALSE(expected.ids.empty());
    for (const ScanFolder& folder : scanFolders()) {
        SCOPED_TRACE(folder.name);
        Manager manager(nullptr);
        manager.loadModels(folderOf(folder));
        manager.setCustomVocabulary(terms);
        ASSERT_TRUE(manager.inspect().vocabularyBias);
        std::vector<Path> paths;
        manager.setStepObserver([&](const Manager::StepInputs& inputs) { paths.push_back(inputs.path); });
        EXPECT_EQ(decodeChunksSpeculatively(manager, chunks), expected);
        EXPECT_FALSE(paths.empty());
        EXPECT_TRUE(std::all_of(paths.begin(), paths.end(), [&](Path path) { return path == folder.biased; }));
    }
}

TEST(StreamingNemotronMultilingualSpeculativeScan, TheBiasMakesAHitOfAWeakToneOnlyWhereItsTermApplies) {
    // The weak tone trails the blank by 2 in the window's rows as well: only
    // a boost strictly above that lifts it, in the scan as in the drain.
    std::vector<int> slots;
    // Speaks the tokens 1, weak, 2, weak; without a lifting boost only 1 and 2 come through.
    for (const std::int64_t id : {the, weak, a, weak})
        slots.push_back(MultilingualModelSet::slotOf(static_cast<std::int32_t>(id)));
    const auto chunks = encodeSpeech(ToneSynthesiser::speakSlots(slots).samples);
    const std::vector<std::int64_t> plain{the, a};
    const std::vector<std::int64_t> lifted{the, weak, a};
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases{
        {"no vocabulary", {}, plain},
        {"the term at the default boost", {CustomVocabularyTerm("the korvane")}, lifted},
        {"a tie", {CustomVocabularyTerm("the korvane", 2.0f)}, plain},
        {"just above", {CustomVocabularyTerm("the korvane", 2.25f)}, lifted},
    };
    // Folders 4 and 12 are bare with K 4 and float32 logits, and bare with K 8 and float16 logits,
    // so the boost comparison is tried on both element types.
    for (const auto& folder : {scanFolders()[4], scanFolders()[12]}) {
        for (const auto& testCase : cases) {
            SCOPED_TRACE(folder.name + ", " + testCase.name);
            Manager manager(nullptr);
            manager.loadModels(folderOf(folder));
            if (!testCase.terms.empty()) manager.setCustomVocabulary(testCase.terms);
            std::int64_t drainSteps = 0;
            manager.setStepObserver([&](const Manager::StepInputs&) { ++drainSteps; });
            EXPECT_EQ(decodeChunksSpeculatively(manager, chunks).ids, testCase.expected);
            // Every token was the scan's own: each its own window's hit.
            EXPECT_EQ(manager.specWindowsHitNonBlank(), static_cast<std::int64_t>(testCase.expected.size()));
            // One drain step per hit: every window that finds a token drains exactly once.
            EXPECT_EQ(drainSteps, manager.specWindowsHitNonBlank());
        }
    }
}

// One token heard at frame 2 of the second 14-frame chunk (its burst starts
// at stream frame 15), or nothing.
EncodedChunks workedExampleChunks(bool withToken) {
    // 15 frames of leading silence put the burst at stream frame 15, frame 1 of the second chunk.
    // The token is timed one frame later, at 16.
    ToneSpeechOptions options;
    options.leadingSilence = 15 * 0.08;
    const auto utterance =
        ToneSynthesiser::speakSlots({MultilingualModelSet::slotOf(static_cast<std::int32_t>(the))}, options);
    if (withToken) return encodeSpeech(utterance.samples);
    // Silence of the same length, so the chunk count and sizes match the token case.
    return encodeSpeech(std::vector<float>(utterance.samples.size(), 0.0f));
}

// Decodes chunk 1 after chunk 0. When blank, its 14 frames give windows 0–7 and 8–13, each with
// one prediction-network call and one batched call. With the token on chunk frame 2, the windows
// are 0–7 (a hit at row 2 with one drain call), 3–10 and 11–13: three calls of each kind plus one
// drain.
TEST(StreamingNemotronMultilingualSpeculativeScan, WorkedExampleOfFourteenFramesInWindowsOfEight) {
    const ScanFolder folder = scanFolders()[5];  // b3b1, K 8
    ASSERT_EQ(folder.options.batchedFrames, 8);
    struct Case {
        bool token;
        std::int64_t decoderCalls, batchedCalls, drainCalls;
        std::int64_t total, allBlank, hits;
    };
    for (const Case& item : {Case{false, 2, 2, 0, 2, 2, 0}, Case{true, 3, 3, 1, 3, 2, 1}}) {
        SCOPED_TRACE(item.token ? "a token at frame 2" : "blank throughout");
        const auto chunks = workedExampleChunks(item.token);
        ASSERT_EQ(chunks[1].encoded->shape()[2], 14);
        Manager manager(nullptr);
        manager.loadModels(folderOf(folder));
        manager.decodeEncoderOutput(chunks[0].encoded, chunks[0].projection, true);
        const std::int64_t total = manager.specWindowsTotal();
        const std::int64_t allBlank = manager.specWindowsAllBlank();
        const std::int64_t hits = manager.specWindowsHitNonBlank();
        // Counting starts after chunk 0, so the tally holds chunk 1 alone; the total check shows
        // no other model ran.
        MLPredictionTally tally;
        manager.decodeEncoderOutput(chunks[1].encoded, chunks[1].projection, true);
        EXPECT_EQ(tally.count(decoderBundle), item.decoderCalls);
        EXPECT_EQ(tally.count(batchedBundle), item.batchedCalls);
        EXPECT_EQ(tally.count("decoder_joint_noencproj.mlmodelc"), item.drainCalls);
        EXPECT_EQ(tally.total(), item.decoderCalls + item.batchedCalls + item.drainCalls);
        EXPECT_EQ(manager.specWindowsTotal() - total, item.total);
        EXPECT_EQ(manager.specWindowsAllBlank() - allBlank, item.allBlank);
        EXPECT_EQ(manager.specWindowsHitNonBlank() - hits, item.hits);
        const auto timings = manager.accumulatedTokenTimings();
        if (item.token) {
            ASSERT_EQ(timings.size(), 1u);
            // Chunk 0's 14 frames plus chunk frame 2.
            EXPECT_EQ(frameOf(timings[0]), 16);
        } else {
            EXPECT_TRUE(timings.empty());
        }
    }
}

// One manager is reloaded from K 4, K 8, then K 4 folders. The counters carry over reloads, hence
// the differences. 14 frames split as 4 + 4 + 4 + 2 or 8 + 6.
TEST(StreamingNemotronMultilingualSpeculativeScan, AReloadWithAnotherWindowSizeScansInWindowsOfTheNewSize) {
    // 14 blank frames: four windows of 4 frames, or two of 8.
    const auto chunks = workedExampleChunks(false);
    Manager manager(nullptr);
    for (const auto& [folder, windows] :
         {std::pair{scanFolders()[0], 4}, std::pair{scanFolders()[5], 2}, std::pair{scanFolders()[4], 4}}) {
        SCOPED_TRACE(folder.name);
        manager.loadModels(folderOf(folder));
        const std::int64_t before = manager.specWindowsTotal();
        MLPredictionTally tally;
        manager.decodeEncoderOutput(chunks[1].encoded, chunks[1].projection, true);
        EXPECT_EQ(manager.specWindowsTotal() - before, windows);
        EXPECT_EQ(tally.count(batchedBundle), windows);
    }
}

// With a joint that never predicts blank, each frame gives 10 tokens. Every window hits at row 0,
// the scan gives the first token and the drain nine more, so the next window starts on the next
// frame. Folders 0, 4, 6 and 8 cover b3b1, bare, b2 and b1.
TEST(StreamingNemotronMultilingualSpeculativeScan, AFrameGivesTenTokensScanAndDrainTogether) {
    const auto chunks = encodeSpeech(scanScript(91).utterance.samples);
    const EncodedChunks two(chunks.begin(), chunks.begin() + 2);
    const std::int64_t frames = two[0].encoded->shape()[2] + two[1].encoded->shape()[2];
    MultilingualSetOptions neverBlank;
    neverBlank.neverBlank = true;
    Manager greedy(nullptr);
    greedy.loadModels(decodeFolder("bare-never-blank", {"decoder", "joint"}, neverBlank));
    const StreamTokens expected = decodeChunks(greedy, two);
    // Ten tokens per frame over the first two chunks.
    ASSERT_EQ(expected.ids.size(), static_cast<std::size_t>(frames * 10));
    for (const auto& base : {scanFolders()[0], scanFolders()[4], scanFolders()[6], scanFolders()[8]}) {
        ScanFolder folder = base;
        folder.name += "-never-blank";
        folder.options.neverBlank = true;
        SCOPED_TRACE(folder.name);
        Manager manager(nullptr);
        manager.loadModels(folderOf(folder));
        std::vector<std::int32_t> fed;  // the token each drain step is fed
        manager.setStepObserver([&](const Manager::StepInputs& inputs) {
            fed.push_back(static_cast<std::int32_t>(inputs.token->value(0)));
        });
        MLPredictionTally tally;
        const StreamTokens decoded = decodeChunksSpeculatively(manager, two);
        EXPECT_EQ(decoded, expected);
        // Every window hits at its first frame: the scan's token and nine
        // drained ones, none closing on a blank.
        EXPECT_EQ(manager.specWindowsHitNonBlank(), frames);
        EXPECT_EQ(manager.specWindowsAllBlank(), 0);
        ASSERT_EQ(fed.size(), static_cast<std::size_t>(frames * 9));
        // Each drain step is fed the token just before it, starting with the scan's token, so
        // fed[frame × 9 + s] equals ids[frame × 10 + s].
        for (std::int64_t frame = 0; frame < frames; ++frame)
            for (std::int64_t step = 0; step < 9; ++step)
                EXPECT_EQ(fed[static_cast<std::size_t>(frame * 9 + step)],
                          decoded.ids[static_cast<std::size_t>(frame * 10 + step)]);
        // One prediction-network call per window; the bare drain also calls it once per drain
        // step, 9 per frame.
        EXPECT_EQ(tally.count(decoderBundle) - (folder.drain == Path::bare ? frames * 9 : 0), frames);
        EXPECT_EQ(tally.count(batchedBundle), frames);
        EXPECT_EQ(manager.inspect().lastToken, decoded.ids.back());
    }
}

// SONVEXAUDIO_DISABLE_TOKEN_PREALLOC is set, yet the single drain step must use the token, length
// and frame buffers that inspect() returns. The frame is the projection buffer on b3b1 (folder 0)
// and the encoder buffer on b1 (folder 3).
TEST(StreamingNemotronMultilingualSpeculativeScan, DrainStepsFeedTheReusableInputsWhateverTheTokenSwitchSays) {
    const auto chunks = workedExampleChunks(true);
    ScopedEnvironment fresh("SONVEXAUDIO_DISABLE_TOKEN_PREALLOC", "1");
    for (const ScanFolder& folder : {scanFolders()[0], scanFolders()[3]}) {
        SCOPED_TRACE(folder.name);
        Manager manager(nullptr);
        manager.loadModels(folderOf(folder));
        const auto view = manager.inspect();
        const auto frameBuffer = folder.drain == Path::b3b1 ? view.encoderProjStepBuf : view.encoderStepBuf;
        ASSERT_TRUE(view.tokenInputBuf && view.tokenLenBuf && frameBuffer);
        std::vector<Manager::StepInputs> steps;
        manager.setStepObserver([&](const Manager::StepInputs& inputs) { steps.push_back(inputs); });
        decodeChunksSpeculatively(manager, chunks);
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].token, view.tokenInputBuf);
        EXPECT_EQ(steps[0].tokenLength, view.tokenLenBuf);
        EXPECT_EQ(steps[0].frame, frameBuffer);
        // Fed token 1, the scan's token at the hit.
        EXPECT_EQ(steps[0].token->value(0), static_cast<double>(the));
    }
}

// Projections rewritten as float16 must decode like the float32 greedy reference, both through the
// scan on folder 5 and without the scan through greedy B3+B1 steps on the same folder.
TEST(StreamingNemotronMultilingualSpeculativeScan, AFloat16ProjectionIsReadByTypeInTheWindowAndTheDrain) {
    const auto chunks = encodeSpeech(scanScript(101).utterance.samples);
    Manager greedy(nullptr);
    greedy.loadModels(bareGreedyFolder());
    const StreamTokens expected = decodeChunks(greedy, chunks);
    // The same projections as float16 arrays.
    EncodedChunks halves = chunks;
    for (auto& chunk : halves) {
        const auto& shape = chunk.projection->shape();
        chunk.projection = makeArray(shape, elements(*chunk.projection), MLMultiArrayDataType::float16);
    }
    const ScanFolder folder = scanFolders()[5];  // drains on the projection
    Manager manager(nullptr);
    manager.loadModels(folderOf(folder));
    EXPECT_EQ(decodeChunksSpeculatively(manager, halves), expected);
    // The greedy steps read it alike on the B3+B1 path.
    Manager greedyOnProjection(nullptr);
    greedyOnProjection.loadModels(folderOf(folder));
    std::vector<Path> paths;
    greedyOnProjection.setStepObserver([&](const Manager::StepInputs& inputs) { paths.push_back(inputs.path); });
    EXPECT_EQ(decodeChunks(greedyOnProjection, halves), expected);
    EXPECT_FALSE(paths.empty());
    EXPECT_TRUE(std::all_of(paths.begin(), paths.end(), [](Path path) { return path == Path::b3b1; }));
}

// An empty chunk runs no model and opens no window. Projections one frame short or 639 wide are
// refused before any prediction. Batched logits in int32 are refused, with no token kept.
TEST(StreamingNemotronMultilingualSpeculativeScan, NoFramesNoCallsAndUnreadableInputsAreRefused) {
    const ScanFolder folder = scanFolders()[0];
    Manager manager(nullptr);
    manager.loadModels(folderOf(folder));
    {
        MLPredictionTally tally;
        manager.decodeEncoderOutput(
            MLMultiArray::make({1, MultilingualModelSet::encoderWidth, 0}, MLMultiArrayDataType::float32),
            MLMultiArray::make({1, 0, projectionWidth}, MLMultiArrayDataType::float32), true);
        EXPECT_EQ(tally.total(), 0);
        EXPECT_EQ(manager.specWindowsTotal(), 0);
    }
    const auto chunks = workedExampleChunks(true);
    const auto& chunk = chunks[1];
    // A projection one frame short of the chunk, or not 640 wide.
    const auto& shape = chunk.projection->shape();
    const auto values = elements(*chunk.projection);
    // Drops the last 640 values, i.e. the chunk's last frame.
    const auto shorter = makeArray({1, shape[1] - 1, projectionWidth},
                                   std::vector<float>(values.begin(), values.end() - projectionWidth));
    const auto narrower = makeArray({1, shape[1], projectionWidth - 1},
                                    std::vector<float>(static_cast<std::size_t>(shape[1] * (projectionWidth - 1))));
    for (const auto& projection : {shorter, narrower}) {
        MLPredictionTally tally;
        expectJointFailure([&] { manager.decodeEncoderOutput(chunk.encoded, projection, true); });
        EXPECT_EQ(tally.total(), 0);
    }
    // Batched logits of a type the scan cannot read: nothing committed, the
    // window counted.
    Manager int32Logits(nullptr);
    MultilingualSetOptions options = windowOf(4, MLMultiArrayDataType::int32);
    // A folder whose batched joint gives int32 logits, with K 4.
    int32Logits.loadModels(decodeFolder("speculative-int32", {"decoder", "joint", "joint_noencproj_batched"}, options));
    expectJointFailure([&] { int32Logits.decodeEncoderOutput(chunk.encoded, chunk.projection, true); });
    EXPECT_TRUE(int32Logits.accumulatedTokenIds().empty());
    EXPECT_EQ(int32Logits.specWindowsTotal(), 0);
}

// Uses folder 3 (b1, K 4). A fault armed on decoder_joint.mlmodelc makes the hit's drain fail in
// chunk 1. The chunk must leave no token, no frame advance, and the earlier decoder state and last
// token, while its window stays counted. Decoding the chunk again then gives its token.
TEST(StreamingNemotronMultilingualSpeculativeScan, ADrainThatFailsLeavesTheStreamAsItWasAndCountsItsWindows) {
    const auto chunks = workedExampleChunks(true);
    const ScanFolder folder = scanFolders()[3];  // b1, K 4
    Manager manager(nullptr);
    manager.loadModels(folderOf(folder));
    manager.decodeEncoderOutput(chunks[0].encoded, chunks[0].projection, true);
    const auto before = manager.inspect();
    const std::int64_t total = manager.specWindowsTotal();
    {
        const platform::ml::MLPredictionFault fault("decoder_joint.mlmodelc", 0);
        EXPECT_THROW(manager.decodeEncoderOutput(chunks[1].encoded, chunks[1].projection, true),
                     platform::ml::MLModelError);
        // fired() confirms the throw came from the armed fault.
        EXPECT_TRUE(fault.fired());
    }
    // The hit's token was emitted before the drain failed, and is dropped
    // with the chunk; the window that found it stays counted.
    EXPECT_TRUE(manager.accumulatedTokenIds().empty());
    // Still chunk 0's 14 frames: the failed chunk did not move the stream on.
    EXPECT_EQ(manager.absoluteFrameBase(), 14);
    EXPECT_EQ(manager.inspect().hState, before.hState);
    EXPECT_EQ(manager.inspect().lastToken, before.lastToken);
    EXPECT_EQ(manager.specWindowsTotal() - total, 1);
    EXPECT_EQ(manager.specWindowsHitNonBlank(), 1);
    // Decoded again, the chunk gives its token.
    manager.decodeEncoderOutput(chunks[1].encoded, chunks[1].projection, true);
    EXPECT_EQ(manager.accumulatedTokenIds(), std::vector<std::int64_t>{the});
}

TEST(StreamingNemotronMultilingualSpeculativeScan, AHitWithoutADrainPathFailsAfterItsWindow) {
    // The prediction network and the batched joint alone: the scan runs, but
    // a hit frame has no model to drain it on.
    const auto chunks = workedExampleChunks(true);
    // The scan finds the token in chunk 1's first window, then fails for want of a drain path. The
    // hit stays counted and no token is kept.
    Manager manager(nullptr);
    manager.loadModels(decodeFolder("speculative-no-drain-k4", {"decoder", "joint_noencproj_batched"}, windowOf(4)));
    manager.decodeEncoderOutput(chunks[0].encoded, chunks[0].projection, true);
    try {
        manager.decodeEncoderOutput(chunks[1].encoded, chunks[1].projection, true);
        ADD_FAILURE() << "the hit was drained";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(),
                     "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or bare "
                     "decoder+joint");
    }
    EXPECT_EQ(manager.specWindowsHitNonBlank(), 1);
    EXPECT_TRUE(manager.accumulatedTokenIds().empty());
}

// Stand-ins for one of the folder's models with an output it cannot use:
// the prediction network without "h_out", the argmax model (answering
// "▁the") without "c_out", or with a "token_id" of no element.
enum class Broken { decoderWithoutH, argmaxWithoutC, argmaxWithoutTokenId };

// Writes a compiled model with the decode step's inputs but one output missing or empty. The
// decoder variant gives a zero decoder_out and c_out only. The argmax variants also take one
// encoder frame and give h_out, plus token_id as either id 1 in shape {1, 1, 1} or an empty {0}
// array; c_out comes only in the empty case.
void writeBrokenModel(const std::filesystem::path& bundle, Broken broken) {
    platform::ml::GraphBuilder graph;
    constexpr auto i32 = MLMultiArrayDataType::int32;
    constexpr auto f32 = MLMultiArrayDataType::float32;
    graph.addInput("token", i32, {1, 1});
    graph.addInput("token_length", i32, {1});
    const auto h = graph.addInput("h_in", f32, {2, 1, 640});
    const auto c = graph.addInput("c_in", f32, {2, 1, 640});
    if (broken == Broken::decoderWithoutH) {
        graph.addOutput("decoder_out", graph.literal({1, 640, 1}, std::vector<float>(640, 0.0f)));
        graph.addOutput("c_out", graph.identity(c));
    } else {
        graph.addInput("encoder", f32, {1, MultilingualModelSet::encoderWidth, 1});
        if (broken == Broken::argmaxWithoutTokenId)
            graph.addOutput("token_id", graph.intLiteral({0}, {}));
        else
            graph.addOutput("token_id", graph.intLiteral({1, 1, 1}, {static_cast<std::int32_t>(the)}));
        graph.addOutput("h_out", graph.identity(h));
        if (broken == Broken::argmaxWithoutTokenId) graph.addOutput("c_out", graph.identity(c));
    }
    // The fixture's bundle is removed first, so no file of the working model stays beside the new
    // graph.
    std::filesystem::remove_all(bundle);
    graph.writeCompiled(bundle);
}

// Each case breaks one model of a fresh folder holding the prediction network, joint, argmax model
// and batched joint, then decodes chunk 1 alone. A broken prediction network fails before any
// window opens. A broken argmax model fails in the drain, after the hit window is counted. Neither
// leaves a token.
TEST(StreamingNemotronMultilingualSpeculativeScan, AnOutputItCannotUseFailsWithItsStepsMessage) {
    const auto chunks = workedExampleChunks(true);
    struct Case {
        const char* model;
        Broken broken;
        const char* message;
        std::int64_t windows;  // examined before the failure
    };
    for (const Case& item : {Case{"decoder", Broken::decoderWithoutH, "Speculative decoder failed", 0},
                             Case{"decoder_joint_argmax", Broken::argmaxWithoutC, "Drain B2 failed", 1},
                             Case{"decoder_joint_argmax", Broken::argmaxWithoutTokenId, "Drain B2 failed", 1}}) {
        SCOPED_TRACE(std::string(item.model) + " " + std::to_string(static_cast<int>(item.broken)));
        std::vector<std::string> items = testing::MultilingualFolders::minimal();
        for (const char* model : {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"})
            items.push_back(std::string(model) + ".mlmodelc");
        // Fresh each time, since the broken bundle overwrites the folder's copy.
        const auto folder = testing::MultilingualFolders::fresh("speculative-broken-output", 1120, items);
        writeBrokenModel(folder / (std::string(item.model) + ".mlmodelc"), item.broken);
        Manager manager(nullptr);
        manager.loadModels(folder);
        try {
            manager.decodeEncoderOutput(chunks[1].encoded, chunks[1].projection, true);
            ADD_FAILURE() << "the chunk was decoded";
        } catch (const ASRError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("ASR processing failed: ") + item.message);
        }
        EXPECT_EQ(manager.specWindowsTotal(), item.windows);
        EXPECT_TRUE(manager.accumulatedTokenIds().empty());
    }
}

}  // namespace
}  // namespace sonvex
