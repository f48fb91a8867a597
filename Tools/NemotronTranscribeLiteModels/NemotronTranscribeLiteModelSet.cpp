#include "Tools/NemotronTranscribeLiteModels/NemotronTranscribeLiteModelSet.hpp"

#include <cmath>
#include <complex>
#include <numbers>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"

namespace korvane::tools {

namespace fs = std::filesystem;
using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
constexpr std::int64_t slots = tone::ToneAlphabet::slotCount;
constexpr std::int64_t mels = 128;
constexpr std::int64_t bins = 257;
constexpr std::int64_t melColumns = 4800;
constexpr std::int64_t frames = 600;
constexpr std::int64_t stack = 8;
constexpr std::int64_t channels = 1280;
constexpr std::int64_t windowLength = 400;
constexpr double binHz = 16000.0 / 512.0;
// The host's additive log floor (2^-24) and the height above it at which a
// tone of amplitude 0.1 sits in its slot's row (in natural log).
constexpr double logFloor = 5.9604645e-8;
constexpr double toneHeight = 8.5;
// A column is lit in the top quarter of its row's range; a row whose range
// spans no more than this (normalised units) says nothing in the window.
constexpr float litFraction = 0.75f;
constexpr float minimumSpan = 1.0f;
// A frame says a slot with more than half of its eight columns lit.
constexpr float litColumnsNeeded = 4.5f;

struct SpokenPiece {
    std::int32_t id;
    const char* piece;
    int slot;
};

// Every third slot from 1.06 kHz up, on ids spread over the vocabulary (the
// last one at its top).
constexpr SpokenPiece spoken[] = {
    {17, "\u2581he", 9},    {1000, "llo", 12}, {5003, "\u2581wor", 15}, {9999, "ld", 18},
    {15000, "\u2581a", 21}, {20001, "b", 24},  {23000, "<ctl>", 27},    {23861, "s", 30},
};

std::vector<float> indexRamp(std::int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t index = 0; index < count; ++index) values[static_cast<std::size_t>(index)] = float(index);
    return values;
}

// 1 (int32) where the index along the last axis of a [1, ..., count] ramp
// lies below `limit` (a float [1]).
GraphTensor below(GraphBuilder& graph, const std::string& name, std::vector<std::int64_t> shape, std::int64_t count,
                  const GraphTensor& limit) {
    return graph.less(graph.addConstant(name, std::move(shape), indexRamp(count)), limit);
}

// The token id a frame's decision stands for: index 0 silence, index k the
// slot k - 1; `silence` for silence and for slots no piece uses.
std::vector<std::int32_t> decisionTable(std::int32_t silence) {
    std::vector<std::int32_t> table(static_cast<std::size_t>(slots + 1), NemotronTranscribeLiteModelSet::blankId);
    table[0] = silence;
    for (const auto& piece : spoken) table[static_cast<std::size_t>(piece.slot + 1)] = piece.id;
    return table;
}

}  // namespace

const std::vector<std::string>& NemotronTranscribeLiteModelSet::pieces() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> pieces(static_cast<std::size_t>(vocabularySize));
        for (std::size_t id = 0; id < pieces.size(); ++id) {
            pieces[id] = (id % 3 == 0 ? "\u2581f" : "f") + std::to_string(id);
        }
        pieces[0] = "<unk>";
        pieces[1] = "<pad>";
        for (const auto& piece : spoken) pieces[static_cast<std::size_t>(piece.id)] = piece.piece;
        return pieces;
    }();
    return all;
}

const tone::ToneVocabulary& NemotronTranscribeLiteModelSet::tokens() {
    static const tone::ToneVocabulary vocabulary = [] {
        std::vector<tone::ToneToken> tokens;
        for (const auto& piece : spoken) tokens.push_back({piece.id, piece.piece, piece.slot});
        return tone::ToneVocabulary(std::move(tokens));
    }();
    return vocabulary;
}

std::vector<float> NemotronTranscribeLiteModelSet::melWindow() {
    // Four-term Blackman-Harris, symmetric.
    std::vector<float> window(static_cast<std::size_t>(windowLength));
    const double step = 2.0 * std::numbers::pi / static_cast<double>(windowLength - 1);
    for (std::int64_t n = 0; n < windowLength; ++n) {
        const double x = step * static_cast<double>(n);
        window[static_cast<std::size_t>(n)] =
            static_cast<float>(0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x));
    }
    return window;
}

std::vector<float> NemotronTranscribeLiteModelSet::melFilterbank() {
    const auto window = melWindow();
    double windowSum = 0;
    for (const float value : window) windowSum += value;
    std::vector<float> bank(static_cast<std::size_t>(mels * bins), 0.0f);
    // Rows of the spoken slots only: a row between them would hear its
    // neighbours' main lobes and, normalised, look as if spoken.
    for (const auto& piece : spoken) {
        const std::int64_t slot = piece.slot;
        const double frequency = tone::ToneAlphabet::frequency(piece.slot);
        const auto centre = static_cast<std::int64_t>(std::lround(frequency / binHz));
        // The host pre-emphasises (1 - 0.97 z^-1) before the transform: undo
        // its gain at the slot so that every slot's tone sits equally high.
        const double omega = 2.0 * std::numbers::pi * frequency / 16000.0;
        const double emphasis = std::norm(1.0 - 0.97 * std::polar(1.0, -omega));
        // A tone of amplitude 0.1 gives about (0.1 × Σw / 2)^2 in its peak
        // bin and a little less in the two beside it.
        const double peak = std::pow(0.1 * windowSum / 2.0, 2.0) * emphasis;
        const double gain = logFloor * std::exp(toneHeight) / (2.5 * peak);
        for (std::int64_t bin = centre - 1; bin <= centre + 1; ++bin) {
            bank[static_cast<std::size_t>(slot * bins + bin)] = static_cast<float>(gain);
        }
    }
    return bank;
}

void NemotronTranscribeLiteModelSet::buildEncoder(GraphBuilder& graph, Variant variant) {
    tone::ToneGraph tone(graph);
    const auto mel = graph.addInput("mel", f32, {1, mels, melColumns});
    const auto length = graph.addInput("enc_len", i32, {1});
    const auto frameLimit = graph.cast(length, f32);

    // The slot rows, over the columns of the valid frames.
    const auto rows = graph.slice(mel, {1}, {0}, {slots});  // [1, S, 4800]
    const auto valid = below(graph, "column_index", {1, 1, melColumns}, melColumns,
                             graph.mul(frameLimit, graph.scalar(static_cast<float>(stack))));
    const auto low = graph.reduceMin(graph.select(valid, rows, graph.scalar(1e6f)), {2}, true);
    const auto high = graph.reduceMax(graph.select(valid, rows, graph.scalar(-1e6f)), {2}, true);
    const auto span = graph.sub(high, low);  // [1, S, 1]
    const auto lit =
        graph.mul(graph.mul(graph.greater(graph.sub(rows, low), graph.mul(span, graph.scalar(litFraction))),
                            graph.greater(span, graph.scalar(minimumSpan))),
                  valid);
    const auto counts =
        graph.reduceSum(graph.reshape(graph.cast(lit, f32), {1, slots, frames, stack}), {3});  // [1, S, 600]
    const auto silence = graph.mul(graph.slice(counts, {1}, {0}, {1}), graph.scalar(0.0f));
    auto evidence = graph.concat({graph.sub(counts, graph.scalar(litColumnsNeeded)), silence}, 1);  // [1, S + 1, 600]
    if (variant == Variant::edgeDeaf) {
        evidence =
            tone.edgeDeaf(evidence, graph.mul(length, graph.intScalar(static_cast<std::int32_t>(tone::frameSamples))),
                          frames, deafFrames);
    }
    const auto hidden = tone.hidden(evidence, channels, tone::HiddenLayout::channelsFirst);
    const auto heard = graph.cast(below(graph, "frame_index", {1, 1, frames}, frames, frameLimit), f32);
    graph.addOutput("states", graph.mul(hidden, heard),
                    variant == Variant::float32States ? f32 : MLMultiArrayDataType::float16);
}

void NemotronTranscribeLiteModelSet::buildCtcHead(GraphBuilder& graph, Variant variant) {
    tone::ToneGraph tone(graph);
    const auto states = graph.addInput("states", f32, {1, channels, frames});
    const auto length = graph.addInput("enc_len", i32, {1});
    const auto evidence = tone.evidenceOfHidden(states, channels, tone::HiddenLayout::channelsFirst);  // [1, S + 1, T]
    // Silence first, so that a frame of zeros (all rows equal) reads as silence.
    const auto ordered =
        graph.concat({graph.slice(evidence, {1}, {slots}, {slots + 1}), graph.slice(evidence, {1}, {0}, {slots})}, 1);
    const auto decision = graph.argmax(ordered, 1);  // [1, T]
    const auto heard = below(graph, "frame_index", {1, frames}, frames, graph.cast(length, f32));

    const bool stray = variant == Variant::strayIds;
    const auto step = [&](const std::string& name, std::int32_t silenceId, std::int32_t pastId) {
        const auto table = graph.addIntConstant(name, {slots + 1}, decisionTable(silenceId));
        return graph.expandDims(graph.select(heard, graph.gather(table, decision, 0), graph.intScalar(pastId)), {2});
    };
    const auto first = step("first_step_ids", stray ? -1 : blankId, blankId);
    const auto second = step("second_step_ids", stray ? blankId + 7 : blankId, blankId);
    const auto pairs = graph.concat({first, second}, 2);  // [1, T, 2]
    graph.addOutput("token_ids", variant == Variant::rank3TokenIds ? pairs : graph.reshape(pairs, {1, 2 * frames}),
                    i32);
}

std::string NemotronTranscribeLiteModelSet::name(Variant variant) {
    switch (variant) {
        case Variant::served:
            return "served";
        case Variant::float32States:
            return "float32-states";
        case Variant::edgeDeaf:
            return "edge-deaf";
        case Variant::packageEncoder:
            return "package-encoder";
        case Variant::rank3TokenIds:
            return "rank3-token-ids";
        case Variant::strayIds:
            return "stray-ids";
    }
    return "served";
}

std::vector<NemotronTranscribeLiteModelSet::Variant> NemotronTranscribeLiteModelSet::variants() {
    return {Variant::float32States, Variant::edgeDeaf, Variant::packageEncoder, Variant::rank3TokenIds,
            Variant::strayIds};
}

fs::path NemotronTranscribeLiteModelSet::write(const fs::path& modelsRoot, Variant variant) {
    tone::ModelSetWriter set(modelsRoot, sonvex::Repo::nemotron35TranscribeLite);
    GraphBuilder encoder;
    buildEncoder(encoder, variant);
    if (variant == Variant::packageEncoder) {
        set.writePackage("coreml/lite_encoder_w48.mlpackage", encoder);
    } else {
        set.writeBundle("coreml/lite_encoder_w48.mlmodelc", encoder);
    }
    GraphBuilder head;
    buildCtcHead(head, variant);
    set.writeBundle("coreml/lite_ctc_head_w48.mlmodelc", head);
    set.writeVocabularyArray("assets/vocab.json", pieces());
    const auto table = [](const std::vector<float>& values) {
        return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    };
    set.writeText("assets/mel_window.bin", table(melWindow()));
    set.writeText("assets/mel_filterbank.bin", table(melFilterbank()));
    return set.commit();
}

void NemotronTranscribeLiteModelSet::writeAll(const fs::path& root) {
    write(root);
    for (const auto variant : variants()) write(root / "variants" / name(variant), variant);
}

}  // namespace korvane::tools
