// The interpreter's working storage: values whose lifetimes do not overlap
// share buffers, and what a call computes does not change for it.
#include "Platform/ML/Runtime/Program.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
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

    // Twice, the second time at a larger shape that grows the shared buffers.
    ExecutionContext context;
    for (const std::int64_t width : {std::int64_t{1000}, std::int64_t{1000}, std::int64_t{4000}}) {
        const std::vector<Shape> shapes{Shape::from(std::vector<std::int64_t>{width})};
        program->prepare(context, shapes);
        std::size_t computed = 0;
        for (std::size_t one = 0; one < spans.size(); ++one) {
            if (program->values()[one].source == runtime::ValueInfo::Source::constant) continue;
            ++computed;
            for (std::size_t other = one + 1; other < spans.size(); ++other) {
                if (program->values()[other].source == runtime::ValueInfo::Source::constant) continue;
                const bool overlap = spans[one].first <= spans[other].last && spans[other].first <= spans[one].last;
                if (overlap) {
                    EXPECT_NE(context.data[one], context.data[other]) << one << " and " << other;
                }
            }
        }
        // Six values besides constants, never more than four of them live at
        // once (at x4: a, z, x3 and x4 itself).
        EXPECT_EQ(computed, 6u);
        EXPECT_EQ(context.buffers.size(), 4u);
        for (const auto& buffer : context.buffers)
            EXPECT_GE(buffer.capacity, static_cast<std::size_t>(width) * 4) << "width " << width;
    }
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

}  // namespace
}  // namespace platform::ml
