/*
 * Builds the Paraformer model set from the tone speech kit and writes it, with its vocabulary,
 * into the repository folder. The encoder turns pooled stacked features into frames that hold the
 * one-hot of the heard tone slot. The CIF-alphas graph marks each burst's first frame from those
 * frames. The decoder maps each one-hot embedding back to its slot's token id through a fixed
 * table. pieces and toneVocabulary tie slot s to id 3 + s, the same mapping the decoder table
 * uses, and each bundle is built in its own GraphBuilder and handed to one ModelSetWriter.
 */
#include "Tools/StackedFeatureModels/ParaformerModelSet.hpp"

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/StackedFeatureModels/StackedFeatures.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"

namespace korvane::tools {

namespace fs = std::filesystem;
using platform::ml::GraphBuilder;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr int slots = tone::ToneAlphabet::slotCount;
// Ids 0 to 2 hold "<blank>", "<s>" and "</s>", so slot s takes id specials + s.
constexpr std::int64_t specials = 3;

// Returns one [1, bucket, width] shape per bucket, used as the enumerated shapes of a time-varying
// input whose default is the first bucket, 128.
std::vector<std::vector<std::int64_t>> shapesOf(std::int64_t width) {
    std::vector<std::vector<std::int64_t>> shapes;
    for (const auto bucket : ParaformerModelSet::buckets()) shapes.push_back({1, bucket, width});
    return shapes;
}

}  // namespace

const std::vector<std::int64_t>& ParaformerModelSet::buckets() {
    static const std::vector<std::int64_t> all = {128, 256, 512, 1024, 1800};
    return all;
}

std::vector<std::string> ParaformerModelSet::characters() {
    return {"的", "一", "是", "不", "了", "人", "我", "在", "有", "他", "这", "中", "大", "来",
            "上", "国", "个", "到", "说", "们", "为", "子", "和", "你", "地", "出", "道", "也"};
}

const std::vector<std::string>& ParaformerModelSet::pieces() {
    static const std::vector<std::string> all = [] {
        // The order fixes the ids: 3 specials, the 28 characters at ids 3–30, the three word
        // pieces at 31–33, then 10 fillers, 44 pieces in all.
        std::vector<std::string> pieces = {"<blank>", "<s>", "</s>"};
        for (const auto& character : characters()) pieces.push_back(character);
        for (const char* piece : {"\u2581hel@@", "lo", "\u2581world"}) pieces.emplace_back(piece);
        for (const char* filler : {"时", "要", "就", "<unk>", "\u2581the", "ing", "会", "可", "以", "去"})
            pieces.emplace_back(filler);
        return pieces;
    }();
    return all;
}

std::int64_t ParaformerModelSet::vocabularySize() { return static_cast<std::int64_t>(pieces().size()); }

const tone::ToneVocabulary& ParaformerModelSet::toneVocabulary() {
    static const tone::ToneVocabulary vocabulary = [] {
        std::vector<tone::ToneToken> tokens;
        for (int slot = 0; slot < slots; ++slot) {
            // Slot 0 maps to id 3, the first character; the piece is read from pieces() at that
            // same id.
            const auto id = static_cast<std::int32_t>(specials + slot);
            tokens.push_back({id, pieces()[static_cast<std::size_t>(id)], slot});
        }
        return tone::ToneVocabulary(std::move(tokens));
    }();
    return vocabulary;
}

void ParaformerModelSet::buildPreprocessor(GraphBuilder& graph) { StackedFeatures::buildPreprocessor(graph); }

void ParaformerModelSet::buildEncoder(GraphBuilder& graph, MLMultiArrayDataType outputType) {
    tone::ToneGraph tone(graph);
    const auto speech = graph.addEnumeratedInput("speech", f32, {1, buckets().front(), StackedFeatures::width},
                                                 shapesOf(StackedFeatures::width));
    const auto length = graph.addInput("speech_lengths", MLMultiArrayDataType::int32, {1});
    const auto heard = StackedFeatures::heardSlots(graph, StackedFeatures::pooled(tone, speech, length));  // [1, S, T]
    // Transposes to frame-major and zero-pads the last axis from the slot columns up to
    // encoderDim, so the one-hot sits in the first slots values.
    const auto frames = graph.pad(graph.transpose(heard, {0, 2, 1}), {0, encoderDim - slots});  // [1, T, 512]
    graph.addOutput("enc_out", frames, outputType);
}

void ParaformerModelSet::buildCifAlphas(GraphBuilder& graph) {
    const auto frames =
        graph.addEnumeratedInput("enc_out", f32, {1, buckets().front(), encoderDim}, shapesOf(encoderDim));
    const auto heard = graph.slice(frames, {2}, {0}, {slots});                        // [1, T, S]
    // Padding one zero frame in front and dropping the last frame shifts the sequence by one:
    // before[t] = heard[t − 1], and before[0] = 0.
    const auto before = graph.slice(graph.pad(heard, {1, 0, 0, 0}), {1}, {0}, {-1});  // frame t - 1
    // Gives 1 only where a slot is heard at t but not at t − 1. Example: a slot heard in frames
    // 10–15 gives 1 at frame 10 and 0 at frames 11–15. A change straight from one slot to another
    // also gives 1 at the change.
    const auto onsets = graph.mul(heard, graph.sub(graph.scalar(1.0f), before));
    // Summing over slots gives one alpha per frame, [1, T].
    graph.addOutput("alphas", graph.reduceSum(onsets, {2}));
}

void ParaformerModelSet::buildDecoder(GraphBuilder& graph, MLMultiArrayDataType outputType) {
    const auto vocabulary = vocabularySize();
    graph.addInput("enc", f32, {1, decoderFrames, encoderDim});
    graph.addInput("elen", MLMultiArrayDataType::int32, {1});
    const auto embeddings = graph.addInput("ac", f32, {1, decoderTokens, encoderDim});
    const auto count = graph.addInput("tn", MLMultiArrayDataType::int32, {1});
    // Row s of the [encoderDim, V] table holds tokenLogit at the column of slot s's token id and 0
    // elsewhere, so an embedding that is one-hot in column s multiplies out to 10 at id 3 + s.
    std::vector<float> table(static_cast<std::size_t>(encoderDim * vocabulary), 0.0f);
    for (const auto& token : toneVocabulary().tokens())
        table[static_cast<std::size_t>(token.slot * vocabulary + token.tokenId)] = tokenLogit;
    const auto logits = graph.matmul(embeddings, graph.addConstant("token_of_slot", {encoderDim, vocabulary}, table));
    std::vector<float> rows(static_cast<std::size_t>(decoderTokens));
    for (std::int64_t row = 0; row < decoderTokens; ++row)
        rows[static_cast<std::size_t>(row)] = static_cast<float>(row);
    // Compares row indices, as floats, with tn: tn = 5 keeps rows 0–4. The [decoderTokens, 1] mask
    // broadcasts across the vocabulary axis.
    const auto counted = graph.less(graph.literal({decoderTokens, 1}, rows), graph.cast(count, f32));
    graph.addOutput("logits", graph.select(counted, logits, graph.scalar(0.0f)), outputType);
}

fs::path ParaformerModelSet::write(const fs::path& modelsRoot) {
    tone::ModelSetWriter set(modelsRoot, sonvex::Repo::paraformerLargeZh);
    const auto bundle = [&](const std::string& name, auto&& build) {
        GraphBuilder graph;
        build(graph);
        set.writeBundle(name, graph);
    };
    bundle("ParaformerPreprocessor.mlmodelc", [](GraphBuilder& graph) { buildPreprocessor(graph); });
    bundle("ParaformerEncoder.mlmodelc", [](GraphBuilder& graph) { buildEncoder(graph, f32); });
    // The _int8 bundles differ only in writing their output as float16.
    bundle("ParaformerEncoder_int8.mlmodelc",
           [](GraphBuilder& graph) { buildEncoder(graph, MLMultiArrayDataType::float16); });
    bundle("ParaformerCifAlphas.mlmodelc", [](GraphBuilder& graph) { buildCifAlphas(graph); });
    bundle("ParaformerDecoder.mlmodelc", [](GraphBuilder& graph) { buildDecoder(graph, f32); });
    bundle("ParaformerDecoder_int8.mlmodelc",
           [](GraphBuilder& graph) { buildDecoder(graph, MLMultiArrayDataType::float16); });
    // The vocabulary follows the bundles, and commit returns the finished folder.
    set.writeVocabularyArray("vocab.json", pieces());
    return set.commit();
}

}  // namespace korvane::tools
