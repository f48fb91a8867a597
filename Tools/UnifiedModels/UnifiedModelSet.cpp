/*
 * Writes unified model sets for two families, parakeet and nemotron, built from the tone speech
 * kit. writeSet builds one encoder per streaming geometry plus an offline encoder, writing each
 * graph under a plain and an "_int8" name. It then writes a two-layer counting decoder, a
 * single-step joint, an id-keyed vocabulary and metadata.json, and commits. The prompted family's
 * encoder takes a "prompt_id" that rotates the spoken slots' evidence rows through a constant
 * table, and vocabularyFor gives the vocabulary rotated the same way. Departures drops the joint's
 * token_prob or casts outputs to float16 for the two variant sets.
 */
#include "Tools/UnifiedModels/UnifiedModelSet.hpp"

#include <map>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/CtcModels/CtcModelSet.hpp"
#include "Tools/ToneSpeech/CountingPredictionNetwork.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;
using sonvex::Repo;
namespace fs = std::filesystem;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr auto i32 = MLMultiArrayDataType::int32;
// Hidden width shared by the encoder output and the joint's "encoder_step" input.
constexpr std::int64_t width = UnifiedModelSet::encoderWidth;
constexpr std::int64_t bands = tone::ToneGraph::slaneyBands;
constexpr std::int64_t decoderWidth = tone::CountingPredictionNetwork::width;
// The deviation floor of the recogniser's front end.
constexpr float normalisationEpsilon = 1e-5f;
// Prompt ids the multilingual encoder takes: 0 ... 127.
constexpr std::int64_t promptCount = 128;

struct Family {
    Repo repo;
    std::string prefix;
    // Blank id passed to the decoder's slot table, to the joint and into metadata.json.
    std::int32_t blank;
    // Number of entries written to vocab.json, also recorded as vocab_size.
    std::int64_t vocabularySize;
    // When set, the encoder declares a "prompt_id" input and reorders its evidence rows by it.
    bool prompted;
};

struct Departures {
    // Turning this off drops the joint's "token_prob" output.
    bool withTokenProb = true;
    // Casts the encoder and joint outputs to float16; the inputs keep their types.
    bool halfOutputs = false;
};

const Family parakeet{Repo::parakeetUnified, "parakeet_unified", UnifiedModelSet::parakeetBlank, 1024, false};
const Family nemotron{Repo::nemotronUnified, "nemotron_unified", UnifiedModelSet::nemotronBlank, 4095, true};

// How far a prompt turns the spoken slots round.
int shiftOf(int promptId) {
    const int spoken = static_cast<int>(UnifiedModelSet::jointVocabulary().size());
    // Maps any prompt id into 0 to n - 1 for n spoken tokens, negatives included: prompt n + 2
    // gives 2 and prompt -1 gives n - 1.
    return ((promptId % spoken) + spoken) % spoken;
}

// Row r of a prompt's table is the evidence row that becomes row r: a
// spoken slot's row is taken from the slot `shift` places before it.
std::vector<std::int32_t> promptTable() {
    const auto& tokens = UnifiedModelSet::jointVocabulary().tokens();
    const auto spoken = static_cast<int>(tokens.size());
    constexpr int rows = tone::ToneAlphabet::slotCount + 1;
    // A flattened [promptCount, rows] table of gather indices, with one row per prompt id.
    std::vector<std::int32_t> table(static_cast<std::size_t>(promptCount * rows));
    for (int prompt = 0; prompt < promptCount; ++prompt) {
        std::int32_t* row = table.data() + static_cast<std::ptrdiff_t>(prompt) * rows;
        // Starts as the identity, so slots without a spoken token and the silence row stay in
        // place.
        for (int r = 0; r < rows; ++r) row[r] = r;
        const int shift = shiftOf(prompt);
        // Token j's slot takes the row of token j - shift (wrapping), so a tone on that earlier
        // token's slot is read as token j. Prompt 0 gives the identity.
        for (int j = 0; j < spoken; ++j)
            row[tokens[static_cast<std::size_t>(j)].slot] =
                tokens[static_cast<std::size_t>((j - shift + spoken) % spoken)].slot;
    }
    return table;
}

void buildEncoder(GraphBuilder& graph, const Family& family, std::int64_t melFrames, const Departures& departures) {
    graph.metadata().author = "Korvane";
    graph.metadata().shortDescription = "Unified encoder (tone speech)";
    tone::ToneGraph tone(graph);
    const GraphTensor mel = graph.addInput("mel", f32, {1, bands, melFrames});
    const GraphTensor length = graph.addInput("mel_length", i32, {1});
    // The frame count is melFrames / 8 rounded up: 769 gives 97 and 593 gives 75.
    const std::int64_t frames = (melFrames + 7) / 8;
    GraphTensor evidence =
        tone.evidenceOfNormalisedSlaneyMel(mel, length, melFrames, 8, normalisationEpsilon);  // [1, S + 1, T]
    if (family.prompted) {
        const GraphTensor prompt = graph.addInput("prompt_id", i32, {1});
        constexpr std::int64_t rows = tone::ToneAlphabet::slotCount + 1;
        const GraphTensor table = graph.addIntConstant("unified_prompt_rows", {promptCount, rows}, promptTable());
        // Picks this prompt's row of the table, flattened to rows indices, for the gather along
        // the slot axis below.
        const GraphTensor order = graph.reshape(graph.gather(table, prompt, 0), {rows});
        evidence = graph.gather(evidence, order, 1);
    }
    const auto context = tone.burstContext(evidence, frames, std::nullopt);
    const GraphTensor hidden = tone.hidden(evidence, context, width, tone::HiddenLayout::channelsFirst);
    graph.addOutput("encoder", departures.halfOutputs ? graph.cast(hidden, f16) : hidden);
    // encoder_length is ceil(mel_length / 8): 769 gives 96.125, which rounds up to 97, the full
    // window's frame count above.
    const GraphTensor encoded = graph.ceil(graph.div(graph.cast(length, f32), graph.scalar(8.0f)));
    graph.addOutput("encoder_length", graph.cast(encoded, i32));
}

void buildJoint(GraphBuilder& graph, const Family& family, const Departures& departures) {
    graph.metadata().author = "Korvane";
    graph.metadata().shortDescription = "Unified joint decision (tone speech)";
    tone::ToneGraph tone(graph);
    const GraphTensor step = graph.addInput("encoder_step", f32, {1, width, 1});
    const GraphTensor decoderStep = graph.addInput("decoder_step", f32, {1, decoderWidth, 1});
    // Unlike the transducer joints, this one sets requireBurstBefore and adds no duration or top-k
    // output.
    tone::JointHeadSettings settings;
    settings.vocabulary = &UnifiedModelSet::jointVocabulary();
    settings.blankId = family.blank;
    settings.decoderStep = decoderStep;
    settings.requireBurstBefore = true;
    const auto head = tone.jointHead(step, width, settings);
    graph.addOutput("token_id", departures.halfOutputs ? graph.cast(head.tokenId, f16) : head.tokenId);
    if (departures.withTokenProb)
        graph.addOutput("token_prob", departures.halfOutputs ? graph.cast(head.tokenProb, f16) : head.tokenProb);
}

std::string metadataJson(const Family& family) {
    std::string contexts;
    for (const auto& geometry : UnifiedModelSet::streamingGeometries())
        contexts += (contexts.empty() ? "\"" : ", \"") + geometry.contextSuffix + "\"";
    // Builds the JSON text by concatenation. decoder_layers 2 matches the decoder writeSet builds,
    // and encoder_hidden is the shared width.
    return "{\"model\": \"" + family.prefix + "\", \"sample_rate\": 16000, \"mel_features\": 128, " +
           "\"frame_samples\": 1280, \"left_frames\": 70, \"streaming_contexts\": [" + contexts +
           "], \"offline_window_seconds\": 15, \"encoder_hidden\": " + std::to_string(width) +
           ", \"decoder_layers\": 2, \"decoder_hidden\": 640, \"vocab_size\": " +
           std::to_string(family.vocabularySize) + ", \"blank_idx\": " + std::to_string(family.blank) + "}\n";
}

void writeSet(const fs::path& root, const Family& family, const Departures& departures = {}) {
    tone::ModelSetWriter set(root, family.repo);
    for (const auto& geometry : UnifiedModelSet::streamingGeometries()) {
        GraphBuilder encoder;
        buildEncoder(encoder, family, geometry.melFrames, departures);
        const std::string base = family.prefix + "_encoder_streaming_" + geometry.contextSuffix;
        set.writeBundle(base + ".mlmodelc", encoder);
        // The same graph goes under both names, so the int8 bundle behaves exactly like the plain
        // one.
        set.writeBundle(base + "_int8.mlmodelc", encoder);
    }
    GraphBuilder offline;
    buildEncoder(offline, family, UnifiedModelSet::offlineMelFrames, departures);
    set.writeBundle(family.prefix + "_encoder.mlmodelc", offline);
    set.writeBundle(family.prefix + "_encoder_int8.mlmodelc", offline);

    GraphBuilder decoder;
    decoder.metadata().author = "Korvane";
    // Both families use the unrotated joint vocabulary here, with their own blank id.
    tone::CountingPredictionNetwork::build(
        decoder, 2, tone::CountingPredictionNetwork::slotTable(UnifiedModelSet::jointVocabulary(), family.blank));
    set.writeBundle(family.prefix + "_decoder.mlmodelc", decoder);

    GraphBuilder joint;
    buildJoint(joint, family, departures);
    set.writeBundle(family.prefix + "_joint_decision_single_step.mlmodelc", joint);

    // The CTC set's pieces at their ids, silent fillers after them.
    const auto& pieces = CtcModelSet::pieces();
    std::map<std::int64_t, std::string> vocabulary;
    // Writes exactly vocabularySize entries. Ids past the CTC pieces become "<filler_<id>>", for
    // example "<filler_4094>".
    for (std::int64_t id = 0; id < family.vocabularySize; ++id) {
        vocabulary[id] = id < static_cast<std::int64_t>(pieces.size()) ? pieces[static_cast<std::size_t>(id)]
                                                                       : "<filler_" + std::to_string(id) + ">";
    }
    set.writeVocabularyObject("vocab.json", vocabulary);
    set.writeText("metadata.json", metadataJson(family));
    set.commit();
}

}  // namespace

const std::vector<UnifiedModelSet::Geometry>& UnifiedModelSet::streamingGeometries() {
    // Each geometry pairs a file-name suffix with the mel frame count its encoder is built for.
    static const std::vector<Geometry> geometries{{"70_13_13", 769}, {"70_7_7", 673}, {"70_2_2", 593}, {"70_7_1", 625}};
    return geometries;
}

const tone::ToneVocabulary& UnifiedModelSet::jointVocabulary() { return CtcModelSet::toneVocabulary(); }

// Without a prompt, returns a copy of the joint vocabulary. Otherwise token j keeps its id and
// piece but takes the slot of token j - shift, the same rotation promptTable applies in the
// prompted encoder.
tone::ToneVocabulary UnifiedModelSet::vocabularyFor(std::optional<int> promptId) {
    const auto& tokens = jointVocabulary().tokens();
    if (!promptId) return jointVocabulary();
    const auto spoken = static_cast<int>(tokens.size());
    const int shift = shiftOf(*promptId);
    std::vector<tone::ToneToken> turned;
    for (int j = 0; j < spoken; ++j) {
        tone::ToneToken token = tokens[static_cast<std::size_t>(j)];
        token.slot = tokens[static_cast<std::size_t>((j - shift + spoken) % spoken)].slot;
        turned.push_back(std::move(token));
    }
    return tone::ToneVocabulary(std::move(turned));
}

// Both families' own sets go under modelsRoot. The two variants are parakeet only, each written as
// its own root under variantsRoot.
void UnifiedModelSet::writeAll(const fs::path& modelsRoot, const fs::path& variantsRoot) {
    writeSet(modelsRoot, parakeet);
    writeSet(modelsRoot, nemotron);
    Departures withoutProb;
    withoutProb.withTokenProb = false;
    writeSet(variantsRoot / "without-token-prob", parakeet, withoutProb);
    Departures half;
    half.halfOutputs = true;
    writeSet(variantsRoot / "half-outputs", parakeet, half);
}

}  // namespace korvane::tools
