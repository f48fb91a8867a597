#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace korvane::test {

// The folder holding the built "ToneEvidence.mlmodelc".
std::filesystem::path builtToneModelsFolder();
std::filesystem::path builtToneEvidenceBundle();

// Per-frame evidence read back from a model: rows[frame][row], S + 1 rows.
struct ToneEvidence {
    std::vector<std::vector<float>> rows;

    std::int64_t frames() const { return static_cast<std::int64_t>(rows.size()); }
    // The winning row of a frame (ToneAlphabet::silence for silence).
    int decision(std::int64_t frame) const;
    std::vector<int> decisions() const;
    // The slots a per-frame reading finds: each run of frames with the same
    // slot counts once, silence separates runs.
    std::vector<int> collapsed() const;
};

// Reads a [1, S + 1, T] evidence array (any strides).
ToneEvidence readEvidence(const platform::ml::MLMultiArray& evidence);

// Runs a model with inputs "audio_signal" [1, windowSamples] (the samples,
// zero-filled or cut to the window) and "audio_length" [1] (`length`, else
// the sample count up to the window) and reads its "evidence" output.
ToneEvidence runEvidenceModel(const platform::ml::MLModel& model, const std::vector<float>& samples,
                              std::optional<std::int32_t> length = std::nullopt);

// Every slot once, then equal tokens in a row at both ends of the table
// and in its middle: a script that reads back only if every slot is heard
// and equal neighbours stay apart.
std::vector<int> everySlot();

// Per-frame decisions as text for a failure message: "3 3 . 7 7 ", "." for
// silence.
std::string describe(const std::vector<int>& decisions);

// Adds `noise` to `samples` sample by sample (the longer one sets the length).
std::vector<float> mixed(std::vector<float> samples, const std::vector<float>& noise);

}  // namespace korvane::test
