/*
 * Turns a waveform into stacked log-mel features and reads those features back into per-slot
 * evidence for the encoders. The preprocessor scales the samples into -1 to 1, then stacks seven
 * mel frames every six. `pooled` undoes the stacking and blanks out frames past the given length.
 * `slotPower` picks each slot's band, and `heardSlots` builds on both to give each frame the one
 * slot it hears, or nothing.
 */
#include "Tools/StackedFeatureModels/StackedFeatures.hpp"

#include <limits>
#include <vector>

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLSizeRange;

void StackedFeatures::buildPreprocessor(GraphBuilder& graph, const std::string& outputName,
                                        MLMultiArrayDataType outputType) {
    tone::ToneGraph tone(graph);
    const auto waveform = graph.addRangeInput("waveform", MLMultiArrayDataType::float32, {1, 16000},
                                              {MLSizeRange::between(1, 1), MLSizeRange::atLeast(1)});
    // The caller scales the samples up; the kit's tables are made for -1...1.
    const auto samples = graph.mul(waveform, graph.scalar(1.0f / waveformScale));
    graph.addOutput(outputName, tone.stackFrames(tone.logMelOfAnyLength(samples), stack, hop), outputType);
}

GraphTensor StackedFeatures::pooled(tone::ToneGraph& tone, const GraphTensor& speech, const GraphTensor& length) {
    return tone.maskFramesFrom(tone.poolStacked(speech, stack), length, maxFrames);
}

GraphTensor StackedFeatures::slotPower(GraphBuilder& graph, const GraphTensor& pooled) {
    constexpr int slots = tone::ToneAlphabet::slotCount;
    std::vector<float> bandToSlot(static_cast<std::size_t>(slots * tone::melBands), 0.0f);
    for (int slot = 0; slot < slots; ++slot)
        bandToSlot[static_cast<std::size_t>(slot * tone::melBands + tone::ToneAlphabet::band(slot))] = 1.0f;
    return graph.matmul(graph.literal({slots, tone::melBands}, bandToSlot), pooled);
}

GraphTensor StackedFeatures::heardSlots(GraphBuilder& graph, const GraphTensor& pooled) {
    constexpr int slots = tone::ToneAlphabet::slotCount;
    const auto power = slotPower(graph, pooled);                // [1, S, T]
    const auto meanBand = graph.reduceMean(pooled, {1}, true);  // [1, 1, T]
    const auto aboveFloor = graph.sub(power, graph.literal({slots, 1}, tone::ToneGraph::slotFloors()));
    const auto aboveBands =
        graph.sub(graph.sub(power, meanBand), graph.scalar(static_cast<float>(tone::ToneGraph::contrast)));
    const auto audible = graph.minimum(aboveFloor, aboveBands);
    // Only audible slots compete; the rest rank at -1000. If nothing is audible, argmax still
    // picks a slot, but that slot then fails `passes` because its `audible` value is not above
    // zero.
    const auto ranked = graph.select(graph.greater(audible, graph.scalar(0.0f)), aboveBands, graph.scalar(-1000.0f));
    const auto winner = graph.oneHot(graph.argmax(ranked, 1), slots, 1);  // [1, S, T]
    // The -1000 padding on the time axis means an edge frame's missing neighbour never counts as
    // louder.
    const auto sides = graph.pad(power, {1, 1}, "constant", -1000.0);
    // The two slices pick the previous frame's power and the next frame's power; the larger of the
    // two is taken.
    const auto louderSide = graph.maximum(graph.slice(sides, {2}, {0}, {-2}),
                                          graph.slice(sides, {2}, {2}, {std::numeric_limits<std::int64_t>::max()}));
    const auto aboveSides =
        graph.add(graph.sub(power, louderSide), graph.scalar(static_cast<float>(tone::ToneGraph::halfCoverageDrop())));
    // A frame passes when it is audible and lies no more than halfCoverageDrop below its louder
    // neighbour. The winner one-hot is zeroed unless its own slot passes.
    const auto passes = graph.greater(graph.minimum(audible, aboveSides), graph.scalar(0.0f));
    return graph.mul(winner, graph.cast(passes, MLMultiArrayDataType::float32));
}

}  // namespace korvane::tools
