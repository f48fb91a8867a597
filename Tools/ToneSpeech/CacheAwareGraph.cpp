/*
 * Graph helpers for cache-aware encoders: reading and overwriting the flat front of a cache
 * tensor, adding log powers, copying a tensor, and judging a chunk's frames with one encoder frame
 * of context on each side.
 */
#include "Tools/ToneSpeech/CacheAwareGraph.hpp"

#include "Tools/ToneSpeech/ToneGraph.hpp"

namespace korvane::tone::cache_aware {

GraphTensor head(GraphBuilder& graph, const GraphTensor& tensor, std::int64_t count) {
    return graph.slice(graph.reshape(tensor, {-1}), {0}, {0}, {count});
}

GraphTensor storeInto(GraphBuilder& graph, const GraphTensor& cache, const GraphTensor& values, std::int64_t count,
                      const std::vector<std::int64_t>& shape) {
    std::int64_t total = 1;
    for (const std::int64_t dimension : shape) total *= dimension;
    const auto rest = graph.slice(graph.reshape(cache, {-1}), {0}, {count}, {total});
    // For shape [1, 4, 2] and count 3: the 3 new values then cache values 3 to 7 refill all 8.
    return graph.reshape(graph.concat({graph.reshape(values, {count}), rest}, 0), shape);
}

GraphTensor addPowers(GraphBuilder& graph, const GraphTensor& a, const GraphTensor& b) {
    return graph.log(graph.add(graph.exp(a), graph.exp(b)));
}

GraphTensor copyOf(GraphBuilder& graph, const GraphTensor& tensor) { return graph.add(tensor, graph.scalar(0.0f)); }

GraphTensor judgedEvidence(GraphBuilder& graph, ToneGraph& tone, const GraphTensor& context, std::int64_t length,
                           std::int64_t first, std::int64_t pooling, std::int64_t frames) {
    std::int64_t begin = first - pooling;
    GraphTensor input = context;
    if (begin < 0) {
        // Missing history is filled with silent frames: first 0 and pooling 8 give begin -8, so 8
        // noPower frames are padded in front.
        input = graph.pad(context, {-begin, 0}, "constant", noPower);
        length -= begin;
        begin = 0;
    }
    const auto span = graph.slice(input, {2}, {begin}, {length});
    const auto evidence = tone.evidenceOfSlaneyMel(span, length - begin, pooling);
    // Drops the leading context frame and keeps `frames`, leaving out the trailing one.
    return graph.slice(evidence, {2}, {1}, {1 + frames});
}

}  // namespace korvane::tone::cache_aware
