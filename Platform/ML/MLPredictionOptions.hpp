#pragma once

#include <map>
#include <memory>
#include <string>

#include "Platform/ML/MLMultiArray.hpp"

namespace platform::ml {

// Options of one prediction. An output backing is a caller's array that
// receives the output of that name in place: the prediction writes into it
// (through its strides, converting to its element type) and returns that very
// array object. Its shape must equal the output's shape for that prediction.
// A backing may be one of the prediction's own input arrays.
class MLPredictionOptions {
public:
    using OutputBackings = std::map<std::string, std::shared_ptr<MLMultiArray>, std::less<>>;

    const OutputBackings& outputBackings() const noexcept { return outputBackings_; }
    void setOutputBackings(OutputBackings backings) { outputBackings_ = std::move(backings); }

private:
    OutputBackings outputBackings_;
};

}  // namespace platform::ml
