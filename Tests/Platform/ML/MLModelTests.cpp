/*
 * Checks MLModel predictions on models built with GraphBuilder. The tests cover output backings
 * written in place, and inputs with other layouts and element types. They also cover float16
 * values passed through unchanged, fixed, enumerated and ranged input shapes, and optional and
 * scalar number inputs. Further tests cover one state shared by two functions of a bundle, load
 * recorders, state objects kept apart, compiling a package, batch predictions, and concurrent
 * predictions on one model. The fixture helpers features, arrayOf, elements and storage build
 * input providers, fetch named outputs, and read an array's logical elements or its padded
 * storage.
 */
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelAsset.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace platform::ml {
namespace {

using testing::arrayOf;
using testing::elements;
using testing::features;
using testing::makeArray;
using testing::makePaddedArray;
using testing::ScratchFolder;
using testing::storage;
// A short name for the element type that most models here use.
constexpr auto f32 = MLMultiArrayDataType::float32;

// y = x W^T + b over x [1, 3]: every output element reads every input one,
// so an aliased output would show up at once.
GraphBuilder mixingModel() {
    // Each weight row picks one input element. For x = (1, 2, 3) the rows select 2, 3 and 1, and
    // the bias adds 10, 20 and 30, giving (12, 23, 31).
    GraphBuilder graph;
    const auto x = graph.addInput("x", f32, {1, 3});
    const auto weight = graph.addConstant("weight", {3, 3}, {0, 1, 0, 0, 0, 1, 1, 0, 0});
    const auto bias = graph.addConstant("bias", {3}, {10, 20, 30});
    graph.addOutput("y", graph.linear(x, weight, bias));
    return graph;
}

TEST(MLModel, OutputBackingsAreWrittenInPlaceAndReturnedAsTheSameObject) {
    const auto model = mixingModel().makeModel();
    // A [1, 3] array padded to 8 slots; the expected storage below shows the padding holds -777.
    auto backing = makePaddedArray({1, 3}, {0, 0, 0}, 8);
    MLPredictionOptions options;
    options.setOutputBackings({{"y", backing}});
    const auto result = model->prediction(*features({{"x", makeArray({1, 3}, {1, 2, 3})}}), options);
    // The result holds the backing pointer itself, not a copy of it.
    EXPECT_EQ(arrayOf(*result, "y"), backing);
    // The three logical elements received (12, 23, 31) and the five padding slots kept -777, so
    // the write followed the backing's layout.
    EXPECT_EQ(storage(*backing), (std::vector<float>{12, 23, 31, -777, -777, -777, -777, -777}));

    // Without a backing the output is a new array of the declared type.
    const auto fresh = model->prediction(*features({{"x", makeArray({1, 3}, {1, 2, 3})}}));
    EXPECT_NE(arrayOf(*fresh, "y"), backing);
    EXPECT_EQ(elements(*arrayOf(*fresh, "y")), (std::vector<float>{12, 23, 31}));
}

// Input and output share one array, so each step must read the whole vector before writing any of
// it. The second step maps (12, 23, 31) to (23 + 10, 31 + 20, 12 + 30), which holds only if no
// output element overwrote an input that was still needed.
TEST(MLModel, AnOutputBackingMayBeTheInputArrayItself) {
    const auto model = mixingModel().makeModel();
    auto state = makeArray({1, 3}, {1, 2, 3});
    MLPredictionOptions options;
    options.setOutputBackings({{"y", state}});
    for (int step = 0; step < 2; ++step) model->prediction(*features({{"x", state}}), options);
    // (1,2,3) -> (12,23,31) -> (33,51,42)
    EXPECT_EQ(elements(*state), (std::vector<float>{33, 51, 42}));
}

// A [3] backing for a [1, 3] output is refused, and so is a backing for an unknown output "z". The
// unchanged 7s show that the check runs before anything is written.
TEST(MLModel, BadOutputBackingsAreRefusedBeforeAnythingIsWritten) {
    const auto model = mixingModel().makeModel();
    const auto input = features({{"x", makeArray({1, 3}, {1, 2, 3})}});
    MLPredictionOptions wrongShape;
    auto backing = makeArray({3}, {7, 7, 7});
    wrongShape.setOutputBackings({{"y", backing}});
    EXPECT_THROW(model->prediction(*input, wrongShape), MLModelError);
    EXPECT_EQ(elements(*backing), (std::vector<float>{7, 7, 7}));
    MLPredictionOptions unknown;
    unknown.setOutputBackings({{"z", makeArray({1, 3}, {0, 0, 0})}});
    EXPECT_THROW(model->prediction(*input, unknown), MLModelError);
}

// Transposing [2, 3] yields the columns 1 4, 2 5, 3 6. The plain, padded, float16, float64 and
// int32 inputs hold the same values, so each must be read element by element and converted to give
// the same result. The cast output stays float16 whatever the input type.
TEST(MLModel, StridedAndConvertedInputsReadTheirElements) {
    GraphBuilder graph;
    const auto x = graph.addInput("x", f32, {2, 3});
    graph.addOutput("y", graph.transpose(x, {1, 0}));
    graph.addOutput("half", graph.cast(x, MLMultiArrayDataType::float16));
    const auto model = graph.makeModel();

    const std::vector<float> values{1, 2, 3, 4, 5, 6};
    for (const auto& input : {makeArray({2, 3}, values), makePaddedArray({2, 3}, values, 16),
                              makeArray({2, 3}, values, MLMultiArrayDataType::float16),
                              makeArray({2, 3}, values, MLMultiArrayDataType::float64),
                              makeArray({2, 3}, values, MLMultiArrayDataType::int32)}) {
        const auto result = model->prediction(*features({{"x", input}}));
        EXPECT_EQ(elements(*arrayOf(*result, "y")), (std::vector<float>{1, 4, 2, 5, 3, 6}));
        EXPECT_EQ(arrayOf(*result, "half")->dataType(), MLMultiArrayDataType::float16);
    }
}

// One input holds every one of the 65536 half bit patterns. "same" is the identity and stays
// float16; "widened" is cast to float and declared float32 explicitly.
TEST(MLModel, EveryHalfValuePassesThroughAFloat16ModelUnchanged) {
    GraphBuilder graph;
    const auto x = graph.addInput("x", MLMultiArrayDataType::float16, {65536});
    graph.addOutput("same", graph.identity(x));
    graph.addOutput("widened", graph.cast(x, f32), f32);
    const auto model = graph.makeModel();
    auto input = MLMultiArray::make({65536}, MLMultiArrayDataType::float16);
    for (std::uint32_t bits = 0; bits < 65536; ++bits)
        input->data<std::uint16_t>()[bits] = static_cast<std::uint16_t>(bits);
    const auto result = model->prediction(*features({{"x", input}}));
    const auto same = arrayOf(*result, "same");
    const auto widened = arrayOf(*result, "widened");
    ASSERT_EQ(same->dataType(), MLMultiArrayDataType::float16);
    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
        // An exponent field of all ones with a nonzero mantissa marks a half NaN.
        const bool nan = (bits & 0x7c00u) == 0x7c00u && (bits & 0x3ffu) != 0;
        // NaNs come back quiet, with sign and payload.
        ASSERT_EQ(same->data<std::uint16_t>()[bits], nan ? (bits | 0x200u) : bits) << bits;
        // Widened NaNs are skipped because a NaN never compares equal.
        if (!nan) {
            ASSERT_EQ(widened->data<float>()[bits], halfBitsToFloat(static_cast<std::uint16_t>(bits))) << bits;
        }
    }
}

// One input of each constraint kind: "fixed" must be [1, 2], "listed" one of three row counts with
// 4 columns, and "ranged" exactly 1 row with at least 2 columns.
TEST(MLModel, InputsMustBeGivenAndFitTheirShapeConstraints) {
    GraphBuilder graph;
    const auto fixed = graph.addInput("fixed", f32, {1, 2});
    const auto listed = graph.addEnumeratedInput("listed", f32, {1, 4}, {{1, 4}, {2, 4}, {3, 4}});
    const auto ranged =
        graph.addRangeInput("ranged", f32, {1, 5}, {MLSizeRange::between(1, 1), MLSizeRange::atLeast(2)});
    graph.addOutput("fixedSum", graph.reduceSum(fixed));
    graph.addOutput("listedRows", graph.reduceSum(listed, {1}));
    graph.addOutput("rangedFrames", graph.frame(ranged, 2, 2));
    const auto model = graph.makeModel();

    const auto& listedDescription = model->modelDescription().inputDescriptionsByName.at("listed");
    EXPECT_EQ(listedDescription.multiArrayConstraint->shapeConstraint.type,
              MLMultiArrayShapeConstraintType::enumerated);
    // Flexible inputs leave the dependent outputs without a declared shape.
    EXPECT_TRUE(
        model->modelDescription().outputDescriptionsByName.at("listedRows").multiArrayConstraint->shape.empty());

    // Builds inputs of the given shapes, filling "listed" with 1s and "ranged" with 2s.
    auto run = [&](std::vector<std::int64_t> listedShape, std::vector<std::int64_t> rangedShape) {
        std::vector<float> listedValues(static_cast<std::size_t>(listedShape[0] * listedShape[1]), 1.0f);
        std::vector<float> rangedValues(static_cast<std::size_t>(rangedShape[0] * rangedShape[1]), 2.0f);
        return model->prediction(*features({{"fixed", makeArray({1, 2}, {1, 2})},
                                            {"listed", makeArray(listedShape, listedValues)},
                                            {"ranged", makeArray(rangedShape, rangedValues)}}));
    };
    // Each of the 3 rows of four 1s sums to 4. frame(ranged, 2, 2) cuts windows of 2 with a step
    // of 2, so 9 columns give 4 frames and leave the ninth sample over; 2 columns give 1 frame,
    // and 100000 give 50000.
    const auto result = run({3, 4}, {1, 9});
    EXPECT_EQ(elements(*arrayOf(*result, "listedRows")), (std::vector<float>{4, 4, 4}));
    EXPECT_EQ(arrayOf(*result, "rangedFrames")->shape(), (std::vector<std::int64_t>{1, 4, 2}));
    EXPECT_EQ(arrayOf(*run({1, 4}, {1, 2}), "rangedFrames")->shape(), (std::vector<std::int64_t>{1, 1, 2}));
    EXPECT_EQ(arrayOf(*run({1, 4}, {1, 100000}), "rangedFrames")->shape(), (std::vector<std::int64_t>{1, 50000, 2}));

    // Accepts only MLModelError with code featureType; an accepted call or any other error fails
    // the test.
    auto expectFeatureError = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "the prediction was accepted";
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.code(), MLModelError::Code::featureType) << error.what();
        }
    };
    expectFeatureError([&] { run({4, 4}, {1, 5}); });  // not among the listed shapes
    expectFeatureError([&] { run({1, 4}, {1, 1}); });  // below the range
    expectFeatureError([&] { run({1, 4}, {2, 5}); });  // outside the first range
    // A required input is left out.
    expectFeatureError([&] { model->prediction(*features({{"fixed", makeArray({1, 2}, {1, 2})}})); });
    // A double is given where an array is declared.
    expectFeatureError([&] {
        MLDictionaryFeatureProvider::Dictionary wrongKind{{"fixed", MLFeatureValue::withDouble(1.0)}};
        model->prediction(MLDictionaryFeatureProvider(wrongKind));
    });
}

// The optional bias stands in as zeros when absent: 3 x 0.5 + 0 = 1.5 in both elements, and with
// bias (1, 2) the result is (2.5, 3.5). The int64 count is cast to float before the multiply, and
// both number inputs act as scalars against the [2] bias.
TEST(MLModel, OptionalInputsDefaultToZerosAndNumberInputsAreScalars) {
    GraphBuilder graph;
    const auto bias = graph.addInput("bias", f32, {2});
    graph.setOptional(bias);
    const auto count = graph.addNumberInput("count", MLFeatureType::int64);
    const auto scale = graph.addNumberInput("scale", MLFeatureType::double_);
    graph.addOutput("y", graph.add(graph.mul(graph.cast(count, f32), scale), bias));
    const auto model = graph.makeModel();
    MLDictionaryFeatureProvider::Dictionary inputs{{"count", MLFeatureValue::withInt64(3)},
                                                   {"scale", MLFeatureValue::withDouble(0.5)}};
    EXPECT_EQ(elements(*arrayOf(*model->prediction(MLDictionaryFeatureProvider(inputs)), "y")),
              (std::vector<float>{1.5f, 1.5f}));
    inputs.emplace("bias", MLFeatureValue(makeArray({2}, {1, 2})));
    EXPECT_EQ(elements(*arrayOf(*model->prediction(MLDictionaryFeatureProvider(inputs)), "y")),
              (std::vector<float>{2.5f, 3.5f}));
}

// A bundle with two functions over one cache: "prefill" writes rows of the
// cache at a position, "decode" reads the rows written so far.
GraphBuilder cacheModel() {
    GraphBuilder graph;
    // Creator-defined metadata that is read back through the model description below.
    graph.setCreatorDefined("cache_rows", "4");
    graph.addState("cache", MLMultiArrayDataType::float16, {1, 4, 2});
    graph.beginFunction("prefill");
    const auto rows = graph.addInput("rows", f32, {1, 2, 2});
    const auto position = graph.addInput("position", MLMultiArrayDataType::int32, {1});
    // Writes the rows into the cache along axis 1, starting at the position read from the int32
    // input.
    graph.writeStateSlice("cache", position, rows, 1);
    graph.addOutput("written", graph.reduceSum(rows));
    graph.beginFunction("decode");
    const auto query = graph.addInput("query", f32, {1, 2});
    const auto cache = graph.readState("cache");
    // scores[1, 4] = cache[1, 4, 2] . query
    graph.addOutput("scores", graph.reduceSum(graph.mul(cache, graph.expandDims(query, {1})), {2}));
    // Reads the cache slice that starts at row 3; the reshape to [2] shows that it is exactly the
    // last row.
    const auto last = graph.readStateSlice("cache", graph.intLiteral({1}, {3}), 1, 1);
    graph.addOutput("last", graph.reshape(last, {2}));
    return graph;
}

// Both functions load as separate models but run against one state made by prefill, so rows
// written by prefill are visible to decode.
TEST(MLModel, OneStateServesEveryFunctionOfTheBundle) {
    ScratchFolder folder;
    const auto url = cacheModel().writeCompiled(folder / "Cache.mlmodelc");
    EXPECT_EQ(MLModelAsset::make(url)->functionNames(), (std::vector<std::string>{"prefill", "decode"}));

    MLModelConfiguration prefillConfiguration;
    prefillConfiguration.setFunctionName("prefill");
    prefillConfiguration.setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    MLModelConfiguration decodeConfiguration;
    decodeConfiguration.setFunctionName("decode");
    const auto prefill = MLModel::load(url, prefillConfiguration);
    const auto decode = MLModel::load(url, decodeConfiguration);
    EXPECT_EQ(prefill->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(decode->modelDescription().metadata.creatorDefined.at("cache_rows"), "4");
    EXPECT_EQ(decode->modelDescription().stateDescriptionsByName.at("cache").stateConstraint->bufferShape,
              (std::vector<std::int64_t>{1, 4, 2}));

    // The two prefill calls fill rows 0-1 with (1, 2), (3, 4) and rows 2-3 with (5, 6), (7, 8),
    // reusing one position array.
    const auto state = prefill->makeState();
    auto position = makeArray({1}, {0}, MLMultiArrayDataType::int32);
    prefill->prediction(*features({{"rows", makeArray({1, 2, 2}, {1, 2, 3, 4})}, {"position", position}}), *state);
    position->setValue(0, 2);
    prefill->prediction(*features({{"rows", makeArray({1, 2, 2}, {5, 6, 7, 8})}, {"position", position}}), *state);

    const auto result = decode->prediction(*features({{"query", makeArray({1, 2}, {1, 10})}}), *state);
    // Each score is a cache row dotted with (1, 10): 1 + 20 = 21, 3 + 40 = 43, 5 + 60 = 65 and 7 +
    // 80 = 87.
    EXPECT_EQ(elements(*arrayOf(*result, "scores")), (std::vector<float>{21, 43, 65, 87}));
    EXPECT_EQ(elements(*arrayOf(*result, "last")), (std::vector<float>{7, 8}));
    // The caller can inspect the state between predictions.
    state->withMultiArray("cache", [](MLMultiArray& cache) { EXPECT_EQ(cache[7], 8.0); });

    // A write past the end fails cleanly; a stateful function needs a state.
    position->setValue(0, 3);
    // Position 3 with two rows would reach row 5 of a 4-row cache, so the write is refused.
    EXPECT_THROW(
        prefill->prediction(*features({{"rows", makeArray({1, 2, 2}, {0, 0, 0, 0})}, {"position", position}}), *state),
        MLModelError);
    // decode reads the cache, so running it without a state is refused.
    EXPECT_THROW(decode->prediction(*features({{"query", makeArray({1, 2}, {1, 1})}})), MLModelError);
    MLModelConfiguration missing;
    missing.setFunctionName("encode");
    // A function name absent from the bundle fails at load time.
    EXPECT_THROW(MLModel::load(url, missing), MLModelError);
    // The default function is the first one.
    EXPECT_EQ(MLModel::load(url)->modelDescription().functionName, "prefill");
}

// A recorder captures the successful loads made while it exists, including a model that is
// released at once. The failed load of a missing folder is not recorded, so the inner recorder
// sees a single entry, with no function name because none was set. The outer recorder keeps both
// loads in order with their settings, and computeUnits defaults to all. recordsOf picks records by
// model file name.
TEST(MLModel, LoadRecordersSeeTheLoadsMadeWhileTheyLive) {
    ScratchFolder folder;
    const auto url = cacheModel().writeCompiled(folder / "Cache.mlmodelc");
    MLModelLoadRecorder outer;
    MLModelConfiguration configuration;
    configuration.setFunctionName("decode");
    configuration.setComputeUnits(MLComputeUnits::cpuAndGPU);
    configuration.setAllowLowPrecisionAccumulationOnGPU(true);
    (void)MLModel::load(url, configuration);  // released at once, still recorded
    {
        MLModelLoadRecorder inner;
        (void)MLModel::load(url);
        EXPECT_THROW(MLModel::load(folder / "Missing.mlmodelc"), MLModelError);
        ASSERT_EQ(inner.records().size(), 1u);
        EXPECT_EQ(inner.records()[0].functionName, std::nullopt);
    }
    const auto records = outer.recordsOf("Cache.mlmodelc");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].url, url);
    EXPECT_EQ(records[0].functionName, "decode");
    EXPECT_EQ(records[0].computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(records[0].allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(records[1].computeUnits, MLComputeUnits::all);
    EXPECT_EQ(outer.records().size(), 2u);
}

// Each state object keeps its own count: three runs on the first give 1, 2, 3, and the second
// starts again at 1.
TEST(MLModel, WholeStatesAreReadAndWrittenPerStateObject) {
    GraphBuilder graph;
    graph.addState("count", MLMultiArrayDataType::int32, {1});
    const auto step = graph.addInput("step", MLMultiArrayDataType::int32, {1});
    const auto next = graph.add(graph.readState("count"), step);
    graph.writeState("count", next);
    graph.addOutput("count", next);
    const auto model = graph.makeModel();
    const auto first = model->makeState();
    const auto second = model->makeState();
    const auto one = features({{"step", makeArray({1}, {1}, MLMultiArrayDataType::int32)}});
    for (int round = 1; round <= 3; ++round)
        EXPECT_EQ(elements(*arrayOf(*model->prediction(*one, *first), "count")),
                  std::vector<float>{static_cast<float>(round)});
    EXPECT_EQ(elements(*arrayOf(*model->prediction(*one, *second), "count")), std::vector<float>{1});
    // A state made for another bundle is refused.
    GraphBuilder other;
    other.addState("count", MLMultiArrayDataType::int32, {2});
    other.addOutput("y", other.readState("count"));
    // A state from a bundle whose "count" has shape {2} is refused, even though the name matches.
    EXPECT_THROW(model->prediction(*one, *other.makeModel()->makeState()), MLModelError);
}

// Reads the whole file as raw bytes.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// A package cannot be loaded directly. compileModel writes "Mixer.mlmodelc" into a folder other
// than the package's, and the test removes that folder at the end.
TEST(MLModel, CompiledPackagesLoadAndHaveTheCompletePackageLayout) {
    ScratchFolder folder;
    const auto package = mixingModel().writePackage(folder / "Mixer.mlpackage");
    EXPECT_THROW(MLModel::load(package), MLModelError);

    const auto compiled = MLModel::compileModel(package);
    EXPECT_EQ(compiled.filename(), "Mixer.mlmodelc");
    EXPECT_NE(compiled.parent_path(), folder.path());
    // What a completeness check of the model cache looks for.
    EXPECT_TRUE(std::filesystem::exists(compiled / "coremldata.bin"));
    std::string graph = readFile(compiled / "model.mil");
    // The compiled graph names its weights relative to the model folder.
    EXPECT_NE(graph.find("\"@model_path/weights/weight.bin\""), std::string::npos);
    // Trailing whitespace is trimmed, so the last byte checked is the graph's closing brace.
    graph.erase(graph.find_last_not_of(" \t\r\n") + 1);
    EXPECT_EQ(graph.back(), '}');
    EXPECT_GT(std::filesystem::file_size(compiled / "weights/weight.bin"), 0u);

    const auto model = MLModel::load(compiled);
    const auto result = model->prediction(*features({{"x", makeArray({1, 3}, {1, 2, 3})}}));
    EXPECT_EQ(elements(*arrayOf(*result, "y")), (std::vector<float>{12, 23, 31}));
    // With a fixed input, the output keeps its declared shape, unlike the flexible case earlier.
    EXPECT_EQ(model->modelDescription().outputDescriptionsByName.at("y").multiArrayConstraint->shape,
              (std::vector<std::int64_t>{1, 3}));
    std::filesystem::remove_all(compiled.parent_path());
}

// With x = (0, 0, i), only the second weight row picks a nonzero input, so entry i yields (10, 20
// + i, 30). The counts 0, 1 and 5 include the empty batch.
TEST(MLModel, BatchPredictionsGiveOneResultPerEntryInOrder) {
    const auto model = mixingModel().makeModel();
    for (const int count : {0, 1, 5}) {
        std::vector<std::shared_ptr<MLFeatureProvider>> entries;
        for (int index = 0; index < count; ++index)
            entries.push_back(features({{"x", makeArray({1, 3}, {0, 0, static_cast<float>(index)})}}));
        const auto results = model->predictions(MLArrayBatchProvider(entries));
        ASSERT_EQ(results->count(), count);
        for (int index = 0; index < count; ++index)
            EXPECT_EQ(elements(*arrayOf(*results->features(index), "y")),
                      (std::vector<float>{10, 20 + static_cast<float>(index), 30}));
    }
    // Output backings are refused for batch predictions.
    MLPredictionOptions withBacking;
    withBacking.setOutputBackings({{"y", makeArray({1, 3}, {0, 0, 0})}});
    EXPECT_THROW(
        model->predictions(MLArrayBatchProvider({features({{"x", makeArray({1, 3}, {0, 0, 0})}})}), withBacking),
        MLModelError);
}

// Eight threads share one model with a range input of 1 to 64 columns. frame(x, 8, 8) turns length
// L into L / 8 frames, and total sums L copies of the thread number. A prediction that used
// another thread's data or storage would show a wrong total or frame count.
TEST(MLModel, ConcurrentPredictionsOnOneModelKeepTheirOwnData) {
    GraphBuilder graph;
    const auto x = graph.addRangeInput("x", f32, {1, 8}, {MLSizeRange::between(1, 1), MLSizeRange::between(1, 64)});
    const auto weight = graph.addConstant("weight", {8, 8}, std::vector<float>(64, 0.5f));
    const auto framed = graph.frame(x, 8, 8);
    graph.addOutput("y", graph.softmax(graph.linear(framed, weight)));
    graph.addOutput("total", graph.reduceSum(x));
    const auto model = graph.makeModel();

    // Worker threads count mismatches in an atomic, which the main thread checks after joining
    // them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&, thread] {
            for (int round = 0; round < 100; ++round) {
                // Different lengths per thread make the shared model size
                // different working storage at the same time.
                const std::int64_t length = 8 * (1 + (thread + round) % 8);
                std::vector<float> values(static_cast<std::size_t>(length), static_cast<float>(thread));
                const auto result = model->prediction(*features({{"x", makeArray({1, length}, values)}}));
                const auto total = elements(*arrayOf(*result, "total"));
                const auto y = arrayOf(*result, "y");
                if (total[0] != static_cast<float>(thread * length) || y->shape()[1] != length / 8) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace platform::ml
