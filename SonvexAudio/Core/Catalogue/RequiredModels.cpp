/*
 * Answers, for a repository case and an optional variant text, which files a local copy must hold
 * to count as complete, mostly by delegating to the model family's own list. Several cases share
 * one family list. Some read the variant as an enum raw value, some compare it with fixed words,
 * and some take it as a file name. Cases that do not read it give the same answer for any variant.
 */
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"

namespace sonvex::ModelNames {
namespace {

// An enumeration's case whose raw value equals the variant, else its first case.
template <class E>
E caseForVariant(std::optional<std::string_view> variant) {
    // An absent variant, or one that fromRaw does not recognise, falls back to the first of
    // allCases, so a mistyped variant silently selects the default build.
    if (variant) {
        if (auto found = fromRaw<E>(*variant)) {
            return *found;
        }
    }
    return allCases<E>().front();
}

// Wraps one caller-chosen file name as a set of its own, for the cases where the variant names the
// file directly.
ModelFileSet singleName(std::string_view name) { return makeFileSet({name}); }

}  // namespace

ModelFileSet requiredModels(Repo repo, std::optional<std::string_view> variant) {
    switch (repo) {
        case Repo::tamsel:
            return Tamsel::requiredModels();
        case Repo::vad:
            return VAD::requiredModels();
        case Repo::localVqe:
            return LocalVQE::requiredModels(variant);
        case Repo::parakeetV3:
            // Of the cases that return requiredModelsV3, only parakeetV3 lets the variant choose
            // the encoder precision.
            return ASR::requiredModelsV3(caseForVariant<ParakeetEncoderPrecision>(variant));
        case Repo::parakeetTavrix:
        case Repo::parakeetOxlen:
        case Repo::pelnar2:
        case Repo::pelnar25:
        case Repo::dusmer3:
        case Repo::dusmer3Clean:
            // These six repositories take the v3 file layout with the int8 encoder, whatever the
            // variant says.
            return ASR::requiredModelsV3(ParakeetEncoderPrecision::int8);
        case Repo::parakeetV2:
            return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b:
            // Both CTC sizes share one file list; they differ only in repository and local folder.
            return CTC::requiredFiles();
        case Repo::senseVoiceSmall:
            return SenseVoice::requiredModels(variant);
        case Repo::nemotron35TranscribeLite:
            return NemotronTranscribeLite::requiredModels();
        case Repo::lfm3Audio:
            return LFM3Audio::requiredModels(variant);
        case Repo::lfm3AudioCoreAI:
            return LFM3Audio::coreAIRequiredModels(variant);
        case Repo::campPlus:
            return CampPlus::requiredModels();
        case Repo::fsmnVad:
            return FsmnVad::requiredModels();
        case Repo::paraformerLargeZh:
            return ParaformerZh::requiredModels();
        case Repo::parakeetJa:
            return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280:
            return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560:
            return NemotronStreaming::requiredModels();
        case Repo::parakeetUnified:
            return ParakeetUnified::requiredModels(variant);
        case Repo::nemotronUnified:
            return NemotronUnified::requiredModels(variant);
        case Repo::nemotronMultilingual: {
            namespace M = NemotronMultilingualStreaming;
            // The tokenizer and metadata are fetched with the folder but are
            // not part of its completeness test.
            return makeFileSet({M::preprocessorFile, M::encoderFile, M::decoderFile, M::jointFile,
                                "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                                "joint_noencproj_batched.mlmodelc"});
        }
        case Repo::diarizer:
            // Comparing an optional with a string literal is false when the optional is empty. So
            // no variant, or any word other than "offline", gets the Diarizer list.
            return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro:
            return G2P::requiredModels();
        case Repo::kokoroAne:
            return KokoroAne::requiredModels();
        case Repo::kokoroAneZh:
            return KokoroAne::requiredModelsZh();
        case Repo::kokoroAneJa:
            return KokoroAne::requiredModelsJa();
        case Repo::sortformer:
            // A given variant is the model file the caller chose.
            return variant ? singleName(*variant) : Sortformer::requiredModels();
        case Repo::nemotron3Diarization:
            return variant ? singleName(*variant) : Nemotron3::requiredAssets();
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            // A given variant is a step's model path without its bundle ending.
            return variant ? ModelFileSet{compiledBundle(*variant)} : LSEEND::requiredModels();
        case Repo::pocketTts:
            return PocketTTS::requiredModels();
        case Repo::multilingualG2p:
            return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m:
            return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml:
            // "v2" and "v1" select the other two layouts; an absent variant or any other text gets
            // the default list.
            if (variant == "v2") {
                return CohereTranscribe::requiredModelsV2();
            }
            if (variant == "v1") {
                return CohereTranscribe::requiredModelsLegacy();
            }
            return CohereTranscribe::requiredModels();
        case Repo::canary1bV2:
            return Canary::requiredModels(caseForVariant<CanaryPrecision>(variant));
        case Repo::styletts2:
            // Each "tN" word passes N as the bucket size, e.g. "t128" gives bucketModels(128); an
            // absent or unmatched variant falls through to requiredModels.
            if (variant == "all") {
                return StyleTTS2::allModels();
            }
            if (variant == "t64") {
                return StyleTTS2::bucketModels(64);
            }
            if (variant == "t128") {
                return StyleTTS2::bucketModels(128);
            }
            if (variant == "t256") {
                return StyleTTS2::bucketModels(256);
            }
            return StyleTTS2::requiredModels();
        case Repo::supertonic3:
            return Supertonic3::requiredFiles(variant);
        case Repo::neuTts:
            return NeuTts::requiredModels();
        case Repo::luxtts:
            return LuxTts::requiredFiles(variant);
        case Repo::cadrelMicro:
        case Repo::cadrelNano:
            return Cadrel::requiredModels();
        case Repo::lumsetInt8:
        case Repo::lumsetFp32:
        case Repo::lumsetV12Int8:
        case Repo::lumsetV12Fp32:
        case Repo::lumsetV13Int8:
        case Repo::lumsetV13Fp32:
            // The six lumset weight folders share one list, while the v1.3 G2P folder gets its own
            // list below.
            return Lumset::requiredModels();
        case Repo::lumsetV13G2P:
            return Lumset::g2pRequiredModels();
        case Repo::chatterbox:
            return Chatterbox::requiredModels();
        case Repo::chatterboxNano:
            // An absent or unrecognised variant gives the first ChatterboxNanoOutputCapacity case.
            return ChatterboxNano::requiredModels(caseForVariant<ChatterboxNanoOutputCapacity>(variant));
    }
    // Each case named in the switch returns, so this empty set is reached only for a number
    // outside the declared cases.
    return {};
}

}  // namespace sonvex::ModelNames
