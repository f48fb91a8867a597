#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"

namespace platform::ml {

// One successful MLModel::load: the bundle, the function and the settings it
// was loaded with.
struct MLModelLoadRecord {
    std::filesystem::path url;
    std::optional<std::string> functionName;
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
};

// Collects every model load of the process while it lives, also the loads of
// models that are released at once (a download step that only proves its
// files load). Recorders may overlap; each sees the loads made during its
// own lifetime, from any thread.
class MLModelLoadRecorder {
public:
    MLModelLoadRecorder();
    ~MLModelLoadRecorder();
    MLModelLoadRecorder(const MLModelLoadRecorder&) = delete;
    MLModelLoadRecorder& operator=(const MLModelLoadRecorder&) = delete;

    std::vector<MLModelLoadRecord> records() const;
    // The loads of bundles whose folder name is `bundleName` (e.g.
    // "Decoder.mlmodelc"), in order.
    std::vector<MLModelLoadRecord> recordsOf(const std::string& bundleName) const;

    // Called by MLModel::load after each successful load.
    static void noteLoad(const std::filesystem::path& url, const MLModelConfiguration& configuration);

private:
    std::vector<MLModelLoadRecord> records_;
};

}  // namespace platform::ml
