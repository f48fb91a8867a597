/*
 * Generates one transducer model folder per version from the tone speech kit's graph pieces, plus
 * one-way variant sets and a CTC head repository. Each version's Layout selects the repo, blank
 * id, widths, bundle names and vocabulary format. writeSet builds a preprocessor (or a fused
 * audio-to-encoder front end), one encoder bundle per listed precision, a counting prediction
 * network, a joint and a vocabulary file, each in its own GraphBuilder, and commits them through a
 * ModelSetWriter. Departures carries the variant switches from writeVariant down into the
 * preprocessor and encoder builders, and the tone vocabularies are statics built on first use.
 */
#include "Tools/TransducerModels/TransducerModelSet.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/CtcModels/CtcModelSet.hpp"
#include "Tools/ToneSpeech/CountingPredictionNetwork.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;
using Version = TransducerModelSet::Version;

namespace {

// Mel frames kept per 15 s window. lengthOfMel gives 240000 / 160 + 1 = 1501 for a full window,
// and buildPreprocessor slices the log-mel down to this count.
constexpr std::int64_t windowMelFrames = 1501;
// Must equal the prediction network's output width, because the joint's "decoder_step" input is
// declared with it.
constexpr std::int64_t decoderWidth = tone::CountingPredictionNetwork::width;
// Floor of the log-mel features (natural log of 1e-10): what padding reads as.
constexpr double melFloor = -23.025850929940457;

// What a version's folder holds beside its preprocessor.
struct Layout {
    sonvex::Repo repo;
    // Sizes the piece list in piecesOf, and is the blank handed to the decoder's slot table and to
    // the joint.
    std::int32_t blankId;
    // Layer count passed to CountingPredictionNetwork::build; only tdtCtc110m uses 1.
    std::int64_t decoderLayers;
    std::int64_t encoderWidth;
    // The preprocessor also runs the encoder: no encoder bundle.
    bool fused;
    // Encoder bundles with the precision stamped into each.
    std::vector<std::pair<std::string, std::string>> encoders;
    std::string decoderFile;
    std::string jointFile;
    // Number of top-k outputs the joint adds. Zero leaves them out, and only v3 sets 4.
    std::int64_t topK;
    std::string vocabularyFile;
    // Selects an id-keyed JSON object instead of a plain array for the vocabulary file.
    bool vocabularyObject;
};

// The aggregates below are positional, so a new Layout field must be inserted at the same place in
// all four of them.
const Layout& layout(Version version) {
    static const Layout v2{sonvex::Repo::parakeetV2,
                           1024,
                           2,
                           1024,
                           false,
                           {{"Encoder.mlmodelc", "int8"}},
                           "Decoder.mlmodelc",
                           "JointDecision.mlmodelc",
                           0,
                           "parakeet_vocab.json",
                           false};
    // The three v3 encoder bundles come from the same graph code and differ only in the precision
    // stamp.
    static const Layout v3{
        sonvex::Repo::parakeetV3,
        8192,
        2,
        1024,
        false,
        {{"Encoder.mlmodelc", "int8"}, {"Encoder_v2.mlmodelc", "int8-v2"}, {"EncoderInt4.mlmodelc", "int4"}},
        "Decoder.mlmodelc",
        "JointDecisionv3.mlmodelc",
        4,
        "parakeet_vocab.json",
        true};
    // The fused layout lists no encoder bundles, has a one-layer decoder and uses 512-wide frames.
    static const Layout ctc110m{sonvex::Repo::parakeetTdtCtc110m,
                                1024,
                                1,
                                512,
                                true,
                                {},
                                "Decoder.mlmodelc",
                                "JointDecision.mlmodelc",
                                0,
                                "parakeet_vocab.json",
                                false};
    static const Layout ja{sonvex::Repo::parakeetJa,
                           3072,
                           2,
                           1024,
                           false,
                           {{"Encoder.mlmodelc", "int8"}},
                           "Decoderv2.mlmodelc",
                           "Jointerv2.mlmodelc",
                           0,
                           "vocab.json",
                           true};
    switch (version) {
        case Version::v2:
            return v2;
        case Version::v3:
            return v3;
        case Version::tdtCtc110m:
            return ctc110m;
        case Version::tdtJa:
            return ja;
    }
    // Reached only for a value outside the enumerators, which falls back to v2.
    return v2;
}

// Word-start pieces for the first slots, then pieces inside a word, then the
// three sentence ends on the last slots. v2 and tdtCtc110m share ids; v3
// puts its sentence ends where the real vocabulary has them.
std::vector<tone::ToneToken> wordTokens(bool v3) {
    // The 20 word-start pieces take slots 0 to 19 and the 8 inner pieces slots 20 to 27, so the
    // ends land on slots 28 to 30. v2 ids are 10 + slot (10 to 37) and v3 ids are 100 + slot.
    static const char* const words[] = {"the",  "a",   "cat", "dog", "sat", "on", "mat", "red", "blue", "sun",
                                        "moon", "and", "of",  "to",  "in",  "it", "is",  "was", "he",   "she"};
    static const char* const inner[] = {"s", "ed", "ing", "er", "ly", "al", "en", "th"};
    std::vector<tone::ToneToken> tokens;
    int slot = 0;
    for (const char* word : words) {
        tokens.push_back({static_cast<std::int32_t>(v3 ? 100 + slot : 10 + slot), std::string("\u2581") + word, slot});
        ++slot;
    }
    for (const char* piece : inner) {
        tokens.push_back({static_cast<std::int32_t>(v3 ? 100 + slot : 10 + slot), piece, slot});
        ++slot;
    }
    // Every id stays below its version's blank id (1002 < 1024, 8020 < 8192), because piecesOf
    // indexes its vector with token ids.
    const std::int32_t ends[3] = {v3 ? 7883 : 1000, v3 ? 7956 : 1001, v3 ? 8020 : 1002};
    const char* const endPieces[3] = {".", "?", "!"};
    for (int i = 0; i < 3; ++i) tokens.push_back({ends[i], endPieces[i], slot++});
    return tokens;
}

// Japanese pieces carry no word marks: the version's word rules go by time.
std::vector<tone::ToneToken> japaneseTokens() {
    // The 28 pieces take ids 200 to 227 on slots 0 to 27. The full-width ends follow on slots 28
    // to 30 with ids 3000 to 3002, all below the blank 3072.
    static const char* const pieces[] = {"の",   "に", "は",   "を",   "た", "が", "で", "て", "と", "し",
                                         "れ",   "さ", "ある", "いる", "猫", "犬", "日", "月", "本", "人",
                                         "東京", "大", "小",   "山",   "川", "水", "火", "木"};
    std::vector<tone::ToneToken> tokens;
    int slot = 0;
    for (const char* piece : pieces) {
        tokens.push_back({static_cast<std::int32_t>(200 + slot), piece, slot});
        ++slot;
    }
    const char* const endPieces[3] = {"。", "？", "！"};
    for (int i = 0; i < 3; ++i) tokens.push_back({3000 + i, endPieces[i], slot++});
    return tokens;
}

// Computes floor(audio_length / 160) + 1 in float32 and casts back: a full 240000-sample window
// gives 1500 + 1 = 1501, and 100 samples give 0 + 1 = 1.
GraphTensor lengthOfMel(GraphBuilder& graph, const GraphTensor& audioLength) {
    return graph.add(
        graph.cast(graph.floor(graph.div(graph.cast(audioLength, MLMultiArrayDataType::float32), graph.scalar(160.0f))),
                   MLMultiArrayDataType::int32),
        graph.intScalar(1));
}

// ceil((mel_length - 1) / 8)
GraphTensor encoderLengthOfMel(GraphBuilder& graph, const GraphTensor& melLength) {
    // With the 8 mel frames per frame stated above, 1501 gives (1501 - 1) / 8 = 187.5, which ceils
    // to 188, a full window's encoder frame count.
    const auto steps = graph.div(graph.sub(graph.cast(melLength, MLMultiArrayDataType::float32), graph.scalar(1.0f)),
                                 graph.scalar(static_cast<float>(tone::melFramesPerFrame)));
    return graph.cast(graph.ceil(steps), MLMultiArrayDataType::int32);
}

// How a set departs from the version's own (all off: the version's set).
struct Departures {
    // Takes effect only where the encoder function receives "mel_length".
    bool lengthGated = false;
    // Applies nextSlot in the 1001-frame ladder function only.
    bool markedRung = false;
    // Drops "mel_length" from the preprocessor outputs and from the encoder inputs, so
    // encoder_length comes from each function's fixed frame count.
    bool withoutMelLength = false;
    bool edgeDeaf = false;
    bool failOnMarker = false;
    // Uses ctcPieceVocabulary instead of the version's tone vocabulary for the decoder, the joint
    // and the vocabulary file.
    bool ctcPieces = false;
};

// "audio_signal" [1, 240000], "audio_length" [1] -> "mel" [1, 80, 1501],
// "mel_length" [1] = audio_length / 160 + 1 (unless left out).
void buildPreprocessor(GraphBuilder& graph, const Departures& departures) {
    tone::ToneGraph toneGraph(graph);
    const auto audio = graph.addInput("audio_signal", MLMultiArrayDataType::float32, {1, tone::windowSamples});
    const auto length = graph.addInput("audio_length", MLMultiArrayDataType::int32, {1});
    const auto mel = toneGraph.logMel(audio, length, tone::windowSamples);  // [1, 80, 1504]
    // Keeps the first 1501 frames along the time axis (axis 2) of the padded log-mel.
    graph.addOutput("mel", graph.slice(mel, {2}, {0}, {windowMelFrames}));
    // Left out only for the withoutMelLength variant, whose encoders are built without that input.
    if (!departures.withoutMelLength) graph.addOutput("mel_length", lengthOfMel(graph, length));
}

// Evidence [1, S + 1, T] with each slot's row moved to the next slot.
GraphTensor nextSlot(GraphBuilder& graph, const GraphTensor& evidence) {
    // The gather makes output row r take input row rows[r]. Row s takes row s - 1 and row 0 takes
    // the last slot, so a tone heard on slot s - 1 reads as slot s. The extra final row takes the
    // silence row.
    std::vector<std::int32_t> rows(static_cast<std::size_t>(tone::ToneAlphabet::slotCount + 1));
    rows[0] = tone::ToneAlphabet::slotCount - 1;
    for (int slot = 1; slot < tone::ToneAlphabet::slotCount; ++slot) rows[static_cast<std::size_t>(slot)] = slot - 1;
    rows.back() = tone::ToneAlphabet::silence;
    return graph.gather(evidence, graph.intLiteral({static_cast<std::int64_t>(rows.size())}, rows), 1);
}

// The evidence unchanged, through a gather along the slot rows whose index
// leaves the rows (and so fails the prediction) when the marker slot's row is
// positive in any frame.
GraphTensor failingOnMarker(GraphBuilder& graph, const GraphTensor& evidence) {
    const std::int64_t marker = TransducerModelSet::markerSlot;
    const auto markerRow = graph.slice(evidence, {1}, {marker}, {marker + 1});
    const auto heard = graph.greater(graph.reduceMax(markerRow), graph.scalar(0.0f));
    // This index lies 1000 rows past the last row and is chosen only when the marker row exceeds
    // zero in some frame; otherwise index 0 is used.
    const auto outside = graph.intLiteral({1}, {static_cast<std::int32_t>(tone::ToneAlphabet::slotCount + 1000)});
    const auto index = graph.select(heard, outside, graph.intLiteral({1}, {0}));
    const auto picked = graph.gather(evidence, index, 1);
    // Multiplying the gathered row by zero and adding it leaves the values equal to the evidence,
    // while making the output depend on the gather.
    return graph.add(evidence, graph.mul(picked, graph.scalar(0.0f)));
}

// The fused front end: "audio_signal", "audio_length" -> "encoder"
// [1, width, 188], "encoder_length" [1] as the split front end would give.
void buildFusedPreprocessor(GraphBuilder& graph, std::int64_t width) {
    tone::ToneGraph toneGraph(graph);
    const auto audio = graph.addInput("audio_signal", MLMultiArrayDataType::float32, {1, tone::windowSamples});
    const auto length = graph.addInput("audio_length", MLMultiArrayDataType::int32, {1});
    const auto evidence = toneGraph.evidenceOfAudio(audio, length, tone::windowSamples);
    const auto runs = toneGraph.burstRuns(evidence, tone::framesOf(tone::windowSamples));
    // Produces the same hidden encoding as the split encoder, but the evidence comes straight from
    // audio over framesOf(windowSamples) frames.
    graph.addOutput("encoder", toneGraph.hidden(evidence, runs, width, tone::HiddenLayout::channelsFirst));
    // Goes through lengthOfMel first, so encoder_length equals what the split preprocessor and
    // encoder pair would report.
    graph.addOutput("encoder_length", encoderLengthOfMel(graph, lengthOfMel(graph, length)));
}

// The mel frames of the ladder function that the marked-rung sets mark.
constexpr std::int64_t markedRungMelFrames = 1001;

// One encoder function: "mel" [1, 80, melFrames], "mel_length" [1] ->
// "encoder" [1, width, T], "encoder_length" [1] = ceil((mel_length - 1) / 8).
void buildEncoderFunction(GraphBuilder& graph, tone::ToneGraph& toneGraph, std::int64_t melFrames, std::int64_t width,
                          const Departures& departures, bool marked) {
    const auto mel = graph.addInput("mel", MLMultiArrayDataType::float32, {1, tone::melBands, melFrames});
    std::optional<GraphTensor> melLength;
    if (!departures.withoutMelLength) melLength = graph.addInput("mel_length", MLMultiArrayDataType::int32, {1});
    // Rounds melFrames up to a multiple of melFramesPerFrame. With 8: 1501 becomes 1504 (188
    // frames), 1001 becomes 1008 (126 frames) and 501 becomes 504 (63 frames).
    const std::int64_t padded =
        (melFrames + tone::melFramesPerFrame - 1) / tone::melFramesPerFrame * tone::melFramesPerFrame;
    // The pad frames hold melFloor, so they read as the floor the log-mel gives to padding.
    const auto full = padded == melFrames ? mel : graph.pad(mel, {0, padded - melFrames}, "constant", melFloor);
    const std::int64_t frames = padded / tone::melFramesPerFrame;
    auto evidence = toneGraph.evidence(toneGraph.pool(full), frames);
    // The departure steps run in this fixed order. writeVariant enables only one variant's flags
    // at a time, and withoutMelLength also sets markedRung.
    if (departures.lengthGated && melLength)
        evidence = toneGraph.lengthGated(evidence, *melLength, static_cast<std::int32_t>(melFrames));
    if (departures.edgeDeaf && melLength) {
        // The valid audio in samples, (mel_length - 1) hops of 160.
        const auto samples = graph.mul(graph.sub(*melLength, graph.intScalar(1)), graph.intScalar(160));
        evidence = toneGraph.edgeDeaf(evidence, samples, frames, TransducerModelSet::edgeDeafFrames);
    }
    if (marked) evidence = nextSlot(graph, evidence);
    if (departures.failOnMarker) evidence = failingOnMarker(graph, evidence);
    graph.addOutput("encoder", toneGraph.hidden(evidence, toneGraph.burstRuns(evidence, frames), width,
                                                tone::HiddenLayout::channelsFirst));
    if (melLength) {
        graph.addOutput("encoder_length", encoderLengthOfMel(graph, *melLength));
    } else {
        // Without the input, encoder_length is a constant from the function's own frame count:
        // 1001 gives ceil(1000 / 8) = 125.
        graph.addOutput("encoder_length",
                        encoderLengthOfMel(graph, graph.intLiteral({1}, {static_cast<std::int32_t>(melFrames)})));
    }
}

// Builds the full-window function first, then three named ladder functions in the same graph
// (enc_15000ms repeats the full window), and then names "main" as the default.
void buildEncoder(GraphBuilder& graph, const std::string& precision, std::int64_t width, const Departures& departures) {
    tone::ToneGraph toneGraph(graph);
    // Stamps the precision label into the creator-defined metadata; the graph is the same for
    // every precision.
    graph.setCreatorDefined("precision", precision);
    buildEncoderFunction(graph, toneGraph, windowMelFrames, width, departures, false);
    const std::pair<const char*, std::int64_t> functions[] = {
        {"enc_15000ms", 1501}, {"enc_10000ms", markedRungMelFrames}, {"enc_5000ms", 501}};
    for (const auto& [name, frames] : functions) {
        graph.beginFunction(name);
        // Only the 1001-frame (10 s) function is marked, and only when markedRung is set, so the
        // decoded text shows whether that rung ran.
        buildEncoderFunction(graph, toneGraph, frames, width, departures,
                             departures.markedRung && frames == markedRungMelFrames);
    }
    graph.setDefaultFunction("main");
}

// "encoder_step" [1, width, 1], "decoder_step" [1, 640, 1] -> the tone joint.
void buildJoint(GraphBuilder& graph, const tone::ToneVocabulary& vocabulary, const Layout& layout) {
    tone::ToneGraph toneGraph(graph);
    const auto step = graph.addInput("encoder_step", MLMultiArrayDataType::float32, {1, layout.encoderWidth, 1});
    const auto projection = graph.addInput("decoder_step", MLMultiArrayDataType::float32, {1, decoderWidth, 1});
    // The joint reads the current encoder step, and topK passes through from the layout.
    const auto outputs =
        toneGraph.jointHead(step, layout.encoderWidth, {&vocabulary, layout.blankId, 2, 1, layout.topK, projection});
    graph.addOutput("token_id", outputs.tokenId);
    graph.addOutput("token_prob", outputs.tokenProb);
    graph.addOutput("duration", outputs.duration);
    // Top-k outputs are declared only when requested, so the v2, tdtCtc110m and ja joints each
    // have three outputs.
    if (layout.topK > 0) {
        graph.addOutput("top_k_ids", outputs.topKIds);
        graph.addOutput("top_k_logits", outputs.topKLogits);
    }
}

// Writes the pieces either as an array indexed by position or as an object keyed by id; both give
// the same id-to-piece mapping.
void writeVocabulary(tone::ModelSetWriter& set, const std::string& name, const std::vector<std::string>& pieces,
                     bool object) {
    if (!object) {
        set.writeVocabularyArray(name, pieces);
        return;
    }
    std::map<std::int64_t, std::string> table;
    for (std::size_t id = 0; id < pieces.size(); ++id) table.emplace(static_cast<std::int64_t>(id), pieces[id]);
    set.writeVocabularyObject(name, table);
}

// Every id below the blank id: the tone tokens' pieces, "<unk>" at 0 and
// unspoken fillers ("x<id>") elsewhere.
std::vector<std::string> piecesOf(const tone::ToneVocabulary& vocabulary, std::int32_t blankId) {
    // Starts with an "x<id>" filler for every id below blankId (id 7 becomes "x7"). It then sets
    // id 0 to "<unk>" and overwrites each tone token's id with its piece, so every token id must
    // lie below blankId.
    std::vector<std::string> all(static_cast<std::size_t>(blankId));
    for (std::size_t id = 0; id < all.size(); ++id) all[id] = std::to_string(id).insert(0, 1, 'x');
    all[0] = "<unk>";
    for (const auto& token : vocabulary.tokens()) all[static_cast<std::size_t>(token.tokenId)] = token.piece;
    return all;
}

// Writes one set's bundles in a fixed order and returns the path that commit gives. A fresh
// GraphBuilder per bundle keeps each graph's inputs and outputs separate.
std::filesystem::path writeSet(const std::filesystem::path& modelsRoot, Version version, const Departures& departures) {
    const Layout& shape = layout(version);
    // The ctcPieces variant changes the vocabulary for the decoder, the joint and the vocabulary
    // file, while the preprocessor and encoders stay the version's own.
    const auto& vocabulary =
        departures.ctcPieces ? TransducerModelSet::ctcPieceVocabulary() : TransducerModelSet::toneVocabulary(version);
    tone::ModelSetWriter set(modelsRoot, shape.repo);
    {
        GraphBuilder graph;
        if (shape.fused) {
            buildFusedPreprocessor(graph, shape.encoderWidth);
        } else {
            buildPreprocessor(graph, departures);
        }
        set.writeBundle("Preprocessor.mlmodelc", graph);
    }
    for (const auto& [name, precision] : shape.encoders) {
        GraphBuilder graph;
        buildEncoder(graph, precision, shape.encoderWidth, departures);
        set.writeBundle(name, graph);
    }
    {
        GraphBuilder graph;
        // The slot table comes from the same vocabulary and blank id the joint uses, so the
        // decoder and joint agree on which token each slot means.
        tone::CountingPredictionNetwork::build(graph, shape.decoderLayers,
                                               tone::CountingPredictionNetwork::slotTable(vocabulary, shape.blankId));
        set.writeBundle(shape.decoderFile, graph);
    }
    {
        GraphBuilder graph;
        buildJoint(graph, vocabulary, shape);
        set.writeBundle(shape.jointFile, graph);
    }
    writeVocabulary(set, shape.vocabularyFile, piecesOf(vocabulary, shape.blankId), shape.vocabularyObject);
    // commit is called only after all bundles and the vocabulary are written. Its path is what
    // write and writeVariant return.
    return set.commit();
}

}  // namespace

// The order in which the command-line tool writes the versions.
const std::vector<Version>& TransducerModelSet::versions() {
    static const std::vector<Version> all = {Version::v2, Version::v3, Version::tdtCtc110m, Version::tdtJa};
    return all;
}

// Cycles the version's tone pieces by index modulo the token count. For v2's 31 tokens, a count of
// 33 gives all 31 pieces and then the pieces of "the" and "a" again.
std::vector<std::string> TransducerModelSet::cyclingTonePieces(Version version, std::size_t count) {
    const auto& tokens = toneVocabulary(version).tokens();
    std::vector<std::string> pieces;
    pieces.reserve(count);
    for (std::size_t index = 0; index < count; ++index) pieces.push_back(tokens[index % tokens.size()].piece);
    return pieces;
}

sonvex::Repo TransducerModelSet::repo(Version version) { return layout(version).repo; }

std::int32_t TransducerModelSet::blankId(Version version) { return layout(version).blankId; }

std::int64_t TransducerModelSet::decoderLayers(Version version) { return layout(version).decoderLayers; }

std::int64_t TransducerModelSet::encoderWidth(Version version) { return layout(version).encoderWidth; }

// The three vocabularies are statics built once on first use. v2 and tdtCtc110m share the word
// vocabulary, v3 has its own ids and tdtJa gets the Japanese pieces.
const tone::ToneVocabulary& TransducerModelSet::toneVocabulary(Version version) {
    static const tone::ToneVocabulary words(wordTokens(false));
    static const tone::ToneVocabulary v3(wordTokens(true));
    static const tone::ToneVocabulary japanese(japaneseTokens());
    switch (version) {
        case Version::v3:
            return v3;
        case Version::tdtJa:
            return japanese;
        case Version::v2:
        case Version::tdtCtc110m:
            break;
    }
    // Also the result for values outside the enumerators.
    return words;
}

std::vector<std::string> TransducerModelSet::pieces(Version version) {
    return piecesOf(toneVocabulary(version), blankId(version));
}

// Built once from the CTC set's tone tokens. Each keeps its slot, takes id 100 + slot, and has the
// pieces "c" and "k" exchanged while all other pieces stay the same.
const tone::ToneVocabulary& TransducerModelSet::ctcPieceVocabulary() {
    static const tone::ToneVocabulary swapped = [] {
        std::vector<tone::ToneToken> tokens;
        for (const auto& token : CtcModelSet::toneVocabulary().tokens()) {
            std::string piece = token.piece == "c" ? "k" : token.piece == "k" ? "c" : token.piece;
            tokens.push_back({static_cast<std::int32_t>(100 + token.slot), std::move(piece), token.slot});
        }
        return tone::ToneVocabulary(std::move(tokens));
    }();
    return swapped;
}

// Default Departures, all flags off, gives the version's own set.
std::filesystem::path TransducerModelSet::write(const std::filesystem::path& modelsRoot, Version version) {
    return writeSet(modelsRoot, version, {});
}

// The order in which the command-line tool writes the variants.
const std::vector<TransducerModelSet::Variant>& TransducerModelSet::variants() {
    static const std::vector<Variant> all = {Variant::lengthGatedEncoder, Variant::markedRung,
                                             Variant::withoutMelLength,   Variant::edgeDeafEncoder,
                                             Variant::failingOnMarker,    Variant::ctcPieces};
    return all;
}

// Returns the folder name under the variants root; the final return covers values outside the
// enumerators.
std::string TransducerModelSet::variantName(Variant variant) {
    switch (variant) {
        case Variant::lengthGatedEncoder:
            return "length-gated";
        case Variant::markedRung:
            return "marked-rung";
        case Variant::withoutMelLength:
            return "without-mel-length";
        case Variant::edgeDeafEncoder:
            return "edge-deaf";
        case Variant::failingOnMarker:
            return "failing-on-marker";
        case Variant::ctcPieces:
            return "ctc-pieces";
    }
    return "variant";
}

// Fused versions get no variants. ctcPieces is written only for v3, and every other variant for
// each split version (v2, v3, tdtJa).
bool TransducerModelSet::hasVariant(Version version, Variant variant) {
    if (layout(version).fused) return false;
    return variant != Variant::ctcPieces || version == Version::v3;
}

std::filesystem::path TransducerModelSet::writeVariant(const std::filesystem::path& modelsRoot, Version version,
                                                       Variant variant) {
    // Both checks throw before anything is written. The second can fire only for ctcPieces on a
    // split version other than v3.
    if (layout(version).fused) throw std::invalid_argument("the fused version has no encoder to vary");
    if (!hasVariant(version, variant)) throw std::invalid_argument("the CTC pieces are written for v3 only");
    Departures departures;
    departures.lengthGated = variant == Variant::lengthGatedEncoder;
    // withoutMelLength is built on the marked-rung set, so both flags are set for it.
    departures.markedRung = variant == Variant::markedRung || variant == Variant::withoutMelLength;
    departures.withoutMelLength = variant == Variant::withoutMelLength;
    departures.edgeDeaf = variant == Variant::edgeDeafEncoder;
    departures.failOnMarker = variant == Variant::failingOnMarker;
    departures.ctcPieces = variant == Variant::ctcPieces;
    return writeSet(modelsRoot, version, departures);
}

// Reuses the tdtCtc110m layout: the head reads 512-wide channels-first encoder frames and outputs
// CTC log-probabilities over that version's tone vocabulary with its blank id.
std::filesystem::path TransducerModelSet::writeCtcHeadRepository(const std::filesystem::path& modelsRoot) {
    const Layout& shape = layout(Version::tdtCtc110m);
    const std::int64_t frames = tone::framesOf(tone::windowSamples);
    // The repository's own set first (the files the hub requires of it), then
    // the head beside them; the stamp written after both keeps readers away
    // until then.
    const auto folder = CtcModelSet::write(modelsRoot, sonvex::Repo::parakeetCtc110m);
    GraphBuilder graph;
    tone::ToneGraph toneGraph(graph);
    const auto encoder = graph.addInput("encoder", MLMultiArrayDataType::float32, {1, shape.encoderWidth, frames});
    const auto evidence = toneGraph.evidenceOfHidden(encoder, shape.encoderWidth, tone::HiddenLayout::channelsFirst);
    graph.addOutput("ctc_logits", toneGraph.ctcLogProbs(evidence, toneVocabulary(Version::tdtCtc110m), shape.blankId));
    // Written straight into the folder that CtcModelSet::write returned, beside that set's files,
    // rather than through a ModelSetWriter.
    graph.writeCompiled(folder / "CtcHead.mlmodelc");
    return folder;
}

}  // namespace korvane::tools
