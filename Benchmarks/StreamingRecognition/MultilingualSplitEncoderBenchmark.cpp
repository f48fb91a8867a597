// The multilingual split encoder at the built-in cache sizes ([1, 24, 56,
// 1024] and [1, 24, 1024, 8]): one prediction beside its three pieces'
// predictions run bare (their inputs made beforehand), and its own cutting
// and joining of the caches (four halves in, two joined caches out) beside
// two plain copies of both caches, one in and one out. The pieces are
// stand-ins of the published shapes that write every cache value once.
// "own_over_copies" = cut and join time / plain copy time;
// "prediction_over_pieces" = one prediction's time / its pieces' bare time,
// the two in alternating rounds, in processor time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronSplitEncoder.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ml::GraphBuilder;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using sonvex::NemotronSplitEncoder;

// Float arrays are filled with test values and are the only ones the timed copies read; int32
// arrays carry lengths, ids and counts.
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
const std::vector<std::int64_t> channelShape{1, 24, 56, 1024};
const std::vector<std::int64_t> timeShape{1, 24, 1024, 8};
// The halves keep axis 1 at 12, half of the 24 in the full caches, because each layer piece takes
// one half of every cache.
const std::vector<std::int64_t> channelHalf{1, 12, 56, 1024};
const std::vector<std::int64_t> timeHalf{1, 12, 1024, 8};
constexpr std::int64_t melFrames = 121;

// Only float32 arrays get values: index % 97 times 0.01 repeats 0.00, 0.01, …, 0.96, so index 100
// holds 0.03. Int32 arrays are left as MLMultiArray::make returns them.
std::shared_ptr<MLMultiArray> filled(std::vector<std::int64_t> shape, MLMultiArrayDataType type = f32) {
    auto array = MLMultiArray::make(std::move(shape), type);
    if (type == f32)
        for (std::int64_t index = 0; index < array->count(); ++index)
            array->data<float>()[index] = static_cast<float>(index % 97) * 0.01f;
    return array;
}

struct Fixture {
    fs::path folder;
    std::shared_ptr<NemotronSplitEncoder> encoder;
    MLDictionaryFeatureProvider::Dictionary inputs;

    Fixture() {
        // Adding the process id to the folder name keeps two benchmark runs at once from writing
        // over each other's compiled models.
        folder = fs::temp_directory_path() / ("korvane-split-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        {
            GraphBuilder graph;
            // The mel shape here has to match the "mel" array built below, or the frontend
            // prediction would get an input of the wrong shape.
            const auto mel = graph.addInput("mel", f32, {1, 128, melFrames});
            const auto length = graph.addInput("mel_length", i32, {1});
            graph.addOutput("pre_encoded", graph.mul(mel, graph.scalar(0.5f)));
            graph.addOutput("pre_encoded_length", graph.identity(length));
            graph.writeCompiled(folder / NemotronSplitEncoder::frontendFile);
        }
        {
            GraphBuilder graph;
            const auto pre = graph.addInput("pre_encoded", f32, {1, 128, melFrames});
            graph.addInput("pre_encoded_length", i32, {1});
            const auto channel = graph.addInput("cache_channel", f32, channelHalf);
            const auto time = graph.addInput("cache_time", f32, timeHalf);
            graph.addInput("cache_len", i32, {1});
            // Slicing axis 2 from 0 to 14 turns the 121 pre-encoded frames into a [1, 128, 14]
            // "hidden", the exact shape the upper piece declares for its input.
            graph.addOutput("hidden", graph.slice(pre, {2}, {0}, {14}));
            graph.addOutput("cache_channel_out", graph.add(channel, graph.scalar(1.0f)));
            graph.addOutput("cache_time_out", graph.add(time, graph.scalar(1.0f)));
            graph.writeCompiled(folder / NemotronSplitEncoder::lowerLayersFile);
        }
        {
            GraphBuilder graph;
            const auto hidden = graph.addInput("hidden", f32, {1, 128, 14});
            const auto length = graph.addInput("pre_encoded_length", i32, {1});
            const auto channel = graph.addInput("cache_channel", f32, channelHalf);
            const auto time = graph.addInput("cache_time", f32, timeHalf);
            const auto cacheLen = graph.addInput("cache_len", i32, {1});
            graph.addInput("prompt_id", i32, {1});
            graph.addOutput("encoded", graph.mul(hidden, graph.scalar(2.0f)));
            graph.addOutput("encoded_length", graph.identity(length));
            graph.addOutput("cache_channel_out", graph.add(channel, graph.scalar(1.0f)));
            graph.addOutput("cache_time_out", graph.add(time, graph.scalar(1.0f)));
            // The cache length goes up by one per call; intLiteral({1}, {1}) is a one-element int
            // array holding 1, so it adds elementwise to the [1] input.
            graph.addOutput("cache_len_out", graph.add(cacheLen, graph.intLiteral({1}, {1})));
            graph.writeCompiled(folder / NemotronSplitEncoder::upperLayersFile);
        }
        // The encoder loads the three compiled pieces from the folder by the file names the
        // encoder itself declares, so the names written above must be those constants.
        encoder = NemotronSplitEncoder::load(folder, {});
        // The caches are handed in at full 24-layer size, so each prediction includes the
        // encoder's own cutting and joining.
        inputs = {{"mel", filled({1, 128, melFrames})},    {"mel_length", filled({1}, i32)},
                  {"cache_channel", filled(channelShape)}, {"cache_time", filled(timeShape)},
                  {"cache_len", filled({1}, i32)},         {"prompt_id", filled({1}, i32)}};
    }
    // The error_code overload of remove_all keeps a failed removal from throwing out of a
    // destructor, which runs at program exit for the static instance.
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // at() throws if the name is missing, and the result is dereferenced, so every name asked for
    // must map to an array value.
    const MLMultiArray& input(const char* name) const { return *inputs.at(name).multiArrayValue(); }
};

Fixture& fixture() {
    // A function-local static is built once, on the first call and in a thread-safe way. Model
    // compiling therefore happens before the first timing loop and is shared by all benchmarks.
    static Fixture instance;
    return instance;
}

void BM_SplitEncoderPrediction(benchmark::State& state) {
    const auto& f = fixture();
    const MLDictionaryFeatureProvider input(f.inputs);
    // DoNotOptimize keeps the returned outputs alive to the compiler so the prediction cannot be
    // dropped.
    for (auto _ : state) benchmark::DoNotOptimize(f.encoder->prediction(input));
}
BENCHMARK(BM_SplitEncoderPrediction)->Unit(benchmark::kMillisecond);

// The three pieces' inputs, made once beforehand, so that running the pieces
// bare costs their predictions alone.
struct PiecesInputs {
    // lower and upper start empty because their inputs come from earlier pieces' outputs. The
    // constructor body fills them once the frontend and the lower piece have run.
    MLDictionaryFeatureProvider front, lower, upper;

    explicit PiecesInputs(const Fixture& f)
        : front({{"mel", f.inputs.at("mel")}, {"mel_length", f.inputs.at("mel_length")}}), lower({}), upper({}) {
        // Each piece runs once here, untimed, to get the next piece's real input: pre_encoded for
        // lower, hidden for upper.
        const auto frontOut = f.encoder->frontend().prediction(front);
        const auto preLength = frontOut->featureValue("pre_encoded_length")->multiArrayValue();
        lower = MLDictionaryFeatureProvider(
            {{"pre_encoded", frontOut->featureValue("pre_encoded")->multiArrayValue()},
             {"pre_encoded_length", preLength},
             {"cache_channel", NemotronSplitEncoder::sliceLayers(f.input("cache_channel"), 0, 12)},
             {"cache_time", NemotronSplitEncoder::sliceLayers(f.input("cache_time"), 0, 12)},
             {"cache_len", f.inputs.at("cache_len")}});
        // "hidden" is the lower piece's output, so upper always sees the shape and values the
        // chained prediction would hand it.
        const auto hidden = f.encoder->lowerLayers().prediction(lower)->featureValue("hidden")->multiArrayValue();
        upper = MLDictionaryFeatureProvider(
            {{"hidden", hidden},
             {"pre_encoded_length", preLength},
             {"cache_channel", NemotronSplitEncoder::sliceLayers(f.input("cache_channel"), 12, 24)},
             {"cache_time", NemotronSplitEncoder::sliceLayers(f.input("cache_time"), 12, 24)},
             {"cache_len", f.inputs.at("cache_len")},
             {"prompt_id", f.inputs.at("prompt_id")}});
    }

    // The inputs are fixed, so repeated calls time the three predictions in order with no cache
    // slicing or joining.
    void runBare(const Fixture& f) const {
        benchmark::DoNotOptimize(f.encoder->frontend().prediction(front));
        benchmark::DoNotOptimize(f.encoder->lowerLayers().prediction(lower));
        benchmark::DoNotOptimize(f.encoder->upperLayers().prediction(upper));
    }
};

void BM_SplitEncoderPiecesBare(benchmark::State& state) {
    const auto& f = fixture();
    const PiecesInputs bare(f);
    for (auto _ : state) {
        bare.runBare(f);
    }
}
BENCHMARK(BM_SplitEncoderPiecesBare)->Unit(benchmark::kMillisecond);

// CLOCK_PROCESS_CPUTIME_ID counts processor time of all the process's threads; seconds and
// nanoseconds are added into one double.
double cpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One prediction and its three pieces bare, in alternating rounds.
void BM_SplitEncoderPredictionOverPieces(benchmark::State& state) {
    const auto& f = fixture();
    const MLDictionaryFeatureProvider input(f.inputs);
    const PiecesInputs bare(f);
    // Both totals build up over the same rounds. For example, 3.3 s of whole predictions against
    // 3.0 s of bare pieces reports 1.1.
    double whole = 0.0, pieces = 0.0;
    for (auto _ : state) {
        const double start = cpuSeconds();
        // The whole prediction goes first and the pieces straight after in each round, so any
        // drift in load falls on both within one iteration.
        benchmark::DoNotOptimize(f.encoder->prediction(input));
        const double middle = cpuSeconds();
        bare.runBare(f);
        pieces += cpuSeconds() - middle;
        whole += middle - start;
    }
    state.counters["prediction_over_pieces"] = whole / pieces;
}
BENCHMARK(BM_SplitEncoderPredictionOverPieces)->Unit(benchmark::kMillisecond);

// The split encoder's own array work per prediction.
void cutAndJoin(const Fixture& f, const MLMultiArray& channelOutHalf, const MLMultiArray& timeOutHalf) {
    // Each full cache is cut into layers 0 to 12 and 12 to 24, giving four halves in all, as the
    // encoder does before the two layer pieces.
    for (const char* name : {"cache_channel", "cache_time"}) {
        benchmark::DoNotOptimize(NemotronSplitEncoder::sliceLayers(f.input(name), 0, 12));
        benchmark::DoNotOptimize(NemotronSplitEncoder::sliceLayers(f.input(name), 12, 24));
    }
    // Each join takes two 12-layer halves, so the copy matches a join of both pieces' outputs in
    // size.
    benchmark::DoNotOptimize(NemotronSplitEncoder::stackLayers(channelOutHalf, channelOutHalf));
    benchmark::DoNotOptimize(NemotronSplitEncoder::stackLayers(timeOutHalf, timeOutHalf));
}

// What any caller pays to hand both caches in and take them out once.
void plainCopies(const Fixture& f) {
    // Two passes over both caches count one copy in and one copy out. copy_n moves count() floats
    // into a fresh array of the same shape.
    for (int pass = 0; pass < 2; ++pass)
        for (const char* name : {"cache_channel", "cache_time"}) {
            const MLMultiArray& source = f.input(name);
            auto copy = MLMultiArray::make(source.shape(), f32);
            std::copy_n(source.data<float>(), source.count(), copy->data<float>());
            benchmark::DoNotOptimize(copy);
        }
}

void BM_SplitEncoderCutAndJoin(benchmark::State& state) {
    const auto& f = fixture();
    // The output halves are made before the loop so that only slicing and stacking fall inside the
    // timed iterations.
    const auto channelOut = filled(channelHalf);
    const auto timeOut = filled(timeHalf);
    for (auto _ : state) cutAndJoin(f, *channelOut, *timeOut);
}
BENCHMARK(BM_SplitEncoderCutAndJoin)->Unit(benchmark::kMillisecond);

void BM_TwoPlainCopiesOfBothCaches(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) plainCopies(f);
}
BENCHMARK(BM_TwoPlainCopiesOfBothCaches)->Unit(benchmark::kMillisecond);

// Both in alternating rounds, so a busy machine weighs on them alike.
void BM_SplitEncoderOwnWorkOverCopies(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto& f = fixture();
    const auto channelOut = filled(channelHalf);
    const auto timeOut = filled(timeHalf);
    // Wall time from steady_clock is used here, unlike the processor-time ratio above, and each
    // duration becomes seconds before dividing.
    Clock::duration own{}, copies{};
    for (auto _ : state) {
        const auto start = Clock::now();
        cutAndJoin(f, *channelOut, *timeOut);
        const auto middle = Clock::now();
        plainCopies(f);
        copies += Clock::now() - middle;
        own += middle - start;
    }
    state.counters["own_over_copies"] =
        std::chrono::duration<double>(own).count() / std::chrono::duration<double>(copies).count();
}
BENCHMARK(BM_SplitEncoderOwnWorkOverCopies)->Unit(benchmark::kMillisecond);

}  // namespace

// BENCHMARK_MAIN defines main, which parses the library's command-line flags and runs every
// registered benchmark.
BENCHMARK_MAIN();
