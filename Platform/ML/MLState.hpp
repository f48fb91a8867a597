#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {

namespace runtime {
class Program;
}

// The mutable buffers a stateful model reads and writes across predictions
// (attention caches, recurrent state). Made by MLModel::makeState() from the
// bundle's declared states, zero-filled; every function of the bundle can use
// it. Predictions that share one state run one at a time.
class MLState {
public:
    explicit MLState(const std::vector<MLFeatureDescription>& stateDescriptions);

    // Names of the state buffers, in declaration order.
    std::vector<std::string> stateNames() const;

    // Lets the caller read or change a state buffer between predictions (not
    // from inside a prediction with this state, which holds it). Throws
    // MLModelError for an unknown name.
    void withMultiArray(std::string_view stateName, const std::function<void(MLMultiArray&)>& body);

private:
    friend class MLModel;

    struct Entry {
        MLFeatureDescription description;
        std::shared_ptr<MLMultiArray> array;
    };
    std::vector<Entry> entries_;
    std::mutex mutex_;
};

}  // namespace platform::ml
