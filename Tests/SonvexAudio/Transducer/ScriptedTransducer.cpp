/*
 * Builds small in-test models for the decoder tests and reads their state back. JointScript keeps
 * a row-major grid of answers keyed by frame and tokens fed. scriptedJoint bakes that grid into
 * constant tables of a graph. The graph takes the frame from hidden slot 0 of encoder_step and the
 * feed count from the last slot of decoder_step, clamps both, and gathers row frame * feeds + fed.
 * countingNetwork gives the counting prediction network a slot table from countingSlot, and
 * timesFed and totalFed read layer 0 of its cell state through the same mapping.
 */
#include "Tests/SonvexAudio/Transducer/ScriptedTransducer.hpp"

#include <algorithm>
#include <stdexcept>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/ToneSpeech/CountingPredictionNetwork.hpp"

namespace sonvex::testing {

using korvane::tone::CountingPredictionNetwork;
using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {
// Width of the counting network's state and projection; decoder_step, h_in and c_in are sized by
// it.
constexpr std::int64_t width = CountingPredictionNetwork::width;
// Pads missing top-K logits. Next to logits such as 1 or 3, its softmax share is negligible.
constexpr float lowLogit = -50.0f;
}  // namespace

JointScript::JointScript(std::int64_t frames, std::int64_t feeds, JointAnswer fallback)
    : frames_(frames), feeds_(feeds), cells_(static_cast<std::size_t>(frames * feeds), fallback) {}

// Writes each feed count of one frame through the checked overload. With feeds_ 0 the loop writes
// nothing and nothing throws.
JointScript& JointScript::at(std::int64_t frame, const JointAnswer& answer) {
    for (std::int64_t fed = 0; fed < feeds_; ++fed) at(frame, fed, answer);
    return *this;
}

JointScript& JointScript::at(std::int64_t frame, std::int64_t fed, const JointAnswer& answer) {
    // Cells outside the grid throw std::out_of_range while the test builds its script.
    if (frame < 0 || frame >= frames_ || fed < 0 || fed >= feeds_) throw std::out_of_range("script cell");
    // Row-major: with feeds_ 4, frame 5 and count 2 land in cell 22, the same row the graph
    // computes.
    cells_[static_cast<std::size_t>(frame * feeds_ + fed)] = answer;
    return *this;
}

const JointAnswer& JointScript::answer(std::int64_t frame, std::int64_t fed) const {
    return cells_[static_cast<std::size_t>(frame * feeds_ + fed)];
}

std::shared_ptr<platform::ml::MLModel> scriptedJoint(const JointScript& script, std::int64_t hidden, std::int64_t topK,
                                                     JointFault fault) {
    const std::int64_t rows = script.frames() * script.feeds();
    std::vector<std::int32_t> tokens, durations, ids;
    std::vector<float> probabilities, logits;
    // Frame-major order, so table row r is the cell frame * feeds + fed that the graph gathers.
    for (std::int64_t frame = 0; frame < script.frames(); ++frame) {
        for (std::int64_t fed = 0; fed < script.feeds(); ++fed) {
            const JointAnswer& answer = script.answer(frame, fed);
            tokens.push_back(answer.token);
            durations.push_back(answer.durationBin);
            probabilities.push_back(answer.probability);
            // Each row gets exactly topK ids and logits. Missing ids repeat the answer's token and
            // missing logits take lowLogit, so topKIds {300}, topKLogits {1} and topK 5 give five
            // 300s and logits 1, -50, -50, -50, -50.
            for (std::int64_t k = 0; k < topK; ++k) {
                const auto index = static_cast<std::size_t>(k);
                ids.push_back(index < answer.topKIds.size() ? answer.topKIds[index] : answer.token);
                logits.push_back(index < answer.topKLogits.size() ? answer.topKLogits[index] : lowLogit);
            }
        }
    }
    GraphBuilder graph;
    const auto f32 = MLMultiArrayDataType::float32;
    const auto step = graph.addInput("encoder_step", f32, {1, hidden, 1});
    const auto projection = graph.addInput("decoder_step", f32, {1, width, 1});
    const auto clamp = [&graph](const GraphTensor& value, std::int64_t count) {
        // Clamps into 0 to count - 1: with 4 feeds, a count of 9 reads row 3, so larger counts
        // read the last row.
        return graph.minimum(graph.maximum(value, graph.scalar(0.0f)), graph.scalar(static_cast<float>(count - 1)));
    };
    // Hidden slot 0 holds the frame index that countingEncoderOutput wrote.
    const auto frame = clamp(graph.slice(step, {1}, {0}, {1}), script.frames());                 // [1, 1, 1]
    const auto fed = clamp(graph.slice(projection, {1}, {width - 1}, {width}), script.feeds());  // [1, 1, 1]
    // Floors before combining so fractional inputs still pick a whole cell. The result is cast to
    // int32 because it serves as a gather index.
    const auto row = graph.cast(
        graph.add(graph.mul(graph.floor(frame), graph.scalar(static_cast<float>(script.feeds()))), graph.floor(fed)),
        MLMultiArrayDataType::int32);
    const auto flat = graph.reshape(row, {1});
    const auto pick = [&](const GraphTensor& table) { return graph.reshape(graph.gather(table, flat, 0), {1, 1, 1}); };
    const auto tokenId = pick(graph.addIntConstant("script_tokens", {rows}, tokens));
    graph.addOutput("token_id", fault == JointFault::wideTokenId ? graph.concat({tokenId, tokenId}, 2) : tokenId);
    graph.addOutput("token_prob", pick(graph.addConstant("script_probabilities", {rows}, probabilities)));
    graph.addOutput("duration", pick(graph.addIntConstant("script_durations", {rows}, durations)));
    // Top-K outputs exist only with topK > 0. Each [rows, topK] table yields one row, reshaped to
    // [1, 1, topK].
    if (topK > 0) {
        auto topIds = graph.reshape(graph.gather(graph.addIntConstant("script_top_ids", {rows, topK}, ids), flat, 0),
                                    {1, 1, topK});
        auto topLogits = graph.reshape(
            graph.gather(graph.addConstant("script_top_logits", {rows, topK}, logits), flat, 0), {1, 1, topK});
        if (fault == JointFault::topKIdsAsFloat) topIds = graph.cast(topIds, f32);
        // Keeps the first topK - 1 logits, so ids and logits differ in length by one.
        if (fault == JointFault::fewerLogits) topLogits = graph.slice(topLogits, {2}, {0}, {topK - 1});
        graph.addOutput("top_k_ids", topIds);
        if (fault != JointFault::onlyTopKIds) graph.addOutput("top_k_logits", topLogits);
    }
    return graph.makeModel();
}

// The blank goes to slot 638 and other ids to id % 600, so ids 302 and 902 share a slot and 7883
// maps to 83.
std::int64_t countingSlot(std::int64_t id, std::int32_t blankId) { return id == blankId ? 638 : id % 600; }

std::shared_ptr<platform::ml::MLModel> countingNetwork(std::int64_t layers, std::int32_t blankId) {
    // Indexed by id, with blankId + 1 entries, so ids above blankId have no slot.
    std::vector<std::int32_t> slots(static_cast<std::size_t>(blankId) + 1);
    for (std::int32_t id = 0; id <= blankId; ++id)
        slots[static_cast<std::size_t>(id)] = static_cast<std::int32_t>(countingSlot(id, blankId));
    GraphBuilder graph;
    CountingPredictionNetwork::build(graph, layers, slots);
    return graph.makeModel();
}

std::int64_t timesFed(const MLMultiArray& cellState, std::int64_t id, std::int32_t blankId) {
    const std::int64_t index[3] = {0, 0, countingSlot(id, blankId)};
    return static_cast<std::int64_t>(cellState.value(std::span<const std::int64_t>(index)));
}

std::int64_t totalFed(const MLMultiArray& cellState) {
    double total = 0;
    // The first width values of a [layers, 1, width] array belong to layer 0.
    for (std::int64_t slot = 0; slot < width; ++slot) total += cellState.value(slot);
    return static_cast<std::int64_t>(total);
}

std::shared_ptr<platform::ml::MLModel> projectionOfShape(std::vector<std::int64_t> shape, std::int64_t layers) {
    GraphBuilder graph;
    const auto f32 = MLMultiArrayDataType::float32;
    graph.addInput("targets", MLMultiArrayDataType::int32, {1, 1});
    graph.addInput("target_length", MLMultiArrayDataType::int32, {1});
    const auto h = graph.addInput("h_in", f32, {layers, 1, width});
    const auto c = graph.addInput("c_in", f32, {layers, 1, width});
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) count *= dimension;
    graph.addOutput("decoder",
                    graph.identity(graph.literal(shape, std::vector<float>(static_cast<std::size_t>(count), 0.0f))));
    graph.addOutput("h_out", graph.identity(h));
    graph.addOutput("c_out", graph.identity(c));
    return graph.makeModel();
}

std::shared_ptr<MLMultiArray> countingEncoderOutput(std::int64_t hidden, std::int64_t frames) {
    auto array = MLMultiArray::make({1, hidden, frames}, MLMultiArrayDataType::float32);
    // Flat index frame is hidden slot 0 at that frame in the [1, hidden, frames] layout.
    for (std::int64_t frame = 0; frame < frames; ++frame) array->data<float>()[frame] = static_cast<float>(frame);
    return array;
}

}  // namespace sonvex::testing
