#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Tools/MultilingualModels/MultilingualModelSet.hpp"

namespace sonvex::testing {

// Folders of the multilingual tone set for the recogniser's tests, written
// once per process under one scratch root and reused (loading never changes
// a folder that holds compiled models only).
class MultilingualFolders {
public:
    // metadata, tokenizer and "encoder.mlmodelc".
    static std::vector<std::string> minimal();
    // minimal() with every decode model compiled and "encoder_v2.mlmodelc".
    static std::vector<std::string> everything();

    // A folder of the items at `chunkMs`, shared by every test that asks for
    // the same items (`name` tells folders of equal items apart).
    static std::filesystem::path shared(const std::string& name, int chunkMs, const std::vector<std::string>& items,
                                        const korvane::tools::MultilingualSetOptions& options = {});
    // The split pieces of the 2240 ms set.
    static std::filesystem::path splitPieces();
    // A new folder of its own, for a test that changes it.
    static std::filesystem::path fresh(const std::string& name, int chunkMs, const std::vector<std::string>& items);
};

}  // namespace sonvex::testing
