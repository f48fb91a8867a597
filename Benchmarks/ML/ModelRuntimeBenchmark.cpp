/*
 * Times the ML runtime's cost per call and its matrix-product throughput. A tiny four-wide
 * linear-plus-relu model is timed once with outputs the runtime allocates and once writing into an
 * output array given beforehand. Four chained 1024-wide linear layers are timed at 1, 64 and 256
 * input rows and set beside the same four products done directly with cblas_sgemm, and both report
 * GFLOPS. Every input and weight comes from seeded noise, so each run computes the same values.
 */
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <cblas.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"

namespace {

using namespace platform::ml;
constexpr auto f32 = MLMultiArrayDataType::float32;

std::vector<float> randomValues(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-0.05f, 0.05f);
    std::vector<float> values(count);
    for (float& value : values) value = distribution(generator);
    return values;
}

// The value count is taken from the array itself, so the values fill it exactly: shape {1, 4}
// gives 4 values.
std::shared_ptr<MLMultiArray> filledArray(std::vector<std::int64_t> shape, unsigned seed) {
    auto array = MLMultiArray::make(std::move(shape), f32);
    const auto values = randomValues(static_cast<std::size_t>(array->count()), seed);
    array->copyFromFloat32(values.data());
    return array;
}

// y = relu(x W^T + b) over x [1, 4]: the cost of one call of a tiny model.
std::shared_ptr<MLModel> tinyModel() {
    GraphBuilder graph;
    const auto x = graph.addInput("x", f32, {1, 4});
    const auto weight = graph.addConstant("weight", {4, 4}, randomValues(16, 1));
    const auto bias = graph.addConstant("bias", {4}, randomValues(4, 2));
    graph.addOutput("y", graph.relu(graph.linear(x, weight, bias)));
    return graph.makeModel();
}

void TinyModelPrediction(benchmark::State& state) {
    const auto model = tinyModel();
    // The input is built once outside the loop, so each iteration times only prediction.
    const MLDictionaryFeatureProvider input({{"x", MLFeatureValue(filledArray({1, 4}, 3))}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
}
BENCHMARK(TinyModelPrediction);

void TinyModelPredictionIntoBacking(benchmark::State& state) {
    const auto model = tinyModel();
    const MLDictionaryFeatureProvider input({{"x", MLFeatureValue(filledArray({1, 4}, 3))}});
    MLPredictionOptions options;
    // Same model and input as TinyModelPrediction but with y written into this preset array; the
    // difference between the two timings is what supplying the output array changes.
    options.setOutputBackings({{"y", MLMultiArray::make({1, 4}, f32)}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input, options));
}
BENCHMARK(TinyModelPredictionIntoBacking);

constexpr std::int64_t width = 1024;
constexpr int layers = 4;

// Four 1024 x 1024 linear layers over `rows` input rows.
void MatmulModel(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    GraphBuilder graph;
    GraphTensor value = graph.addInput("x", f32, {rows, width});
    for (int layer = 0; layer < layers; ++layer) {
        std::string name = "w";
        name += std::to_string(layer);  // (gcc 12 warns falsely on "w" + to_string)
        const auto weight =
            graph.addConstant(name, {width, width}, randomValues(static_cast<std::size_t>(width * width), 10u + layer));
        value = graph.linear(value, weight);
    }
    graph.addOutput("y", value);
    const auto model = graph.makeModel();
    const MLDictionaryFeatureProvider input({{"x", MLFeatureValue(filledArray({rows, width}, 4))}});
    MLPredictionOptions options;
    options.setOutputBackings({{"y", MLMultiArray::make({rows, width}, f32)}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input, options));
    // Two flops per multiply-add: at rows = 64 one iteration is 2 x 64 x 1024 x 1024 x 4 = 536 870
    // 912 flops; the counter scales that by iterations over time, in powers of 1000.
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * rows * width * width * layers, benchmark::Counter::kIsIterationInvariantRate,
                           benchmark::Counter::kIs1000);
}
// UseRealTime makes the rate come from wall time rather than this thread's CPU time.
BENCHMARK(MatmulModel)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same products with sgemm alone: the ceiling for the model above.
void SgemmAlone(benchmark::State& state) {
    const std::int64_t rows = state.range(0);
    std::vector<std::vector<float>> weights;
    for (int layer = 0; layer < layers; ++layer)
        weights.push_back(randomValues(static_cast<std::size_t>(width * width), 10u + layer));
    const std::vector<float> input = randomValues(static_cast<std::size_t>(rows * width), 4);
    std::vector<float> first(input.size());
    std::vector<float> second(input.size());
    for (auto _ : state) {
        const float* in = input.data();
        float* out = first.data();
        for (int layer = 0; layer < layers; ++layer) {
            // Transposing the row-major weights computes in x W^T, the same product as
            // graph.linear without bias, giving rows x width outputs.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), width, width, 1.0f, in, width,
                        weights[static_cast<std::size_t>(layer)].data(), width, 0.0f, out, width);
            in = out;
            // Alternates between two buffers so a layer never writes into its own input: layer 0
            // writes first, layer 1 second, layer 2 first, layer 3 second.
            out = out == first.data() ? second.data() : first.data();
        }
        // After the fourth layer `in` points at the final product.
        benchmark::DoNotOptimize(in);
    }
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * rows * width * width * layers, benchmark::Counter::kIsIterationInvariantRate,
                           benchmark::Counter::kIs1000);
}
BENCHMARK(SgemmAlone)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
