#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform::ml {

// The functions of a compiled bundle, for choosing one to load.
class MLModelAsset {
public:
    // Reads the description of the bundle at `url`; throws MLModelError
    // when it cannot be read.
    static std::shared_ptr<MLModelAsset> make(const std::filesystem::path& url);

    const std::filesystem::path& url() const noexcept { return url_; }
    // Function names in the bundle's order.
    const std::vector<std::string>& functionNames() const noexcept { return functionNames_; }

private:
    std::filesystem::path url_;
    std::vector<std::string> functionNames_;
};

}  // namespace platform::ml
