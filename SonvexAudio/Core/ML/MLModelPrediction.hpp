#pragma once

#include <memory>

#include "Platform/ML/MLModel.hpp"

namespace sonvex {

// One prediction with the given options: the result, or the runtime's error.
std::shared_ptr<platform::ml::MLFeatureProvider> compatPrediction(
    const platform::ml::MLModel& model, const platform::ml::MLFeatureProvider& input,
    const platform::ml::MLPredictionOptions& options = {});

}  // namespace sonvex
