/*
 * Builds small diarizer graphs with hand-set weights and writes them, together with the raw float
 * files the host loads beside them. writeModel either packs cache, FIFO and chunk rows itself
 * (monolithic) or takes them already packed (split). It then hands them to head, which turns the
 * band levels carried in each row into evidence. slots maps that evidence to eight slot
 * probabilities, and addOutputs applies the Options distortions before naming the outputs. bands()
 * feeds projection(), which serves both as the graph's linear constant and as the host file, so
 * the two always agree.
 */
#include "Tools/Nemotron3Models/Nemotron3ModelSet.hpp"

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ModelWeights/ModelWeights.hpp"

#include <cmath>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
// Mel frames per encoder row: each packed row carries 8 frames × 4 band levels, which gives the 32
// of levels.
constexpr std::int64_t sub = 8;
constexpr std::int64_t speakers = 8;
constexpr std::int64_t levels = 4 * sub;  // dimensions that carry band levels
constexpr float logFloor = -16.635532f;   // ln(2^-24)
// With slope 2 and margin 0.3, evidence of exactly 0.3 with t = 0 gives probability 0.5, and each
// further unit of evidence adds 2 to the logit.
constexpr float slope = 2.0f;
constexpr float margin = 0.3f;
// Levels a harmonic must exceed to count as voiced (the room noise of the
// test recordings stays below -11.5 in these bands).
constexpr float lowVoiceFloor = -9.0f;
constexpr float highVoiceFloor = -8.5f;
// Example: a masked mean row level of -10 gives t = -0.1, shifting every slot logit slightly.
constexpr float stateWeight = 0.01f;
// Slots 2–7 are the constant sigmoid(-12), about 6.1e-6.
constexpr float quietLogit = -12.0f;

// Raw native-endian float32 bytes with no header, truncating any existing file; a failed open or
// write throws.
void writeFloats(const std::filesystem::path& file, const std::vector<float>& values) {
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    if (!stream) throw std::runtime_error("cannot write " + file.string());
}

// Both fields come from the same evidence; predictions average it over a row's 8 frames, highRes
// keeps each frame.
struct Head {
    GraphTensor predictions;  // [1, P, 8]
    GraphTensor highRes;      // [1, P × 8, 8]
};

// [..., 1] evidence of each voice → [..., 8] slot probabilities.
GraphTensor slots(GraphBuilder& graph, const GraphTensor& low, const GraphTensor& high, const GraphTensor& t,
                  std::int64_t rank) {
    const auto probability = [&](const GraphTensor& evidence) {
        return graph.sigmoid(graph.add(graph.mul(graph.scalar(slope), graph.sub(evidence, graph.scalar(margin))), t));
    };
    const auto p0 = probability(low);
    const auto p1 = probability(high);
    // Tiling p0 to six copies along the last axis, times 0 plus the constant, yields a constant
    // tensor whose shape follows p0 at rank 3 or 4, so the concat gives 1 + 1 + 6 = 8 slots.
    std::vector<std::int64_t> reps(static_cast<std::size_t>(rank), 1);
    reps.back() = speakers - 2;
    const auto rest = graph.add(graph.mul(graph.tile(p0, reps), graph.scalar(0.0f)),
                                graph.scalar(1.0f / (1.0f + std::exp(-quietLogit))));
    return graph.concat({p0, p1, rest}, rank - 1);
}

// Predictions of every packed row; `mask` [1, P] marks the valid rows.
Head head(GraphBuilder& graph, const GraphTensor& packed, const GraphTensor& mask, std::int64_t rows,
          const GraphTensor& extra) {
    // Only dimensions 0–31 carry levels; the other 480 of each 512-wide row are ignored here.
    const auto carried = graph.slice(packed, {2}, {0}, {levels});     // [1, P, 32]
    // Dimension 4j + q becomes [frame j, band q], the layout projection() writes, with q in
    // bands() order 110, 165, 220, 495 Hz.
    const auto perFrame = graph.reshape(carried, {1, rows, sub, 4});  // [1, P, 8, 4]
    const auto band = [&](std::int64_t q) { return graph.slice(perFrame, {3}, {q}, {q + 1}); };
    // Each voice's evidence: its own harmonic above the other's and above
    // the voicing floor (the fundamentals lie too close together to tell
    // the voices apart).
    const auto low = graph.minimum(graph.sub(band(2), band(3)), graph.sub(band(2), graph.scalar(lowVoiceFloor)));
    const auto high = graph.minimum(graph.sub(band(3), band(2)), graph.sub(band(3), graph.scalar(highVoiceFloor)));
    const auto rowLevel = graph.reduceMean(carried, {2});  // [1, P]
    // The maximum with 1 keeps an all-zero mask from dividing by zero; t then equals extra.
    const auto t = graph.add(
        graph.mul(graph.scalar(stateWeight), graph.div(graph.reduceSum(graph.mul(rowLevel, mask)),
                                                       graph.maximum(graph.reduceSum(mask), graph.scalar(1.0f)))),
        extra);
    Head result;
    // [1, P, 8, 1] evidence becomes [1, P, 8, 8] slots; after the reshape, row 8p + j is frame j
    // of packed row p.
    result.highRes = graph.reshape(slots(graph, low, high, t, 4), {1, rows * sub, speakers});
    result.predictions = slots(graph, graph.reduceMean(low, {2}), graph.reduceMean(high, {2}), t, 3);  // [1, P, 8]
    return result;
}

// Applied in order: the row cut, then the rank change, then the float16 cast. Split graphs pass no
// embeddings and so never emit "chunk_pre_encode_embs".
void addOutputs(GraphBuilder& graph, Head outputs, std::optional<GraphTensor> embeddings,
                const Nemotron3ModelSet::Options& options, std::int64_t rows, std::int64_t chunkRows) {
    if (options.shortPredictionRows) {
        // Keeps the first N rows along axis 1; with N = 10 and the fast geometry (P = 317) the
        // output is [1, 10, 8].
        outputs.predictions = graph.slice(outputs.predictions, {1}, {0}, {*options.shortPredictionRows});
    }
    if (options.rejectsBackings) {
        // The -1 infers the row count, so this also holds after a row cut.
        outputs.predictions = graph.reshape(outputs.predictions, {-1, speakers});
        outputs.highRes = graph.reshape(outputs.highRes, {rows * sub, speakers});
        if (embeddings) embeddings = graph.reshape(*embeddings, {chunkRows, Nemotron3ModelSet::dims});
    }
    const auto typed = [&](const GraphTensor& value) {
        return options.halfOutputs ? graph.cast(value, MLMultiArrayDataType::float16) : value;
    };
    graph.addOutput("speaker_preds", typed(outputs.predictions));
    graph.addOutput("speaker_preds_10ms", typed(outputs.highRes));
    if (embeddings && !options.withoutEmbeddings) graph.addOutput("chunk_pre_encode_embs", typed(*embeddings));
}

// A ".mlpackage" path gets a source package, anything else a compiled bundle.
void writeBundle(const GraphBuilder& graph, const std::filesystem::path& bundle) {
    if (bundle.extension() == ".mlpackage") {
        graph.writePackage(bundle);
    } else {
        graph.writeCompiled(bundle);
    }
}

void writeSupportFilesInto(const std::filesystem::path& folder) {
    using namespace sonvex::ModelNames;
    writeFloats(folder / std::string(Nemotron3::silenceEmbeddingFile), Nemotron3ModelSet::silenceEmbedding());
    writeFloats(folder / std::string(Nemotron3::preEncodeProjectionFile), Nemotron3ModelSet::projection());
}

}  // namespace

// Uses a 512-point filterbank at 16 kHz, whose bins are 31.25 Hz apart. For example, 110 Hz rounds
// to bin 4, 165 to 5, 220 to 7 and 495 to 16. Because the comparison is strict, ties keep the
// lower band, and band 0 wins if no band weighs the bin.
std::vector<std::int64_t> Nemotron3ModelSet::bands() {
    const auto bank = sonvex::AudioMelSpectrogram::makeMelFilterbank(512, static_cast<int>(mels), 16000, 0.0f, 8000.0f);
    std::vector<std::int64_t> result;
    for (const double hz : {110.0, 165.0, 220.0, 495.0}) {
        // The band that weighs the nearest spectrum bin most.
        const auto bin = static_cast<std::size_t>(std::lround(hz / 31.25));
        std::int64_t best = 0;
        for (std::size_t band = 0; band < bank.size(); ++band) {
            if (bank[band][bin] > bank[static_cast<std::size_t>(best)][bin]) best = static_cast<std::int64_t>(band);
        }
        result.push_back(best);
    }
    return result;
}

std::vector<float> Nemotron3ModelSet::projection() {
    // 1024 × 512 row-major: row j·128 + m is mel m of frame j within a flattened 8-frame row.
    std::vector<float> matrix(static_cast<std::size_t>(sub * mels * dims), 0.0f);
    const auto chosen = bands();
    for (std::int64_t j = 0; j < sub; ++j) {
        for (std::int64_t q = 0; q < 4; ++q) {
            // Example: j = 1, q = 2 sets row 128 + chosen[2], column 6.
            const std::int64_t row = j * mels + chosen[static_cast<std::size_t>(q)];
            matrix[static_cast<std::size_t>(row * dims + j * 4 + q)] = 1.0f;
        }
    }
    return matrix;
}

std::vector<float> Nemotron3ModelSet::silenceEmbedding() {
    std::vector<float> values(static_cast<std::size_t>(dims), 0.0f);
    // Fills the 32 level dimensions with logFloor and leaves the rest at 0.
    std::fill_n(values.begin(), levels, logFloor);
    return values;
}

void Nemotron3ModelSet::writeModel(const std::filesystem::path& bundle, const Geometry& geometry,
                                   const Options& options) {
    const std::int64_t E = geometry.chunkEncFrames;
    const std::int64_t L = geometry.spkcacheLen;
    const std::int64_t F = geometry.fifoLen;
    // Rows per packed sequence: with the defaults 264 and 40, E = 13 gives P = 317 and E = 380
    // gives 684.
    const std::int64_t P = L + F + E;
    GraphBuilder graph;
    graph.metadata().author = "Korvane test models";
    graph.metadata().shortDescription = "Tiny Nemotron 3 diarizer stand-in";

    // The host does the packing for split graphs. Their E is passed as chunkRows only, which
    // matters solely for embeddings, and there are none here.
    if (options.split) {
        const auto packed = graph.addInput("packed", f32, {1, P, dims});
        const auto bias = graph.addInput("attn_bias", f32, {1, 1, 1, P});
        const auto outputMask = graph.addInput("output_mask", f32, {1, P, 1});
        // The bias only restates the mask; it joins the graph with weight 0.
        const auto unused = graph.mul(graph.reduceSum(bias), graph.scalar(0.0f));
        addOutputs(graph, head(graph, packed, graph.reshape(outputMask, {1, P}), P, unused), std::nullopt, options, P,
                   E);
        writeBundle(graph, bundle);
        return;
    }

    const auto chunk = graph.addInput("chunk", f32, {1, E * sub, mels});
    const auto chunkLengths = graph.addInput("chunk_lengths", i32, {1});
    const auto spkcache = graph.addInput("spkcache", f32, {1, L, dims});
    const auto spkcacheLengths = graph.addInput("spkcache_lengths", i32, {1});
    const auto fifo = graph.addInput("fifo", f32, {1, F, dims});
    const auto fifoLengths = graph.addInput("fifo_lengths", i32, {1});

    // The projection as a linear layer: weight [512, 1024] is its transpose.
    const auto matrix = projection();
    std::vector<float> weight(matrix.size());
    for (std::int64_t r = 0; r < sub * mels; ++r) {
        for (std::int64_t c = 0; c < dims; ++c) {
            weight[static_cast<std::size_t>(c * sub * mels + r)] = matrix[static_cast<std::size_t>(r * dims + c)];
        }
    }
    const auto projectionWeight = graph.addConstant("pre_encode_projection", {dims, sub * mels}, weight);
    // Reshaping [1, 8E, 128] to [1, E, 1024] concatenates each row's 8 frames in order, matching
    // the row index j·128 + m of projection().
    const auto embeddings = graph.linear(graph.reshape(chunk, {1, E, sub * mels}), projectionWeight);  // [1, E, 512]

    // Pack valid cache rows, valid FIFO rows, the chunk, then a zero row.
    const auto zeroRow = graph.addConstant("zero_row", {1, 1, dims}, std::vector<float>(dims, 0.0f));
    // Holds L + F + E + 1 rows; index L + F + E is the zero row that unused positions gather.
    const auto all = graph.concat({spkcache, fifo, embeddings, zeroRow}, 1);
    std::vector<std::int32_t> rowNumbers(static_cast<std::size_t>(P));
    std::iota(rowNumbers.begin(), rowNumbers.end(), 0);
    const auto r = graph.intLiteral({P}, rowNumbers);
    const auto h = spkcacheLengths;
    const auto hA = graph.add(spkcacheLengths, fifoLengths);
    const auto zeroIndex = graph.intLiteral(
        {P}, std::vector<std::int32_t>(static_cast<std::size_t>(P), static_cast<std::int32_t>(L + F + E)));
    // Valid rows move to the front: r < h reads cache row r; h ≤ r < hA reads FIFO row r - h at
    // offset L; the next E positions read chunk rows at offset L + F; anything later reads the
    // zero row. Example (L 264, F 40, E 13, h 100, hA 130): r = 100 → 264, r = 130 → 304, r = 143
    // → 317. The graph does not clamp lengths above L or F.
    auto index = graph.select(
        graph.less(r, h), r,
        graph.select(
            graph.less(r, hA), graph.add(graph.sub(r, h), graph.intScalar(static_cast<std::int32_t>(L))),
            graph.select(graph.less(r, graph.add(hA, graph.intScalar(static_cast<std::int32_t>(E)))),
                         graph.add(graph.sub(r, hA), graph.intScalar(static_cast<std::int32_t>(L + F))), zeroIndex)));
    if (options.failAtStateFrames) {
        // An index far out of range makes the runtime fail the prediction.
        const auto hit = graph.mul(
            graph.cast(graph.equal(hA, graph.intScalar(static_cast<std::int32_t>(*options.failAtStateFrames))), i32),
            graph.cast(graph.equal(chunkLengths, graph.intScalar(static_cast<std::int32_t>(E * sub))), i32));
        index = graph.add(index, graph.mul(graph.cast(hit, i32), graph.intScalar(1000000)));
    }
    const auto packed = graph.gather(all, index, 1);  // [1, P, 512]
    // Chunk rows count as valid by rounding up: 100 mel frames give ceil(12.5) = 13 rows. The mask
    // only affects t; all P rows still get predictions.
    const auto validChunk =
        graph.cast(graph.ceil(graph.mul(graph.cast(chunkLengths, f32), graph.scalar(1.0f / sub))), i32);
    const auto mask = graph.reshape(graph.cast(graph.less(r, graph.add(hA, validChunk)), f32), {1, P});
    addOutputs(graph, head(graph, packed, mask, P, graph.scalar(0.0f)), embeddings, options, P, E);
    writeBundle(graph, bundle);
}

void Nemotron3ModelSet::writeSupportFiles(const std::filesystem::path& folder) { writeSupportFilesInto(folder); }

std::filesystem::path Nemotron3ModelSet::write(const std::filesystem::path& modelsRoot) {
    const auto repo = sonvex::Repo::nemotron3Diarization;
    return writeStagedFolder(modelsRoot / sonvex::folderName(repo), [](const std::filesystem::path& staging) {
        const auto monolithic = staging / "monolithic" / "v2";
        std::filesystem::create_directories(monolithic);
        // A geometry of {380} sets only chunkEncFrames; FIFO 40 and cache 264 keep their defaults.
        writeModel(monolithic / "Nemotron3Diarizer_offline.mlmodelc", {380}, {});
        writeModel(monolithic / "Nemotron3Diarizer_fast.mlmodelc", {13}, {});
        writeModel(monolithic / "Nemotron3Diarizer_fast32.mlmodelc", {36}, {});
        std::filesystem::create_directories(staging / "split");
        Options split;
        split.split = true;
        // Shares fast32's 36-frame geometry, so its packed inputs have P = 340 rows.
        writeModel(staging / "split" / "Nemotron3Diarizer_s32_split.mlmodelc", {36}, split);
        // The support files sit at the staging root, beside the monolithic and split subfolders.
        writeSupportFiles(staging);
    });
}

std::filesystem::path Nemotron3ModelSet::writeVariants(const std::filesystem::path& modelsRoot) {
    return writeStagedFolder(modelsRoot / "nemotron-3-local", [](const std::filesystem::path& staging) {
        writeModel(staging / "Nemotron3Diarizer_offline.mlmodelc", {380}, {});
        writeModel(staging / "Nemotron3Diarizer_fast.mlmodelc", {13}, {});
        writeModel(staging / "Nemotron3Diarizer_fast32.mlmodelc", {36}, {});
        Options split;
        split.split = true;
        writeModel(staging / "Nemotron3Diarizer_s32_split.mlmodelc", {36}, split);
        const Geometry fast{13};
        Options withoutEmbeddings;
        withoutEmbeddings.withoutEmbeddings = true;
        // These contract-breaking bundles all use the fast geometry, so P = 317.
        writeModel(staging / "WithoutEmbeddings.mlmodelc", fast, withoutEmbeddings);
        Options rejects;
        rejects.rejectsBackings = true;
        writeModel(staging / "RejectsBackings.mlmodelc", fast, rejects);
        Options half;
        half.halfOutputs = true;
        writeModel(staging / "HalfOutputs.mlmodelc", fast, half);
        Options failing;
        failing.failAtStateFrames = 27;  // the fourth chunk of the fast geometry
        writeModel(staging / "FailsAtFourthChunk.mlmodelc", fast, failing);
        Options shortOutput;
        // Keeps 10 of the 317 prediction rows.
        shortOutput.shortPredictionRows = 10;
        writeModel(staging / "ShortPredictions.mlmodelc", fast, shortOutput);
        writeSupportFiles(staging);
    });
}

}  // namespace korvane::tools
