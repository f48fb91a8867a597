#pragma once

#include <filesystem>

namespace sonvex {

// The chunked diarizer's two model locations.
struct ModelPaths {
    std::filesystem::path segmentationPath{};
    std::filesystem::path embeddingPath{};

    bool operator==(const ModelPaths&) const = default;
};

}  // namespace sonvex
