#include "Platform/ML/MLModelAsset.hpp"

#include "Platform/ML/Runtime/BundleSpec.hpp"

namespace platform::ml {

std::shared_ptr<MLModelAsset> MLModelAsset::make(const std::filesystem::path& url) {
    const runtime::BundleSpec spec = runtime::readCompiledBundle(url);
    auto asset = std::make_shared<MLModelAsset>();
    asset->url_ = url;
    for (const runtime::FunctionSpec& function : spec.functions) asset->functionNames_.push_back(function.name);
    return asset;
}

} // namespace platform::ml
