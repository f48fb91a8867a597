/*
 * Builds the "localvqe" test bundles. Each graph subtracts "ref" from "mic" and delays that
 * difference by 256 samples through a state passed from call to call. It also carries a
 * call-counter state. Options switch on malformed contract variants for tests. write builds one
 * default bundle per variant and chunk pair in a ".building" folder, then replaces "localvqe".
 */
#include "Tools/EnhancementModels/LocalVqeModelSet.hpp"

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"

#include <system_error>

namespace korvane::tools {

namespace fs = std::filesystem;
using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLSizeRange;

namespace {
constexpr std::int64_t delaySamples = 256;
}

void LocalVqeModelSet::writeModel(const fs::path& bundle, std::int64_t samplesPerCall, const Options& options) {
    const std::int64_t p = samplesPerCall;
    const auto f32 = MLMultiArrayDataType::float32;
    GraphBuilder graph;
    graph.metadata().shortDescription = "Perfect echo canceller with a 256-sample delay (test model)";

    const GraphTensor mic =
        options.flexibleMic
            ? graph.addRangeInput("mic", f32, {1, p}, {MLSizeRange::between(1, 1), MLSizeRange::atLeast(1)})
            : graph.addInput("mic", f32, {1, p});
    // Without "ref", mic passes through unchanged as d.
    GraphTensor difference = mic;
    if (!options.withoutRef) {
        const GraphTensor ref = graph.addInput(
            "ref", f32, options.refAsVector ? std::vector<std::int64_t>{p} : std::vector<std::int64_t>{1, p});
        difference = graph.sub(mic, ref);
    }
    // No state input is declared on this path, so "enhanced" is d with no delay.
    if (options.withoutStates) {
        graph.addOutput("enhanced", difference);
        graph.writeCompiled(bundle);
        return;
    }
    const GraphTensor delay = graph.addInput("in_delay", f32, {1, delaySamples});
    const GraphTensor calls = graph.addInput("in_calls", f32, {1, 1});
    GraphTensor nextCalls = graph.add(calls, graph.scalar(1.0f));
    if (options.stateWithoutOutput) {
        const GraphTensor gain = graph.addInput("in_gain", f32, {1, 1});
        // Multiplying by 0 keeps "in_gain" wired into the graph without changing out_calls.
        nextCalls = graph.add(nextCalls, graph.mul(gain, graph.scalar(0.0f)));
    }
    // With P = 256, joined has 512 values: enhanced is exactly in_delay and out_delay is all of d.
    // With P = 4096, enhanced is in_delay followed by the first 3840 values of d.
    const GraphTensor joined = graph.concat({delay, difference}, 1);
    const std::int64_t length = options.enhancedLength < 0 ? p : options.enhancedLength;
    GraphTensor enhanced = graph.slice(joined, {1}, {0}, {length});
    if (options.float16Enhanced) enhanced = graph.cast(enhanced, MLMultiArrayDataType::float16);
    const std::int64_t kept = options.shrinkingState ? delaySamples / 2 : delaySamples;
    graph.addOutput("out_calls", nextCalls);
    // Starting at p − kept takes the last 256 values of d, or 128 under shrinkingState, as the
    // next call's in_delay.
    graph.addOutput("out_delay", graph.slice(difference, {1}, {p - kept}, {p}));
    graph.addOutput("enhanced", enhanced);
    graph.writeCompiled(bundle);
}

fs::path LocalVqeModelSet::write(const fs::path& modelsRoot) {
    const fs::path folder = modelsRoot / "localvqe";
    const fs::path building = modelsRoot / "localvqe.building";
    std::error_code ignored;
    fs::remove_all(building, ignored);
    fs::create_directories(building);
    for (const auto variant : sonvex::EnumCases<sonvex::LocalVqeVariant>::values) {
        for (const auto chunk : sonvex::EnumCases<sonvex::LocalVqeChunk>::values) {
            // The realtime16ms chunk gets 256 samples per call; every other chunk gets 4096.
            writeModel(building / sonvex::ModelNames::LocalVQE::modelFile(variant, chunk),
                       chunk == sonvex::LocalVqeChunk::realtime16ms ? 256 : 4096);
        }
    }
    // The old folder goes only after every bundle was written.
    fs::remove_all(folder, ignored);
    fs::rename(building, folder);
    return folder;
}

}  // namespace korvane::tools
