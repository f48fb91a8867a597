/*
 * Builds the Canary test bundles from the tone speech kit and writes them, with the vocabulary,
 * into one repository folder. The preprocessor turns audio into log-mel frames, and the encoder
 * pools those frames into the kit's hidden vectors. The decoder reads those vectors back to find
 * burst starts, and picks the next token from how many spoken ids the prompt already holds. The
 * projection turns the token the decoder leaves in channel 0 into one-hot logits. Spoken and
 * translated pieces share slots: slot s maps to firstSpokenId + s or firstTranslatedId + s, and
 * the silence index maps to eosId.
 */
#include "Tools/CanaryModels/CanaryModelSet.hpp"

#include <vector>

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
// Each piece list below must hold at least this many entries, since vocabularyOf reads one piece
// per slot by index.
constexpr int slots = tone::ToneAlphabet::slotCount;

const std::vector<std::string>& spokenPieces() {
    static const std::vector<std::string> all = {
        "\u2581the", "\u2581quick", "\u2581brown", "\u2581fox",   "\u2581jump",
        "s",         "ed",          "\u2581over",  "\u2581lazy",  "\u2581dog",
        "\u2581and", "\u2581a",     "\u2581cat",   "\u2581sat",   "\u2581on",
        "\u2581mat", "ing",         "\u2581hello", "\u2581world", "\u2581Canary",
        ",",         ".",           "\u2581is",    "\u2581small", "er",
        "\u2581red", "\u2581blue",  "\u2581green", "\u2581sky",   "\u2581sea",
        "!"};
    return all;
}

const std::vector<std::string>& translatedPieces() {
    static const std::vector<std::string> all = {
        "\u2581le",     "\u2581rapide",    "\u2581brun",  "\u2581renard",  "\u2581saut",  "ent",          "\u00e9",
        "\u2581sur",    "\u2581paresseux", "\u2581chien", "\u2581et",      "\u2581un",    "\u2581chat",   "\u2581assis",
        "\u2581dessus", "\u2581tapis",     "ant",         "\u2581bonjour", "\u2581monde", "\u2581Canari", ";",
        "\u2026",       "\u2581est",       "\u2581petit", "eur",           "\u2581rouge", "\u2581bleu",   "\u2581vert",
        "\u2581ciel",   "\u2581mer",       "\u00a1"};
    return all;
}

// Makes one token per slot, with id firstId + slot and that slot's piece; for example, with
// firstId 1100, slot 2 becomes id 1102 with the third translated piece.
tone::ToneVocabulary vocabularyOf(const std::vector<std::string>& pieces, std::int32_t firstId) {
    std::vector<tone::ToneToken> tokens;
    for (int slot = 0; slot < slots; ++slot)
        tokens.push_back({firstId + slot, pieces[static_cast<std::size_t>(slot)], slot});
    return tone::ToneVocabulary(std::move(tokens));
}

// Slot to token id, and silence (the last entry) to the end token.
std::vector<float> tokenTable(std::int32_t firstId) {
    // Floats, because the decoder gathers from a float literal; the table has slots + 1 entries,
    // so the silence index `slots` lands on eosId.
    std::vector<float> table;
    for (int slot = 0; slot < slots; ++slot) table.push_back(static_cast<float>(firstId + slot));
    table.push_back(static_cast<float>(CanaryModelSet::eosId));
    return table;
}

// ceil(value / divisor), at most `limit`, as int32 [1].
GraphTensor framesOfLength(GraphBuilder& graph, const GraphTensor& length, float divisor, float limit) {
    // The length is cast to float before dividing so the ceiling counts a partial frame as a whole
    // one: 240000 samples over a hop of 160 give 1500, under the limit of 1501, and 1501 features
    // over 8 give 187.625, so 188.
    const auto frames = graph.ceil(graph.div(graph.cast(length, f32), graph.scalar(divisor)));
    return graph.cast(graph.minimum(frames, graph.scalar(limit)), i32);
}

}  // namespace

// Built once, on the first call: every id below vocabularySize gets a piece, taken from the named
// specials if listed, else a numbered special below 256, else a filler.
const std::map<std::int64_t, std::string>& CanaryModelSet::pieces() {
    static const std::map<std::int64_t, std::string> all = [] {
        std::map<std::int64_t, std::string> pieces;
        const std::map<std::int64_t, std::string> named = {{0, "<unk>"},
                                                           {1, "<|nospeech|>"},
                                                           {2, "<pad>"},
                                                           {3, "<|endoftext|>"},
                                                           {4, "<|startoftranscript|>"},
                                                           {5, "<|pnc|>"},
                                                           {6, "<|nopnc|>"},
                                                           {7, "<|startofcontext|>"},
                                                           {9, "<|noitn|>"},
                                                           {11, "<|notimestamp|>"},
                                                           {13, "<|nodiarize|>"},
                                                           {16, "<|emo:undefined|>"},
                                                           {16053, "<|startofcontext_prompt|>"}};
        for (std::int64_t id = 0; id < vocabularySize; ++id) {
            const auto found = named.find(id);
            if (found != named.end()) {
                pieces[id] = found->second;
            } else if (id < 256) {
                pieces[id] = "<|special_" + std::to_string(id) + "|>";
            } else {
                pieces[id] = "\u2581filler" + std::to_string(id);
            }
        }
        // The vocabularies are applied last, so their pieces replace the filler names at
        // firstSpokenId + s and firstTranslatedId + s.
        for (const auto& token : toneVocabulary().tokens()) pieces[token.tokenId] = token.piece;
        for (const auto& token : translatedVocabulary().tokens()) pieces[token.tokenId] = token.piece;
        return pieces;
    }();
    return all;
}

const tone::ToneVocabulary& CanaryModelSet::toneVocabulary() {
    static const tone::ToneVocabulary vocabulary = vocabularyOf(spokenPieces(), firstSpokenId);
    return vocabulary;
}

const tone::ToneVocabulary& CanaryModelSet::translatedVocabulary() {
    static const tone::ToneVocabulary vocabulary = vocabularyOf(translatedPieces(), firstTranslatedId);
    return vocabulary;
}

// logMel's frames are cut to the first melFrames, then the bands are zero-padded up to melRows;
// processed_length is counted from audio_length, not from the padded window.
void CanaryModelSet::buildPreprocessor(GraphBuilder& graph) {
    tone::ToneGraph tone(graph);
    const auto audio = graph.addInput("audio_signal", f32, {1, windowSamples});
    const auto length = graph.addInput("audio_length", i32, {1});
    const auto mel = graph.slice(tone.logMel(audio, length, windowSamples), {2}, {0}, {melFrames});
    graph.addOutput("processed", graph.pad(mel, {0, melRows - tone::melBands, 0, 0}));
    graph.addOutput("processed_length",
                    framesOfLength(graph, length, static_cast<float>(tone::melHop), static_cast<float>(melFrames)));
}

void CanaryModelSet::buildEncoder(GraphBuilder& graph, const EncoderShape& shape) {
    tone::ToneGraph tone(graph);
    const auto features = graph.addInput("features", f32, {1, melRows, melFrames});
    const auto length = graph.addInput("features_length", i32, {1});
    // The last encoder frame's three missing mel frames repeat the last one.
    const auto mel = graph.pad(graph.slice(features, {1}, {0}, {tone::melBands}),
                               {0, encoderFrames * tone::melFramesPerFrame - melFrames}, "replicate");
    // Only the first melBands rows of features are kept, so the zero rows the preprocessor added
    // never reach the evidence; pool then folds melFramesPerFrame mel frames into each encoder
    // frame.
    const auto evidence = tone.evidence(tone.pool(mel), encoderFrames);
    auto hidden = tone.hidden(evidence, hiddenWidth, tone::HiddenLayout::channelsFirst);
    // A shorter shape keeps only the first frames; the evidence is still computed over all
    // encoderFrames.
    if (shape.frames != encoderFrames) hidden = graph.slice(hidden, {2}, {0}, {shape.frames});
    graph.addOutput("encoder", hidden, shape.outputType);
    // Without encoderLength, the bundle has no encoder_length output at all.
    if (shape.encoderLength) {
        graph.addOutput("encoder_length", framesOfLength(graph, length, static_cast<float>(tone::melFramesPerFrame),
                                                         static_cast<float>(encoderFrames)));
    }
}

void CanaryModelSet::buildDecoder(GraphBuilder& graph, const DecoderShape& shape) {
    tone::ToneGraph tone(graph);
    const std::int64_t length = shape.length;
    const auto ids = graph.addInput("input_ids", i32, {1, length});
    const auto mask = graph.addInput("decoder_mask", f32, {1, length});
    const auto embeddings = graph.addInput("encoder_embeddings", f32, {1, encoderFrames, hiddenWidth});
    const auto encoderMask = graph.addInput("encoder_mask", f32, {1, encoderFrames});

    // Recovers the per-frame evidence from time-first hidden vectors, the layout the decoder is
    // given, rather than the channels-first layout the encoder writes.
    const auto evidence = tone.evidenceOfHidden(embeddings, hiddenWidth, tone::HiddenLayout::timeFirst);
    const auto starts = tone.burstStarts(evidence, encoderFrames);
    const auto filled = graph.cast(graph.greater(mask, graph.scalar(0.5f)), f32);  // [1, L]
    // spoken is 1 at every spoken and translated id and 0 elsewhere, so gathering it by input_ids
    // marks which prompt positions already hold a said piece.
    std::vector<float> spoken(static_cast<std::size_t>(vocabularySize), 0.0f);
    for (const auto* vocabulary : {&toneVocabulary(), &translatedVocabulary()})
        for (const auto& token : vocabulary->tokens()) spoken[static_cast<std::size_t>(token.tokenId)] = 1.0f;
    const auto isSpoken = graph.gather(graph.addConstant("spoken_ids", {vocabularySize}, spoken), ids, 0);  // [1, L]
    // Counts said pieces among the filled positions only; the next burst is that count plus one,
    // so two said pieces pick the third burst start.
    const auto said = graph.reduceSum(graph.mul(isSpoken, filled), {0, 1}, false);
    const auto next = graph.reshape(graph.cast(graph.add(said, graph.scalar(1.0f)), i32), {1});
    // encoderMask is reshaped to the kit's [1, 1, frames] form and limits which frames' bursts
    // count; with no burst left, the slot is the silence index.
    const auto slot = tone.burstOrdinal(starts, graph.reshape(encoderMask, {1, 1, encoderFrames}), next,
                                        encoderFrames);  // [1]

    // Different ids at prompt positions 4 and 5 choose the translated table, and equal ids keep
    // the spoken one; both tables end in eosId, so either ends on silence.
    const auto translating = graph.notEqual(graph.slice(ids, {1}, {4}, {5}), graph.slice(ids, {1}, {5}, {6}));
    const auto spokenToken = graph.gather(graph.literal({slots + 1}, tokenTable(firstSpokenId)), slot, 0);
    const auto translatedToken = graph.gather(graph.literal({slots + 1}, tokenTable(firstTranslatedId)), slot, 0);
    const auto token = graph.select(graph.reshape(translating, {1}), translatedToken, spokenToken);  // [1]

    // The token goes to position (filled count - 1), which is the last filled position only when
    // the mask fills a prefix of the sequence; five filled positions put it at position 4.
    const auto last = graph.sub(graph.reduceSum(filled, {0, 1}, false), graph.scalar(1.0f));
    const auto at = graph.oneHot(graph.reshape(graph.cast(last, i32), {1}), length);  // [1, L]
    std::vector<float> channelZero(static_cast<std::size_t>(hiddenWidth), 0.0f);
    channelZero[0] = 1.0f;
    // A one-hot position times the token id times a channel-0 mask leaves zeros everywhere except
    // channel 0 of that position.
    const auto states = graph.mul(graph.mul(graph.reshape(at, {1, length, 1}), graph.reshape(token, {1, 1, 1})),
                                  graph.addConstant("channel_zero", {1, 1, hiddenWidth}, channelZero));
    graph.addOutput("decoder", shape.rankTwo ? graph.reshape(states, {length, hiddenWidth}) : states, shape.outputType);
}

void CanaryModelSet::buildProjection(GraphBuilder& graph) {
    const auto hidden = graph.addInput("hidden", f32, {1, hiddenWidth});
    // Adding 0.5 before the integer cast absorbs small float error in channel 0; for example,
    // 1003.0 becomes 1003.5 and then casts to 1003.
    const auto id = graph.cast(graph.add(graph.slice(hidden, {1}, {0}, {1}), graph.scalar(0.5f)), i32);  // [1, 1]
    const auto chosen = graph.oneHot(graph.reshape(id, {1}), vocabularySize);                            // [1, V]
    // Every logit is 0 except tokenLogit at the chosen id.
    graph.addOutput("logits", graph.mul(chosen, graph.scalar(tokenLogit)));
}

fs::path CanaryModelSet::write(const fs::path& modelsRoot) {
    // The writer gathers bundles under the canary1bV2 repository folder until commit returns it.
    tone::ModelSetWriter set(modelsRoot, sonvex::Repo::canary1bV2);
    // Each bundle gets a fresh GraphBuilder, so no graph carries inputs or constants from another.
    const auto bundle = [&](const std::string& name, auto&& build) {
        GraphBuilder graph;
        build(graph);
        set.writeBundle(name, graph);
    };
    bundle("Preprocessor.mlmodelc", [](GraphBuilder& graph) { buildPreprocessor(graph); });
    bundle("Projection.mlmodelc", [](GraphBuilder& graph) { buildProjection(graph); });
    // All three precisions share the same encoder graph; only the Int8 decoder changes its output
    // type, to float16.
    for (const char* suffix : {"", "Int8", "Int4"}) {
        const std::string name(suffix);
        bundle("Encoder" + name + ".mlmodelc", [](GraphBuilder& graph) { buildEncoder(graph); });
        DecoderShape decoder;
        if (name == "Int8") decoder.outputType = MLMultiArrayDataType::float16;
        bundle("Decoder" + name + ".mlmodelc", [&](GraphBuilder& graph) { buildDecoder(graph, decoder); });
    }
    set.writeVocabularyObject("vocab.json", pieces());
    return set.commit();
}

}  // namespace korvane::tools
