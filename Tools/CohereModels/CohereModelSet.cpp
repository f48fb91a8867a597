/*
 * Builds the Cohere transcription test bundles from the tone speech kit. The encoder turns
 * normalised Slaney mel into the kit's hidden vectors. The cache-external decoders keep each fed
 * id inside their key and value caches and count the spoken ids there to choose the next burst's
 * token. The decoder reads its language from the id the first key cache holds at position 4, and
 * answers a self mask of the wrong shape with maskFaultId. write puts the served bundles and
 * vocabulary into the repository folder; writeVariants writes single-bundle folders of altered
 * decoders and an altered encoder.
 */
#include "Tools/CohereModels/CohereModelSet.hpp"

#include <cmath>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"

namespace korvane::tools {

namespace fs = std::filesystem;
using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLSizeRange;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr auto i32 = MLMultiArrayDataType::int32;

// The deviation floor of the set's front end: near 1, so the encoder can
// undo the normalisation (ToneGraph::evidenceOfNormalisedSlaneyMel).
constexpr float cmvnEpsilon = 1.0f;

// Slot s speaks word id wordIdBase + s and character id cjkIdBase + s, except where wordId swaps
// in the byte ids.
constexpr std::int32_t wordIdBase = 1000;
constexpr std::int32_t cjkIdBase = 1100;
constexpr std::int32_t byteC3Id = 1050;
constexpr std::int32_t byteA9Id = 1051;
// The slots that speak the two byte pieces of "é" in the word table.
constexpr int byteC3Slot = 28;
constexpr int byteA9Slot = 30;
// The slot whose character-table piece is "\u2581" alone.
constexpr int blankCjkSlot = 30;

// The values 0, 1, …, count - 1 as floats, used as position indices to compare against
// position_id.
std::vector<float> ramp(std::int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(i);
    return values;
}

}  // namespace

// Ties the front end's log guard to ToneGraph::slaneyLogGuard and its deviation floor to
// cmvnEpsilon, the same floor buildEncoder hands to evidenceOfNormalisedSlaneyMel, so the encoder
// undoes the same normalisation.
sonvex::CohereMelSpectrogram::Config CohereModelSet::melConfig() {
    return {16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, tone::ToneGraph::slaneyLogGuard, cmvnEpsilon};
}

// Only even slots speak: 0, 2, 4 and so on below slotCount, built once on the first call.
const std::vector<int>& CohereModelSet::slots() {
    static const std::vector<int> table = [] {
        std::vector<int> values;
        for (int slot = 0; slot < tone::ToneAlphabet::slotCount; slot += 2) values.push_back(slot);
        return values;
    }();
    return table;
}

// For example, slot 4 gives 1004, while slot 28 gives byteC3Id instead of 1028.
std::int32_t CohereModelSet::wordId(int slot) {
    if (slot == byteC3Slot) return byteC3Id;
    if (slot == byteA9Slot) return byteA9Id;
    return wordIdBase + slot;
}

std::int32_t CohereModelSet::cjkId(int slot) { return cjkIdBase + slot; }

// Every id starts as a numbered placeholder piece; the named specials, word and character pieces
// and the fixed ids then overwrite it.
const std::vector<std::string>& CohereModelSet::pieces() {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> values(static_cast<std::size_t>(vocabularySize));
        for (std::size_t id = 0; id < values.size(); ++id) values[id] = "<|x" + std::to_string(id) + "|>";
        values[0] = "<unk>";
        values[1] = "<|nospeech|>";
        values[2] = "<pad>";
        values[3] = "<|endoftext|>";
        values[4] = "<|startoftranscript|>";
        static const char* const cjk[] = {"日", "本", "語", "音", "声", "中", "文", "字",
                                          "山", "川", "水", "火", "木", "金", "土", "月"};
        std::size_t next = 0;
        for (const int slot : slots()) {
            values[static_cast<std::size_t>(wordId(slot))] = "\u2581w" + std::to_string(slot);
            // Characters are handed out in slot order, and the modulo wraps round when there are
            // more slots than characters.
            values[static_cast<std::size_t>(cjkId(slot))] = cjk[next++ % std::size(cjk)];
        }
        // A character-table piece that is only a word mark: a chunk saying
        // nothing else has no text.
        values[static_cast<std::size_t>(cjkId(blankCjkSlot))] = "\u2581";
        // Written after the loop, so they replace the word pieces the loop put at the same ids,
        // since wordId sends byteC3Slot and byteA9Slot here.
        values[byteC3Id] = "<0xC3>";
        values[byteA9Id] = "<0xA9>";
        values[fillerId] = "\u2581um";
        values[maskFaultId] = "\u2581MASKFAULT";
        values[13764] = "\u2581";
        return values;
    }();
    return table;
}

void CohereModelSet::buildEncoder(GraphBuilder& graph, EncoderVariant variant) {
    graph.metadata().author = "Korvane";
    graph.metadata().shortDescription = "Cohere encoder (tone speech)";
    tone::ToneGraph tone(graph);
    constexpr std::int64_t bands = tone::ToneGraph::slaneyBands;
    // The input is normalised mel of slaneyBands rows; feature_length goes with it into the
    // evidence step.
    const GraphTensor normalised = graph.addInput("input_features", f32, {1, bands, melFrames});
    const GraphTensor length = graph.addInput("feature_length", i32, {1});

    const GraphTensor evidence =
        tone.evidenceOfNormalisedSlaneyMel(normalised, length, melFrames, 8, cmvnEpsilon);  // [1, S + 1, 438]
    const GraphTensor hidden = tone.hidden(evidence, hiddenWidth, tone::HiddenLayout::timeFirst);
    // The withoutHiddenStates variant only renames the output to encoder_output; both names carry
    // the same graph cast to f16.
    graph.addOutput(variant == EncoderVariant::withoutHiddenStates ? "encoder_output" : "hidden_states",
                    graph.cast(hidden, f16));
}

namespace {

// For example, ('v', 3) gives v_cache_3, whose output is v_cache_3_out.
std::string cacheName(char kind, std::int64_t layer) {
    return std::string(1, kind) + "_cache_" + std::to_string(layer);
}

// A decoder that only declares its inputs (the loader refuses it before any
// step): logits of zeros.
void buildRefusedDecoder(GraphBuilder& graph, CohereModelSet::DecoderVariant variant) {
    // Only input_id reaches the output; the other inputs are declared to match the real decoder's
    // interface, with k_cache_0 left out for cacheInside and given zero slots for emptyCache.
    const GraphTensor id = graph.addInput("input_id", i32, {1, 1});
    graph.addInput("position_id", i32, {1, 1});
    const std::int64_t slotsPerCache =
        variant == CohereModelSet::DecoderVariant::emptyCache ? 0 : CohereModelSet::cacheLength;
    if (variant != CohereModelSet::DecoderVariant::cacheInside) {
        graph.addInput("k_cache_0", f16, {1, 8, slotsPerCache, 128});
    }
    graph.addInput("attention_mask", f16, {1, 1, 1, CohereModelSet::cacheLength});
    // Multiplying input_id by zero keeps the logits wired to an input while every logit stays 0.
    const GraphTensor zero = graph.mul(graph.cast(id, f32), graph.scalar(0.0f));
    graph.addOutput("logits", graph.add(graph.reshape(zero, {1, 1, 1}),
                                        graph.addConstant("cohere_zero_logits", {1, 1, CohereModelSet::vocabularySize},
                                                          std::vector<float>(CohereModelSet::vocabularySize, 0.0f))));
}

}  // namespace

void CohereModelSet::buildDecoder(GraphBuilder& graph, DecoderVariant variant) {
    graph.metadata().author = "Korvane";
    graph.metadata().shortDescription = "Cohere cache-external decoder (tone speech)";
    // These two variants differ from the rest only in their declared inputs, so they skip the
    // decoding graph.
    if (variant == DecoderVariant::cacheInside || variant == DecoderVariant::emptyCache) {
        buildRefusedDecoder(graph, variant);
        return;
    }
    // Eight layers of two kinds give the sixteen caches k_cache_0 … v_cache_7, each [1, heads,
    // cacheLength, width].
    constexpr std::int64_t layers = 8;
    constexpr std::int64_t heads = 8;
    constexpr std::int64_t width = 128;
    constexpr std::int64_t slotCount = tone::ToneAlphabet::slotCount;
    tone::ToneGraph tone(graph);

    const GraphTensor inputId = graph.addInput("input_id", i32, {1, 1});
    const GraphTensor position = graph.addInput("position_id", i32, {1, 1});
    const GraphTensor hidden = graph.addInput("encoder_hidden_states", f16, {1, encoderFrames, hiddenWidth});
    const GraphTensor crossMask = graph.addInput("cross_attention_mask", f16, {1, 1, 1, encoderFrames});
    GraphTensor selfMask;
    // growingMask accepts a self mask of 1 to cacheLength entries on its last axis; the others fix
    // it at cacheLength, or at 1 for onePositionMask.
    if (variant == DecoderVariant::growingMask) {
        selfMask = graph.addRangeInput("attention_mask", f16, {1, 1, 1, 1},
                                       {MLSizeRange::between(1, 1), MLSizeRange::between(1, 1),
                                        MLSizeRange::between(1, 1), MLSizeRange::between(1, cacheLength)});
    } else {
        selfMask = graph.addInput("attention_mask", f16,
                                  {1, 1, 1, variant == DecoderVariant::onePositionMask ? 1 : cacheLength});
    }

    // Every cache keeps the fed id at [0, 0, position, 0].
    const GraphTensor step = graph.cast(graph.reshape(position, {1}), f32);
    const GraphTensor fed = graph.reshape(graph.cast(inputId, f32), {1, 1, 1, 1});
    std::vector<float> corner(static_cast<std::size_t>(heads * width), 0.0f);
    corner[0] = 1.0f;
    // The corner mask is 1 only at head 0, channel 0; multiplied by atPosition, it selects the
    // single element [0, 0, position, 0].
    const GraphTensor cornerMask = graph.addConstant("cohere_id_corner", {1, heads, 1, width}, corner);
    const GraphTensor positionIndex = graph.addConstant("cohere_positions", {1, 1, cacheLength, 1}, ramp(cacheLength));
    const GraphTensor atPosition =
        graph.cast(graph.equal(positionIndex, graph.reshape(step, {1, 1, 1, 1})), f32);  // [1, 1, L, 1]
    const GraphTensor write = graph.mul(cornerMask, atPosition);                         // [1, H, L, W]
    const GraphTensor low = graph.scalar(static_cast<float>(spokenIdLow));
    const GraphTensor high = graph.scalar(static_cast<float>(spokenIdHigh));
    std::vector<GraphTensor> counts;
    GraphTensor language;
    for (const char kind : {'k', 'v'}) {
        for (std::int64_t layer = 0; layer < layers; ++layer) {
            const GraphTensor cache =
                graph.cast(graph.addInput(cacheName(kind, layer), f16, {1, heads, cacheLength, width}), f32);
            // cache + write * (fed - cache) replaces that one element with the fed id and leaves
            // every other element as it came in; position 5 with id 1004 sets [0, 0, 5, 0] to
            // 1004. Integers up to 2048 are exact in f16, so ids in that range survive the round
            // trip.
            const GraphTensor updated = graph.add(cache, graph.mul(write, graph.sub(fed, cache)));
            const std::string outputName = cacheName(kind, layer) + "_out";
            // The withoutVCache3Out variant still reads v_cache_3 and counts its ids, but gives no
            // v_cache_3_out.
            if (!(variant == DecoderVariant::withoutVCache3Out && kind == 'v' && layer == 3)) {
                graph.addOutput(outputName, graph.cast(updated, f16));
            }
            // ids is channel 0 of head 0 across all cacheLength positions, the column where each
            // step's fed id is kept.
            const GraphTensor ids = graph.reshape(graph.slice(updated, {1, 3}, {0, 0}, {1, 1}), {cacheLength});
            const GraphTensor spoken =
                graph.mul(graph.cast(graph.greaterEqual(ids, low), f32), graph.cast(graph.less(ids, high), f32));
            counts.push_back(graph.reduceSum(spoken, {0}, true));  // [1]
            // Read after this step's write, so the language is known from the step that feeds
            // position 4 onward.
            if (kind == 'k' && layer == 0) language = graph.slice(ids, {0}, {4}, {5});
        }
    }
    // The fewest spoken ids any cache holds: a cache the host lost counts fewer.
    const GraphTensor spokenCount = graph.reduceMin(graph.concat(counts, 0), {0}, true);  // [1]

    // The (n + 1)-th burst among the frames the cross mask leaves open.
    const GraphTensor evidence =
        tone.evidenceOfHidden(graph.cast(hidden, f32), hiddenWidth, tone::HiddenLayout::timeFirst);
    const GraphTensor starts = tone.burstStarts(evidence, encoderFrames);
    // A frame is open when its cross mask value is above -1.
    const GraphTensor open = graph.cast(
        graph.greater(graph.reshape(graph.cast(crossMask, f32), {1, 1, encoderFrames}), graph.scalar(-1.0f)), f32);
    // n spoken ids in the caches ask for burst n + 1.
    const GraphTensor ordinal = graph.cast(graph.add(spokenCount, graph.scalar(1.0f)), i32);
    const GraphTensor slot = tone.burstOrdinal(starts, open, ordinal, encoderFrames);  // [1] int32, silence if none

    // The token of the slot in the language's table; end-of-sequence (or the
    // filler, for a decoder that never ends) after the last burst.
    const std::int32_t ending = variant == DecoderVariant::neverEnds ? fillerId : 3;
    // Two rows of slotCount + 1 entries, row 0 the word table and row 1 the character table, each
    // ending in the ending token at the silence index; odd slots stay 0.
    std::vector<std::int32_t> table(static_cast<std::size_t>(2 * (slotCount + 1)), 0);
    for (int row = 0; row < 2; ++row) {
        for (int s = 0; s <= slotCount; ++s) table[static_cast<std::size_t>(row * (slotCount + 1) + s)] = 0;
        table[static_cast<std::size_t>(row * (slotCount + 1) + slotCount)] = ending;
    }
    for (const int s : slots()) {
        table[static_cast<std::size_t>(s)] = wordId(s);
        table[static_cast<std::size_t>(slotCount + 1 + s)] = cjkId(s);
    }
    // The character row is chosen when the language id is 98 or 50; at most one equality holds, so
    // the sum is 0 or 1.
    const GraphTensor cjk = graph.cast(graph.add(graph.cast(graph.equal(language, graph.scalar(98.0f)), f32),
                                                 graph.cast(graph.equal(language, graph.scalar(50.0f)), f32)),
                                       f32);
    // row is 0 or slotCount + 1, the offset of the chosen table, so row + slot indexes the flat
    // table; slot 4 in the character row gives cjkId(4).
    const GraphTensor row = graph.cast(graph.mul(cjk, graph.scalar(static_cast<float>(slotCount + 1))), i32);
    GraphTensor target = graph.gather(graph.addIntConstant("cohere_token_table", {2 * (slotCount + 1)}, table),
                                      graph.add(row, slot), 0);  // [1]

    // The self mask must open exactly positions 0 ... position.
    const GraphTensor maskValues = graph.reshape(graph.cast(selfMask, f32), {-1});
    const GraphTensor opened = graph.cast(graph.greater(maskValues, graph.scalar(-1.0f)), f32);
    GraphTensor faults;
    if (variant == DecoderVariant::growingMask) {
        // length counts the mask's entries, since each adds 0 * value + 1. faults adds the
        // distance from position + 1 to the number of entries that are not open, so position 3
        // passes only with four open entries.
        const GraphTensor length =
            graph.reduceSum(graph.add(graph.mul(maskValues, graph.scalar(0.0f)), graph.scalar(1.0f)), {0}, true);
        faults = graph.add(graph.abs(graph.sub(length, graph.add(step, graph.scalar(1.0f)))),
                           graph.sub(length, graph.reduceSum(opened, {0}, true)));
    } else {
        // With a fixed mask, every index up to position must be open and every later one closed; a
        // one-entry mask can only pass at position 0.
        const std::int64_t maskLength = variant == DecoderVariant::onePositionMask ? 1 : cacheLength;
        const GraphTensor index = graph.addConstant("cohere_mask_positions", {maskLength}, ramp(maskLength));
        const GraphTensor expected = graph.cast(graph.lessEqual(index, step), f32);
        faults = graph.reduceSum(graph.abs(graph.sub(opened, expected)), {0}, true);
    }
    // Any fault replaces the token with maskFaultId, whatever the bursts say.
    target = graph.select(graph.greater(faults, graph.scalar(0.5f)), graph.intLiteral({1}, {maskFaultId}), target);

    // The base is 0 everywhere except fillerLogit at fillerId; base + chosen * (tokenLogit - base)
    // gives exactly tokenLogit at the target and leaves the base elsewhere.
    std::vector<float> base(static_cast<std::size_t>(vocabularySize), 0.0f);
    base[static_cast<std::size_t>(fillerId)] = fillerLogit;
    const GraphTensor chosen = graph.oneHot(target, vocabularySize);  // [1, V]
    const GraphTensor baseLogits = graph.addConstant("cohere_base_logits", {1, vocabularySize}, base);
    const GraphTensor logits =
        graph.add(baseLogits, graph.mul(chosen, graph.sub(graph.scalar(tokenLogit), baseLogits)));
    graph.addOutput("logits", graph.reshape(logits, {1, 1, vocabularySize}));
}

fs::path CohereModelSet::write(const fs::path& modelsRoot) {
    tone::ModelSetWriter set(modelsRoot, sonvex::Repo::cohereTranscribeCoreml);
    {
        GraphBuilder encoder;
        buildEncoder(encoder);
        set.writeBundle("cohere_encoder.mlmodelc", encoder);
    }
    {
        GraphBuilder decoder;
        // One static-mask decoder graph is written under both the v3 and v2 names.
        buildDecoder(decoder, DecoderVariant::staticMask);
        set.writeBundle("cohere_decoder_cache_external_v3.mlmodelc", decoder);
        set.writeBundle("cohere_decoder_cache_external_v2.mlmodelc", decoder);
    }
    {
        GraphBuilder decoder;
        // The unsuffixed name gets the growing-mask decoder.
        buildDecoder(decoder, DecoderVariant::growingMask);
        set.writeBundle("cohere_decoder_cache_external.mlmodelc", decoder);
    }
    std::map<std::int64_t, std::string> vocabulary;
    // The vector's index is the id; the writer takes an id-keyed map.
    for (std::size_t id = 0; id < pieces().size(); ++id) vocabulary[static_cast<std::int64_t>(id)] = pieces()[id];
    set.writeVocabularyObject("vocab.json", vocabulary);
    return set.commit();
}

void CohereModelSet::writeVariants(const fs::path& root) {
    // Each variant is one bundle in a folder of its own, under the name the
    // loader looks for.
    const auto writeOne = [&](const std::string& folder, const std::string& name, const GraphBuilder& graph) {
        // Written with writeCompiled straight into root / folder, outside any ModelSetWriter, so
        // there is no commit step.
        const fs::path target = root / folder;
        fs::create_directories(target);
        graph.writeCompiled(target / name);
    };
    const std::string v3 = "cohere_decoder_cache_external_v3.mlmodelc";
    const std::pair<const char*, DecoderVariant> decoders[] = {
        {"never-ends", DecoderVariant::neverEnds},
        {"without-v-cache-3-out", DecoderVariant::withoutVCache3Out},
        {"cache-inside", DecoderVariant::cacheInside},
        {"empty-cache", DecoderVariant::emptyCache},
        {"one-position-mask", DecoderVariant::onePositionMask},
    };
    // Each decoder variant is built in a fresh builder and stored under the v3 bundle name in its
    // own folder.
    for (const auto& [folder, variant] : decoders) {
        GraphBuilder graph;
        buildDecoder(graph, variant);
        writeOne(folder, v3, graph);
    }
    GraphBuilder encoder;
    buildEncoder(encoder, EncoderVariant::withoutHiddenStates);
    writeOne("encoder-without-hidden-states", "cohere_encoder.mlmodelc", encoder);
}

}  // namespace korvane::tools
