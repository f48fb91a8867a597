#include "Platform/ML/MLModelAsset.hpp"

#include "Platform/ML/Runtime/BundleDescription.hpp"

namespace platform::ml {

std::shared_ptr<MLModelAsset> MLModelAsset::make(const std::filesystem::path& url) {
    // Only the description is read: listing functions must not cost a read
    // of the weights, which the load of each function does anyway.
    auto asset = std::make_shared<MLModelAsset>();
    asset->url_ = url;
    asset->functionNames_ = runtime::readFunctionNames(url);
    return asset;
}

}  // namespace platform::ml
