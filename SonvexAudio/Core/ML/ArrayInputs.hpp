#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLFeatureValue.hpp"

namespace sonvex {

// The named arrays of one prediction, looked up in place: a decoding loop
// makes one per step without building a map or copying an array. The
// names and the arrays are the caller's and must outlive the prediction.
template <std::size_t N>
class ArrayInputs final : public platform::ml::MLFeatureProvider {
public:
    struct Entry {
        std::string_view name;
        const std::shared_ptr<platform::ml::MLMultiArray>* array;
    };

    explicit ArrayInputs(const std::array<Entry, N>& entries) : entries_(entries) {}

    std::set<std::string> featureNames() const override {
        std::set<std::string> names;
        for (const Entry& entry : entries_) names.emplace(entry.name);
        return names;
    }

    std::optional<platform::ml::MLFeatureValue> featureValue(std::string_view featureName) const override {
        for (const Entry& entry : entries_) {
            if (entry.name == featureName) return platform::ml::MLFeatureValue(*entry.array);
        }
        return std::nullopt;
    }

private:
    std::array<Entry, N> entries_;
};

}  // namespace sonvex
