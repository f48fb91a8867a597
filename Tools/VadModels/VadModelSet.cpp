/*
 * Builds the voice-activity model bundles from hand-written graphs, so that every output can be
 * worked out from the input. write() fills each variant's folder through a staging folder.
 * writeSilero or writeFsmn then creates that folder and calls the file-local builders, which
 * declare inputs, compute outputs and write a compiled bundle or a source package. The two voice
 * sets also get a revision marker, and a ".complete" file under "vad-probes" is written only after
 * every folder is in place.
 */
#include "Tools/VadModels/VadModelSet.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLSizeRange;

namespace {

namespace fs = std::filesystem;
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr double sampleRate = 16000.0;
constexpr double pi = std::numbers::pi;
constexpr std::int64_t stateSize = VadModelSet::stateSize;

// Periodic Hann window: it divides by length rather than length - 1, so element 0 is 0 and the
// window does not return to 0 at the end (length 4 gives 0, 0.5, 1, 0.5).
std::vector<double> hann(std::int64_t length) {
    std::vector<double> window(static_cast<std::size_t>(length));
    for (std::int64_t n = 0; n < length; ++n)
        window[static_cast<std::size_t>(n)] =
            0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(n) / static_cast<double>(length));
    return window;
}

// The stream is checked only after close(), so a failure to open, write or flush all surface as
// one runtime_error that names the path.
void writeText(const fs::path& file, const std::string& text) {
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << text;
    stream.close();
    if (!stream) throw std::runtime_error("cannot write " + file.string());
}

void writeMarker(const fs::path& folder, sonvex::Repo repo) {
    // A repository that follows "main" keeps no marker.
    const std::string revision = sonvex::revision(repo);
    if (revision != "main") writeText(folder / ".sonvexaudio-revision", revision + "\n");
}

// The share of the chunk's windowed power that lies in the probed band.
GraphTensor voiceScore(GraphBuilder& graph, const GraphTensor& audio) {
    const std::int64_t length = VadModelSet::audioSamples;
    const auto window = hann(length);
    std::vector<double> probes;
    // From 95 to 355 Hz in 2.5 Hz steps gives 105 probes; the 1e-9 slack keeps 355 in the list
    // despite rounding in the repeated additions.
    for (double hz = VadModelSet::probeFromHz; hz <= VadModelSet::probeToHz + 1e-9; hz += VadModelSet::probeStepHz)
        probes.push_back(hz);
    const auto count = static_cast<std::int64_t>(probes.size());
    // Row-major [length, count] tables (index n * count + k), so [1, 4160] audio times a table
    // gives one [1, 105] row of windowed cosine and sine sums.
    std::vector<float> cosines(static_cast<std::size_t>(length * count));
    std::vector<float> sines(cosines.size());
    // The sum of w squared is what a signal of unit mean square keeps after windowing; the power
    // floor is scaled by it below.
    double windowEnergy = 0.0;
    for (std::int64_t n = 0; n < length; ++n) {
        const double w = window[static_cast<std::size_t>(n)];
        windowEnergy += w * w;
        for (std::int64_t k = 0; k < count; ++k) {
            const double phase = 2.0 * pi * probes[static_cast<std::size_t>(k)] * static_cast<double>(n) / sampleRate;
            cosines[static_cast<std::size_t>(n * count + k)] = static_cast<float>(w * std::cos(phase));
            sines[static_cast<std::size_t>(n * count + k)] = static_cast<float>(w * std::sin(phase));
        }
    }
    std::vector<float> windowValues(window.begin(), window.end());
    const auto real = graph.matmul(audio, graph.addConstant("probe_cos", {length, count}, cosines));
    const auto imaginary = graph.matmul(audio, graph.addConstant("probe_sin", {length, count}, sines));
    // Adds the squared cosine and sine sums for each probe into |X(f)|^2, then sums the 105 probes
    // into one [1, 1] value.
    const auto bandPower = graph.reduceSum(graph.add(graph.square(real), graph.square(imaginary)), {1}, true);
    // A real tone puts half its windowed energy times the rate into the
    // positive-frequency lobe of |X(f)|^2; probes every `step` Hz sample that
    // lobe, so their sum times 2 step / rate is the band's windowed energy.
    const auto bandEnergy =
        graph.mul(bandPower, graph.scalar(static_cast<float>(2.0 * VadModelSet::probeStepHz / sampleRate)));
    const auto windowed = graph.mul(audio, graph.addConstant("window", {length}, windowValues));
    // Total windowed energy of the whole chunk, the denominator of the share.
    const auto energy = graph.reduceSum(graph.square(windowed), {1}, true);
    // A mean square of powerFloor (1e-6, or -60 dBFS) keeps about powerFloor x windowEnergy after
    // windowing, so near-silent chunks get a share near 0 instead of dividing by almost nothing.
    const auto floor = graph.scalar(static_cast<float>(VadModelSet::powerFloor * windowEnergy));
    // The probe sum only approximates the band energy, so the share is capped at 1.
    return graph.minimum(graph.div(bandEnergy, graph.add(energy, floor)), graph.scalar(1.0f));  // [1, 1]
}

void writeSileroVoice(const fs::path& bundle) {
    GraphBuilder graph;
    graph.metadata().shortDescription =
        "Speech probability from the share of a chunk's power near voice fundamentals and their second harmonics";
    const auto audio = graph.addInput("audio_input", f32, {1, VadModelSet::audioSamples});
    const auto hidden = graph.addInput("hidden_state", f32, {1, stateSize});
    const auto cell = graph.addInput("cell_state", f32, {1, stateSize});
    const auto score = voiceScore(graph, audio);
    // Element 0 of the incoming hidden state holds the previous chunk's score, which is carried
    // forward at half weight.
    const auto carried = graph.mul(graph.slice(hidden, {1}, {0}, {1}), graph.scalar(0.5f));
    // Logit = 40 x (s + carried) - 21: a share of 0.525 gives probability 0.5, s = 0.5 gives
    // sigmoid(-1) ≈ 0.27, and s = 1 gives sigmoid(19) ≈ 1.
    const auto logit = graph.sub(graph.mul(graph.add(score, carried), graph.scalar(VadModelSet::gain)),
                                 graph.scalar(VadModelSet::bias));
    graph.addOutput("vad_output", graph.sigmoid(logit));
    // Pads the [1, 1] score with 127 zeros on the right to fill the 128-wide state.
    graph.addOutput("new_hidden_state", graph.pad(score, {0, stateSize - 1}));
    // Adds 1 to every element of the cell state, so it counts how many chunks the model has seen.
    graph.addOutput("new_cell_state", graph.add(cell, graph.scalar(1.0f)));
    graph.writeCompiled(bundle);
}

void writeSileroProbe(const fs::path& bundle, VadModelSet::Silero variant) {
    GraphBuilder graph;
    graph.metadata().shortDescription =
        "Echoes what it is fed: the chunk's mean, its first 128 inputs, the hidden state";
    const auto audio = graph.addInput("audio_input", f32, {1, VadModelSet::audioSamples});
    const auto hidden = graph.addInput("hidden_state", f32, {1, stateSize});
    graph.addInput("cell_state", f32, {1, stateSize});
    // shortState cuts both state outputs to 64 values; every other variant returns the full 128.
    const std::int64_t stateOut = variant == VadModelSet::Silero::shortState ? 64 : stateSize;
    // float16Outputs asks for float16 on every output; nullopt leaves the type to addOutput.
    const std::optional<MLMultiArrayDataType> type =
        variant == VadModelSet::Silero::float16Outputs ? std::optional(f16) : std::nullopt;
    // The mean skips the 64 context samples at the front, so it covers only the 4096 new chunk
    // samples.
    const auto mean = graph.reduceMean(
        graph.slice(audio, {1}, {VadModelSet::contextSamples}, {VadModelSet::audioSamples}), {1}, true);
    // renamedOutput publishes the mean under another name, and noProbability publishes no
    // probability output at all.
    if (variant == VadModelSet::Silero::renamedOutput)
        graph.addOutput("Silero_VAD_Output_Probability", mean, type);
    else if (variant != VadModelSet::Silero::noProbability)
        graph.addOutput("vad_output", mean, type);
    graph.addOutput("new_hidden_state", graph.slice(audio, {1}, {0}, {stateOut}), type);
    // The cell output echoes the incoming hidden state, so a test can see which state the detector
    // fed back.
    graph.addOutput("new_cell_state", graph.slice(graph.identity(hidden), {1}, {0}, {stateOut}), type);
    graph.writeCompiled(bundle);
}

// [1, floor(n / hop), 160] frames of the waveform, also for n below a frame.
GraphTensor wholeFrames(GraphBuilder& graph, const GraphTensor& waveform, std::int64_t hop) {
    // One frame of zeros after the end gives floor(n / hop) + 1 frames for
    // every n >= 1; the last of them is dropped.
    const auto padded = graph.pad(waveform, {0, VadModelSet::fsmnHop});
    // With the comment's count, n = 320 and hop 160 pad to 480 samples, which gives 3 frames;
    // dropping the last leaves 2 = floor(320 / 160).
    return graph.slice(graph.frame(padded, VadModelSet::fsmnHop, hop), {1}, {0}, {-1});
}

void writeFsmnPreprocessor(const fs::path& bundle, VadModelSet::Fsmn variant, bool package) {
    using Fsmn = VadModelSet::Fsmn;
    GraphBuilder graph;
    // The sample axis may hold 1 to 488320 samples, with 16000 as the default shape.
    const auto waveform =
        graph.addRangeInput("waveform", f32, {1, 16000},
                            {MLSizeRange::between(1, 1), MLSizeRange::between(1, VadModelSet::fsmnMaxSamples)});
    // Halving the hop to 80 samples about doubles the frame count while each frame stays 160
    // samples long.
    const std::int64_t hop = variant == Fsmn::tooManyFrames ? VadModelSet::fsmnHop / 2 : VadModelSet::fsmnHop;
    auto frames = wholeFrames(graph, waveform, hop);  // [1, T, 160]
    if (variant == Fsmn::twoFrames) frames = graph.slice(frames, {1}, {0}, {2});
    GraphTensor first;
    if (variant == Fsmn::voice) {
        graph.metadata().shortDescription = "Frame log energies every 10 ms";
        // log(mean square + 1) is 0 for a silent frame; at energyThreshold 10 the mean square is
        // e^10 - 1 ≈ 22025, which is an RMS of about 148 on the int16 scale.
        first = graph.log(graph.add(graph.reduceMean(graph.square(frames), {2}, true), graph.scalar(1.0f)));
    } else {
        graph.metadata().shortDescription = "Frame means every 10 ms, back on the full scale of 1";
        // Dividing by 32768 maps the int16 scale back to full scale 1, so a constant input of
        // 16384 gives 0.5.
        first = graph.mul(graph.reduceMean(frames, {2}, true), graph.scalar(1.0f / 32768.0f));
    }
    const std::int64_t width =
        variant == Fsmn::shortFeatures ? VadModelSet::fsmnFeatures / 2 : VadModelSet::fsmnFeatures;
    // Pads the [1, T, 1] feature with zeros up to width values per frame: 400, or 200 for
    // shortFeatures.
    graph.addOutput("features", graph.pad(first, {0, width - 1}));
    if (package)
        graph.writePackage(bundle);
    else
        graph.writeCompiled(bundle);
}

void writeFsmnScorer(const fs::path& bundle, VadModelSet::Fsmn variant) {
    GraphBuilder graph;
    // The scorer accepts only these four frame counts; callers must pad or split the features to
    // 512, 1024, 2048 or 3072 frames.
    const auto feats = graph.addEnumeratedInput("feats", f32, {1, 512, VadModelSet::fsmnFeatures},
                                                {{1, 512, VadModelSet::fsmnFeatures},
                                                 {1, 1024, VadModelSet::fsmnFeatures},
                                                 {1, 2048, VadModelSet::fsmnFeatures},
                                                 {1, 3072, VadModelSet::fsmnFeatures}});
    const auto first = graph.slice(feats, {2}, {0}, {1});  // [1, B, 1]
    GraphTensor scores;
    if (variant == VadModelSet::Fsmn::voice) {
        graph.metadata().shortDescription = "Non-speech score per frame from its log energy";
        // Channel 0 is sigmoid(2 x (10 - f)): f = 10 gives 0.5 and f = 12 gives sigmoid(-4) ≈
        // 0.018, so loud frames score near 0.
        const auto silence =
            graph.sigmoid(graph.mul(graph.sub(graph.scalar(VadModelSet::energyThreshold), first), graph.scalar(2.0f)));
        // Joining on axis 2 gives [1, B, 2] scores, with speech in channel 1 as the complement of
        // silence.
        scores = graph.concat({silence, graph.sub(graph.scalar(1.0f), silence)}, 2);
    } else {
        graph.metadata().shortDescription = "Passes feature 0 through as the score";
        // The probe scores are [1, B, 2] with feature 0 in channel 0 and zeros in channel 1.
        scores = graph.pad(first, {0, 1});
    }
    // Keeps frames 0-9 only, whatever B is.
    if (variant == VadModelSet::Fsmn::shortScores) scores = graph.slice(scores, {1}, {0}, {10});
    graph.addOutput("scores", scores);
    graph.writeCompiled(bundle);
}

}  // namespace

std::string_view VadModelSet::name(Silero variant) {
    switch (variant) {
        case Silero::voice:
            return "silero-voice";
        case Silero::probe:
            return "silero-probe";
        case Silero::renamedOutput:
            return "silero-renamed-output";
        case Silero::noProbability:
            return "silero-no-probability";
        case Silero::float16Outputs:
            return "silero-float16-outputs";
        case Silero::shortState:
            return "silero-short-state";
    }
    // Reached only for a value outside the listed enumerators.
    return "silero";
}

std::string_view VadModelSet::name(Fsmn variant) {
    switch (variant) {
        case Fsmn::voice:
            return "fsmn-voice";
        case Fsmn::probe:
            return "fsmn-probe";
        case Fsmn::packagedPreprocessor:
            return "fsmn-packaged-preprocessor";
        case Fsmn::tooManyFrames:
            return "fsmn-too-many-frames";
        case Fsmn::shortFeatures:
            return "fsmn-short-features";
        case Fsmn::shortScores:
            return "fsmn-short-scores";
        case Fsmn::twoFrames:
            return "fsmn-two-frames";
    }
    return "fsmn";
}

// Only the voice set sits in the catalogue's own folder; every other variant sits under
// "vad-probes/<name>".
fs::path VadModelSet::folder(const fs::path& root, Silero variant) {
    if (variant == Silero::voice) return root / sonvex::folderName(sonvex::Repo::vad);
    return root / "vad-probes" / std::string(name(variant));
}

fs::path VadModelSet::folder(const fs::path& root, Fsmn variant) {
    if (variant == Fsmn::voice) return root / sonvex::folderName(sonvex::Repo::fsmnVad);
    return root / "vad-probes" / std::string(name(variant));
}

void VadModelSet::writeSilero(const fs::path& folder, Silero variant) {
    fs::create_directories(folder);
    const fs::path bundle = folder / std::string(sonvex::ModelNames::VAD::sileroVadFile);
    if (variant == Silero::voice)
        writeSileroVoice(bundle);
    else
        writeSileroProbe(bundle, variant);
}

void VadModelSet::writeFsmn(const fs::path& folder, Fsmn variant) {
    namespace names = sonvex::ModelNames::FsmnVad;
    fs::create_directories(folder);
    const bool package = variant == Fsmn::packagedPreprocessor;
    // Only packagedPreprocessor writes the preprocessor as an ".mlpackage"; the scorer is compiled
    // in every variant.
    const fs::path preprocessor = folder / (std::string(names::preprocessor) + (package ? ".mlpackage" : ".mlmodelc"));
    writeFsmnPreprocessor(preprocessor, variant, package);
    writeFsmnScorer(folder / std::string(names::scorerFile), variant);
}

void VadModelSet::write(const fs::path& root) {
    // Each folder is built beside its place and moved in, so a reader never
    // sees half a set.
    const auto place = [](const fs::path& target, const auto& fill) {
        // The staging folder is cleared first, so leftovers from an interrupted run never mix into
        // the new set.
        const fs::path staging = target.string() + ".building";
        fs::remove_all(staging);
        fill(staging);
        // If fill throws, this point is never reached and the old target stays, though the staging
        // folder is left behind.
        fs::remove_all(target);
        fs::create_directories(target.parent_path());
        fs::rename(staging, target);
    };
    for (const Silero variant : {Silero::voice, Silero::probe, Silero::renamedOutput, Silero::noProbability,
                                 Silero::float16Outputs, Silero::shortState}) {
        place(folder(root, variant), [&](const fs::path& staging) {
            writeSilero(staging, variant);
            // Only the voice sets mirror a catalogue repository, so only they get the revision
            // marker.
            if (variant == Silero::voice) writeMarker(staging, sonvex::Repo::vad);
        });
    }
    for (const Fsmn variant : {Fsmn::voice, Fsmn::probe, Fsmn::packagedPreprocessor, Fsmn::tooManyFrames,
                               Fsmn::shortFeatures, Fsmn::shortScores, Fsmn::twoFrames}) {
        place(folder(root, variant), [&](const fs::path& staging) {
            writeFsmn(staging, variant);
            if (variant == Fsmn::voice) writeMarker(staging, sonvex::Repo::fsmnVad);
        });
    }
    // Written after every folder has been renamed into place, so its presence means all thirteen
    // variants were written by this run.
    writeText(root / "vad-probes" / ".complete", "");
}

}  // namespace korvane::tools
