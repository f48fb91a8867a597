/*
 * Table-driven tests of the graph builder's ops, each run through one built model and one
 * prediction. A case gives its inputs (shape, float values, element type), a body that builds the
 * op under test from those input tensors, and the expected output shape and values. runOnce names
 * the inputs a, b, c... in order, makes the body's result the output "y" and runs it; expectCase
 * then compares shape and elements. The topk test builds its own graph with several outputs, and
 * the last test expects MLModelError from indices and divisors read at run time.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace platform::ml {
namespace {

using testing::arrayOf;
using testing::elements;
using testing::makeArray;
// Short type names keep the case tables readable; nan and inf appear as expected values, which
// expectCase compares by kind rather than by distance.
constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Values are written as floats for every element type and handed to makeArray together with
// dataType, so int32 cases spell integers as floats; most cases leave the type at float32.
struct Input {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
    MLMultiArrayDataType dataType = f32;
};

// Expected values are floats too, compared against elements() of the output whatever its element
// type.
struct Expected {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

using Body = std::function<GraphTensor(GraphBuilder&, const std::vector<GraphTensor>&)>;

// The name labels failures through SCOPED_TRACE; the body receives the input tensors in the same
// order as inputs.
struct OpCase {
    std::string name;
    std::vector<Input> inputs;
    Body body;
    Expected expected;
};

// Builds a one-output model over inputs a, b, c..., runs it once and returns
// the output "y".
std::shared_ptr<MLMultiArray> runOnce(const std::vector<Input>& inputs, const Body& body) {
    // A fresh builder for each call, so no case sees another's nodes or constants.
    GraphBuilder graph;
    std::vector<GraphTensor> tensors;
    MLDictionaryFeatureProvider::Dictionary values;
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        // The first input is "a", the second "b", and so on; the feature dictionary uses the same
        // names so the prediction finds each one.
        const std::string name(1, static_cast<char>('a' + index));
        tensors.push_back(graph.addInput(name, inputs[index].dataType, inputs[index].shape));
        values.emplace(name,
                       MLFeatureValue(makeArray(inputs[index].shape, inputs[index].values, inputs[index].dataType)));
    }
    // The body runs only after every input has been added, and its one result becomes the only
    // output, "y".
    graph.addOutput("y", body(graph, tensors));
    const auto result = graph.makeModel()->prediction(MLDictionaryFeatureProvider(values));
    return arrayOf(*result, "y");
}

void expectCase(const OpCase& test) {
    SCOPED_TRACE(test.name);
    const auto y = runOnce(test.inputs, test.body);
    EXPECT_EQ(y->shape(), test.expected.shape);
    const auto actual = elements(*y);
    // ASSERT ends this case before the loop could index past the shorter vector.
    ASSERT_EQ(actual.size(), test.expected.values.size());
    for (std::size_t index = 0; index < actual.size(); ++index) {
        const float want = test.expected.values[index];
        // NaN never equals itself, so only NaN-ness is checked.
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(actual[index])) << "element " << index;
        } else if (std::isinf(want)) {
            // An infinite want would make the tolerance below infinite and pass any value, so
            // infinities must match exactly.
            EXPECT_EQ(actual[index], want) << "element " << index;
        } else {
            // Relative tolerance with an absolute floor: want 1000 allows 0.01, any |want| up to 1
            // allows 1e-5.
            EXPECT_NEAR(actual[index], want, 1e-5f * std::max(1.0f, std::fabs(want))) << "element " << index;
        }
    }
}

TEST(Ops, ElementwiseOpsBroadcastAndKeepTheirTypes) {
    // Worked cases: [2, 1] plus [3] broadcasts to [2, 3], each row 1 or 2 plus 10, 20, 30. Integer
    // division truncates toward zero (-7 / 2 is -3), and INT_MIN / -1 is expected back as INT_MIN.
    // In float16, 1 + 0.0004 stays 1 because half precision steps by about 0.001 near 1, and 2048
    // + 1 stays 2048 because it steps by 2 there; mixing float16 with float32 keeps 1.0004.
    const std::vector<OpCase> cases{
        {"add broadcasts a row over a column",
         {{{2, 1}, {1, 2}}, {{3}, {10, 20, 30}}},
         [](GraphBuilder& g, const auto& in) { return g.add(in[0], in[1]); },
         {{2, 3}, {11, 21, 31, 12, 22, 32}}},
        {"sub with a scalar",
         {{{3}, {5, 6, 7}}},
         [](GraphBuilder& g, const auto& in) { return g.sub(in[0], g.scalar(1)); },
         {{3}, {4, 5, 6}}},
        {"mul of rank 3 by rank 1",
         {{{2, 1, 2}, {1, 2, 3, 4}}, {{2}, {10, 100}}},
         [](GraphBuilder& g, const auto& in) { return g.mul(in[0], in[1]); },
         {{2, 1, 2}, {10, 200, 30, 400}}},
        {"float division by zero is infinite",
         {{{2}, {1, -1}}, {{1}, {0}}},
         [](GraphBuilder& g, const auto& in) { return g.div(in[0], in[1]); },
         {{2}, {inf, -inf}}},
        {"integer division truncates",
         {{{4}, {7, -7, 6, -2147483648.0f}, i32}, {{4}, {2, 2, -4, -1}, i32}},
         [](GraphBuilder& g, const auto& in) { return g.div(in[0], in[1]); },
         {{4}, {3, -3, -1, -2147483648.0f}}},
        {"minimum and maximum",
         {{{3}, {1, 5, 3}}, {{3}, {4, 2, 3}}},
         [](GraphBuilder& g, const auto& in) { return g.sub(g.maximum(in[0], in[1]), g.minimum(in[0], in[1])); },
         {{3}, {3, 3, 0}}},
        {"pow",
         {{{2}, {2, 9}}, {{2}, {3, 0.5f}}},
         [](GraphBuilder& g, const auto& in) { return g.pow(in[0], in[1]); },
         {{2}, {8, 3}}},
        {"comparisons give int32 and select picks by them",
         {{{4}, {1, 2, 3, 4}}, {{4}, {4, 2, 2, 9}}},
         [](GraphBuilder& g, const auto& in) { return g.select(g.lessEqual(in[0], in[1]), in[0], g.neg(in[1])); },
         {{4}, {1, 2, -2, 4}}},
        {"select broadcasts its condition",
         {{{2, 1}, {1, 0}, i32}, {{2, 2}, {1, 2, 3, 4}}, {{1}, {-1}}},
         [](GraphBuilder& g, const auto& in) { return g.select(in[0], in[1], in[2]); },
         {{2, 2}, {1, 2, -1, -1}}},
        {"equal and not equal",
         {{{3}, {1, 2, 3}, i32}, {{3}, {1, 0, 3}, i32}},
         [](GraphBuilder& g, const auto& in) {
             // equal gives int32 ones and zeros: inputs [1, 2, 3] and [1, 0, 3] give 10·[1, 0, 1]
             // + [0, 1, 0] = 10, 1, 10.
             return g.add(g.mul(g.equal(in[0], in[1]), g.intScalar(10)), g.notEqual(in[0], in[1]));
         },
         {{3}, {10, 1, 10}}},
        {"unary float ops",
         {{{6}, {-1, 0, 1, 4, 0.5f, -2}}},
         [](GraphBuilder& g, const auto& in) {
             // Four results of length 6 and two of length 1 concatenated on axis 0 give the 26
             // expected elements; floor and ceil of -1.5 are -2 and -1.
             return g.concat({g.abs(in[0]), g.relu(in[0]), g.neg(in[0]), g.square(in[0]),
                              g.floor(g.literal({1}, {-1.5f})), g.ceil(g.literal({1}, {-1.5f}))},
                             0);
         },
         {{26}, {1, 0, 1, 4, 0.5f, 2, 0, 0, 1, 4, 0.5f, 0, 1, 0, -1, -4, -0.5f, 2, 1, 0, 1, 16, 0.25f, 4, -2, -1}}},
        {"transcendental ops",
         {{{4}, {0, 1, 4, -100}}},
         [](GraphBuilder& g, const auto& in) {
             // sqrt(abs(-100)) is 10, and at -100 sigmoid and tanh are expected at 0 and -1 within
             // tolerance.
             return g.concat({g.exp(in[0]), g.sqrt(g.abs(in[0])), g.sigmoid(in[0]), g.tanh(in[0])}, 0);
         },
         {{16},
          {1, std::exp(1.0f), std::exp(4.0f), std::exp(-100.0f), 0, 1, 2, 10, 0.5f, 1 / (1 + std::exp(-1.0f)),
           1 / (1 + std::exp(-4.0f)), 0, 0, std::tanh(1.0f), std::tanh(4.0f), -1}}},
        {"log, rsqrt, sin, cos and erf",
         {{{2}, {1, 4}}},
         [](GraphBuilder& g, const auto& in) {
             // log(1) is 0 and rsqrt(4) is 0.5; the other values come from the standard library.
             return g.concat({g.log(in[0]), g.rsqrt(in[0]), g.sin(in[0]), g.cos(in[0]), g.erf(in[0])}, 0);
         },
         {{10},
          {0, std::log(4.0f), 1, 0.5f, std::sin(1.0f), std::sin(4.0f), std::cos(1.0f), std::cos(4.0f), std::erf(1.0f),
           std::erf(4.0f)}}},
        {"casts truncate and saturate",
         {{{5}, {2.7f, -2.7f, 3e9f, nan, -3e9f}}},
         [](GraphBuilder& g, const auto& in) { return g.cast(in[0], i32); },
         {{5}, {2, -2, 2147483647.0f, 0, -2147483648.0f}}},
        {"float16 arithmetic rounds each result to half precision",
         {{{2}, {1, 2048}, f16}, {{2}, {0.0004f, 1}, f16}},
         [](GraphBuilder& g, const auto& in) { return g.cast(g.add(in[0], in[1]), f32); },
         {{2}, {1.0f, 2048}}},
        {"float16 mixed with float32 computes in float32",
         {{{1}, {1}, f16}, {{1}, {0.0004f}}},
         [](GraphBuilder& g, const auto& in) { return g.add(in[0], in[1]); },
         {{1}, {1.0004f}}},
    };
    // Each case runs under its own trace, so a failing case does not stop the ones after it.
    for (const OpCase& test : cases) expectCase(test);
}

// With a [2, 3] and b [3, 2], row [1, 2, 3] gives 1+3 = 4 and 2+3 = 5. The transposed case feeds
// the transposes of both and expects the same product. Rank-1 operands lose their axis in the
// result, and batch axes [2] and [3] broadcast to [2, 3] ([1, 2]·[1, 1] = 3 first). An inner size
// of 0 sums nothing and gives zeros.
TEST(Ops, MatrixProductsMatchTheirDefinition) {
    const std::vector<float> a{1, 2, 3, 4, 5, 6};  // [2, 3]
    const std::vector<float> b{1, 0, 0, 1, 1, 1};  // [3, 2]
    const std::vector<OpCase> cases{
        {"plain",
         {{{2, 3}, a}, {{3, 2}, b}},
         [](GraphBuilder& g, const auto& in) { return g.matmul(in[0], in[1]); },
         {{2, 2}, {4, 5, 10, 11}}},
        {"transposed operands",
         {{{3, 2}, {1, 4, 2, 5, 3, 6}}, {{2, 3}, {1, 0, 1, 0, 1, 1}}},
         [](GraphBuilder& g, const auto& in) { return g.matmul(in[0], in[1], true, true); },
         {{2, 2}, {4, 5, 10, 11}}},
        {"vector times matrix",
         {{{3}, {1, 2, 3}}, {{3, 2}, b}},
         [](GraphBuilder& g, const auto& in) { return g.matmul(in[0], in[1]); },
         {{2}, {4, 5}}},
        {"matrix times vector",
         {{{2, 3}, a}, {{3}, {1, 1, 1}}},
         [](GraphBuilder& g, const auto& in) { return g.matmul(in[0], in[1]); },
         {{2}, {6, 15}}},
        {"batched left operand folds into one product",
         {{{2, 1, 3}, a}, {{3, 2}, b}},
         [](GraphBuilder& g, const auto& in) { return g.matmul(in[0], in[1]); },
         {{2, 1, 2}, {4, 5, 10, 11}}},
        {"broadcast batches",
         {{{2, 1, 1, 2}, {1, 2, 3, 4}}, {{3, 2, 1}, {1, 1, 2, 2, 3, 3}}},
         [](GraphBuilder& g, const auto& in) { return g.matmul(in[0], in[1]); },
         {{2, 3, 1, 1}, {3, 6, 9, 7, 14, 21}}},
        {"empty inner dimension gives zeros",
         {{{2, 0}, {}}, {{0, 2}, {}}},
         [](GraphBuilder& g, const auto& in) { return g.matmul(in[0], in[1]); },
         {{2, 2}, {0, 0, 0, 0}}},
        {"linear with bias",
         {{{2, 3}, a}},
         [](GraphBuilder& g, const auto& in) {
             // The expected values show x times the transpose of w plus bias: w picks columns 0
             // and 2, so row [1, 2, 3] gives 1+100 and 3+200.
             return g.linear(in[0], g.addConstant("w", {2, 3}, {1, 0, 0, 0, 0, 1}),
                             g.addConstant("bias", {2}, {100, 200}));
         },
         {{2, 2}, {101, 203, 104, 206}}},
        {"linear over a batch, weights in float16",
         {{{2, 1, 3}, a}},
         [](GraphBuilder& g, const auto& in) {
             // float16 weights of ones sum each float32 row of the batch: 6 and 15, shape [2, 1,
             // 1].
             return g.linear(in[0], g.addConstant("w", {1, 3}, {1, 1, 1}, f16));
         },
         {{2, 1, 1}, {6, 15}}},
    };
    for (const OpCase& test : cases) expectCase(test);
}

TEST(Ops, LayoutOpsMoveElementsWhereTheyBelong) {
    // Values equal their row-major index, so the expected lists show where each element came from.
    const std::vector<float> grid{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // [3, 4]
    const std::vector<OpCase> cases{
        {"reshape infers one dimension",
         {{{3, 4}, grid}},
         [](GraphBuilder& g, const auto& in) {
             // -1 takes what remains: 12 elements over 2 rows give 6.
             return g.reshape(in[0], {2, -1});
         },
         {{2, 6}, grid}},
        {"transpose",
         {{{3, 4}, grid}},
         [](GraphBuilder& g, const auto& in) {
             // Output (i, j) is input (j, i), so the first output row reads column 0: 0, 4, 8.
             return g.transpose(in[0], {1, 0});
         },
         {{4, 3}, {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}}},
        {"transpose that moves only axes of size 1",
         {{{1, 1, 12}, grid}},
         [](GraphBuilder& g, const auto& in) {
             // Only size-1 axes move, so the flat order is unchanged.
             return g.transpose(in[0], {0, 2, 1});
         },
         {{1, 12, 1}, grid}},
        {"transpose that keeps two axes together",
         {{{2, 1, 3, 2}, grid}},
         [](GraphBuilder& g, const auto& in) {
             // Output (0, k, l, m) reads input (m, 0, k, l); axes 2 and 3 stay adjacent, so the
             // pairs interleave as 0, 6, 1, 7...
             return g.transpose(in[0], {1, 2, 3, 0});
         },
         {{1, 3, 2, 2}, {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}}},
        {"slice of whole rows and of a column",
         {{{3, 4}, grid}},
         [](GraphBuilder& g, const auto& in) {
             // Arguments are axes, begins and ends: rows 1 to 2 give 4..11, and column 2 of every
             // row gives 2, 6, 10.
             return g.concat(
                 {g.reshape(g.slice(in[0], {0}, {1}, {3}), {8}), g.reshape(g.slice(in[0], {1}, {2}, {3}), {3})}, 0);
         },
         {{11}, {4, 5, 6, 7, 8, 9, 10, 11, 2, 6, 10}}},
        {"slice with negative indices and a stride",
         {{{3, 4}, grid}},
         [](GraphBuilder& g, const auto& in) {
             // Row begin -2 is row 1 and end 100 clamps to 3; columns 0 up to -1 (that is, 3) with
             // stride 2 give 0 and 2, hence 4, 6, 8, 10.
             return g.slice(in[0], {0, 1}, {-2, 0}, {100, -1}, {1, 2});
         },
         {{2, 2}, {4, 6, 8, 10}}},
        {"slice past the end is clamped to empty",
         {{{3, 4}, grid}},
         [](GraphBuilder& g, const auto& in) { return g.slice(in[0], {0}, {5}, {9}); },
         {{0, 4}, {}}},
        {"slice at a position given at run time",
         {{{3, 4}, grid}, {{2}, {1, 2}, i32}},
         [](GraphBuilder& g, const auto& in) {
             // The begin [1, 2] is an input, so the slice position is known only at run time: rows
             // 1–2, columns 2–3.
             return g.sliceBySize(in[0], in[1], {2, 2});
         },
         {{2, 2}, {6, 7, 10, 11}}},
        {"concat along the last axis",
         {{{2, 1}, {1, 2}}, {{2, 2}, {3, 4, 5, 6}}},
         [](GraphBuilder& g, const auto& in) {
             // Axis -1 is the last axis; concat keeps each row's parts in argument order.
             return g.concat({in[0], in[1]}, -1);
         },
         {{2, 3}, {1, 3, 4, 2, 5, 6}}},
        {"constant padding",
         {{{1, 2}, {1, 2}}},
         [](GraphBuilder& g, const auto& in) {
             // Before and after counts per axis: one row above, two columns on the right, all
             // filled with 9.
             return g.pad(in[0], {1, 0, 0, 2}, "constant", 9);
         },
         {{2, 4}, {9, 9, 9, 9, 1, 2, 9, 9}}},
        {"reflection padding",
         {{{4}, {1, 2, 3, 4}}},
         [](GraphBuilder& g, const auto& in) {
             // Reflection leaves out the edge value: two before 1 are 3, 2, and three after 4 are
             // 3, 2, 1.
             return g.pad(in[0], {2, 3}, "reflect");
         },
         {{9}, {3, 2, 1, 2, 3, 4, 3, 2, 1}}},
        {"replication padding",
         {{{2, 2}, {1, 2, 3, 4}}},
         [](GraphBuilder& g, const auto& in) {
             // One pair for a rank-2 input pads only the last axis, as the [2, 4] result shows.
             return g.pad(in[0], {1, 1}, "replicate");
         },
         {{2, 4}, {1, 1, 2, 2, 3, 3, 4, 4}}},
        {"tile",
         {{{2}, {1, 2}}},
         [](GraphBuilder& g, const auto& in) {
             // Repeats {2, 2} turn [1, 2] into [2, 4].
             return g.tile(g.reshape(in[0], {1, 2}), {2, 2});
         },
         {{2, 4}, {1, 2, 1, 2, 1, 2, 1, 2}}},
        {"squeeze and expand",
         {{{1, 3, 1}, {1, 2, 3}}},
         [](GraphBuilder& g, const auto& in) {
             // squeeze drops both size-1 axes to [3], and expandDims at 0 and -1 restores [1, 3,
             // 1].
             return g.expandDims(g.squeeze(in[0]), {0, -1});
         },
         {{1, 3, 1}, {1, 2, 3}}},
        {"gather rows with a negative index",
         {{{3, 4}, grid}, {{2}, {-1, 0}, i32}},
         [](GraphBuilder& g, const auto& in) { return g.gather(in[0], in[1]); },
         {{2, 4}, {8, 9, 10, 11, 0, 1, 2, 3}}},
        {"gather along the last axis",
         {{{3, 4}, grid}, {{1}, {2}, i32}},
         [](GraphBuilder& g, const auto& in) { return g.gather(in[0], in[1], 1); },
         {{3, 1}, {2, 6, 10}}},
        {"one-hot leaves out-of-range indices off",
         {{{3}, {0, 2, 5}, i32}},
         [](GraphBuilder& g, const auto& in) { return g.oneHot(in[0], 3); },
         {{3, 3}, {1, 0, 0, 0, 0, 1, 0, 0, 0}}},
        {"one-hot on the first axis",
         {{{2}, {1, 0}, i32}},
         [](GraphBuilder& g, const auto& in) { return g.oneHot(in[0], 2, 0, 5, -1); },
         {{2, 2}, {-1, 5, 5, -1}}},
        {"framing a waveform",
         {{{1, 7}, {0, 1, 2, 3, 4, 5, 6}}},
         [](GraphBuilder& g, const auto& in) { return g.frame(in[0], 3, 2); },
         {{1, 3, 3}, {0, 1, 2, 2, 3, 4, 4, 5, 6}}},
        {"framing shorter than one frame",
         {{{2}, {1, 2}}},
         [](GraphBuilder& g, const auto& in) { return g.frame(in[0], 3, 1); },
         {{0, 3}, {}}},
    };
    // The cases include framing 7 samples by length 3 and hop 2, giving (7 - 3) / 2 + 1 = 3
    // frames; 2 samples give no frame at all. One-hot leaves a row of zeros for index 5 of 3.
    for (const OpCase& test : cases) expectCase(test);
}

TEST(Ops, ReductionsAndSelection) {
    // Sum is 52; row means are 9/4 = 2.25, 22/4 = 5.5 and 21/4 = 5.25.
    const std::vector<float> grid{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};  // [3, 4]
    const std::vector<OpCase> cases{
        {"sum of everything",
         {{{3, 4}, grid}},
         [](GraphBuilder& g, const auto& in) { return g.reduceSum(in[0]); },
         {{}, {52}}},
        {"mean over rows, kept",
         {{{3, 4}, grid}},
         [](GraphBuilder& g, const auto& in) { return g.reduceMean(in[0], {1}, true); },
         {{3, 1}, {2.25f, 5.5f, 5.25f}}},
        {"max over columns",
         {{{3, 4}, grid}},
         [](GraphBuilder& g, const auto& in) { return g.reduceMax(in[0], {0}); },
         {{4}, {5, 9, 5, 8}}},
        {"min with a NaN is NaN",
         {{{3}, {1, nan, 0}}},
         [](GraphBuilder& g, const auto& in) { return g.reduceMin(in[0]); },
         {{}, {nan}}},
        {"integer sums",
         {{{2, 2}, {1, 2, 3, 4}, i32}},
         [](GraphBuilder& g, const auto& in) { return g.reduceSum(in[0], {-1}); },
         {{2}, {3, 7}}},
        {"argmax keeps the first of equal values and skips NaN",
         {{{2, 4}, {1, 7, 7, 2, nan, 1, 3, 3}}},
         [](GraphBuilder& g, const auto& in) { return g.argmax(in[0]); },
         {{2}, {1, 2}}},
        {"softmax",
         {{{2, 2}, {0, 0, 0, std::log(3.0f)}}},
         [](GraphBuilder& g, const auto& in) { return g.softmax(in[0]); },
         {{2, 2}, {0.5f, 0.5f, 0.25f, 0.75f}}},
        {"softmax of large values stays finite",
         {{{2}, {1000, 1000}}},
         [](GraphBuilder& g, const auto& in) { return g.softmax(in[0]); },
         {{2}, {0.5f, 0.5f}}},
        {"log-softmax along the first axis",
         {{{2, 1}, {0, 0}}},
         [](GraphBuilder& g, const auto& in) { return g.logSoftmax(in[0], 0); },
         {{2, 1}, {-std::log(2.0f), -std::log(2.0f)}}},
    };
    // Argmax of [nan, 1, 3, 3] is 2: the NaN is passed over and the first 3 is kept; softmax of
    // [0, log 3] is 1/4 and 3/4.
    for (const OpCase& test : cases) expectCase(test);
}

// Row 0 [1, nan, 3, 3, 2] keeps 3, 3, 2 at indices 2, 3, 4: the NaN sorts last and equal values
// keep index order. Row 1 [5, 4, 3, 2, 1] gives 5, 4, 3 at 0, 1, 2.
TEST(Ops, TopKOrdersByValueThenIndexWithNaNLast) {
    GraphBuilder graph;
    const auto x = graph.addInput("x", f32, {2, 5});
    const auto [values, indices] = graph.topk(x, 3);
    // k 2 on axis 1 with the last argument false picks the smallest: indices 0, 4 for row 0 and 4,
    // 3 for row 1.
    const auto [smallest, smallestIndices] = graph.topk(x, 2, 1, false);
    graph.addOutput("values", values);
    graph.addOutput("indices", indices);
    // Only the indices of the smallest are outputs; their values are not used.
    graph.addOutput("smallest", smallestIndices);
    (void)smallest;
    const auto result =
        graph.makeModel()->prediction(*testing::features({{"x", makeArray({2, 5}, {1, nan, 3, 3, 2, 5, 4, 3, 2, 1})}}));
    EXPECT_EQ(elements(*arrayOf(*result, "values")), (std::vector<float>{3, 3, 2, 5, 4, 3}));
    // Indices come back as int32 whatever the input type.
    EXPECT_EQ(arrayOf(*result, "indices")->dataType(), i32);
    EXPECT_EQ(elements(*arrayOf(*result, "indices")), (std::vector<float>{2, 3, 4, 0, 1, 2}));
    EXPECT_EQ(elements(*arrayOf(*result, "smallest")), (std::vector<float>{0, 4, 4, 3}));
}

// Gather takes -1 as the last row, yet -4 of 3 is out of range; sliceBySize does not wrap -1, and
// a start of 3 with size 2 passes the end of 4. Float division by zero gives infinity, while
// integer division by zero must throw.
TEST(Ops, IndicesReadAtRunTimeAreCheckedAndFailCleanly) {
    // No expected output: each case must throw during the run.
    struct Failing {
        std::string name;
        std::vector<Input> inputs;
        Body body;
    };
    const std::vector<Failing> cases{
        {"gather index past the end",
         {{{3}, {1, 2, 3}}, {{1}, {3}, i32}},
         [](GraphBuilder& g, const auto& in) { return g.gather(in[0], in[1]); }},
        {"gather index before the start",
         {{{3}, {1, 2, 3}}, {{1}, {-4}, i32}},
         [](GraphBuilder& g, const auto& in) { return g.gather(in[0], in[1]); }},
        {"dynamic slice past the end",
         {{{4}, {1, 2, 3, 4}}, {{1}, {3}, i32}},
         [](GraphBuilder& g, const auto& in) { return g.sliceBySize(in[0], in[1], {2}); }},
        {"dynamic slice at a negative position",
         {{{4}, {1, 2, 3, 4}}, {{1}, {-1}, i32}},
         [](GraphBuilder& g, const auto& in) { return g.sliceBySize(in[0], in[1], {2}); }},
        {"integer division by zero",
         {{{1}, {1}, i32}, {{1}, {0}, i32}},
         [](GraphBuilder& g, const auto& in) { return g.div(in[0], in[1]); }},
    };
    for (const Failing& test : cases) {
        SCOPED_TRACE(test.name);
        // runOnce builds the graph and predicts, so the error has to come from the prediction.
        EXPECT_THROW(runOnce(test.inputs, test.body), MLModelError);
    }
}

}  // namespace
}  // namespace platform::ml
