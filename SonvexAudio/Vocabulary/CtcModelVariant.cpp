/*
 * Maps each CtcModelVariant to its raw string, hub repository and display name; any value other
 * than ctc06b gets the ctc110m answers.
 */
#include "SonvexAudio/Vocabulary/CtcModelVariant.hpp"

namespace sonvex {

std::string_view toString(CtcModelVariant variant) { return variant == CtcModelVariant::ctc06b ? "ctc06b" : "ctc110m"; }

namespace CtcModelVariants {

Repo repo(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc06b ? Repo::parakeetCtc06b : Repo::parakeetCtc110m;
}

std::string_view displayName(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc06b ? "Parakeet CTC 0.6B (pure)" : "Parakeet CTC 110M (hybrid)";
}

}  // namespace CtcModelVariants
}  // namespace sonvex
