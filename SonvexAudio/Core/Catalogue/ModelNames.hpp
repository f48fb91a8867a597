#pragma once

// The model catalogue's file names. Every family is a nested namespace of
// ModelNames; names are relative to the local folder of the family's Repo case.

#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesKokoroChatterbox.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesOtherModels.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesRecognition.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesSynthesis.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"

#include <optional>
#include <string_view>

namespace sonvex::ModelNames {

// The files that must exist in the local folder of `repo` for it to be
// complete. The variant is chosen by the family's loader (a precision, a
// chunk-size key, a model file name, "offline", ...) and compared exactly;
// cases without a variant rule ignore it.
ModelFileSet requiredModels(Repo repo, std::optional<std::string_view> variant = std::nullopt);

}  // namespace sonvex::ModelNames
