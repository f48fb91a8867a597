/*
 * Helps tone-speech tests find the built models, run an evidence model over one fixed-length
 * window, and reduce its output to per-frame decisions, a collapsed slot sequence or printable
 * text. readEvidence turns the model's [1, rows, frames] values into frame-major rows, which
 * decision, decisions and collapsed then read in turn. It also builds the everySlot script and
 * adds noise to samples.
 */
#include "Tests/Support/ToneSpeech/ToneSpeechFixtures.hpp"

#include <algorithm>
#include <sstream>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tools/ToneSpeech/ToneEvidenceBundle.hpp"

namespace korvane::test {

using namespace korvane::tone;

std::filesystem::path builtToneModelsFolder() { return KORVANE_TONE_MODELS_FOLDER; }

std::filesystem::path builtToneEvidenceBundle() { return builtToneModelsFolder() / ToneEvidenceBundle::fileName; }

// Returns the index of the largest row; on a tie the first such row wins, and a frame out of range
// throws from at().
int ToneEvidence::decision(std::int64_t frame) const {
    const auto& row = rows.at(static_cast<std::size_t>(frame));
    return static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
}

std::vector<int> ToneEvidence::decisions() const {
    std::vector<int> result;
    for (std::int64_t frame = 0; frame < frames(); ++frame) result.push_back(decision(frame));
    return result;
}

// Keeps a slot when it differs from the frame before; silence resets previous, so 3 3 . 3 7 reads
// as 3, 3, 7, while 3 3 3 reads as 3.
std::vector<int> ToneEvidence::collapsed() const {
    std::vector<int> slots;
    int previous = ToneAlphabet::silence;
    for (const int current : decisions()) {
        if (current != ToneAlphabet::silence && current != previous) slots.push_back(current);
        previous = current;
    }
    return slots;
}

ToneEvidence readEvidence(const platform::ml::MLMultiArray& evidence) {
    const auto values = platform::ml::testing::elements(evidence);
    const auto& shape = evidence.shape();
    // Dimension 1 gives the row count and dimension 2 the frames; values are read at row *
    // frameCount + frame and stored frame-major.
    const auto rowCount = static_cast<std::size_t>(shape.at(1));
    const auto frameCount = static_cast<std::size_t>(shape.at(2));
    ToneEvidence result;
    result.rows.assign(frameCount, std::vector<float>(rowCount));
    for (std::size_t row = 0; row < rowCount; ++row) {
        for (std::size_t frame = 0; frame < frameCount; ++frame)
            result.rows[frame][row] = values[row * frameCount + frame];
    }
    return result;
}

ToneEvidence runEvidenceModel(const platform::ml::MLModel& model, const std::vector<float>& samples,
                              std::optional<std::int32_t> length) {
    using platform::ml::MLMultiArrayDataType;
    std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
    // Copies at most one window of samples; the rest of the window stays zero.
    std::copy_n(samples.begin(), std::min(samples.size(), window.size()), window.begin());
    // Without an explicit length, the valid length is the copied count: 3000 samples give 3000,
    // and a longer input gives the window size. A given length is passed on unchanged.
    const auto valid = length.value_or(static_cast<std::int32_t>(std::min(samples.size(), window.size())));
    const auto result = model.prediction(*platform::ml::testing::features(
        {{"audio_signal", platform::ml::testing::makeArray({1, windowSamples}, window)},
         {"audio_length",
          platform::ml::testing::makeArray({1}, {static_cast<float>(valid)}, MLMultiArrayDataType::int32)}}));
    return readEvidence(*platform::ml::testing::arrayOf(*result, "evidence"));
}

std::vector<int> everySlot() {
    std::vector<int> slots;
    for (int slot = 0; slot < tone::ToneAlphabet::slotCount; ++slot) slots.push_back(slot);
    // The result holds slotCount + 7 entries, and the appended 0 comes straight after slotCount -
    // 1, so the two ends of the table also meet.
    for (const int slot : {0, 0, 0, tone::ToneAlphabet::slotCount - 1, tone::ToneAlphabet::slotCount - 1, 17, 17})
        slots.push_back(slot);
    return slots;
}

std::string describe(const std::vector<int>& decisions) {
    std::ostringstream text;
    for (const int decision : decisions)
        text << (decision == tone::ToneAlphabet::silence ? "." : std::to_string(decision)) << ' ';
    return text.str();
}

std::vector<float> mixed(std::vector<float> samples, const std::vector<float>& noise) {
    // Shorter samples are padded with zeros to the noise length; longer samples keep their tail
    // unchanged.
    if (samples.size() < noise.size()) samples.resize(noise.size(), 0.0f);
    for (std::size_t index = 0; index < noise.size(); ++index) samples[index] += noise[index];
    return samples;
}

}  // namespace korvane::test
