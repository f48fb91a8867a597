// The stage-wise backbone: chunk plans, masks and rotary rows on their own,
// then the built language model fed by hand: audio rows with bursts read
// back through the head, the pack's geometry heard, the context limit,
// candidates, deferred functions and the refusals of a model outside the
// contract.
#include <gtest/gtest.h>

#include <cmath>

#include "LFM3AudioTestSupport.hpp"
#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioCoreMLBackbone.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioPrompt.hpp"
#include "Tools/AudioLanguageModels/LFM3AudioModelSet.hpp"

namespace sonvex {
namespace {

using lfm3_test::failure;

namespace fs = std::filesystem;
using korvane::tools::LFM3AudioModelSet;
using platform::ml::MLModel;
using Chunks = std::vector<LFM3AudioChunk>;
using Ids = std::vector<std::int32_t>;

// planChunks splits a run of rows into chunks of {slotStart, q, nPad}. It takes the largest
// fitting bucket first and covers any remainder with 1-row chunks. With padFirst at slot 0, as the
// cases expect, whatever is left after whole largest-bucket chunks is padded up to the smallest
// bucket that holds it and placed first.
TEST(LFM3AudioBackboneInputs, ChunkPlans) {
    const std::vector<std::int64_t> small{16, 64, 256};
    const std::vector<std::int64_t> pack{256, 64, 16, 13};
    struct Case {
        std::int64_t count;
        std::vector<std::int64_t> buckets;
        bool padFirst;
        std::int64_t slot;
        Chunks expected;
    };
    // Greedy 300 rows: 256 + 16 + 16 = 288, then twelve 1-row chunks, since 1 is used although no
    // bucket lists it.
    Chunks greedy300{{0, 256, 0}, {256, 16, 0}, {272, 16, 0}};
    for (std::int64_t s = 288; s < 300; ++s) greedy300.push_back({s, 1, 0});
    // Away from slot 0 no padding is applied, so the same greedy plan is expected, shifted by 10
    // slots.
    Chunks greedyAt10;
    for (const auto& chunk : greedy300) greedyAt10.push_back({chunk.slotStart + 10, chunk.q, 0});
    // Further expectations: bucket order and repeats do not change the plan; 1 row at slot 7 is a
    // bare 1-row chunk, but at slot 0 it is padded to 16; 53 pack rows become one 64-row chunk
    // with 11 padding; 29 unpadded rows take 16 then 13; zero rows or no buckets give no chunks.
    const Case cases[] = {
        {300, small, true, 0, {{0, 64, 20}, {64, 256, 0}}},
        {512, small, true, 0, {{0, 256, 0}, {256, 256, 0}}},
        {300, small, false, 0, greedy300},
        {300, small, true, 10, greedyAt10},
        {300, {256, 16, 256, 64, 16}, false, 0, greedy300},
        {1, small, true, 7, {{7, 1, 0}}},
        {1, small, true, 0, {{0, 16, 15}}},
        {53, pack, true, 0, {{0, 64, 11}}},
        {13, pack, true, 80, {{80, 13, 0}}},
        {29, pack, false, 80, {{80, 16, 0}, {96, 13, 0}}},
        {0, small, true, 0, {}},
        {5, {}, true, 0, {}},
    };
    for (const auto& c : cases) {
        const auto plan = LFM3AudioCoreMLBackbone::planChunks(c.count, c.buckets, c.padFirst, c.slot);
        EXPECT_EQ(plan, c.expected) << c.count << " rows at " << c.slot << (c.padFirst ? " padded" : "");
        std::int64_t rows = 0;
        // Padding rows are not real rows, so a plan must carry exactly `count` real rows, or none
        // when there are no buckets.
        for (const auto& chunk : plan) rows += chunk.q - chunk.nPad;
        EXPECT_EQ(rows, c.buckets.empty() ? 0 : c.count);
    }
}

// "o" open, "x" closed.
std::string pattern(const std::vector<std::uint16_t>& mask) {
    std::string text;
    // Any value that is neither open (0) nor `closed` shows as '?', which exposes entries a writer
    // left at the buffers' fill value of 7.
    for (const auto value : mask) text += value == 0 ? 'o' : (value == LFM3AudioBackboneInputs::closed ? 'x' : '?');
    return text;
}

TEST(LFM3AudioBackboneInputs, MaskRows) {
    std::vector<std::uint16_t> global(64, 7);
    // One row at slot 25 with 20 padding positions over 64 keys: the padding keys 0..19 and every
    // key after 25 are closed, leaving keys 20..25 open.
    LFM3AudioBackboneInputs::writeGlobalMask(global, 1, 64, 25, 20);
    EXPECT_EQ(pattern(global), std::string(20, 'x') + std::string(6, 'o') + std::string(38, 'x'));
    // At slot 70 all 64 keys precede the row, and with no padding every key is open.
    LFM3AudioBackboneInputs::writeGlobalMask(global, 1, 64, 70, 0);
    EXPECT_EQ(pattern(global), std::string(64, 'o'));
    // Padding rows see the padding up to themselves.
    std::vector<std::uint16_t> padded(2 * 4);
    LFM3AudioBackboneInputs::writeGlobalMask(padded, 2, 4, 0, 2);
    EXPECT_EQ(pattern(padded), "oxxxooxx");

    struct Case {
        std::int64_t q, fifo, window, slotStart, nPad;
        std::string expected;
    };
    const Case cases[] = {
        {1, 4, 3, 5, 0, "xxooo"},       // keys 1..5: 1 and 2 too old
        {1, 4, 3, 2, 0, "xxooo"},       // keys -2..2: the negative ones closed
        {2, 2, 16, 1, 1, "xxoxxxoo"},   // keys -1..2 per row; key 0 is padding
        {3, 0, 2, 10, 0, "oxxooxxoo"},  // the chunk's own keys only
    };
    for (const auto& c : cases) {
        // A sliding mask holds q rows of fifo + q keys: first the fifo's cached keys, which are
        // the slots just before slotStart, then the chunk's own keys.
        std::vector<std::uint16_t> mask(static_cast<std::size_t>(c.q * (c.fifo + c.q)), 7);
        LFM3AudioBackboneInputs::writeSlidingMask(mask, c.q, c.fifo, c.window, c.slotStart, c.nPad);
        EXPECT_EQ(pattern(mask), c.expected) << c.slotStart;
    }
    std::vector<std::uint16_t> tooSmall(4);
    // Both writers reject a buffer shorter than q times the key count: here 4 values against 2 ×
    // 4, and on the next line against 1 × (4 + 1).
    EXPECT_THROW(LFM3AudioBackboneInputs::writeGlobalMask(tooSmall, 2, 4, 0, 0), std::invalid_argument);
    EXPECT_THROW(LFM3AudioBackboneInputs::writeSlidingMask(tooSmall, 1, 4, 3, 5, 0), std::invalid_argument);
}

TEST(LFM3AudioBackboneInputs, RotaryRows) {
    // The second argument yields half as many inverse frequencies: 8 gives 4 entries and 1 gives
    // none.
    EXPECT_TRUE(LFM3AudioRope::make({10000, 4}, 1).invFreq.empty());
    // With theta 10000 the expected values are 10000^(-2i/8) for the 3 rotating pairs, so i = 1
    // gives 0.1; past them the entry is zero, so those columns never turn.
    const auto rope = LFM3AudioRope::make({10000, 3}, 8);
    ASSERT_EQ(rope.invFreq.size(), 4u);
    EXPECT_FLOAT_EQ(rope.invFreq[0], 1.0f);
    EXPECT_FLOAT_EQ(rope.invFreq[1], 0.1f);
    EXPECT_FLOAT_EQ(rope.invFreq[2], 0.01f);
    EXPECT_EQ(rope.invFreq[3], 0.0f);  // beyond the rotating pairs

    // Two rows from slot 0 with one padding position: positions -1 and 0.
    std::vector<std::uint16_t> cosines(16), sines(16);
    // The tables hold 2 rows of 8 float16 bit patterns, each row's second half repeating its
    // first. Row 0 sits at position -1, so its angle is -invFreq[j], and row 1 at position 0 has
    // cosine 1 and sine 0. The 1e-3 tolerance covers half precision.
    LFM3AudioBackboneInputs::writeRotary(cosines, sines, rope, 2, 0, 1);
    const auto at = [](const std::vector<std::uint16_t>& table, int row, int column) {
        return platform::ml::halfBitsToFloat(table[static_cast<std::size_t>(row * 8 + column)]);
    };
    for (int j = 0; j < 4; ++j) {
        const float angle = -rope.invFreq[static_cast<std::size_t>(j)];
        EXPECT_NEAR(at(cosines, 0, j), std::cos(angle), 1e-3) << j;
        EXPECT_EQ(at(cosines, 0, j + 4), at(cosines, 0, j));
        EXPECT_NEAR(at(sines, 0, j), std::sin(angle), 1e-3) << j;
        EXPECT_EQ(at(sines, 0, j + 4), at(sines, 0, j));
        EXPECT_EQ(at(cosines, 1, j), 1.0f);
        EXPECT_EQ(at(sines, 1, j), 0.0f);
    }
}

// ---------------------------------------------------------------------------
// The built language model.

struct Pack {
    // Each test builds its own Pack from the built model folder. stages() and head() reach into
    // the Core ML alternative of the loaded language model, and std::get throws if the load
    // produced another alternative.
    LFM3AudioModels models = LFM3AudioModels::load(lfm3_test::builtFolder());
    LFM3AudioStageMap& stages() { return std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel).stages; }
    std::shared_ptr<MLModel> head() {
        return std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel).head;
    }
    // The overload takes an edited copy of the config while reusing the pack's embedding, stages
    // and head.
    LFM3AudioCoreMLBackbone backbone() { return backbone(models.config); }
    LFM3AudioCoreMLBackbone backbone(const LFM3AudioPackConfig& config) {
        return LFM3AudioCoreMLBackbone(config, models.embedding, stages(), head());
    }
};

// Ids handed to forward as candidates to keep out. endOfChunk is not among them, so generation can
// still end; the Candidates test shows 125031 would otherwise come first.
const std::set<std::int32_t> excluded{125031, 125032, 125015, 125012};
constexpr std::int32_t endOfChunk = 125014;

// Audio rows (2048 wide) saying the slots: a burst's start row, one more row
// of it, then a silent row.
std::vector<std::uint16_t> burstRows(const std::vector<int>& slots, std::int64_t& rows) {
    // Each row is as wide as the hidden size, 2048. The visible channel is set to 32, the 31 slot
    // channels to +1 for the spoken slot and -1 elsewhere, and the start channel to 1 on a burst's
    // first row. A slot of -1 matches no channel, which gives the silent row, so each slot adds 3
    // rows.
    constexpr std::int64_t width = 2048;
    std::vector<std::uint16_t> audio;
    const auto row = [&](int slot, bool start) {
        std::vector<std::uint16_t> values(width, 0);
        values[LFM3AudioModelSet::visibleChannel] = platform::ml::floatToHalfBits(32);
        for (int s = 0; s < 31; ++s) {
            values[static_cast<std::size_t>(LFM3AudioModelSet::slotChannel + s)] =
                platform::ml::floatToHalfBits(s == slot ? 1.0f : -1.0f);
        }
        if (start) values[LFM3AudioModelSet::startChannel] = platform::ml::floatToHalfBits(1);
        audio.insert(audio.end(), values.begin(), values.end());
    };
    for (const int slot : slots) {
        row(slot, true);
        row(slot, false);
        row(-1, false);
    }
    rows = static_cast<std::int64_t>(audio.size()) / width;
    return audio;
}

// Prompt text, the audio rows, more text; then generation to the end.
Ids transcribe(LFM3AudioCoreMLBackbone& backbone, const std::vector<int>& slots, std::int64_t leadIn) {
    std::int64_t rows = 0;
    auto audio = burstRows(slots, rows);
    // Ids are char values widened to int32, and there is one placeholder per audio row for
    // idsWithAudio to replace.
    Ids ids(static_cast<std::size_t>(leadIn), 'a');
    ids.insert(ids.end(), static_cast<std::size_t>(rows), lfm3AudioPlaceholderId);
    ids.insert(ids.end(), {'b', 'c', LFM3AudioModelSet::imEndId});
    std::int32_t token =
        backbone.forward(LFM3AudioFeed::idsWithAudio(ids, std::move(audio), lfm3AudioPlaceholderId), excluded);
    Ids said;
    // Each generated token is fed back alone until endOfChunk, which is returned but never fed;
    // the cap of 64 ends a run that never reaches it.
    while (token != endOfChunk && said.size() < 64) {
        said.push_back(token);
        token = backbone.forward(LFM3AudioFeed::ids({token}), excluded);
    }
    return said;
}

Ids pieces(const std::vector<int>& slots) {
    Ids ids;
    // The expected transcript is one slot piece per burst, offset from firstSlotPieceId.
    for (const int slot : slots) ids.push_back(LFM3AudioModelSet::firstSlotPieceId + slot);
    return ids;
}

TEST(LFM3AudioCoreMLBackbone, AudioRowsAreReadBackAcrossChunksAndSpans) {
    Pack pack;
    auto backbone = pack.backbone();
    EXPECT_EQ(backbone.buckets(), (std::vector<std::int64_t>{256, 64, 16, 13}));
    const std::vector<int> slots{3, 7, 7, 30, 0, 12};
    // Lead-ins put the prompt in one padded chunk, across buckets, and past
    // the short functions' span.
    for (const std::int64_t leadIn : {0, 30, 250, 600}) {
        backbone.reset();
        EXPECT_EQ(transcribe(backbone, slots, leadIn), pieces(slots)) << leadIn;
        // The prompt holds the lead-in, 3 rows per burst (6 × 3 = 18) and the 3 closing ids. Each
        // generated token except endOfChunk adds one more slot, and the first chunk's padding
        // comes on top, staying under the largest bucket of 256.
        const std::int64_t prompt = leadIn + 18 + 3;
        const std::int64_t padding = backbone.nPad();
        EXPECT_EQ(backbone.slot(), padding + prompt + static_cast<std::int64_t>(slots.size()));
        EXPECT_LT(padding, 256);
    }
    // Nothing to say: the end at once; the placeholder is on top unless kept out.
    backbone.reset();
    EXPECT_EQ(transcribe(backbone, {}, 5), Ids{});
    EXPECT_EQ(backbone.forward(LFM3AudioFeed::ids({'d'}), {}), lfm3AudioPlaceholderId);
}

TEST(LFM3AudioCoreMLBackbone, ThePacksGeometryIsHeard) {
    Pack pack;
    struct Case {
        std::string name;
        std::function<void(LFM3AudioPackConfig&)> edit;
        std::int32_t first;
    };
    // Only the geometry changes here, and the same 40 ids plus 3 burst rows are fed. Any mismatch
    // in the rotary theta, the pair count or the sliding window that the backbone writes into its
    // tables turns the first token into '?'. Dropping first-chunk padding only changes the chunk
    // plan and still yields slot 4's piece.
    const Case cases[] = {
        {"as packed", [](LFM3AudioPackConfig&) {}, LFM3AudioModelSet::firstSlotPieceId + 4},
        {"other global rotary", [](LFM3AudioPackConfig& c) { c.rope["full"].theta = 5000; }, '?'},
        {"fewer global pairs", [](LFM3AudioPackConfig& c) { c.rope["full"].pairs = 3; }, '?'},
        {"other sliding rotary", [](LFM3AudioPackConfig& c) { c.rope["sliding"].theta = 500; }, '?'},
        {"narrower sliding window", [](LFM3AudioPackConfig& c) { c.slidingWindow = 15; }, '?'},
        {"unpadded prompt", [](LFM3AudioPackConfig& c) { c.prefill.padFirst = false; },
         LFM3AudioModelSet::firstSlotPieceId + 4},
    };
    for (const auto& c : cases) {
        auto config = pack.models.config;
        c.edit(config);
        auto backbone = pack.backbone(config);
        backbone.reset();
        std::int64_t rows = 0;
        auto audio = burstRows({4}, rows);
        Ids ids(40, 'a');
        ids.insert(ids.end(), static_cast<std::size_t>(rows), lfm3AudioPlaceholderId);
        EXPECT_EQ(
            backbone.forward(LFM3AudioFeed::idsWithAudio(ids, std::move(audio), lfm3AudioPlaceholderId), excluded),
            c.first)
            << c.name;
    }
}

TEST(LFM3AudioCoreMLBackbone, ContextFullWritesNothing) {
    Pack pack;
    auto backbone = pack.backbone();
    backbone.reset();
    // 2040 mod 256 leaves 248 rows, which are padded to 256 with 8 padding positions, so the slot
    // reaches exactly the 2048-position context.
    backbone.forward(LFM3AudioFeed::ids(Ids(2040, 'a')), excluded);
    EXPECT_EQ(backbone.slot(), 2048);
    EXPECT_EQ(backbone.nPad(), 8);
    // One more id would need position 2049, so forward refuses before writing anything and the
    // slot stays at 2048.
    EXPECT_EQ(failure([&] { backbone.forward(LFM3AudioFeed::ids({'a'}), excluded); }),
              "LFM3-Audio context full: 2049 positions needed, 2048 available");
    EXPECT_EQ(backbone.slot(), 2048);
    EXPECT_EQ(failure([&] { backbone.forward(LFM3AudioFeed::ids({}), excluded); }),
              "LFM3-Audio processing failed: empty feed");
    backbone.reset();
    EXPECT_EQ(backbone.slot(), 0);
    EXPECT_EQ(backbone.nPad(), 0);
}

TEST(LFM3AudioCoreMLBackbone, Candidates) {
    Pack pack;
    auto backbone = pack.backbone();
    backbone.reset();
    EXPECT_EQ(backbone.forward(LFM3AudioFeed::ids({'a'}), {}), 125031);
    EXPECT_EQ(backbone.forward(LFM3AudioFeed::ids({'a'}), {125031}), endOfChunk);
    // Chunk 1 kept out: chunk 0's best, the last piece, then "?".
    EXPECT_EQ(backbone.forward(LFM3AudioFeed::ids({'a'}), {125031, 125014, 125015, 125012}), 330);
    EXPECT_EQ(backbone.forward(LFM3AudioFeed::ids({'a'}), {125031, 125014, 125015, 125012, 330}), '?');
    // When every candidate the head returned is excluded, forward fails rather than pick an id.
    EXPECT_EQ(failure([&] {
                  backbone.forward(LFM3AudioFeed::ids({'a'}), {125031, 125014, 125015, 125012, '?', 0, 1, 330});
              }),
              "LFM3-Audio processing failed: head returned no candidate");
    // Without top-k geometry the chunk stride is the vocabulary size.
    auto config = pack.models.config;
    config.topk.reset();
    auto unchunked = pack.backbone(config);
    unchunked.reset();
    // The expected id is the same head candidate, 125031 - 65536 into its chunk, now offset by one
    // stride of 131072 rather than 65536.
    EXPECT_EQ(unchunked.forward(LFM3AudioFeed::ids({'a'}), {}), 131072 + 125031 - 65536);
}

TEST(LFM3AudioCoreMLBackbone, DeferredFunctionsLoadOnFirstUseAndRetryAfterAFailure) {
    Pack pack;
    int calls = 0;
    auto stages = pack.stages();
    const auto real = stages.at("0:q16_s256");
    // The wrapped loader throws on its first call and resolves the real function after that,
    // standing in for a load that fails once.
    stages.insert_or_assign("0:q16_s256", LFM3AudioStageModel::deferred([&calls, real] {
                                if (++calls == 1) throw std::runtime_error("disk went away");
                                return real.resolve();
                            }));
    LFM3AudioCoreMLBackbone backbone(pack.models.config, pack.models.embedding, stages, pack.head());
    using Spans = std::vector<std::pair<std::int64_t, bool>>;
    // Each pair is a function span and whether that function is still deferred: both q 16
    // functions start deferred, while the q 1 ones are already loaded.
    EXPECT_EQ(backbone.functionsOf(16), (Spans{{256, true}, {2048, true}}));
    EXPECT_EQ(backbone.functionsOf(1), (Spans{{256, false}, {2048, false}}));
    backbone.reset();
    // One 16-row chunk: its loader fails, nothing is written.
    EXPECT_EQ(failure([&] { backbone.forward(LFM3AudioFeed::ids(Ids(16, 'a')), excluded); }), "disk went away");
    // The failed load leaves the slot at 0; the second forward calls the loader again, succeeds
    // and writes the 16 rows.
    EXPECT_EQ(backbone.slot(), 0);
    EXPECT_EQ(failure([&] { backbone.forward(LFM3AudioFeed::ids(Ids(16, 'a')), excluded); }), "no error");
    EXPECT_EQ(backbone.slot(), 16);
    EXPECT_EQ(calls, 2);
    // Slots 0..15 needed only the 256-span function, so the 2048-span one stays deferred.
    EXPECT_EQ(backbone.functionsOf(16), (Spans{{256, false}, {2048, true}}));
    // Past the short span the long function is loaded.
    backbone.forward(LFM3AudioFeed::ids(Ids(240, 'a')), excluded);
    EXPECT_EQ(backbone.slot(), 256);
    // Starting at slot 256, past the short span, the 16-row chunk needs the 2048-span function,
    // which loads now.
    backbone.forward(LFM3AudioFeed::ids(Ids(16, 'a')), excluded);
    EXPECT_EQ(backbone.functionsOf(16), (Spans{{256, false}, {2048, false}}));
    // prepare loads the functions for a chunk size ahead of any forward, here both spans of q 13.
    backbone.prepare(13);
    EXPECT_EQ(backbone.functionsOf(13), (Spans{{256, false}, {2048, false}}));
}

// Loads one named function from a bundle in the built folder.
std::shared_ptr<MLModel> variant(const std::string& bundle, const std::string& function) {
    platform::ml::MLModelConfiguration configuration;
    configuration.setFunctionName(function);
    return MLModel::load(lfm3_test::builtFolder() / bundle, configuration);
}

// A head of `hidden` inputs whose "topk_i" has `ids` candidates of the given type.
std::shared_ptr<MLModel> headOf(std::int64_t hidden, std::int64_t ids,
                                platform::ml::MLMultiArrayDataType idType = platform::ml::MLMultiArrayDataType::int32) {
    using platform::ml::MLMultiArrayDataType;
    // The graph passes the first 8 hidden values through as topk_v shaped {1, 2, 4} and returns a
    // constant topk_i of `ids` ones. That is enough for the constructor's shape and type checks to
    // run.
    platform::ml::GraphBuilder graph;
    const auto h =
        graph.cast(graph.addInput("h", MLMultiArrayDataType::float16, {1, hidden}), MLMultiArrayDataType::float32);
    graph.addOutput("topk_v",
                    graph.cast(graph.reshape(graph.slice(h, {1}, {0}, {8}), {1, 2, 4}), MLMultiArrayDataType::float16));
    const auto indices = graph.intLiteral({1, ids}, std::vector<std::int32_t>(static_cast<std::size_t>(ids), 1));
    graph.addOutput("topk_i", idType == MLMultiArrayDataType::int32 ? indices : graph.cast(indices, idType));
    return graph.makeModel();
}

TEST(LFM3AudioCoreMLBackbone, RefusesModelsOutsideTheContract) {
    Pack pack;
    // The variants hold q 1 and 16 at span 256 only.
    auto small = pack.models.config;
    for (auto& stage : small.stages) {
        std::erase_if(stage.functions, [](const auto& f) { return f.span != 256 || (f.q != 1 && f.q != 16); });
    }
    small.prefill.buckets = {16};
    auto stagesWith = [&](const std::string& key, const std::string& bundle) {
        auto stages = pack.stages();
        // The key with its two-character stage prefix dropped names the function to load from the
        // bundle.
        const auto function = key.substr(2);
        stages.insert_or_assign(key, LFM3AudioStageModel::loaded(variant(bundle, function)));
        return stages;
    };
    EXPECT_EQ(failure([&] {
                  LFM3AudioCoreMLBackbone(small, pack.models.embedding,
                                          stagesWith("0:q1_s256", LFM3AudioModelSet::narrowStageBundle), pack.head());
              }),
              "Invalid LFM3-Audio model: tensor x holds 1024 values, expected 2048");

    // A short "onehot" serves until the slot lies beyond it.
    LFM3AudioCoreMLBackbone shortOnehot(
        small, pack.models.embedding, stagesWith("1:q1_s256", LFM3AudioModelSet::shortOnehotStageBundle), pack.head());
    shortOnehot.reset();
    // 127 ids are padded by one row into 8 chunks of 16, ending at slot 128, with the 128-position
    // onehot covering slots 0..127 exactly.
    shortOnehot.forward(LFM3AudioFeed::ids(Ids(127, 'a')), excluded);
    EXPECT_EQ(shortOnehot.slot(), 128);
    // The next id would sit at slot 128, past the onehot, so forward refuses and the slot does not
    // move.
    EXPECT_EQ(failure([&] { shortOnehot.forward(LFM3AudioFeed::ids({'a'}), excluded); }),
              "Invalid LFM3-Audio model: tensor onehot of 128 positions does not reach slot 128");
    EXPECT_EQ(shortOnehot.slot(), 128);

    struct Case {
        std::string name;
        std::function<void()> build;
        std::string expected;
    };
    const Case cases[] = {
        {"narrow table",
         [&] {
             LFM3AudioCoreMLBackbone(pack.models.config,
                                     LFM3AudioEmbeddingTable(4, 1024, std::vector<std::uint16_t>(4096)), pack.stages(),
                                     pack.head());
         },
         "Invalid LFM3-Audio model: embedding width 1024 is not the hidden size 2048"},
        {"missing stage function",
         [&] {
             auto stages = pack.stages();
             stages.erase("1:q1_s256");
             LFM3AudioCoreMLBackbone(pack.models.config, pack.models.embedding, stages, pack.head());
         },
         "LFM3-Audio model not found: backbone stage 1 function q1_s256"},
        {"no decode function",
         [&] {
             auto config = pack.models.config;
             for (auto& stage : config.stages) std::erase_if(stage.functions, [](const auto& f) { return f.q == 1; });
             LFM3AudioCoreMLBackbone(config, pack.models.embedding, pack.stages(), pack.head());
         },
         "Invalid LFM3-Audio model: pack has no decode function"},
        {"masks of another sliding cache",
         [&] {
             auto config = pack.models.config;
             // With a fifo of 8, a one-row decode mask has 8 + 1 keys, but the packed function's
             // mask_s takes 17.
             config.fifoLen = 8;
             LFM3AudioCoreMLBackbone(config, pack.models.embedding, pack.stages(), pack.head());
         },
         "Invalid LFM3-Audio model: tensor mask_s holds 17 values, expected 9"},
        {"rotary rows of another head width",
         [&] {
             auto config = pack.models.config;
             // A head width of 16 asks for 16-wide rotary rows, while the packed cos_g holds 8.
             config.headDim = 16;
             LFM3AudioCoreMLBackbone(config, pack.models.embedding, pack.stages(), pack.head());
         },
         "Invalid LFM3-Audio model: tensor cos_g holds 8 values, expected 16"},
        {"narrow head",
         [&] { LFM3AudioCoreMLBackbone(pack.models.config, pack.models.embedding, pack.stages(), headOf(1024, 8)); },
         "Invalid LFM3-Audio model: tensor h holds 1024 values, expected 2048"},
        {"fewer candidate ids than scores",
         [&] { LFM3AudioCoreMLBackbone(pack.models.config, pack.models.embedding, pack.stages(), headOf(2048, 6)); },
         "Invalid LFM3-Audio model: tensor topk_i holds 6 values, expected 8"},
        {"candidate ids in half precision",
         [&] {
             LFM3AudioCoreMLBackbone(pack.models.config, pack.models.embedding, pack.stages(),
                                     headOf(2048, 8, platform::ml::MLMultiArrayDataType::float16));
         },
         "Invalid LFM3-Audio model: tensor topk_i is not int32"},
        {"no sliding rotary",
         [&] {
             auto config = pack.models.config;
             config.rope.erase("sliding");
             LFM3AudioCoreMLBackbone(config, pack.models.embedding, pack.stages(), pack.head());
         },
         "Invalid LFM3-Audio model: pack config has no RoPE tables"},
        {"more stages than the decode function",
         [&] {
             auto config = pack.models.config;
             // Adds a q 16 function spanning three stages, with an entry for stage 2, while the
             // decode function covers two.
             config.stages.back().functions.push_back(
                 {"wide", 16, 2048, "prefill", {{"q16_s256", "q16_s256", "q16_s256"}}});
             auto stages = pack.stages();
             stages.insert_or_assign("2:q16_s256", stages.at("1:q16_s256"));
             LFM3AudioCoreMLBackbone(config, pack.models.embedding, stages, pack.head());
         },
         "Invalid LFM3-Audio model: function of q 16 has 3 stages, the decode function 2"},
        {"head given another vocabulary",
         [&] {
             auto config = pack.models.config;
             // The vocabulary size is checked against the length of the head's rp tensor.
             config.vocabSize = 131073;
             LFM3AudioCoreMLBackbone(config, pack.models.embedding, pack.stages(), pack.head());
         },
         "Invalid LFM3-Audio model: vocab_size 131073 is not the head's: tensor rp holds 131072 values, expected "
         "131073"},
        // Sizes handed in without the file's checks are bounded all the same,
        // before the rotary tables or any array is sized from them.
        {"head wider than the hidden vectors",
         [&] {
             auto config = pack.models.config;
             // 2^40 exceeds the 2048 hidden size and is rejected before any table is sized from
             // it.
             config.headDim = std::int64_t{1} << 40;
             LFM3AudioCoreMLBackbone(config, pack.models.embedding, pack.stages(), pack.head());
         },
         "Invalid LFM3-Audio model: unexpected backbone pack config: head_dim 1099511627776 is outside 2 ... 2048"},
        {"head of no rotary pair",
         [&] {
             auto config = pack.models.config;
             config.headDim = 1;
             LFM3AudioCoreMLBackbone(config, pack.models.embedding, pack.stages(), pack.head());
         },
         "Invalid LFM3-Audio model: unexpected backbone pack config: head_dim 1 is outside 2 ... 2048"},
        {"head of an odd width",
         [&] {
             auto config = pack.models.config;
             config.headDim = 7;
             LFM3AudioCoreMLBackbone(config, pack.models.embedding, pack.stages(), pack.head());
         },
         "Invalid LFM3-Audio model: unexpected backbone pack config: head_dim 7 is not even"},
        {"no sliding window",
         [&] {
             auto config = pack.models.config;
             config.slidingWindow = 0;
             LFM3AudioCoreMLBackbone(config, pack.models.embedding, pack.stages(), pack.head());
         },
         "Invalid LFM3-Audio model: unexpected backbone pack config: sliding_window 0 is outside 1 ... 16777216"},
        {"chunks past the vocabulary",
         [&] {
             auto config = pack.models.config;
             // The chunk size may not exceed the 131072-id vocabulary.
             config.topk->chunkSize = std::int64_t{1} << 40;
             LFM3AudioCoreMLBackbone(config, pack.models.embedding, pack.stages(), pack.head());
         },
         "Invalid LFM3-Audio model: unexpected backbone pack config: topk.chunk_size 1099511627776 is outside 1 ... "
         "131072"},
        {"q whose product with the hidden size overflows",
         [&] {
             auto config = pack.models.config;
             // 2^53 rows times the 2048 hidden size would overflow int64, so q is bounded to
             // 16777216 before any product is taken.
             config.stages.back().functions.front().q = std::int64_t{1} << 53;
             LFM3AudioCoreMLBackbone(config, pack.models.embedding, pack.stages(), pack.head());
         },
         "Invalid LFM3-Audio model: unexpected backbone pack config: q of function q1_s256 9007199254740992 is "
         "outside 1 ... 16777216"},
        {"placeholder without its row",
         [&] {
             LFM3AudioCoreMLBackbone backbone(pack.models.config, pack.models.embedding, pack.stages(), pack.head());
             backbone.reset();
             // One placeholder with no audio rows to put in its place.
             backbone.forward(LFM3AudioFeed::idsWithAudio({lfm3AudioPlaceholderId}, {}, lfm3AudioPlaceholderId),
                              excluded);
         },
         "LFM3-Audio processing failed: more placeholders than audio rows"},
        {"audio of a partial row",
         [&] {
             LFM3AudioCoreMLBackbone backbone(pack.models.config, pack.models.embedding, pack.stages(), pack.head());
             backbone.reset();
             // 100 values cannot be split into rows 2048 wide.
             backbone.forward(LFM3AudioFeed::idsWithAudio({'a'}, std::vector<std::uint16_t>(100), 1), excluded);
         },
         "LFM3-Audio processing failed: audio of 100 values is no whole number of rows of 2048"},
    };
    for (const auto& c : cases) {
        const auto message = failure(c.build);
        // Expected texts beginning with "feature" are matched as substrings; the rest must match
        // exactly.
        if (c.expected.rfind("feature", 0) == 0) {
            EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
        } else {
            EXPECT_EQ(message, c.expected) << c.name;
        }
    }
}

}  // namespace
}  // namespace sonvex
