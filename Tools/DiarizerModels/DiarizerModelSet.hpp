#pragma once

#include <cstdint>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"

namespace korvane::tools {

// The project's own small "speaker-diarization" model set for the offline
// diarizer: the same bundle names, tensor names and shapes as the published
// set, with hand-made weights that behave like their real kind on simple
// signals. FBank computes log-mel energies (25 ms frames every 10 ms, 80
// bands); Embedding pools how much each band below about 1.8 kHz moves over
// the weighted, sounding frames and projects that to 256 values, so a
// per-band offset such as a window's re-centring leaves it be;
// Segmentation finds a low voice (fundamental near 110 Hz) and a higher one
// (near 165 Hz), each by the amplitude of its fundamental's band on its own,
// so both at once are two speakers; every frame's analysis window is centred
// on the frame, and a voice counts from half coverage. PldaRho projects and
// normalises to 128 values of length rhoLength times the square root of
// 128. For the chunked diarizer, "pyannote_segmentation.mlmodelc" is the
// same segmentation on 270-sample frames and "wespeaker_v2.mlmodelc" runs
// FBank and an embedding for three waveform and mask rows at once, the
// embedding taken from the level pattern of the bands below about 540 Hz.
// Everything derives from fixed seeds, so every build writes identical
// files.
struct DiarizerModelSet {
    static constexpr std::int64_t windowSamples = 160000;
    static constexpr std::int64_t fbankBins = 80;
    static constexpr std::int64_t fbankFrames = 998;  // (160000 - 400) / 160 + 1
    static constexpr std::int64_t segmentationFrames = 589;
    static constexpr std::int64_t powersetClasses = 7;
    static constexpr std::int64_t embeddingDimension = 256;
    static constexpr std::int64_t rhoDimension = 128;
    // Length of a PLDA output over the square root of its dimension. The
    // clustering takes the within-speaker spread to be one per dimension;
    // this set's embeddings of one voice lie much closer together than that,
    // so the outputs are stretched until two voices stand apart as two
    // speakers.
    static constexpr double rhoLength = 4.0;
    static constexpr std::int64_t maxBatch = 32;
    // The chunked diarizer's bundles: segmentation frames of 270 samples
    // (its frame step of 0.016875 s), embeddings for three masks at once.
    static constexpr std::int64_t chunkedFrameSamples = 270;
    static constexpr std::int64_t chunkedBatch = 3;

    // Writes "<modelsRoot>/speaker-diarization" whole: the four compiled
    // bundles, "plda-parameters.json" and the revision marker with the
    // catalogue's pinned revision. The set is built beside the target and
    // moved into place, so a reader never sees half a set.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);

    static void writeFBank(const std::filesystem::path& bundle);
    static void writeEmbedding(const std::filesystem::path& bundle);
    static void writeSegmentation(const std::filesystem::path& bundle);
    static void writePldaRho(const std::filesystem::path& bundle);
    // "pyannote_segmentation.mlmodelc": the Segmentation graph at batch 1 on
    // 270-sample frames, "audio" [1, 1, 160000] -> "segments" [1, 589, 7].
    static void writeChunkedSegmentation(const std::filesystem::path& bundle);
    // "wespeaker_v2.mlmodelc": "waveform" [3, 160000] and "mask" [3, 589] ->
    // "embedding" [3, 256]; row r is the FBank of waveform row r followed by
    // the Embedding with mask row r as its frame weights.
    static void writeWespeaker(const std::filesystem::path& bundle);

    // Graph-building steps shared by the bundles. Powerset log-probabilities
    // [b, 589, 7] of audio [b, 1, 160000] on frames of `frameSamples`.
    static platform::ml::GraphTensor powersetScores(platform::ml::GraphBuilder& graph,
                                                    const platform::ml::GraphTensor& audio, double frameSamples);
    // Log-mel features [b, 1, 80, 998] of audio [b, 1, 160000].
    static platform::ml::GraphTensor fbankFeatures(platform::ml::GraphBuilder& graph,
                                                   const platform::ml::GraphTensor& audio);
    // Embeddings [b, 256] of features [b, 1, 80, 998] with frame weights [b, 589];
    // with `bandLevels` from the level pattern of the lowest bands rather
    // than from how the bands move.
    static platform::ml::GraphTensor embeddingOf(platform::ml::GraphBuilder& graph,
                                                 const platform::ml::GraphTensor& fbank,
                                                 const platform::ml::GraphTensor& weights, std::int64_t batch,
                                                 bool bandLevels = false);
    // {"tensors": {"psi": {"dtype", "shape", "data_base64"}}}.
    static void writePldaParameters(const std::filesystem::path& file);

    // The filter bank of FBank as graph ops, for other sets that hear the
    // same way: audio [..., n] becomes log-mel energies [..., T, 80] of 25 ms
    // frames every 10 ms (T = (n - 400) / 160 + 1); `rank` is the rank of the
    // result.
    static platform::ml::GraphTensor logMelFrames(platform::ml::GraphBuilder& graph,
                                                  const platform::ml::GraphTensor& audio, std::int64_t rank);
    // A [rows, columns] matrix of seeded normal values scaled by
    // 1 / sqrt(rows), the same with every toolchain.
    static std::vector<float> seededProjection(std::uint64_t seed, std::int64_t rows, std::int64_t columns);

    // The psi vector written to "plda-parameters.json".
    static std::vector<float> psi();
    static std::string base64(const std::vector<unsigned char>& bytes);
};

}  // namespace korvane::tools
