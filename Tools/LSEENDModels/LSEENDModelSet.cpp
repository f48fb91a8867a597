#include "Tools/LSEENDModels/LSEENDModelSet.hpp"

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ModelWeights/ModelWeights.hpp"

#include <vector>

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;

// Slaney mel bands (128 over 0-8 kHz, 512-point spectrum) whose filters hold
// the spectrum bins nearest each fundamental: 93.75 and 125 Hz for 110 Hz,
// 156.25 and 187.5 Hz for 165 Hz.
constexpr std::int64_t lowBandFirst = 3;
constexpr std::int64_t highBandFirst = 6;
constexpr std::int64_t bandCount = 2;
// Mel frames scored per output frame, and the hop between output frames.
constexpr std::int64_t scoredFrames = 15;
// Logit per log10 unit of band contrast. The running mean takes in the
// voice that speaks, so while only one voice has been heard its contrast
// shrinks (to a quarter after three seconds); the sign stays, and a steep
// gain keeps the slot decided.
constexpr float contrastGain = 40.0f;
// A band this far (log10) above the running mean counts as sounding.
constexpr float presenceLevel = 0.5f;
constexpr float presenceGain = 4.0f;
// Share of the previous frame in each output frame.
constexpr float carry = 0.3f;

struct Geometry {
    std::int64_t chunk;
    std::int64_t melFrames;
    std::int64_t headDim;
};

std::vector<std::vector<std::int64_t>> stateShapes() {
    const std::int64_t head = LSEENDModelSet::nUnits / LSEENDModelSet::nHeads;
    return {{1, 1, LSEENDModelSet::nHeads, head, head}, {1, 1},
            {1, 1, 3, LSEENDModelSet::nUnits},          {1, LSEENDModelSet::nUnits, 2 * LSEENDModelSet::convDelay},
            {1, 4, LSEENDModelSet::nHeads, head, head}, {1, 1}};
}

const std::vector<std::string> stateNames = {"enc_kv",     "enc_scale", "enc_conv_cache",
                                             "cnn_window", "dec_kv",    "dec_scale"};

// Mean over the band group of each mel frame, then over each output frame's
// 15 frames: [1, melFrames, nMels] → [1, chunk].
GraphTensor scoredBand(GraphBuilder& graph, const GraphTensor& features, std::int64_t first) {
    const auto bands = graph.slice(features, {2}, {first}, {first + bandCount});
    const auto perFrame = graph.reduceMean(bands, {2});                                        // [1, melFrames]
    const auto windows = graph.frame(perFrame, scoredFrames, LSEENDModelSet::subsampling, 1);  // [1, chunk, 15]
    return graph.reduceMean(windows, {2});
}

}  // namespace

std::string LSEENDModelSet::config(std::int64_t chunkSize) {
    return "{\"chunk_size\": " + std::to_string(chunkSize) +
           ", \"frame_duration_seconds\": 0.1, \"max_speakers\": 4, \"sample_rate\": 16000, \"max_nspks\": 4, "
           "\"hop_length\": 160, \"win_length\": 400, \"n_mels\": 128, \"context_size\": 7, \"subsampling\": 10, "
           "\"conv_delay\": 2, \"n_units\": 8, \"n_heads\": 2, \"enc_n_layers\": 1, \"dec_n_layers\": 1, "
           "\"conv_kernel_size\": 3}";
}

void LSEENDModelSet::writeModel(const std::filesystem::path& bundle, const Options& options) {
    const std::int64_t chunk = options.chunkSize;
    const std::int64_t melFrames = (chunk - 1) * subsampling + 2 * contextSize + 1;
    const std::int64_t window = 2 * convDelay;
    GraphBuilder graph;
    graph.metadata().author = "Korvane test models";
    graph.metadata().shortDescription = "Tiny LS-EEND stand-in: two voice-like tones, 110 Hz and 165 Hz";
    const std::string configText = options.config ? *options.config : config(chunk);
    if (!configText.empty()) graph.setCreatorDefined("config", configText);

    const auto features = graph.addInput("features", f32, {1, melFrames, options.mismatchedShapes ? nMels + 1 : nMels});
    graph.addInput("valid_mask", f32, {chunk});
    const auto shapes = stateShapes();
    std::vector<GraphTensor> states;
    for (std::size_t i = 0; i < stateNames.size(); ++i) states.push_back(graph.addInput(stateNames[i], f32, shapes[i]));

    const auto low = scoredBand(graph, features, lowBandFirst);
    const auto high = scoredBand(graph, features, highBandFirst);
    const auto contrast = graph.sub(low, high);
    const auto presence = graph.sigmoid(
        graph.mul(graph.sub(graph.maximum(low, high), graph.scalar(presenceLevel)), graph.scalar(presenceGain)));
    const auto slot = [&](const GraphTensor& signedContrast) {
        const auto logit = graph.mul(signedContrast, graph.scalar(contrastGain));
        return graph.expandDims(graph.mul(graph.sigmoid(logit), presence), {1});  // [1, 1, chunk]
    };
    const auto scores = graph.concat({slot(contrast), slot(graph.neg(contrast))}, 1);  // [1, 2, chunk]
    const auto units = graph.pad(scores, {0, nUnits - 2, 0, 0});                       // [1, 8, chunk]

    // The delay line: the window holds the last 2 × conv_delay raw scores.
    const auto& cnnWindow = states[3];
    const auto line = graph.concat({cnnWindow, units}, 2);  // [1, 8, window + chunk]
    const auto delayed = graph.slice(line, {2}, {convDelay}, {convDelay + chunk});
    const auto before = graph.slice(line, {2}, {convDelay - 1}, {convDelay - 1 + chunk});
    const auto smoothed =
        graph.add(graph.mul(delayed, graph.scalar(1.0f - carry)), graph.mul(before, graph.scalar(carry)));
    auto probs = graph.transpose(graph.slice(smoothed, {1}, {0}, {maxSpeakers}), {0, 2, 1});  // [1, chunk, 4]

    auto scale = graph.add(states[1], graph.scalar(1.0f));
    if (options.failAtChunk) {
        // A table of failAtChunk entries read at the chunk count: in range
        // for the chunks before, out of range at that one.
        const auto count = *options.failAtChunk;
        const auto table = graph.addConstant("chunk_table", {count}, std::vector<float>(count, 0.0f));
        const auto index = graph.cast(graph.reshape(states[1], {1}), MLMultiArrayDataType::int32);
        const auto picked = graph.gather(table, index, 0);  // [1], always 0
        probs = graph.add(probs, graph.reshape(picked, {1, 1, 1}));
    }

    graph.addOutput("probs", probs);
    graph.addOutput("enc_kv_new", graph.identity(states[0]));
    graph.addOutput("enc_scale_new", scale);
    graph.addOutput("enc_conv_cache_new", graph.identity(states[2]));
    graph.addOutput("cnn_window_new", graph.slice(line, {2}, {chunk}, {chunk + window}));
    graph.addOutput("dec_kv_new", graph.identity(states[4]));
    graph.addOutput("dec_scale_new", graph.identity(states[5]));
    graph.writeCompiled(bundle);
}

std::filesystem::path LSEENDModelSet::write(const std::filesystem::path& modelsRoot) {
    using namespace sonvex::ModelNames;
    const auto repo = sonvex::Repo::lseendDihard3;
    const auto sub = sonvex::subPath(repo);
    return writeStagedFolder(modelsRoot / sonvex::folderName(repo), [&](const std::filesystem::path& staging) {
        const auto base = sub ? staging / *sub : staging;
        for (const auto& [step, chunk] : {std::pair{LSEEND::StepSize::step100ms, std::int64_t{1}},
                                          std::pair{LSEEND::StepSize::step500ms, std::int64_t{5}}}) {
            const auto bundle = base / LSEEND::fileName(LSEEND::Variant::dihard3, step);
            std::filesystem::create_directories(bundle.parent_path());
            writeModel(bundle, Options{chunk, std::nullopt, false, std::nullopt});
        }
    });
}

}  // namespace korvane::tools
