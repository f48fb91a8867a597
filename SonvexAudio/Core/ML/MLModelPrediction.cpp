/*
 * A thin pass-through to MLModel::prediction, giving callers one entry point for predictions; it
 * adds no retry, caching or conversion.
 */
#include "SonvexAudio/Core/ML/MLModelPrediction.hpp"

namespace sonvex {

std::shared_ptr<platform::ml::MLFeatureProvider> compatPrediction(const platform::ml::MLModel& model,
                                                                  const platform::ml::MLFeatureProvider& input,
                                                                  const platform::ml::MLPredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace sonvex
