/*
 * Assembles the required sets of Kokoro on the Neural Engine, the two grapheme-to-phoneme
 * converters, and the NeuTTS and Chatterbox synthesisers from the header constants. Fixed sets
 * live in function-local statics that are built on the first call. Each Kokoro language set copies
 * the shared compiled-model set and adds a vocabulary and a voice file; the Chinese set also adds
 * a g2pw model.
 */
#include "SonvexAudio/Core/Catalogue/ModelNamesKokoroChatterbox.hpp"

namespace sonvex::ModelNames {

namespace KokoroAne {
const ModelFileSet& requiredCoreMLModels() {
    static const ModelFileSet files = makeFileSet({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return files;
}

ModelFileSet requiredModels() {
    // Copy-initialised from the static seven-model set, so merging into it leaves the shared set
    // unchanged.
    ModelFileSet files = requiredCoreMLModels();
    files.merge(makeFileSet({vocab, defaultVoiceFile}));
    return files;
}

// Chinese replaces the default voice with its own voice and adds the g2pw compiled model.
ModelFileSet requiredModelsZh() {
    ModelFileSet files = requiredCoreMLModels();
    files.merge(makeFileSet({vocab, defaultVoiceFileZh, g2pwModelZh}));
    return files;
}

ModelFileSet requiredModelsJa() {
    ModelFileSet files = requiredCoreMLModels();
    files.merge(makeFileSet({vocab, defaultVoiceFileJa}));
    return files;
}
}  // namespace KokoroAne

namespace G2P {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({encoderFile, decoderFile, vocabularyFile});
    return files;
}
}  // namespace G2P

namespace MultilingualG2P {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({encoderFile, decoderFile});
    return files;
}
}  // namespace MultilingualG2P

namespace NeuTts {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({prefillFile, decodeFile, codecFile});
    return files;
}
}  // namespace NeuTts

namespace Chatterbox {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({prefillFile, decodeFile, flowFile, vocoderFile});
    return files;
}
}  // namespace Chatterbox

namespace ChatterboxNano {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({prefillFile, decodeFile, flowFile, vocoderFile});
    return files;
}

// Only the extended capacity swaps in the N1000 flow and T2000 vocoder models; any other capacity
// returns the standard set.
ModelFileSet requiredModels(ChatterboxNanoOutputCapacity capacity) {
    if (capacity == ChatterboxNanoOutputCapacity::extended) {
        return makeFileSet({prefillFile, decodeFile, flowFileExtended, vocoderFileExtended});
    }
    return requiredModels();
}
}  // namespace ChatterboxNano

}  // namespace sonvex::ModelNames
