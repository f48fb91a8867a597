#include "Tools/SortformerModels/SortformerModelSet.hpp"

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ModelWeights/ModelWeights.hpp"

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
constexpr std::int64_t speakers = 4;

// [1, rows, 512] → [1, rows, 4]: the sigmoid of each row's first four values.
GraphTensor rowPredictions(GraphBuilder& graph, const GraphTensor& rows) {
    return graph.sigmoid(graph.slice(rows, {2}, {0}, {speakers}));
}

}  // namespace

void SortformerModelSet::writeModel(const std::filesystem::path& bundle, const Options& options) {
    GraphBuilder graph;
    graph.metadata().author = "Korvane test models";
    graph.metadata().shortDescription = "Tiny streaming Sortformer stand-in";
    graph.setCreatorDefined("chunk_len", std::to_string(options.metadataChunkLen));
    graph.setCreatorDefined("chunk_left_context", "1");
    graph.setCreatorDefined("chunk_right_context", "7");
    graph.setCreatorDefined("fifo_len", std::to_string(fifoLen));
    graph.setCreatorDefined("spkcache_len", std::to_string(cacheLen));

    const auto chunk = graph.addInput("chunk", f32, {1, chunkFrames * sub, mels});
    const auto chunkLengths = graph.addInput("chunk_lengths", i32, {1});
    const auto spkcache = graph.addInput("spkcache", f32, {1, cacheLen, dims});
    graph.addInput("spkcache_lengths", i32, {1});
    const auto fifo = graph.addInput("fifo", f32, {1, fifoLen, dims});
    graph.addInput("fifo_lengths", i32, {1});

    const auto means = graph.reduceMean(graph.reshape(chunk, {1, chunkFrames, sub, mels}), {2});  // [1, 14, 128]
    const auto zeros =
        graph.addConstant("embedding_rest", {1, chunkFrames, dims - mels},
                          std::vector<float>(static_cast<std::size_t>(chunkFrames * (dims - mels)), 0.0f));
    const auto embeddings = graph.concat({means, zeros}, 2);  // [1, 14, 512]
    const auto predictions = graph.concat(
        {rowPredictions(graph, spkcache), rowPredictions(graph, fifo), rowPredictions(graph, embeddings)}, 1);
    const auto lengths =
        graph.cast(graph.ceil(graph.mul(graph.cast(chunkLengths, f32), graph.scalar(1.0f / sub))), i32);

    const std::string suffix = options.outNames ? "_out" : "";
    if (!options.withoutPredictions) graph.addOutput("speaker_preds" + suffix, predictions);
    graph.addOutput("chunk_pre_encoder_lengths" + suffix, lengths);
    graph.addOutput("chunk_pre_encoder_embs" + suffix,
                    options.outNames ? graph.cast(embeddings, MLMultiArrayDataType::float16) : embeddings);
    graph.writeCompiled(bundle);
}

std::filesystem::path SortformerModelSet::write(const std::filesystem::path& modelsRoot) {
    using namespace sonvex::ModelNames;
    const auto repo = sonvex::Repo::sortformer;
    const auto sub = sonvex::subPath(repo);
    return writeStagedFolder(modelsRoot / sonvex::folderName(repo), [&](const std::filesystem::path& staging) {
        const auto base = sub ? staging / *sub : staging;
        for (const auto precision : {Sortformer::ModelPrecision::fp16, Sortformer::ModelPrecision::palettized}) {
            const auto bundle = base / Sortformer::fileName(Sortformer::Variant::fastV2_1, precision);
            std::filesystem::create_directories(bundle.parent_path());
            writeModel(bundle, Options{});
        }
    });
}

}  // namespace korvane::tools
