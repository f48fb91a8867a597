// The interpreter's working storage: values whose lifetimes do not overlap
// share buffers, and what a call computes does not change for it.
#include "Platform/ML/Runtime/Program.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/System/LargePages.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace platform::ml {
namespace {

using runtime::ExecutionContext;
using runtime::Program;
using runtime::Shape;
using testing::arrayOf;
using testing::elements;
using testing::makeArray;
constexpr auto f32 = MLMultiArrayDataType::float32;

// a -> x1 = a + a -> x2 = x1 * x1 -> x3 = x2 + x2 -> x4 = x3 * x3 ->
// y = x4 + a, with z = x2 a second output: a lives to the last node, z to
// the end, x1, x3 and x4 die as soon as their one reader has run.
GraphBuilder chain(std::int64_t width) {
    GraphBuilder graph;
    const GraphTensor a = graph.addInput("a", f32, {width});
    const GraphTensor x1 = graph.add(a, a);
    const GraphTensor x2 = graph.mul(x1, x1);
    const GraphTensor x3 = graph.add(x2, x2);
    const GraphTensor x4 = graph.mul(x3, x3);
    graph.addOutput("y", graph.add(x4, a));
    graph.addOutput("z", x2);
    return graph;
}

TEST(Program, ValuesShareStorageOnlyWhenTheirLifetimesDoNotOverlap) {
    const GraphBuilder graph = chain(1000);
    const runtime::BundleDescription desc = graph.bundleDescription();
    const auto program = Program::build(desc, desc.functions.front(), runtime::ConstantPool::make(desc));
    const auto spans = program->lifetimes();
    ASSERT_EQ(spans.size(), program->values().size());
    for (const auto& input : program->inputs()) EXPECT_EQ(spans[static_cast<std::size_t>(input.value)].first, -1);
    for (const auto& output : program->outputs())
        EXPECT_EQ(spans[static_cast<std::size_t>(output.value)].last, static_cast<int>(program->nodes().size()));

    // Twice, the second time at a larger shape that grows the block.
    ExecutionContext context;
    for (const std::int64_t width : {std::int64_t{1000}, std::int64_t{1000}, std::int64_t{4000}}) {
        const std::vector<Shape> shapes{Shape::from(std::vector<std::int64_t>{width})};
        program->prepare(context, shapes);
        const auto* const begin = context.storage.data();
        const std::size_t valueBytes = static_cast<std::size_t>(width) * 4;
        std::size_t computed = 0;
        // The input is read where the caller has it: no room of its own.
        EXPECT_TRUE(program->inputs().front().readInPlace);
        const auto stored = [&](std::size_t value) {
            return program->values()[value].source == runtime::ValueInfo::Source::computed;
        };
        for (std::size_t one = 0; one < spans.size(); ++one) {
            if (!stored(one)) continue;
            ++computed;
            const auto* const at = static_cast<const std::byte*>(context.data[one]);
            ASSERT_GE(at, begin);
            ASSERT_LE(at + valueBytes, begin + context.storage.capacity()) << one;
            for (std::size_t other = one + 1; other < spans.size(); ++other) {
                if (!stored(other)) continue;
                // An element-wise node may write its result over an operand
                // it reads last: lifetimes that meet at that one node only.
                const int from = std::max(spans[one].first, spans[other].first);
                const int to = std::min(spans[one].last, spans[other].last);
                const bool handOver = from == to && (spans[one].last == from || spans[other].last == from);
                const auto* const there = static_cast<const std::byte*>(context.data[other]);
                if (from <= to && !handOver) {
                    EXPECT_TRUE(at + valueBytes <= there || there + valueBytes <= at) << one << " and " << other;
                }
            }
        }
        // Five computed values, never more than three of them live at once
        // (at x4: z, x3 and x4 itself), and x4 may take over x3's storage:
        // the block holds two or three values and their slack, not five.
        EXPECT_EQ(computed, 5u);
        EXPECT_GE(context.storageBytes, 2 * valueBytes);
        EXPECT_LE(context.storageBytes, 3 * (valueBytes + 128)) << "width " << width;
    }
}

// Results written over their operands: chains of element-wise ops of every
// kind (one operand, two with and without broadcasting, select, cast) give
// what the same ops give one by one.
TEST(Program, ResultsWrittenOverTheirOperandsKeepTheirValues) {
    GraphBuilder graph;
    const GraphTensor a = graph.addInput("a", f32, {2, 3});
    const GraphTensor b = graph.addInput("b", f32, {3});
    const GraphTensor sum = graph.add(a, b);                                   // [2, 3], b broadcast
    const GraphTensor squared = graph.mul(sum, sum);                           // both operands one value
    const GraphTensor shifted = graph.sub(graph.scalar(1.0f), squared);        // the scalar first
    const GraphTensor positive = graph.greater(shifted, graph.scalar(-5.0f));  // to integers
    const GraphTensor picked = graph.select(positive, shifted, graph.scalar(7.0f));
    graph.addOutput("y", graph.exp(graph.cast(graph.cast(picked, MLMultiArrayDataType::int32), f32)));
    const auto model = graph.makeModel();
    const std::vector<float> av{0.5f, -1.0f, 2.0f, 1.5f, 0.0f, -3.0f};
    const std::vector<float> bv{1.0f, 0.5f, -1.0f};
    const auto result =
        model->prediction(MLDictionaryFeatureProvider({{"a", makeArray({2, 3}, av)}, {"b", makeArray({3}, bv)}}));
    std::vector<float> expected;
    for (std::size_t i = 0; i < av.size(); ++i) {
        const float s = av[i] + bv[i % 3];
        const float shift = 1.0f - s * s;
        const float chosen = shift > -5.0f ? shift : 7.0f;
        expected.push_back(std::exp(static_cast<float>(static_cast<std::int32_t>(chosen))));
    }
    EXPECT_EQ(elements(*arrayOf(*result, "y")), expected);
}

// A context gives a large block back after its call and takes one again for
// the next; the values it computes do not change, and an idle context holds
// no large storage.
TEST(Program, LargeStorageGoesBackToThePoolBetweenCalls) {
    const std::int64_t width = 200000;  // 1.6 MB for the two values live at once
    const auto model = chain(width).makeModel();
    runtime::WorkingStoragePool::drain();
    std::vector<float> a(static_cast<std::size_t>(width));
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 7) - 3.0f;
    for (int call = 0; call < 2; ++call) {
        const auto result = model->prediction(MLDictionaryFeatureProvider({{"a", makeArray({width}, a)}}));
        const std::vector<float> y = elements(*arrayOf(*result, "y"));
        ASSERT_EQ(y.size(), a.size());
        for (const std::size_t i : {std::size_t{0}, std::size_t{5}, a.size() - 1}) {
            const float x2 = (a[i] + a[i]) * (a[i] + a[i]);
            EXPECT_EQ(y[i], (x2 + x2) * (x2 + x2) + a[i]) << i;
        }
        if (!heapIsChecked()) {
            EXPECT_GE(runtime::WorkingStoragePool::heldBytes(), static_cast<std::size_t>(width) * 4 * 2);
        }
    }
    runtime::WorkingStoragePool::drain();
    EXPECT_EQ(runtime::WorkingStoragePool::heldBytes(), 0u);
}

TEST(Program, SharedStorageLeavesEveryCallsResultsAlone) {
    const auto model = chain(3).makeModel();
    for (const float base : {1.0f, -2.0f, 0.5f}) {
        const auto result =
            model->prediction(MLDictionaryFeatureProvider({{"a", makeArray({3}, {base, 2 * base, 0.0f})}}));
        std::vector<float> y;
        std::vector<float> z;
        for (const float a : {base, 2 * base, 0.0f}) {
            const float x2 = (a + a) * (a + a);
            z.push_back(x2);
            y.push_back((x2 + x2) * (x2 + x2) + a);
        }
        EXPECT_EQ(elements(*arrayOf(*result, "y")), y);
        EXPECT_EQ(elements(*arrayOf(*result, "z")), z);
    }
}

// The front ends' seeded transform [400, 514] and filter bank [514, 80].
std::pair<std::vector<float>, std::vector<float>> frontEndWeights() {
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    std::vector<float> transform(400 * 514);
    std::vector<float> filters(514 * 80);
    for (float& value : transform) value = normal(random);
    for (float& value : filters) value = std::abs(normal(random));
    return {std::move(transform), std::move(filters)};
}

// Two graphs whose rows pass from node to node. With `everyValueOut` each
// intermediate is an output as well, so nothing runs a block of rows at a
// time and the graph gives what its nodes give one by one.
//
// A front end of the shape of a log-mel one: frames of 400 every 160
// samples, a product by a [400, 514] matrix, squares, a product by a
// [514, 80] matrix, its logarithm where a per-frame mask allows.
// With `padding`, the audio is padded by 200 samples at each end first
// (the centred frames of a log-mel front end).
struct Padding {
    std::string mode;
    float value = 0;
};
GraphBuilder frontEnd(std::int64_t samples, bool everyValueOut, std::optional<Padding> padding = std::nullopt) {
    const auto [transform, filters] = frontEndWeights();
    GraphBuilder graph;
    const GraphTensor audio = graph.addInput("audio", f32, {1, samples});
    const std::int64_t padded = padding ? samples + 400 : samples;
    const GraphTensor mask = graph.addInput("mask", f32, {(padded - 400) / 160 + 1, 1});
    const GraphTensor source = padding ? graph.pad(audio, {200, 200}, padding->mode, padding->value) : audio;
    const GraphTensor frames = graph.frame(source, 400, 160);
    const GraphTensor spectrum = graph.matmul(frames, graph.addConstant("transform", {400, 514}, transform));
    const GraphTensor squares = graph.square(spectrum);
    const GraphTensor power = graph.matmul(squares, graph.addConstant("filters", {514, 80}, filters));
    const GraphTensor masked = graph.select(graph.greater(mask, graph.scalar(0.0f)), power, graph.scalar(1.0f));
    graph.addOutput("result", graph.transpose(graph.log(masked), {0, 2, 1}));
    if (everyValueOut) {
        if (padding) graph.addOutput("padded", source);
        for (const auto& [name, value] : {std::pair{"frames", frames},
                                          {"spectrum", spectrum},
                                          {"squares", squares},
                                          {"power", power},
                                          {"masked", masked}})
            graph.addOutput(name, value);
    }
    return graph;
}

// The front end above with each frame's spectrum scaled by a value made
// from the mask before the run: a node after the scaling reads that value
// last in node order, while the run's blocks read it only at the run's end.
GraphBuilder scaledFrontEnd(std::int64_t samples, bool everyValueOut) {
    const auto [transform, filters] = frontEndWeights();
    GraphBuilder graph;
    const GraphTensor audio = graph.addInput("audio", f32, {1, samples});
    const GraphTensor mask = graph.addInput("mask", f32, {(samples - 400) / 160 + 1, 1});
    const GraphTensor scale = graph.mul(mask, graph.scalar(3.0f));
    const GraphTensor frames = graph.frame(audio, 400, 160);
    const GraphTensor spectrum = graph.matmul(frames, graph.addConstant("transform", {400, 514}, transform));
    const GraphTensor squares = graph.square(spectrum);
    const GraphTensor scaled = graph.mul(squares, scale);
    const GraphTensor shifted = graph.add(scale, graph.scalar(1.0f));
    const GraphTensor power = graph.matmul(scaled, graph.addConstant("filters", {514, 80}, filters));
    const GraphTensor masked = graph.select(graph.greater(shifted, graph.scalar(0.0f)), power, graph.scalar(1.0f));
    graph.addOutput("result", graph.transpose(graph.log(graph.abs(masked)), {0, 2, 1}));
    if (everyValueOut) {
        for (const auto& [name, value] : {std::pair{"scale", scale},
                                          {"frames", frames},
                                          {"spectrum", spectrum},
                                          {"squares", squares},
                                          {"scaled", scaled},
                                          {"shifted", shifted},
                                          {"power", power},
                                          {"masked", masked}})
            graph.addOutput(name, value);
    }
    return graph;
}

// Every frame against every other per channel, summed over one of them,
// then over the channels: [1, C, T] -> [1, C, T, T] -> [1, C, T] -> [1, 1, T].
GraphBuilder pairwise(std::int64_t channels, std::int64_t frames, bool everyValueOut) {
    std::vector<float> weights(static_cast<std::size_t>(frames * frames));
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i % 5) - 1.5f;
    GraphBuilder graph;
    const GraphTensor x = graph.addInput("x", f32, {1, channels, frames});
    const GraphTensor differences = graph.sub(graph.expandDims(x, {2}), graph.expandDims(x, {3}));
    const GraphTensor close = graph.cast(graph.less(graph.abs(differences), graph.scalar(0.5f)), f32);
    const GraphTensor weighted = graph.mul(close, graph.addConstant("weights", {frames, frames}, weights));
    const GraphTensor scaled = graph.mul(weighted, graph.expandDims(x, {3}));
    const GraphTensor sums = graph.reduceSum(scaled, {2});
    graph.addOutput("result", graph.reduceSum(graph.mul(sums, x), {1}, true));
    if (everyValueOut) {
        for (const auto& [name, value] : {std::pair{"differences", differences},
                                          {"close", close},
                                          {"weighted", weighted},
                                          {"scaled", scaled},
                                          {"sums", sums}})
            graph.addOutput(name, value);
    }
    return graph;
}

// Bytes of working storage a graph's one function needs at its inputs'
// default shapes.
std::size_t storageOf(const GraphBuilder& graph) {
    const runtime::BundleDescription desc = graph.bundleDescription();
    const auto program = Program::build(desc, desc.functions.front(), runtime::ConstantPool::make(desc));
    std::vector<Shape> shapes;
    for (const auto& input : program->inputs()) shapes.push_back(input.defaultShape);
    ExecutionContext context;
    program->prepare(context, shapes);
    return context.storageBytes;
}

std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& value : values) value = uniform(random);
    return values;
}

// Rows computed a block at a time give the bits of the nodes run one by
// one, whatever the row count (a multiple of the block, one block and a
// bit, a last block almost twice the others), and their intermediates take
// a fraction of the storage.
TEST(Program, RowBlocksGiveWhatTheWholeNodesGive) {
    for (const std::int64_t rows : {std::int64_t{384}, std::int64_t{577}, std::int64_t{767}, std::int64_t{1504}}) {
        const std::int64_t samples = 160 * (rows - 1) + 400 + 57;
        std::vector<float> mask = noise(static_cast<std::size_t>(rows), 3);
        const MLDictionaryFeatureProvider inputs(
            {{"audio", makeArray({1, samples}, noise(static_cast<std::size_t>(samples), static_cast<unsigned>(rows)))},
             {"mask", makeArray({rows, 1}, mask)}});
        const auto blocked = elements(*arrayOf(*frontEnd(samples, false).makeModel()->prediction(inputs), "result"));
        const auto whole = elements(*arrayOf(*frontEnd(samples, true).makeModel()->prediction(inputs), "result"));
        ASSERT_EQ(blocked.size(), static_cast<std::size_t>(rows * 80));
        ASSERT_EQ(whole.size(), blocked.size());
        EXPECT_EQ(std::memcmp(blocked.data(), whole.data(), blocked.size() * 4), 0) << rows << " rows";
    }
    for (const std::int64_t channels : {std::int64_t{31}, std::int64_t{64}}) {
        const MLDictionaryFeatureProvider inputs(
            {{"x", makeArray({1, channels, 188}, noise(static_cast<std::size_t>(channels * 188), 5))}});
        const auto blocked =
            elements(*arrayOf(*pairwise(channels, 188, false).makeModel()->prediction(inputs), "result"));
        const auto whole = elements(*arrayOf(*pairwise(channels, 188, true).makeModel()->prediction(inputs), "result"));
        ASSERT_EQ(blocked.size(), 188u);
        EXPECT_EQ(std::memcmp(blocked.data(), whole.data(), blocked.size() * 4), 0) << channels << " channels";
    }

    // A value made before a run and read by its blocks keeps its room until
    // they have run, though a node between reads it last in node order.
    for (const std::int64_t rows : {std::int64_t{577}, std::int64_t{767}}) {
        const std::int64_t samples = 160 * (rows - 1) + 400 + 57;
        const MLDictionaryFeatureProvider inputs(
            {{"audio", makeArray({1, samples}, noise(static_cast<std::size_t>(samples), 13))},
             {"mask", makeArray({rows, 1}, noise(static_cast<std::size_t>(rows), 5))}});
        const auto blocked =
            elements(*arrayOf(*scaledFrontEnd(samples, false).makeModel()->prediction(inputs), "result"));
        const auto whole = elements(*arrayOf(*scaledFrontEnd(samples, true).makeModel()->prediction(inputs), "result"));
        ASSERT_EQ(blocked.size(), static_cast<std::size_t>(rows * 80));
        ASSERT_EQ(whole.size(), blocked.size());
        EXPECT_EQ(std::memcmp(blocked.data(), whole.data(), blocked.size() * 4), 0) << rows << " rows";
    }

    // Frames of padded audio read the padding and the audio where they are,
    // in every mode, at the edges of every block, without a padded copy of
    // the audio.
    for (const auto& padding :
         {Padding{"constant", 0.0f}, Padding{"constant", 0.25f}, Padding{"reflect"}, Padding{"replicate"}}) {
        for (const std::int64_t rows : {std::int64_t{577}, std::int64_t{767}}) {
            const std::int64_t samples = 160 * (rows - 1) + 57;
            const MLDictionaryFeatureProvider inputs(
                {{"audio", makeArray({1, samples}, noise(static_cast<std::size_t>(samples), 11))},
                 {"mask", makeArray({rows, 1}, noise(static_cast<std::size_t>(rows), 3))}});
            const auto blocked =
                elements(*arrayOf(*frontEnd(samples, false, padding).makeModel()->prediction(inputs), "result"));
            const auto whole =
                elements(*arrayOf(*frontEnd(samples, true, padding).makeModel()->prediction(inputs), "result"));
            ASSERT_EQ(blocked.size(), static_cast<std::size_t>(rows * 80));
            ASSERT_EQ(whole.size(), blocked.size());
            EXPECT_EQ(std::memcmp(blocked.data(), whole.data(), blocked.size() * 4), 0)
                << padding.mode << " " << padding.value << ", " << rows << " rows";
        }
    }
    // A block's intermediates share bytes as well, each living from the
    // step that makes it to the step that reads it: the padded samples take
    // the room of the spectrum, not yet made when the frames read them, and
    // the power that of the frames.
    EXPECT_LE(storageOf(frontEnd(240457, false, Padding{"reflect"})), storageOf(frontEnd(240857, false)));
    EXPECT_LT(storageOf(frontEnd(240857, false)), std::size_t{1800} << 10);

    // 1504 frames: frames and spectrum alone are 5.5 MB whole; 31 channels
    // of 188 x 188 are 4.4 MB whole.
    EXPECT_LT(storageOf(frontEnd(240857, false)), std::size_t{3} << 20);
    EXPECT_GT(storageOf(frontEnd(240857, true)), std::size_t{6} << 20);
    EXPECT_LT(storageOf(pairwise(31, 188, false)), std::size_t{1} << 20);
    EXPECT_GT(storageOf(pairwise(31, 188, true)), std::size_t{8} << 20);
}

}  // namespace
}  // namespace platform::ml
