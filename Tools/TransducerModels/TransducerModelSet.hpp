#pragma once

// The project's own Parakeet transducer model sets, one per model version,
// made from the tone speech kit: a preprocessor (audio to log-mel, or for
// the fused version straight to encoder frames), a multi-function encoder
// (tone evidence as hidden vectors), the kit's counting prediction network
// and a compact joint that reads the tone of the current encoder frame. A
// set decodes tone speech of its vocabulary's tone tokens exactly.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tools {

struct TransducerModelSet {
    // The versions this generator writes.
    enum class Version { v2, v3, tdtCtc110m, tdtJa };
    static const std::vector<Version>& versions();
    static sonvex::Repo repo(Version version);
    static std::int32_t blankId(Version version);
    static std::int64_t decoderLayers(Version version);
    // Width of one encoder frame (512 for tdtCtc110m, else 1024).
    static std::int64_t encoderWidth(Version version);
    // The tone tokens of the version's vocabulary (id, piece, slot).
    static const tone::ToneVocabulary& toneVocabulary(Version version);
    // Every id below the blank id: tone pieces, filler pieces, "<unk>" at 0.
    static std::vector<std::string> pieces(Version version);
    // The version's tone pieces in order, over and over: `count` of them.
    static std::vector<std::string> cyclingTonePieces(Version version, std::size_t count);

    // Writes the version's folder under `modelsRoot`; returns it.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot, Version version);

    // Sets that differ from the version's own in one way, for the tests of
    // the batch recogniser's window decode (split versions only).
    enum class Variant {
        // Every encoder function hears only when "mel_length" equals its own
        // mel frame count, so a window is heard only when its length is
        // reported as full.
        lengthGatedEncoder,
        // The 10 s ladder function speaks each tone as the next slot's token
        // (slot s as s + 1, the last slot as the first), so the text shows
        // which function ran.
        markedRung,
        // The marked-rung set whose preprocessor gives no "mel_length" and
        // whose encoder functions take none ("encoder_length" is each
        // function's full frame count).
        withoutMelLength,
        // Every encoder function fails its prediction (a gather whose index
        // is out of range) when the marker slot's tone is heard anywhere in
        // the window; otherwise it is the version's own encoder.
        failingOnMarker,
        // Every encoder function is deaf in the first and last
        // `edgeDeafFrames` frames of the audio it is told is valid, so a
        // phrase near a seam of overlapping windows can be heard by neither
        // window while an excerpt centred on it hears it.
        edgeDeafEncoder,
        // v3 only: the version's own models with another vocabulary, whose
        // tone slots speak the pieces the CTC set (Tools/CtcModels) speaks on
        // the same slots (ctcPieceVocabulary), so tone speech written for
        // the CTC set is heard by both, as letters. The slots of "c" and "k"
        // are swapped, so a word with either comes out misspelled, as a
        // trained model mishears a name.
        ctcPieces,
    };
    // The ctcPieces variant's tone tokens: id 100 + slot, the CTC set's
    // piece on that slot ("c" and "k" swapped).
    static const tone::ToneVocabulary& ctcPieceVocabulary();
    // The slot whose tone makes the failingOnMarker encoder fail: the last.
    static constexpr int markerSlot = tone::ToneAlphabet::slotCount - 1;
    // The margin of the edge-deaf sets (1.6 s).
    static constexpr std::int64_t edgeDeafFrames = 20;
    static const std::vector<Variant>& variants();
    // The variant's folder name under a variants root ("length-gated", ...).
    static std::string variantName(Variant variant);
    // Whether the generator writes the version in the variant.
    static bool hasVariant(Version version, Variant variant);
    // Writes the version's set in the variant under `modelsRoot`; returns it.
    static std::filesystem::path writeVariant(const std::filesystem::path& modelsRoot, Version version,
                                              Variant variant);

    // The CTC model repository that tdtCtc110m takes its CTC head from
    // ("parakeet-ctc-110m-coreml"): the project's CTC set of that repository
    // (Tools/CtcModels, the files the hub requires of it) with
    // "CtcHead.mlmodelc" beside them: "encoder" [1, 512, 188] -> "ctc_logits"
    // [1, 188, 1025], log-probabilities over tdtCtc110m's ids, blank last.
    static std::filesystem::path writeCtcHeadRepository(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
