#pragma once

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesRecognition.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Catalogue/UnifiedEncoderPrecision.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sonvex {

// The language choices of the multilingual unified family; each sends its own
// prompt index to the encoder.
enum class NemotronUnifiedLanguage : std::uint8_t {
    auto_,
    bg,
    cs,
    da,
    de,
    el,
    en,
    es,
    et,
    fi,
    fr,
    hr,
    hu,
    it,
    lt,
    lv,
    mt,
    nl,
    pl,
    pt,
    ro,
    ru,
    sk,
    sl,
    sv,
    uk,
};

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::NemotronUnifiedLanguage> {
    using L = sonvex::NemotronUnifiedLanguage;
    static constexpr std::array values{L::auto_, L::bg, L::cs, L::da, L::de, L::el, L::en, L::es, L::et,
                                       L::fi,    L::fr, L::hr, L::hu, L::it, L::lt, L::lv, L::mt, L::nl,
                                       L::pl,    L::pt, L::ro, L::ru, L::sk, L::sl, L::sv, L::uk};
};

namespace sonvex {

namespace detail {
struct NemotronUnifiedLanguageRow {
    std::string_view rawValue;
    int promptId;
};

// In declaration order. The prompt ids are the model's own indices, not ordered like the cases.
inline constexpr std::array<NemotronUnifiedLanguageRow, 26> nemotronUnifiedLanguages{{
    {"auto", 127}, {"bg", 30}, {"cs", 22}, {"da", 25}, {"de", 9},  {"el", 21}, {"en", 0},  {"es", 3},   {"et", 60},
    {"fi", 26},    {"fr", 8},  {"hr", 29}, {"hu", 23}, {"it", 15}, {"lt", 31}, {"lv", 61}, {"mt", 102}, {"nl", 16},
    {"pl", 17},    {"pt", 13}, {"ro", 20}, {"ru", 11}, {"sk", 28}, {"sl", 62}, {"sv", 24}, {"uk", 19},
}};
}  // namespace detail

constexpr std::string_view toString(NemotronUnifiedLanguage language) noexcept {
    return detail::nemotronUnifiedLanguages[static_cast<std::size_t>(language)].rawValue;
}

constexpr int promptId(NemotronUnifiedLanguage language) noexcept {
    return detail::nemotronUnifiedLanguages[static_cast<std::size_t>(language)].promptId;
}

// Which model set a unified recogniser runs: the English Parakeet set, or the
// multilingual Nemotron set for one language.
class UnifiedModelFamily {
public:
    struct ParakeetEnglish {
        bool operator==(const ParakeetEnglish&) const = default;
    };
    struct NemotronMultilingual {
        NemotronUnifiedLanguage language;
        bool operator==(const NemotronMultilingual&) const = default;
    };

    static UnifiedModelFamily parakeetEnglish() { return UnifiedModelFamily(ParakeetEnglish{}); }
    static UnifiedModelFamily nemotronMultilingual(NemotronUnifiedLanguage language) {
        return UnifiedModelFamily(NemotronMultilingual{language});
    }

    const std::variant<NemotronMultilingual, ParakeetEnglish>& value() const { return value_; }

    bool isParakeetEnglish() const { return std::holds_alternative<ParakeetEnglish>(value_); }
    // The language of the multilingual family; none for the English one.
    std::optional<NemotronUnifiedLanguage> language() const {
        if (const auto* multilingual = std::get_if<NemotronMultilingual>(&value_)) return multilingual->language;
        return std::nullopt;
    }

    // "Parakeet Unified 0.6B", or "Nemotron Unified ASR 0.6B (<language>)".
    std::string displayName() const;
    // prefix + "_encoder_streaming_" + suffix, then "_int8.mlmodelc" for int8
    // and ".mlmodelc" for fp16.
    std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) const;
    std::string decoderFile() const;
    std::string jointDecisionFile() const;
    std::string vocab() const { return std::string(ModelNames::ParakeetUnified::vocab); }
    std::string metadata() const { return std::string(ModelNames::ParakeetUnified::metadata); }
    // 1024 for the English family, 4095 for the multilingual one.
    std::int32_t blankIdx() const { return isParakeetEnglish() ? 1024 : 4095; }
    // The language's prompt index; none for the English family.
    std::optional<int> promptId() const {
        const auto chosen = language();
        return chosen ? std::optional<int>(sonvex::promptId(*chosen)) : std::nullopt;
    }
    Repo repo() const { return isParakeetEnglish() ? Repo::parakeetUnified : Repo::nemotronUnified; }

    // The offline encoder's file name; only the family matters, not the language.
    std::string offlineEncoderFile(UnifiedEncoderPrecision precision) const {
        if (std::holds_alternative<ParakeetEnglish>(value_)) {
            return ModelNames::ParakeetUnified::offlineEncoderFile(precision);
        }
        return ModelNames::NemotronUnified::offlineEncoderFile(precision);
    }

    bool operator==(const UnifiedModelFamily&) const = default;

private:
    explicit UnifiedModelFamily(std::variant<NemotronMultilingual, ParakeetEnglish> value) : value_(value) {}

    std::variant<NemotronMultilingual, ParakeetEnglish> value_;
};

}  // namespace sonvex
