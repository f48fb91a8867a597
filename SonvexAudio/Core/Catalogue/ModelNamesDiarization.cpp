/*
 * Builds the required-file sets and file names of the diarization families from the constants in
 * the header. The fixed sets of Diarizer, OfflineDiarizer and Nemotron3 are built once in
 * function-local statics and returned by reference. Sortformer and LSEEND build each path from a
 * precision or step folder plus compiledBundle of a variant name, and return new sets by value.
 * Their required sets walk every case through allCases, so a new enumerator needs a switch case
 * here and an entry in the header's EnumCases list before it is named and required.
 */
#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"

namespace sonvex::ModelNames {

namespace Diarizer {
const ModelFileSet& requiredModels() {
    // Built on the first call only; every later call returns the same set.
    static const ModelFileSet files = makeFileSet({segmentationFile, embeddingFile});
    return files;
}
}  // namespace Diarizer

namespace OfflineDiarizer {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files =
        makeFileSet({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return files;
}
}  // namespace OfflineDiarizer

namespace Sortformer {
std::string_view name(Variant variant) {
    switch (variant) {
        case Variant::fastV2:
            return "Sortformer_v2";
        case Variant::fastV2_1:
            return "Sortformer_v2.1";
        case Variant::balancedV2:
            return "SortformerNvidiaLow_v2";
        case Variant::balancedV2_1:
            return "SortformerNvidiaLow_v2.1";
        case Variant::highContextV2:
            return "SortformerNvidiaHigh_v2";
        case Variant::highContextV2_1:
            return "SortformerNvidiaHigh_v2.1";
        case Variant::efficientV2_1:
            return "SortformerEfficient_v2.1";
    }
    // Reached only by a value outside the seven enumerators, and it falls back to the default
    // variant's name.
    return "Sortformer_v2.1";
}

std::string fileName(Variant variant, ModelPrecision precision) {
    // The precision picks the folder: fastV2_1 at palettized gives "v3/palettized/" followed by
    // compiledBundle("Sortformer_v2.1").
    std::string file(subdirectory(precision));
    file += '/';
    file += compiledBundle(name(variant));
    return file;
}

std::string fileName(Variant variant) { return fileName(variant, ModelPrecision::fp16); }

// Gives the same result as the one-argument fileName, because both fix the precision at fp16.
std::string bundle(Variant variant) { return fileName(variant, ModelPrecision::fp16); }

std::string bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }

// Built like fileName but from offlineModelName, which is not a Variant, so the offline model is
// never part of requiredModels.
std::string offlineBundle(ModelPrecision precision) {
    std::string file(subdirectory(precision));
    file += '/';
    file += compiledBundle(offlineModelName);
    return file;
}

ModelFileSet requiredModels() {
    ModelFileSet files;
    // Lists fp16 files only, one per variant, which makes seven entries; palettized files are not
    // checked.
    for (Variant variant : allCases<Variant>()) {
        files.insert(fileName(variant));
    }
    return files;
}
}  // namespace Sortformer

namespace LSEEND {
std::string_view name(Variant variant) {
    switch (variant) {
        case Variant::ami:
            return "ls_eend_ami";
        case Variant::callhome:
            return "ls_eend_ch";
        case Variant::dihard2:
            return "ls_eend_dih2";
        case Variant::dihard3:
            return "ls_eend_dih3";
    }
    // Fallback for a value outside the four enumerators, the same as the default variant.
    return "ls_eend_dih3";
}

// A variant's description is just its bare name.
std::string_view description(Variant variant) { return name(variant); }

Repo repo(Variant variant) {
    switch (variant) {
        case Variant::ami:
            return Repo::lseendAmi;
        case Variant::callhome:
            return Repo::lseendCallHome;
        case Variant::dihard2:
            return Repo::lseendDihard2;
        case Variant::dihard3:
            return Repo::lseendDihard3;
    }
    // Fallback for an out-of-range value, the same repository as the default variant.
    return Repo::lseendDihard3;
}

std::string_view description(StepSize step) {
    switch (step) {
        case StepSize::step100ms:
            return "100ms";
        case StepSize::step200ms:
            return "200ms";
        case StepSize::step300ms:
            return "300ms";
        case StepSize::step400ms:
            return "400ms";
        case StepSize::step500ms:
            return "500ms";
    }
    // Fallback for a value outside the five steps, the same text as the default step.
    return "100ms";
}

// For example, dihard3 with step300ms gives "ls_eend_dih3_300ms".
std::string name(Variant variant, StepSize step) {
    std::string text(name(variant));
    text += '_';
    text += description(step);
    return text;
}

std::string fileName(Variant variant, StepSize step) {
    // The step text is also the folder name: ami at step200ms gives "200ms/" followed by
    // compiledBundle("ls_eend_ami_200ms").
    std::string file(description(step));
    file += '/';
    file += compiledBundle(name(variant, step));
    return file;
}

// Returns a one-element list, while Sortformer's bundle returns a single string.
std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }

std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }

ModelFileSet requiredModels() {
    ModelFileSet files;
    // Four variants times five steps give twenty paths. All of them are distinct, because each
    // path pairs a step folder with a name that carries the same step.
    for (Variant variant : allCases<Variant>()) {
        for (StepSize step : allCases<StepSize>()) {
            files.insert(fileName(variant, step));
        }
    }
    return files;
}
}  // namespace LSEEND

namespace Nemotron3 {
const ModelFileSet& requiredAssets() {
    // Holds only the two binary support files; the weights-version marker is not part of the set.
    static const ModelFileSet files = makeFileSet({silenceEmbeddingFile, preEncodeProjectionFile});
    return files;
}
}  // namespace Nemotron3

}  // namespace sonvex::ModelNames
