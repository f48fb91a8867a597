/*
 * Builds the counting prediction network: slotTable maps every id up to the blank to a tone slot,
 * and build adds a graph that adds the fed token into the cell state and writes its run into layer
 * 0 of the hidden state. The hidden state carries the run of the last slot fed from call to call,
 * and the projection exposes that run plus the total count, so a joint can tell a repeated burst.
 * Transparent tokens are counted but keep the earlier run, only marking their own slot.
 */
#include "Tools/ToneSpeech/CountingPredictionNetwork.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"

namespace korvane::tone {

using platform::ml::MLMultiArrayDataType;

std::vector<std::int32_t> CountingPredictionNetwork::slotTable(const ToneVocabulary& vocabulary, std::int32_t blankId) {
    if (blankId < 0) throw ToneSpeechError("blank id " + std::to_string(blankId) + " is negative");
    // Entries 0 ... blankId: blankId 1026 gives 1027 entries, all otherSlot until a token or the
    // blank claims one.
    std::vector<std::int32_t> slots(static_cast<std::size_t>(blankId) + 1, otherSlot);
    for (const ToneToken& token : vocabulary.tokens()) {
        if (token.tokenId < 0 || token.tokenId >= blankId)
            throw ToneSpeechError("token id " + std::to_string(token.tokenId) + " is not below the blank id " +
                                  std::to_string(blankId));
        slots[static_cast<std::size_t>(token.tokenId)] = token.slot;
    }
    // Set after the loop, since token ids are kept strictly below blankId.
    slots.back() = blankSlot;
    return slots;
}

platform::ml::GraphTensor CountingPredictionNetwork::build(platform::ml::GraphBuilder& graph, std::int64_t layers,
                                                           const std::vector<std::int32_t>& slotOfId,
                                                           const CountingNetworkNames& names,
                                                           const std::vector<int>& transparentSlots) {
    if (layers < 1) throw ToneSpeechError("a prediction network needs at least one layer");
    if (slotOfId.empty()) throw ToneSpeechError("the counting network's slot table is empty");
    for (const std::int32_t slot : slotOfId) {
        if (slot < 0 || slot >= countSlot)
            throw ToneSpeechError("slot " + std::to_string(slot) + " is outside the counting network's width");
    }
    // 1 for every id whose slot is transparent, so the graph can gather by id rather than by slot.
    std::vector<float> transparentOfId(slotOfId.size(), 0.0f);
    for (const int slot : transparentSlots) {
        ToneAlphabet::check(slot);
        for (std::size_t id = 0; id < slotOfId.size(); ++id)
            if (slotOfId[id] == slot) transparentOfId[id] = 1.0f;
    }
    std::set<std::string> seen;
    for (const std::string* name : {&names.targets, names.targetLength ? &*names.targetLength : nullptr, &names.hIn,
                                    &names.cIn, &names.hOut, &names.cOut, &names.decoder}) {
        if (name == nullptr) continue;
        if (name->empty()) throw ToneSpeechError("a counting network feature name is empty");
        // A set catches two features given one name.
        if (!seen.insert(*name).second) throw ToneSpeechError("the counting network names \"" + *name + "\" twice");
    }
    constexpr auto f32 = MLMultiArrayDataType::float32;
    const auto targets = graph.addInput(names.targets, MLMultiArrayDataType::int32, {1, 1});
    if (names.targetLength) graph.addInput(*names.targetLength, MLMultiArrayDataType::int32, {1});
    const auto h = graph.addInput(names.hIn, f32, {layers, 1, width});
    const auto c = graph.addInput(names.cIn, f32, {layers, 1, width});

    const auto table = graph.addIntConstant("counting_slots", {static_cast<std::int64_t>(slotOfId.size())}, slotOfId);
    const auto hot = graph.oneHot(graph.gather(table, targets, 0), width);  // [1, 1, 640]
    // Zero rows below layer 0, so only layer 0 is counted and only it sees the token.
    const auto fed = graph.pad(hot, {0, layers - 1, 0, 0, 0, 0});           // [layers, 1, 640]
    const auto cellOut = graph.add(c, fed);
    // The run of the fed slot: one more than before when the slot was fed
    // last, else one.
    const auto previous = graph.slice(h, {0}, {0}, {1});                 // [1, 1, 640]
    // Layer 0 of h is nonzero only in the slot fed last, so a repeat gives its old run plus 1 (run
    // 2 becomes 3) and any other token gives 1.
    auto run = graph.mul(hot, graph.add(previous, graph.scalar(1.0f)));  // [1, 1, 640]
    if (!transparentSlots.empty()) {
        // A transparent token keeps the runs before the marks and marks its
        // own slot.
        std::vector<float> keep(static_cast<std::size_t>(width), 0.0f);
        std::fill(keep.begin(), keep.begin() + transparentMark, 1.0f);
        const auto marked = graph.add(
            graph.mul(previous, graph.addConstant("counting_keep", {1, 1, width}, keep)),
            graph.pad(graph.slice(hot, {2}, {0}, {width - transparentMark}), {0, 0, 0, 0, transparentMark, 0}));
        const auto transparent =
            graph.gather(graph.addConstant("counting_transparent", {static_cast<std::int64_t>(transparentOfId.size())},
                                           transparentOfId),
                         targets, 0);  // [1, 1]
        run = graph.select(graph.greater(graph.reshape(transparent, {1, 1, 1}), graph.scalar(0.5f)), marked, run);
    }
    graph.addOutput(names.hOut,
                    layers == 1 ? graph.identity(run) : graph.concat({run, graph.slice(h, {0}, {1}, {layers})}, 0));
    graph.addOutput(names.cOut, cellOut);

    std::vector<float> mark(static_cast<std::size_t>(width), 0.0f);
    mark[static_cast<std::size_t>(countSlot)] = 1.0f;
    // Counts transparent tokens too; with c_in starting at zero it is the number of tokens fed so
    // far.
    const auto count = graph.reduceSum(graph.slice(cellOut, {0}, {0}, {1}), {0, 1, 2}, true);  // [1, 1, 1]
    // The run stays in its slot and the count is added at slot 639.
    const auto decoder = graph.add(graph.reshape(run, {1, width, 1}),
                                   graph.mul(count, graph.addConstant("counting_mark", {1, width, 1}, mark)));
    graph.addOutput(names.decoder, decoder);
    return decoder;
}

}  // namespace korvane::tone
