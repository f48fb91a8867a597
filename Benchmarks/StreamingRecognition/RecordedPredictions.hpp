#pragma once

// What the live recogniser benchmarks share: model predictions recorded
// with their inputs while a plain pipeline runs, replayed bare so that only
// the runtime is timed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace korvane::bench {

struct RecordedPredictions {
    std::vector<
        std::pair<std::shared_ptr<const platform::ml::MLModel>, std::shared_ptr<const platform::ml::MLFeatureProvider>>>
        calls;

    std::shared_ptr<platform::ml::MLFeatureProvider> predict(
        const std::shared_ptr<const platform::ml::MLModel>& model,
        std::shared_ptr<const platform::ml::MLFeatureProvider> inputs) {
        calls.emplace_back(model, inputs);
        return model->prediction(*inputs);
    }
    std::shared_ptr<platform::ml::MLFeatureProvider> predict(
        const std::shared_ptr<const platform::ml::MLModel>& model,
        platform::ml::MLDictionaryFeatureProvider::Dictionary inputs) {
        return predict(model, std::make_shared<platform::ml::MLDictionaryFeatureProvider>(std::move(inputs)));
    }
    double replaySeconds() const {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& [model, inputs] : calls) benchmark::DoNotOptimize(model->prediction(*inputs));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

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
