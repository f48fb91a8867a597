#pragma once

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"

#include <array>
#include <string_view>

namespace sonvex {

// The two auxiliary Parakeet CTC models vocabulary boosting can score with.
// The order is part of the contract.
enum class CtcModelVariant {
    ctc110m,
    ctc06b,
};

// The raw value: "ctc110m" or "ctc06b".
std::string_view toString(CtcModelVariant variant);

namespace CtcModelVariants {
Repo repo(CtcModelVariant variant);
// "Parakeet CTC 110M (hybrid)" or "Parakeet CTC 0.6B (pure)".
std::string_view displayName(CtcModelVariant variant);
}  // namespace CtcModelVariants

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::CtcModelVariant> {
    static constexpr std::array<sonvex::CtcModelVariant, 2> values = {sonvex::CtcModelVariant::ctc110m,
                                                                      sonvex::CtcModelVariant::ctc06b};
};
