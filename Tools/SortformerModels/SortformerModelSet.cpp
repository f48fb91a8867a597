/*
 * Builds two small compiled model graphs by hand that tell the two test voices apart from fixed
 * mel bands, and writes them into the Sortformer repository folder. Both graphs share one path:
 * average each group of eight mel frames, reduce each averaged frame to a low-voice and a
 * high-voice band level in embed, turn those levels into two logits in voiceLogits, and pad them
 * to four speaker columns in fourSlots. The streaming graph first gathers the valid cache, FIFO
 * and chunk rows into one packed sequence. The whole-recording graph instead masks frames past the
 * length and orders the two voices by first appearance.
 */
#include "Tools/SortformerModels/SortformerModelSet.hpp"

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ModelWeights/ModelWeights.hpp"
#include "Tools/Nemotron3Models/Nemotron3ModelSet.hpp"

#include <numeric>
#include <string>
#include <vector>

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
constexpr std::int64_t chunkFrames = 14;
constexpr std::int64_t sub = 8;
constexpr std::int64_t mels = 128;
constexpr std::int64_t dims = 512;
constexpr std::int64_t cacheLen = 188;
constexpr std::int64_t fifoLen = 40;
// Rows of the streaming output: 188 cache + 40 FIFO + 14 chunk = 242. The gather source has one
// extra zero row, at index rows.
constexpr std::int64_t rows = cacheLen + fifoLen + chunkFrames;
// Output frames of the whole-recording graph; its mel input holds windowFrames × sub = 3072
// frames.
constexpr std::int64_t windowFrames = 384;
// A voice is heard when its bands stand `margin` above the other voice's and
// above the level that room noise never reaches in them.
constexpr float slope = 2.0f;
constexpr float margin = 0.3f;
// Each voice has its own floor: the low voice's level must clear -9 by margin, and the high
// voice's level must clear -8.5, in the units of the averaged mel values.
constexpr float lowVoiceFloor = -9.0f;
constexpr float highVoiceFloor = -8.5f;
// Logit of slots 2 and 3. sigmoid(-12) is about 6e-6, so these slots never come near 0.5.
constexpr float quietLogit = -12.0f;
// Weight of the cache and FIFO activity in every logit: small enough never
// to decide a frame.
constexpr float stateWeight = 0.05f;

// [1, F, 128] mean mel rows → [1, F, 512] embeddings.
GraphTensor embed(GraphBuilder& graph, const GraphTensor& meanMel, std::int64_t frames) {
    const auto bands = Nemotron3ModelSet::bands();  // 110, 165, 220, 495 Hz
    // Each band is a single mel bin, sliced with its axis kept, so the sums below stay [1, F, 1].
    const auto band = [&](std::size_t i) {
        return graph.slice(meanMel, {2}, {bands[i]}, {bands[i] + 1});  // [1, F, 1]
    };
    const auto half = graph.scalar(0.5f);
    const auto low = graph.mul(graph.add(band(0), band(2)), half);
    const auto high = graph.mul(graph.add(band(1), band(3)), half);
    // Dimension 2 is the mean over all 128 mel bins. The zero rest adds 509 dimensions, so 3 + 509
    // = 512.
    const auto loudness = graph.reduceMean(meanMel, {2}, true);
    const auto rest = graph.addConstant("embedding_rest_" + std::to_string(frames), {1, frames, dims - 3},
                                        std::vector<float>(static_cast<std::size_t>(frames * (dims - 3)), 0.0f));
    return graph.concat({low, high, loudness, rest}, 2);
}

struct Logits {
    GraphTensor low;   // [1, F, 1]
    GraphTensor high;  // [1, F, 1]
};

// Worked example with e0 = -5 and e1 = -8: low is 2 × (min(3, 4) − 0.3) = 5.4, and high is 2 ×
// (min(-3, 0.5) − 0.3) = -6.6.
Logits voiceLogits(GraphBuilder& graph, const GraphTensor& embeddings) {
    const auto e0 = graph.slice(embeddings, {2}, {0}, {1});
    const auto e1 = graph.slice(embeddings, {2}, {1}, {2});
    const auto logit = [&](const GraphTensor& evidence) {
        return graph.mul(graph.scalar(slope), graph.sub(evidence, graph.scalar(margin)));
    };
    // A voice must win on both counts, beating the other voice and clearing its own floor; the
    // minimum keeps the weaker of the two margins.
    return {logit(graph.minimum(graph.sub(e0, e1), graph.sub(e0, graph.scalar(lowVoiceFloor)))),
            logit(graph.minimum(graph.sub(e1, e0), graph.sub(e1, graph.scalar(highVoiceFloor))))};
}

// Two voice columns and two quiet ones: [1, F, 4].
GraphTensor fourSlots(GraphBuilder& graph, const GraphTensor& p0, const GraphTensor& p1) {
    // Multiplying by zero yields zeros shaped [1, F, 2] like the voice columns, so adding the
    // scalar spreads the quiet probability over every frame of both columns.
    const auto quiet =
        graph.add(graph.mul(graph.concat({p0, p1}, 2), graph.scalar(0.0f)), graph.sigmoid(graph.scalar(quietLogit)));
    return graph.concat({p0, p1, quiet}, 2);
}

// Yields 0, 1, …, count − 1, which are compared against the lengths to build per-row masks and
// gather indices.
std::vector<std::int32_t> rowNumbers(std::int64_t count) {
    std::vector<std::int32_t> numbers(static_cast<std::size_t>(count));
    std::iota(numbers.begin(), numbers.end(), 0);
    return numbers;
}

}  // namespace

void SortformerModelSet::writeModel(const std::filesystem::path& bundle, const Options& options) {
    GraphBuilder graph;
    graph.metadata().author = "Korvane test models";
    graph.metadata().shortDescription = "Tiny streaming Sortformer stand-in";
    // Only chunk_len varies with the options. fifo_len and spkcache_len always match the input
    // shapes declared below.
    graph.setCreatorDefined("chunk_len", std::to_string(options.metadataChunkLen));
    graph.setCreatorDefined("chunk_left_context", "1");
    graph.setCreatorDefined("chunk_right_context", "7");
    graph.setCreatorDefined("fifo_len", std::to_string(fifoLen));
    graph.setCreatorDefined("spkcache_len", std::to_string(cacheLen));

    // The chunk holds chunkFrames × sub = 112 mel frames of 128 bins each.
    const auto chunk = graph.addInput("chunk", f32, {1, chunkFrames * sub, mels});
    const auto chunkLengths = graph.addInput("chunk_lengths", i32, {1});
    const auto spkcache = graph.addInput("spkcache", f32, {1, cacheLen, dims});
    const auto spkcacheLengths = graph.addInput("spkcache_lengths", i32, {1});
    const auto fifo = graph.addInput("fifo", f32, {1, fifoLen, dims});
    const auto fifoLengths = graph.addInput("fifo_lengths", i32, {1});

    const auto meanMel = graph.reduceMean(graph.reshape(chunk, {1, chunkFrames, sub, mels}), {2});  // [1, 14, 128]
    const auto embeddings = embed(graph, meanMel, chunkFrames);                                     // [1, 14, 512]

    // Valid cache rows, valid FIFO rows, the chunk, then zero rows.
    const auto zeroRow = graph.addConstant("zero_row", {1, 1, dims}, std::vector<float>(dims, 0.0f));
    // Gather source layout: indices 0–187 are cache rows, 188–227 FIFO rows, 228–241 chunk rows,
    // and 242 is the zero row.
    const auto all = graph.concat({spkcache, fifo, embeddings, zeroRow}, 1);
    const auto r = graph.intLiteral({rows}, rowNumbers(rows));
    const auto h = spkcacheLengths;
    const auto hf = graph.add(spkcacheLengths, fifoLengths);
    const auto zeroIndex =
        graph.intLiteral({rows}, std::vector<std::int32_t>(static_cast<std::size_t>(rows), std::int32_t{rows}));
    // Example with 100 valid cache rows and 10 valid FIFO rows: output rows 0–99 read cache rows
    // 0–99, rows 100–109 read 188–197, rows 110–123 read 228–241, and rows 124–241 read the zero
    // row at 242. Valid rows are thus packed at the front whatever the lengths.
    auto index = graph.select(
        graph.less(r, h), r,
        graph.select(
            graph.less(r, hf), graph.add(graph.sub(r, h), graph.intScalar(std::int32_t{cacheLen})),
            graph.select(graph.less(r, graph.add(hf, graph.intScalar(std::int32_t{chunkFrames}))),
                         graph.add(graph.sub(r, hf), graph.intScalar(std::int32_t{cacheLen + fifoLen})), zeroIndex)));
    if (options.failAtStateFrames) {
        // An index far out of range makes the runtime fail the prediction.
        const auto hit =
            graph.cast(graph.equal(hf, graph.intScalar(static_cast<std::int32_t>(*options.failAtStateFrames))), i32);
        // hit is 0 or 1, so the indices move only when the valid cache and FIFO rows add up
        // exactly to the option; when they do, every index moves.
        index = graph.add(index, graph.mul(hit, graph.intScalar(1000000)));
    }
    // Cache and FIFO rows are scored from their dimensions 0 and 1, exactly as the fresh chunk
    // embeddings are.
    const auto gathered = graph.gather(all, index, 1);  // [1, 242, 512]
    const auto logits = voiceLogits(graph, gathered);

    // The mean activity of the valid cache and FIFO rows.
    const auto stateMask = graph.reshape(graph.cast(graph.less(r, hf), f32), {1, rows, 1});
    const auto activity = graph.add(graph.sigmoid(logits.low), graph.sigmoid(logits.high));
    // The maximum keeps the divisor at least 1, so with both lengths zero the mean is 0. Each
    // row's activity lies in [0, 2], so the shift stays within [0, 0.1] logit.
    const auto meanActivity = graph.div(graph.reduceSum(graph.mul(activity, stateMask)),
                                        graph.maximum(graph.reduceSum(stateMask), graph.scalar(1.0f)));
    const auto shift = graph.mul(graph.scalar(stateWeight), meanActivity);
    const auto predictions =
        fourSlots(graph, graph.sigmoid(graph.add(logits.low, shift)), graph.sigmoid(graph.add(logits.high, shift)));
    // Computes ⌈chunk_lengths ÷ 8⌉ in float: 112 gives 14, and 100 gives 12.5, rounded up to 13.
    const auto lengths =
        graph.cast(graph.ceil(graph.mul(graph.cast(chunkLengths, f32), graph.scalar(1.0f / sub))), i32);

    // With outNames every output gains "_out" and the embeddings are cast to float16. The length
    // output is written in every case.
    const std::string suffix = options.outNames ? "_out" : "";
    if (!options.withoutPredictions) graph.addOutput("speaker_preds" + suffix, predictions);
    graph.addOutput("chunk_pre_encoder_lengths" + suffix, lengths);
    graph.addOutput("chunk_pre_encoder_embs" + suffix,
                    options.outNames ? graph.cast(embeddings, MLMultiArrayDataType::float16) : embeddings);
    graph.writeCompiled(bundle);
}

void SortformerModelSet::writeOfflineModel(const std::filesystem::path& bundle, const OfflineOptions& options) {
    GraphBuilder graph;
    graph.metadata().author = "Korvane test models";
    graph.metadata().shortDescription = "Tiny whole-recording Sortformer stand-in";
    const auto mel = graph.addInput("mel", f32, {1, mels, windowFrames * sub});
    const auto melLength = graph.addInput("mel_length", i32, {1});

    // mel arrives band-major. Transposing it to frame-major lets the streaming graph's
    // reshape-and-mean group eight frames here as well.
    const auto frameMajor = graph.transpose(mel, {0, 2, 1});  // [1, 3072, 128]
    const auto meanMel = graph.reduceMean(graph.reshape(frameMajor, {1, windowFrames, sub, mels}), {2});
    const auto logits = voiceLogits(graph, embed(graph, meanMel, windowFrames));

    // Frames past ⌈mel_length ÷ 8⌉ are 0.
    const auto r = graph.intLiteral({windowFrames}, rowNumbers(windowFrames));
    // Example: a mel_length of 3000 gives 375 valid frames.
    const auto valid = graph.cast(graph.ceil(graph.mul(graph.cast(melLength, f32), graph.scalar(1.0f / sub))), i32);
    const auto mask = graph.reshape(graph.cast(graph.less(r, valid), f32), {1, windowFrames, 1});
    // Masked frames get probability 0, so they can never count as a voice's first frame.
    const auto low = graph.mul(graph.sigmoid(logits.low), mask);
    const auto high = graph.mul(graph.sigmoid(logits.high), mask);

    // The voice heard first in the window takes slot 0.
    const auto rf = graph.reshape(graph.cast(r, f32), {1, windowFrames, 1});
    const auto never = graph.scalar(static_cast<float>(windowFrames));
    // Frames above 0.5 keep their index, while the others are pushed past the window by adding
    // 384. The minimum is therefore the first heard frame, or at least 384 when the voice is never
    // heard.
    const auto firstFrame = [&](const GraphTensor& p) {
        return graph.reduceMin(graph.select(graph.greater(p, graph.scalar(0.5f)), rf, graph.add(rf, never)));
    };
    // The comparison is strict, so a tie, including neither voice being heard, keeps the low voice
    // in slot 0. Example: high first heard at frame 20 and low at frame 50 gives a swap.
    const auto swap = graph.less(firstFrame(high), firstFrame(low));
    auto predictions = fourSlots(graph, graph.select(swap, high, low), graph.select(swap, low, high));
    // Keeps only the first predictionFrames frames.
    if (options.predictionFrames != windowFrames) {
        predictions = graph.slice(predictions, {1}, {0}, {options.predictionFrames});
    }
    if (options.withoutPredictions) {
        // frame_count takes the place of the predictions and carries the ⌈mel_length ÷ 8⌉ count.
        graph.addOutput("frame_count", valid);
    } else {
        graph.addOutput("speaker_preds", predictions);
    }
    graph.writeCompiled(bundle);
}

std::filesystem::path SortformerModelSet::write(const std::filesystem::path& modelsRoot) {
    using namespace sonvex::ModelNames;
    const auto repo = sonvex::Repo::sortformer;
    // Inside this function, sub is the repository's optional sub path, shadowing the 8-frame
    // factor; when present, the bundles go beneath it.
    const auto sub = sonvex::subPath(repo);
    return writeStagedFolder(modelsRoot / sonvex::folderName(repo), [&](const std::filesystem::path& staging) {
        const auto base = sub ? staging / *sub : staging;
        // Both precisions get the same graph, built from default Options; only their file names
        // differ.
        for (const auto precision : {Sortformer::ModelPrecision::fp16, Sortformer::ModelPrecision::palettized}) {
            const auto bundle = base / Sortformer::fileName(Sortformer::Variant::fastV2_1, precision);
            std::filesystem::create_directories(bundle.parent_path());
            writeModel(bundle, Options{});
        }
        writeOfflineModel(base / Sortformer::offlineBundle(Sortformer::ModelPrecision::fp16), OfflineOptions{});
    });
}

}  // namespace korvane::tools
