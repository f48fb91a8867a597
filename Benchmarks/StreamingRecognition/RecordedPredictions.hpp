#pragma once

// What the live recogniser benchmarks share: model predictions recorded
// with their inputs while a plain pipeline runs, replayed bare so that only
// the runtime is timed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionFault.hpp"

namespace korvane::bench {

// An input that is an output of an earlier call (an encoder cache, a
// decoder state) is not kept: the replay hands the earlier call's replayed
// output on, as a stream does. Kept, a minute of encoder caches runs to a
// gigabyte that the replay would read cold from memory while the stream
// reads them warm, which times memory traffic rather than the runtime.
struct RecordedPredictions {
    // One named input of a call: an array kept, or an earlier call's output.
    struct Input {
        std::string name;
        platform::ml::MLFeatureValue value;
        std::size_t fromCall = 0;
        std::string fromOutput;
        bool linked = false;
    };
    // Looked up in place, as the recognisers' own inputs are.
    class Inputs final : public platform::ml::MLFeatureProvider {
    public:
        std::vector<Input> entries;

        std::set<std::string> featureNames() const override {
            std::set<std::string> names;
            for (const Input& entry : entries) names.insert(entry.name);
            return names;
        }
        std::optional<platform::ml::MLFeatureValue> featureValue(std::string_view featureName) const override {
            for (const Input& entry : entries) {
                if (entry.name == featureName) return entry.value;
            }
            return std::nullopt;
        }
    };
    struct Call {
        std::shared_ptr<const platform::ml::MLModel> model;
        std::unique_ptr<Inputs> inputs;
        // The last call that reads one of this call's outputs, if any.
        std::size_t lastReader = 0;
    };

    std::vector<Call> calls;

    std::shared_ptr<platform::ml::MLFeatureProvider> predict(
        const std::shared_ptr<const platform::ml::MLModel>& model,
        std::shared_ptr<const platform::ml::MLFeatureProvider> inputs) {
        auto outputs = model->prediction(*inputs);
        Call call{model, std::make_unique<Inputs>(), 0};
        const std::size_t index = calls.size();
        for (const std::string& name : inputs->featureNames()) {
            Input input{name, inputs->featureValue(name).value_or(platform::ml::MLFeatureValue{}), 0, {}, false};
            const auto& array = input.value.multiArrayValue();
            const auto source = array ? produced_.find(array.get()) : produced_.end();
            if (source != produced_.end() && source->second.array.lock() == array) {
                input = Input{name, {}, source->second.call, source->second.output, true};
                calls[source->second.call].lastReader = index;
            }
            call.inputs->entries.push_back(std::move(input));
        }
        calls.push_back(std::move(call));
        for (const std::string& name : outputs->featureNames()) {
            const auto value = outputs->featureValue(name);
            if (!value || !value->multiArrayValue()) continue;
            const auto& array = value->multiArrayValue();
            produced_[array.get()] = Produced{array, index, name};
        }
        return outputs;
    }
    std::shared_ptr<platform::ml::MLFeatureProvider> predict(
        const std::shared_ptr<const platform::ml::MLModel>& model,
        platform::ml::MLDictionaryFeatureProvider::Dictionary inputs) {
        return predict(model, std::make_shared<platform::ml::MLDictionaryFeatureProvider>(std::move(inputs)));
    }

    // Wall-clock seconds of the calls replayed in order.
    double replaySeconds() const {
        std::vector<std::shared_ptr<platform::ml::MLFeatureProvider>> held(calls.size());
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t index = 0; index < calls.size(); ++index) {
            const Call& call = calls[index];
            for (Input& input : call.inputs->entries) {
                if (!input.linked) continue;
                input.value = *held[input.fromCall]->featureValue(input.fromOutput);
            }
            auto outputs = call.model->prediction(*call.inputs);
            benchmark::DoNotOptimize(outputs);
            for (Input& input : call.inputs->entries) {
                if (!input.linked) continue;
                input.value = {};
                if (calls[input.fromCall].lastReader == index) held[input.fromCall].reset();
            }
            if (call.lastReader > index) held[index] = std::move(outputs);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    struct Produced {
        std::weak_ptr<platform::ml::MLMultiArray> array;
        std::size_t call = 0;
        std::string output;
    };
    // Arrays the recorded calls returned, by address; the weak reference
    // tells a live array from a later one made at the same address.
    std::map<const platform::ml::MLMultiArray*, Produced> produced_;
};

// Runs a recogniser over the audio once, untimed (its models warm, as the
// recorded ones are), counting its model calls: "stream_predictions" beside
// "predictions". A recogniser that calls its models other than the
// recording did is not compared with it: the benchmark fails.
template <class Run>
bool sameCalls(benchmark::State& state, const RecordedPredictions& recording, Run&& run) {
    platform::ml::MLPredictionTally tally;
    run();
    state.counters["stream_predictions"] = static_cast<double>(tally.total());
    if (tally.total() == static_cast<std::int64_t>(recording.calls.size())) return true;
    const std::string why = "the recogniser made " + std::to_string(tally.total()) + " model calls, the recording " +
                            std::to_string(recording.calls.size());
    state.SkipWithError(why.c_str());
    return false;
}

// Processor time of the whole process: the machine may be busy with other
// work.
inline double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline std::shared_ptr<platform::ml::MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = platform::ml::MLMultiArray::make(std::move(shape), platform::ml::MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

}  // namespace korvane::bench
