// The greedy decode of the multilingual recogniser: the choice of decode
// path, the four paths over tone speech, the symbol cap, the reused step
// inputs and a chunk that fails part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronVocabularyBias.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualDecodeRuns.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"

namespace sonvex {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;
using Path = Manager::DecodePath;
using testing::ScopedEnvironment;

// The model with no encoder projection wins outright. Unbiased, the order is argmax, then
// decoder_joint, then the bare pair. Biased, argmax is passed over for decoder_joint or the bare
// pair and is used only when neither is loaded.
TEST(StreamingNemotronMultilingualGreedyDecode, PathChoiceFollowsThePreferenceOrderWithAndWithoutABias) {
    struct Row {
        const char* name;
        // Which decode models are loaded, in the order DecodePathModels takes them ahead of the
        // bias flag.
        bool noEncProj, argmax, decoderJoint, barePair;
        std::optional<Path> plain, biased;  // none: no path
    };
    const std::vector<Row> rows{
        {"projection model with a projection", true, true, true, true, Path::b3b1, Path::b3b1},
        {"projection model alone", true, false, false, false, Path::b3b1, Path::b3b1},
        {"every fused model", false, true, true, true, Path::b2, Path::b1},
        {"argmax and bare pair", false, true, false, true, Path::b2, Path::bare},
        {"argmax alone", false, true, false, false, Path::b2, Path::b2},
        {"decoder_joint and bare pair", false, false, true, true, Path::b1, Path::b1},
        {"bare pair alone", false, false, false, true, Path::bare, Path::bare},
        {"nothing", false, false, false, false, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        for (const bool bias : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (bias ? ", biased" : ""));
            const Manager::DecodePathModels models{row.noEncProj, row.argmax, row.decoderJoint, row.barePair, bias};
            const auto expected = bias ? row.biased : row.plain;
            // A row with no path must throw ASRError naming the models that some path needs.
            if (expected) {
                EXPECT_EQ(Manager::chooseDecodePath(models), *expected);
            } else {
                try {
                    Manager::chooseDecodePath(models);
                    ADD_FAILURE() << "a path was chosen";
                } catch (const ASRError& error) {
                    EXPECT_STREQ(error.what(),
                                 "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or "
                                 "bare decoder+joint");
                }
            }
        }
    }
}

// Any value disables preallocation, even an empty one or '0'; only an unset variable leaves it on.
TEST(StreamingNemotronMultilingualGreedyDecode, TokenPreallocationSwitchIsThePresenceOfTheVariable) {
    constexpr const char* name = "SONVEXAUDIO_DISABLE_TOKEN_PREALLOC";
    {
        ScopedEnvironment unset(name, std::nullopt);
        EXPECT_FALSE(Manager::tokenPreallocationDisabled());
    }
    for (const char* value : {"", "0", "1", "false"}) {
        ScopedEnvironment set(name, value);
        EXPECT_TRUE(Manager::tokenPreallocationDisabled()) << "'" << value << "'";
    }
    // Read afresh: removing it takes effect at once.
    ScopedEnvironment unset(name, std::nullopt);
    EXPECT_FALSE(Manager::tokenPreallocationDisabled());
}

// --- The greedy decode over tone speech ---

using korvane::tools::MultilingualModelSet;
using korvane::tools::MultilingualSetOptions;
using platform::ml::MLMultiArrayDataType;
using testing::decodeChunks;
using testing::decodeFolder;
using testing::EncodedChunks;
using testing::encodeSpeech;
using testing::frameOf;
using testing::StreamTokens;

// A folder whose decode models make the greedy steps take one path.
struct PathFolder {
    std::string name;
    std::vector<std::string> models;
    Path plain;   // the path of every step without a bias
    Path biased;  // and with one
    // The set-building options; left at their defaults, the logits are float32.
    MultilingualSetOptions options{};
};

// Options for a set whose logits outputs are float16, so the paths that read logits exercise the
// half-precision read.
MultilingualSetOptions float16Logits() {
    MultilingualSetOptions options;
    options.logitsType = MLMultiArrayDataType::float16;
    return options;
}

// Options for a set that never emits the blank, so every frame runs until the per-frame symbol cap
// stops it.
MultilingualSetOptions neverBlank() {
    MultilingualSetOptions options;
    options.neverBlank = true;
    return options;
}

// Every folder variant, each with float32 logits; those whose paths read
// logits again with float16 ones.
std::vector<PathFolder> pathFolders() {
    // Tests pick folders by index. The copies are appended after these four, which gives b3b1, b2,
    // b1, bare, b3b1-f16, b1-f16, bare-f16.
    std::vector<PathFolder> folders{
        {"b3b1", {"decoder", "joint", "decoder_joint_noencproj"}, Path::b3b1, Path::b3b1},
        // The bias takes the bare pair: the argmax model cannot be biased.
        {"b2", {"decoder", "joint", "decoder_joint_argmax"}, Path::b2, Path::bare},
        {"b1", {"decoder_joint"}, Path::b1, Path::b1},
        {"bare", {"decoder", "joint"}, Path::bare, Path::bare},
    };
    // b2 is skipped because its unbiased steps don't read logits.
    for (const std::string name : {"b3b1", "b1", "bare"}) {
        // Iterates over a copy, because push_back on folders can reallocate and invalidate a loop
        // over it.
        for (const PathFolder& folder : std::vector<PathFolder>(folders)) {
            if (folder.name != name) continue;
            PathFolder half = folder;
            half.name += "-f16";
            half.options = float16Logits();
            folders.push_back(half);
        }
    }
    return folders;
}

std::filesystem::path folderOf(const PathFolder& folder) {
    return decodeFolder(folder.name, folder.models, folder.options);
}

// The paths the steps of a decode took.
struct PathLog {
    std::vector<Path> paths;
    // Records each step's path. The observer captures this, so the log must outlive the decodes it
    // watches.
    void attach(Manager& manager) {
        manager.setStepObserver([this](const Manager::StepInputs& inputs) { paths.push_back(inputs.path); });
    }
    bool allOn(Path path) const {
        // An empty log never counts, so a decode that took no step fails the check.
        return !paths.empty() && std::all_of(paths.begin(), paths.end(), [&](Path p) { return p == path; });
    }
};

// A seeded random script over the set's whole vocabulary, a few seconds
// long, with pauses of up to two seconds.
korvane::test::ToneScript scriptOf(std::uint64_t seed) {
    korvane::test::ToneScriptOptions options;
    options.maxSamples = 100000;
    options.maxPause = 2.0;
    return korvane::test::randomToneScript(seed, MultilingualModelSet::scriptSlots(), options);
}

// Speaks the script for a seed and encodes it into the chunks the manager decodes.
EncodedChunks scriptChunks(std::uint64_t seed) { return encodeSpeech(scriptOf(seed).utterance.samples); }

// Decodes one chunk for each folder and bias setting and checks that every step took the expected
// path; a folder with no decode model must refuse the chunk.
TEST(StreamingNemotronMultilingualGreedyDecode, TheLoadedModelsChooseEveryStepsPath) {
    const auto chunks = scriptChunks(71);
    struct Row {
        std::string name;
        std::vector<std::string> models;
        bool projection;
        std::optional<Path> plain, biased;  // none: no path
    };
    // The second b3b1 row passes no projection, so its steps fall back to the bare decoder and
    // joint loaded beside the projection model.
    const std::vector<Row> rows{
        {"b3b1", {"decoder", "joint", "decoder_joint_noencproj"}, true, Path::b3b1, Path::b3b1},
        {"b3b1", {"decoder", "joint", "decoder_joint_noencproj"}, false, Path::bare, Path::bare},
        {"argmax-b1", {"decoder_joint_argmax", "decoder_joint"}, true, Path::b2, Path::b1},
        {"b2", {"decoder", "joint", "decoder_joint_argmax"}, true, Path::b2, Path::bare},
        // Without a logits model beside it no bias is built.
        {"argmax", {"decoder_joint_argmax"}, true, Path::b2, Path::b2},
        {"b1", {"decoder_joint"}, true, Path::b1, Path::b1},
        {"bare", {"decoder", "joint"}, true, Path::bare, Path::bare},
        {"none", {}, true, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        for (const bool bias : {false, true}) {
            SCOPED_TRACE(row.name + (row.projection ? "" : ", no projection") + (bias ? ", biased" : ""));
            Manager manager(nullptr);
            manager.loadModels(decodeFolder(row.name, row.models));
            if (bias) manager.setCustomVocabulary({CustomVocabularyTerm("new york")});
            PathLog log;
            log.attach(manager);
            const auto& chunk = chunks[0];
            const auto expected = bias ? row.biased : row.plain;
            if (expected) {
                // A row without projection passes null in its place.
                manager.decodeEncoderOutput(chunk.encoded, row.projection ? chunk.projection : nullptr);
                EXPECT_TRUE(log.allOn(*expected));
                continue;
            }
            try {
                // The projection is passed here, yet with no decode model the chunk is still
                // refused.
                manager.decodeEncoderOutput(chunk.encoded, chunk.projection);
                ADD_FAILURE() << "a path was taken";
            } catch (const ASRError& error) {
                EXPECT_STREQ(error.what(),
                             "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or bare "
                             "decoder+joint");
            }
            // A chunk without frames makes no step.
            manager.decodeEncoderOutput(platform::ml::MLMultiArray::make({1, 64, 0}, MLMultiArrayDataType::float32),
                                        nullptr);
            // The zero-frame chunk leaves the base at 0 and logs no step, so the refused chunk
            // before it advanced nothing either.
            EXPECT_EQ(manager.absoluteFrameBase(), 0);
            EXPECT_TRUE(log.paths.empty());
        }
    }
}

// For three seeds, every folder, float16 copies included, must decode the ground-truth ids at the
// ground-truth frames. Every folder's decode must also equal the first folder's exactly, timings
// included.
TEST(StreamingNemotronMultilingualGreedyDecode, EveryPathReadsBackSeededScriptsWithTheSameTokensAndTimings) {
    for (const std::uint64_t seed : {11u, 12u, 13u}) {
        const auto script = scriptOf(seed);
        const auto chunks = encodeSpeech(script.utterance.samples);
        const auto truth = korvane::test::multilingual::truthOf(script.utterance);
        std::optional<StreamTokens> first;
        for (const PathFolder& folder : pathFolders()) {
            SCOPED_TRACE(script.description() + ", " + folder.name);
            Manager manager(nullptr);
            manager.loadModels(folderOf(folder));
            PathLog log;
            log.attach(manager);
            const StreamTokens decoded = decodeChunks(manager, chunks);
            EXPECT_TRUE(log.allOn(folder.plain));
            // The set speaks each token a frame after its burst begins.
            std::vector<std::int64_t> frames;
            // frameOf gives the frame a timing starts on; for example, a burst beginning at frame
            // 142 is heard at 143, and 143 - 1 recovers the truth's 142.
            for (const TokenTiming& timing : decoded.timings) frames.push_back(frameOf(timing) - 1);
            EXPECT_EQ(decoded.ids, truth.ids);
            EXPECT_EQ(frames, truth.frames);
            // The first folder's decode is the reference for the rest.
            if (!first) first = decoded;
            EXPECT_EQ(decoded, *first);
        }
    }
}

// With two terms set, every folder's biased path must give identical tokens and timings, whether
// the logits come from decoder_joint, the projection model or the bare joint, in float32 or
// float16.
TEST(StreamingNemotronMultilingualGreedyDecode, EveryLogitsPathChoosesAlikeUnderAVocabularyBias) {
    const auto chunks = scriptChunks(21);
    std::optional<StreamTokens> first;
    for (const PathFolder& folder : pathFolders()) {
        SCOPED_TRACE(folder.name);
        Manager manager(nullptr);
        manager.loadModels(folderOf(folder));
        manager.setCustomVocabulary({CustomVocabularyTerm("new york"), CustomVocabularyTerm("the korvane")});
        ASSERT_TRUE(manager.inspect().vocabularyBias);
        PathLog log;
        log.attach(manager);
        const StreamTokens decoded = decodeChunks(manager, chunks);
        EXPECT_TRUE(log.allOn(folder.biased));
        // A decode that emitted nothing would agree trivially, so an empty result is ruled out.
        EXPECT_FALSE(decoded.ids.empty());
        if (!first) first = decoded;
        EXPECT_EQ(decoded, *first);
    }
}

// With the blank never chosen, each frame is cut off by the symbol cap. The token fed to each step
// must be the one emitted just before it, across frame and chunk boundaries.
TEST(StreamingNemotronMultilingualGreedyDecode, AFrameGivesAtMostTenTokensAndTheNextStartsFromTheTenth) {
    const auto chunks = scriptChunks(31);
    // The frames in the first two chunks, the only ones decoded here.
    const std::int64_t frames = chunks[0].encoded->shape()[2] + chunks[1].encoded->shape()[2];
    const EncodedChunks two(chunks.begin(), chunks.begin() + 2);
    std::optional<std::vector<std::int64_t>> first;
    for (PathFolder folder : pathFolders()) {
        // The float16 copies are skipped; the four float32 folders cover each path once.
        if (folder.options.logitsType != MLMultiArrayDataType::float32) continue;
        folder.name += "-never-blank";
        folder.options = neverBlank();
        SCOPED_TRACE(folder.name);
        Manager manager(nullptr);
        manager.loadModels(folderOf(folder));
        std::vector<std::int32_t> fed;  // the token fed at each step
        manager.setStepObserver([&](const Manager::StepInputs& inputs) {
            // Reads the token input array's first element, the token id the step is fed.
            fed.push_back(static_cast<std::int32_t>(inputs.token->value(0)));
        });
        const StreamTokens decoded = decodeChunks(manager, two);
        // Each frame gives exactly the cap of 10 tokens; two 14-frame chunks, for example, would
        // give 280.
        ASSERT_EQ(decoded.ids.size(), static_cast<std::size_t>(frames * 10));
        // Every step emits, so steps and tokens pair one to one.
        ASSERT_EQ(fed.size(), decoded.ids.size());
        for (std::size_t index = 0; index < decoded.ids.size(); ++index) {
            // Ten tokens per frame, frame after frame, across the chunk seam.
            EXPECT_EQ(frameOf(decoded.timings[index]), static_cast<std::int64_t>(index / 10));
            // Each step is fed the token before it, the 10th of a frame
            // included.
            if (index > 0) {
                EXPECT_EQ(fed[index], decoded.ids[index - 1]) << "step " << index;
            }
        }
        // The stored last token is the final one emitted, ready to feed the next chunk's first
        // step.
        EXPECT_EQ(manager.inspect().lastToken, decoded.ids.back());
        if (!first) first = decoded.ids;
        EXPECT_EQ(decoded.ids, *first);
    }
}

// Each float32 folder's steps must be fed the manager's own step buffers: the frame buffer always,
// and the token and token-length buffers unless the switch is set.
TEST(StreamingNemotronMultilingualGreedyDecode, StepsReuseThePreallocatedInputsUnlessTheSwitchAsksForNewTokenArrays) {
    const auto chunks = scriptChunks(41);
    for (const PathFolder& folder : pathFolders()) {
        if (folder.options.logitsType != MLMultiArrayDataType::float32) continue;
        for (const bool fresh : {false, true}) {
            SCOPED_TRACE(folder.name + (fresh ? ", new token arrays" : ""));
            ScopedEnvironment variable("SONVEXAUDIO_DISABLE_TOKEN_PREALLOC",
                                       fresh ? std::optional<std::string>("0") : std::nullopt);
            Manager manager(nullptr);
            manager.loadModels(folderOf(folder));
            const auto view = manager.inspect();
            // b3b1 steps are fed the projected frame; the other paths get the encoder frame.
            const auto frameBuffer = folder.plain == Path::b3b1 ? view.encoderProjStepBuf : view.encoderStepBuf;
            ASSERT_TRUE(view.tokenInputBuf && view.tokenLenBuf && frameBuffer);
            std::vector<Manager::StepInputs> steps;
            manager.setStepObserver([&](const Manager::StepInputs& inputs) { steps.push_back(inputs); });
            decodeChunks(manager, {chunks[0], chunks[1]});
            // The bound is above the 28 frames of the two 14-frame chunks.
            ASSERT_GT(steps.size(), 28u);
            std::set<const void*> tokens;
            for (const auto& step : steps) {
                EXPECT_EQ(step.frame, frameBuffer);
                // A pointer comparison: with preallocation on, every step gets the same token
                // array object.
                EXPECT_EQ(step.token == view.tokenInputBuf, !fresh);
                EXPECT_EQ(step.tokenLength == view.tokenLenBuf, !fresh);
                // Counts distinct addresses. The copies in steps keep every array alive, so a new
                // array can't reuse a freed address, and each step counts once.
                tokens.insert(step.token.get());
                // Each step feeds exactly one token, whether the buffer is reused or new.
                EXPECT_EQ(step.tokenLength->value(0), 1.0);
            }
            // Kept alive by the log, new arrays are new objects.
            EXPECT_EQ(tokens.size(), fresh ? steps.size() : 1u);
        }
    }
}

// A reference stream decoded cleanly is compared with one whose chunks are made to fail mid-decode
// and are then decoded again.
TEST(StreamingNemotronMultilingualGreedyDecode, AChunkThatFailsPartWayLeavesTheStreamAsItWas) {
    const auto chunks = scriptChunks(51);
    const PathFolder b1{"b1", {"decoder_joint"}, Path::b1, Path::b1};
    const std::vector<CustomVocabularyTerm> terms{CustomVocabularyTerm("new york")};
    Manager clean(nullptr);
    clean.loadModels(folderOf(b1));
    clean.setCustomVocabulary(terms);
    const StreamTokens expected = decodeChunks(clean, chunks);

    Manager manager(nullptr);
    manager.loadModels(folderOf(b1));
    manager.setCustomVocabulary(terms);
    int failures = 0;
    for (const auto& chunk : chunks) {
        // A snapshot of everything a failed chunk must leave untouched: decoder state, last token,
        // bias tail, token history and frame base.
        const auto before = manager.inspect();
        const auto tail = before.vocabularyBias->tail();
        const auto ids = manager.accumulatedTokenIds();
        const auto timings = manager.accumulatedTokenTimings();
        const std::int64_t base = manager.absoluteFrameBase();
        {
            // A chunk of 14 frames that reaches its 16th step has emitted
            // tokens before it.
            const platform::ml::MLPredictionFault fault("decoder_joint.mlmodelc", 15);
            try {
                manager.decodeEncoderOutput(chunk.encoded, chunk.projection);
            } catch (const platform::ml::MLModelError&) {}
            if (fault.fired()) {
                ++failures;
                const auto after = manager.inspect();
                // A failed chunk must leave the stream exactly as it was; none of its partly
                // decoded tokens may remain.
                EXPECT_EQ(manager.accumulatedTokenIds(), ids);
                EXPECT_EQ(manager.accumulatedTokenTimings(), timings);
                EXPECT_EQ(manager.absoluteFrameBase(), base);
                EXPECT_EQ(after.hState, before.hState);
                EXPECT_EQ(after.cState, before.cState);
                EXPECT_EQ(after.lastToken, before.lastToken);
                EXPECT_EQ(after.vocabularyBias->tail(), tail);
            }
            // A chunk the fault never reached decoded normally and is kept as it is.
            if (!fault.fired()) continue;
        }
        // Decoded again, the chunk gives what it gives in a clean stream.
        manager.decodeEncoderOutput(chunk.encoded, chunk.projection);
    }
    // Guards against the fault never landing, which would leave the test proving nothing.
    EXPECT_GT(failures, 0);
    // After the retries, the stream must match the clean decode, token for token and timing for
    // timing.
    EXPECT_EQ(StreamTokens({manager.accumulatedTokenIds(), manager.accumulatedTokenTimings()}), expected);
}

// A decode whose first step must fail with the message, leaving the stream
// as it was.
void expectStepFailure(const PathFolder& folder, const EncodedChunks& chunks, const std::string& message) {
    SCOPED_TRACE(folder.name);
    Manager manager(nullptr);
    manager.loadModels(folderOf(folder));
    const auto before = manager.inspect();
    try {
        manager.decodeEncoderOutput(chunks[0].encoded, chunks[0].projection);
        ADD_FAILURE() << "the step's outputs were read";
    } catch (const ASRError& error) {
        EXPECT_EQ(std::string(error.what()), "ASR processing failed: " + message);
    }
    // Nothing was emitted, no frame was consumed and hState is unchanged.
    EXPECT_TRUE(manager.accumulatedTokenIds().empty());
    EXPECT_EQ(manager.absoluteFrameBase(), 0);
    EXPECT_EQ(manager.inspect().hState, before.hState);
}

// Each case builds a set whose first step can't be read and expects the failing path's own
// message.
TEST(StreamingNemotronMultilingualGreedyDecode, OutputsThatCannotBeReadFailTheirPathsStep) {
    const auto chunks = scriptChunks(61);
    MultilingualSetOptions int32Logits;
    int32Logits.logitsType = MLMultiArrayDataType::int32;
    MultilingualSetOptions noH;
    noH.missingStateOutput = "h_out";
    MultilingualSetOptions noC;
    noC.missingStateOutput = "c_out";
    MultilingualSetOptions emptyTokenId;
    emptyTokenId.emptyTokenId = true;
    // No logits path can read int32 logits. A missing h_out or c_out output, or an empty token-id
    // output on the argmax model, fails that model's step. On the bare pair, a missing state
    // output fails the decoder and int32 logits fail the joint.
    const std::vector<std::pair<PathFolder, std::string>> cases{
        {{"b3b1-int32", {"decoder_joint_noencproj"}, Path::b3b1, Path::b3b1, int32Logits},
         "B3+B1 fused decoder_joint_noencproj failed"},
        {{"b1-int32", {"decoder_joint"}, Path::b1, Path::b1, int32Logits}, "Fused decoder_joint failed"},
        {{"bare-int32", {"decoder", "joint"}, Path::bare, Path::bare, int32Logits}, "Joint failed"},
        {{"b3b1-no-h", {"decoder_joint_noencproj"}, Path::b3b1, Path::b3b1, noH},
         "B3+B1 fused decoder_joint_noencproj failed"},
        {{"b2-no-c", {"decoder_joint_argmax"}, Path::b2, Path::b2, noC}, "Triple-fused decoder_joint_argmax failed"},
        {{"b2-empty", {"decoder_joint_argmax"}, Path::b2, Path::b2, emptyTokenId},
         "Triple-fused decoder_joint_argmax failed"},
        {{"b1-no-h", {"decoder_joint"}, Path::b1, Path::b1, noH}, "Fused decoder_joint failed"},
        {{"bare-no-c", {"decoder", "joint"}, Path::bare, Path::bare, noC}, "Decoder failed"},
    };
    for (const auto& [folder, message] : cases) expectStepFailure(folder, chunks, message);
}

// The first `width` channels (axis 1) or features (axis 2) of a rank-3
// array, zeros past its own.
std::shared_ptr<platform::ml::MLMultiArray> resized(const platform::ml::MLMultiArray& source, std::size_t axis,
                                                    std::int64_t width) {
    // Only the chosen axis changes. The batch size stays the source's, but only batch index 0 is
    // copied, row-major over axes 1 and 2.
    std::vector<std::int64_t> shape = source.shape();
    shape[axis] = width;
    std::vector<float> values;
    for (std::int64_t i = 0; i < shape[1]; ++i) {
        for (std::int64_t j = 0; j < shape[2]; ++j) {
            const std::vector<std::int64_t> index{0, i, j};
            // Past the source's width on the resized axis the value is 0; a narrower width simply
            // drops the tail.
            const bool inside = (axis == 1 ? i : j) < source.shape()[axis];
            values.push_back(inside ? static_cast<float>(source.value(index)) : 0.0f);
        }
    }
    return platform::ml::testing::makeArray(shape, values);
}

TEST(StreamingNemotronMultilingualGreedyDecode, AFrameThatDoesNotFillItsStepBufferIsRefused) {
    // Filled into the reusable buffer, a narrower frame would leave the
    // previous frame's values in the buffer's tail.
    const auto chunks = scriptChunks(63);
    const auto& chunk = chunks[0];
    const std::int64_t channels = chunk.encoded->shape()[1];
    const std::int64_t features = chunk.projection->shape()[2];
    struct Case {
        std::string name;
        std::size_t folder;  // in pathFolders()
        std::shared_ptr<platform::ml::MLMultiArray> encoded, projection;
    };
    // In pathFolders() order, index 2 is b1, which fills the encoder step buffer, and index 0 is
    // b3b1, which fills the projection step buffer.
    const std::vector<Case> cases{
        {"narrower encoder frame", 2, resized(*chunk.encoded, 1, channels - 1), chunk.projection},
        {"wider encoder frame", 2, resized(*chunk.encoded, 1, channels + 1), chunk.projection},
        {"narrower projection", 0, chunk.encoded, resized(*chunk.projection, 2, features - 1)},
        {"wider projection", 0, chunk.encoded, resized(*chunk.projection, 2, features + 1)},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Manager manager(nullptr);
        const PathFolder folder = pathFolders()[item.folder];
        manager.loadModels(folderOf(folder));
        // Both step buffers exist after loading either folder, so each case really meets a
        // preallocated buffer.
        ASSERT_TRUE(manager.inspect().encoderStepBuf && manager.inspect().encoderProjStepBuf);
        const auto before = manager.inspect();
        // A width off by one in either direction is refused with the encoder's message, and the
        // frame base and hState stay as they were.
        try {
            manager.decodeEncoderOutput(item.encoded, item.projection);
            ADD_FAILURE() << "the frame was decoded";
        } catch (const ASRError& error) {
            EXPECT_STREQ(error.what(), "ASR processing failed: Encoder failed to produce output");
        }
        EXPECT_EQ(manager.absoluteFrameBase(), 0);
        EXPECT_EQ(manager.inspect().hState, before.hState);
    }
}

}  // namespace
}  // namespace sonvex
