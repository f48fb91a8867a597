#pragma once

#include <memory>
#include <variant>

namespace platform::ml {
class MLFeatureProvider;
class MLModel;
}  // namespace platform::ml

namespace sonvex {

class NemotronSplitEncoder;

// The multilingual recogniser's cache-aware encoder in either packaging:
// one compiled model, or the split encoder of three. Both take and give the
// same feature names (a single model may give more, such as
// "encoder_proj"). Copies share the models.
struct NemotronMultilingualEncoder {
    struct Single {
        std::shared_ptr<platform::ml::MLModel> model;
    };
    struct Split {
        std::shared_ptr<const NemotronSplitEncoder> encoder;
    };
    std::variant<Single, Split> form;

    static NemotronMultilingualEncoder single(std::shared_ptr<platform::ml::MLModel> model) {
        return {Single{std::move(model)}};
    }
    static NemotronMultilingualEncoder split(std::shared_ptr<const NemotronSplitEncoder> encoder) {
        return {Split{std::move(encoder)}};
    }
    // The single model, or null for the split encoder.
    const std::shared_ptr<platform::ml::MLModel>& singleModel() const noexcept;

    // The model's prediction with default options, or the split encoder's.
    std::shared_ptr<platform::ml::MLFeatureProvider> prediction(const platform::ml::MLFeatureProvider& input) const;
};

}  // namespace sonvex
