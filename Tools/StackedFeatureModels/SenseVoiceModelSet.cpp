/*
 * Builds the SenseVoice-style recogniser set: a vocabulary, a preprocessor graph and an encoder
 * graph whose CTC logits are computed by fixed rules instead of learned weights. The vocabulary is
 * built once by `pieces()`, and ids, the tone vocabulary and every logit row are looked up by
 * position in it. `buildEncoder` pools the stacked features and finds the heard slots through
 * `StackedFeatures`. It then stacks four tag rows, each chosen by an input or a measured property,
 * above one speech row per frame. `write` runs both builders into named bundles, adds the
 * vocabulary array and commits the folder.
 */
#include "Tools/StackedFeatureModels/SenseVoiceModelSet.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/StackedFeatureModels/StackedFeatures.hpp"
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
// Tone slot count, used as the row count of the slot tables.
constexpr int slots = tone::ToneAlphabet::slotCount;
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
// "language" values the language row tells apart: 0 ... queries - 1.
constexpr std::int32_t queries = 16;
// How far a heard piece (or the blank in silence) stands above the rest of a
// speech row.
constexpr float spokenLogit = 40.0f;

const std::vector<std::string> emotions = {"HAPPY",     "SAD",       "ANGRY", "NEUTRAL",    "FEARFUL",
                                           "DISGUSTED", "SURPRISED", "OTHER", "EMO_UNKNOWN"};
const std::vector<std::string> events = {"Speech", "BGM",   "Laughter", "Applause",     "Cry",      "Sneeze",
                                         "Breath", "Cough", "Sing",     "Speech_Noise", "Event_UNK"};
const std::vector<std::string> normalisations = {"withitn", "woitn"};

// Wraps a tag name as "<|name|>", the form every tag takes in `pieces()`.
std::string tag(const std::string& name) { return "<|" + name + "|>"; }

// The spoken pieces in slot order: `toneVocabulary` gives piece i slot i, so reordering this list
// changes which piece each slot emits.
const std::vector<std::string>& spokenPieces() {
    static const std::vector<std::string> all = {"\u2581hello", "\u2581world", "\u2581good", "\u2581morning",
                                                 "\u2581we",    "\u2581meet",  "\u2581at",   "\u2581noon",
                                                 "\u2581to",    "day",         "s",          "ing",
                                                 "ed",          "er",          "\u2581a",    "\u2581the",
                                                 "\u2581cat",   "\u2581sat",   "\u2581on",   "\u2581mat",
                                                 "\u2581and",   "\u2581ran",   "\u2581home", "\u4f60",
                                                 "\u597d",      "\u4e16",      "\u754c",     "\u3002",
                                                 ",",           "?",           "!"};
    return all;
}

// One query row: `winner` and `runnerUp` over the candidates of their kind
// (the others of the kind at minus infinity), every other token otherLogit.
std::vector<float> queryRow(const std::vector<std::string>& kind, const std::string& winner,
                            const std::string& runnerUp) {
    // Starts every token at otherLogit, then overwrites the whole kind with minus infinity, then
    // the winner and the runner-up. The runner-up is written last, so passing the same name twice
    // leaves that tag at runnerUpLogit. An unknown name makes `idOf` throw.
    std::vector<float> row(static_cast<std::size_t>(SenseVoiceModelSet::vocabularySize()),
                           SenseVoiceModelSet::otherLogit);
    // For example, `queryRow(emotions, "HAPPY", "NEUTRAL")` scores HAPPY 2, NEUTRAL 0, the seven
    // other emotion tags minus infinity, and the other tokens -10.
    for (const auto& name : kind) row[static_cast<std::size_t>(SenseVoiceModelSet::idOf(tag(name)))] = minusInfinity;
    row[static_cast<std::size_t>(SenseVoiceModelSet::idOf(tag(winner)))] = SenseVoiceModelSet::winnerLogit;
    row[static_cast<std::size_t>(SenseVoiceModelSet::idOf(tag(runnerUp)))] = SenseVoiceModelSet::runnerUpLogit;
    return row;
}

// Row `a` where `condition` ([1] or [1, 1]) holds, else row `b`, as [1, 1, V].
// Rows holding minus infinity live in the weight file: the graph's own
// literals are plain numbers.
GraphTensor chooseRow(GraphBuilder& graph, const std::string& name, const GraphTensor& condition,
                      const std::vector<float>& a, const std::vector<float>& b) {
    const auto size = SenseVoiceModelSet::vocabularySize();
    // The condition is reshaped to [1, 1, 1] so that it broadcasts across the vocabulary axis of
    // both [1, 1, V] constants.
    return graph.select(graph.reshape(condition, {1, 1, 1}), graph.addConstant(name + "_if", {1, 1, size}, a),
                        graph.addConstant(name + "_else", {1, 1, size}, b));
}

std::vector<std::vector<std::int64_t>> bucketShapes() {
    std::vector<std::vector<std::int64_t>> shapes;
    // One [1, b, 560] shape for each bucket, in bucket order, for the enumerated "speech" input.
    for (const auto bucket : SenseVoiceModelSet::buckets()) shapes.push_back({1, bucket, StackedFeatures::width});
    return shapes;
}

}  // namespace

const std::vector<std::int64_t>& SenseVoiceModelSet::buckets() {
    // The enumerated "speech" lengths; the first one, 128, is the default shape of the buckets
    // input.
    static const std::vector<std::int64_t> all = {128, 256, 512, 1024, 1800};
    return all;
}

const std::vector<std::string>& SenseVoiceModelSet::languages() {
    static const std::vector<std::string> all = {"zh", "en", "yue", "ja", "ko", "nospeech"};
    return all;
}

// Maps a "language" query to a tag name; every value not listed, negative ones included, falls to
// "en".
std::string SenseVoiceModelSet::languageOf(std::int32_t query) {
    switch (query) {
        case 3:
            return "zh";
        case 7:
            return "yue";
        case 11:
            return "ja";
        case 12:
            return "ko";
        case 13:
            return "nospeech";
        default:
            return "en";
    }
}

std::string SenseVoiceModelSet::languageRunnerUpOf(std::int32_t query) {
    // The runner-up is "zh" when the winner is "en", and "en" otherwise, so the two never
    // coincide.
    return languageOf(query) == "en" ? "zh" : "en";
}

const std::vector<std::string>& SenseVoiceModelSet::pieces() {
    static const std::vector<std::string> all = [] {
        // The id order follows from this build: blank 0, the six languages 1 to 6, the nine
        // emotions 7 to 15, the eleven events 16 to 26, the two normalisations 27 and 28, then the
        // 31 spoken pieces 29 to 59, so V is 60.
        std::vector<std::string> pieces = {"<blank>"};
        for (const auto& name : languages()) pieces.push_back(tag(name));
        for (const auto& name : emotions) pieces.push_back(tag(name));
        for (const auto& name : events) pieces.push_back(tag(name));
        for (const auto& name : normalisations) pieces.push_back(tag(name));
        for (const auto& piece : spokenPieces()) pieces.push_back(piece);
        return pieces;
    }();
    return all;
}

std::int64_t SenseVoiceModelSet::vocabularySize() { return static_cast<std::int64_t>(pieces().size()); }

// Linear search over the vocabulary; the first match wins, and a piece that is not present throws
// `std::out_of_range`.
std::int32_t SenseVoiceModelSet::idOf(const std::string& piece) {
    const auto& all = pieces();
    for (std::size_t id = 0; id < all.size(); ++id) {
        if (all[id] == piece) return static_cast<std::int32_t>(id);
    }
    throw std::out_of_range("no SenseVoice piece " + piece);
}

const tone::ToneVocabulary& SenseVoiceModelSet::toneVocabulary() {
    static const tone::ToneVocabulary vocabulary = [] {
        std::vector<tone::ToneToken> tokens;
        int slot = 0;
        // Each spoken piece takes its vocabulary id and the next slot number, starting at 0.
        for (const auto& piece : spokenPieces()) tokens.push_back({idOf(piece), piece, slot++});
        return tone::ToneVocabulary(std::move(tokens));
    }();
    return vocabulary;
}

void SenseVoiceModelSet::buildPreprocessor(GraphBuilder& graph, const std::string& outputName,
                                           MLMultiArrayDataType outputType) {
    // The preprocessor is the shared one, with no SenseVoice-specific step.
    StackedFeatures::buildPreprocessor(graph, outputName, outputType);
}

// The graph's inputs are "speech", "speech_lengths", "language" and "textnorm". Its output
// "ctc_logits" has shape [1, T + 4, V], where rows 0 to 3 are tags and row 4 + t is frame t.
void SenseVoiceModelSet::buildEncoder(GraphBuilder& graph, MLMultiArrayDataType outputType, SpeechInput input) {
    tone::ToneGraph tone(graph);
    GraphTensor speech;
    switch (input) {
        case SpeechInput::buckets:
            speech =
                graph.addEnumeratedInput("speech", f32, {1, buckets().front(), StackedFeatures::width}, bucketShapes());
            break;
        case SpeechInput::fixed300:
            speech = graph.addInput("speech", f32, {1, 300, StackedFeatures::width});
            break;
        case SpeechInput::range:
            // The time axis accepts any length from 1 to `maxFrames`; the other two axes are
            // pinned.
            speech =
                graph.addRangeInput("speech", f32, {1, 128, StackedFeatures::width},
                                    {MLSizeRange::between(1, 1), MLSizeRange::between(1, StackedFeatures::maxFrames),
                                     MLSizeRange::between(StackedFeatures::width, StackedFeatures::width)});
            break;
    }
    const auto length = graph.addInput("speech_lengths", MLMultiArrayDataType::int32, {1});
    const auto language = graph.addInput("language", MLMultiArrayDataType::int32, {1});
    const auto textNorm = graph.addInput("textnorm", MLMultiArrayDataType::int32, {1});
    const auto size = vocabularySize();

    const auto pooled = StackedFeatures::pooled(tone, speech, length);  // [1, 80, T]
    const auto heard = StackedFeatures::heardSlots(graph, pooled);      // [1, S, T]

    // Row 0: the language row of the query, looked up so that minus
    // infinity never meets a multiplication.
    std::vector<float> languageTable;
    // Builds a [16, V] table with one query row for each possible clamped "language" value.
    for (std::int32_t query = 0; query < queries; ++query) {
        const auto row = queryRow(languages(), languageOf(query), languageRunnerUpOf(query));
        languageTable.insert(languageTable.end(), row.begin(), row.end());
    }
    // Clamps "language" into 0 to 15 before the gather, so -4 reads row 0 and 20 reads row 15, and
    // both give "en".
    const auto query = graph.maximum(graph.minimum(language, graph.intScalar(queries - 1)), graph.intScalar(0));
    const auto languageRow = graph.reshape(
        graph.gather(graph.addConstant("language_rows", {queries, size}, languageTable), query, 0), {1, 1, size});

    // Row 1: loudness above the floor of the loudest slot band, in natural
    // log of power (a steady tone of amplitude a stands 2 ln(a / floor) above).
    const auto slotPower = StackedFeatures::slotPower(graph, pooled);  // [1, S, T]
    // Subtracts each slot's floor from that slot's band power, frame by frame.
    const auto aboveFloor = graph.sub(slotPower, graph.literal({slots, 1}, tone::ToneGraph::slotFloors()));
    const auto loudness = graph.reduceMax(aboveFloor, {1, 2});
    // Loud when some slot in some frame stands more than 2 ln(loudAmplitude / floorAmplitude)
    // above its floor, which is the log-power gap of a steady tone at loudAmplitude.
    const auto loud = graph.greater(
        loudness, graph.scalar(static_cast<float>(2.0 * std::log(loudAmplitude / tone::ToneGraph::floorAmplitude))));
    const auto emotionRow = chooseRow(graph, "emotion_row", loud, queryRow(emotions, "HAPPY", "NEUTRAL"),
                                      queryRow(emotions, "NEUTRAL", "HAPPY"));

    // Row 2: whether any frame hears a slot.
    const auto speaks = graph.greater(graph.reduceMax(heard, {1, 2}), graph.scalar(0.5f));
    const auto eventRow =
        chooseRow(graph, "event_row", speaks, queryRow(events, "Speech", "BGM"), queryRow(events, "BGM", "Speech"));

    // Row 3: text normalisation.
    const auto withItn = graph.equal(textNorm, graph.intScalar(14));
    const auto itnRow = chooseRow(graph, "itn_row", withItn, queryRow(normalisations, "withitn", "woitn"),
                                  queryRow(normalisations, "woitn", "withitn"));

    // Rows 4 + k: the heard slot's piece, else the blank, every other token
    // far below.
    const auto silence = graph.sub(graph.scalar(1.0f), graph.reduceSum(heard, {1}, true));  // [1, 1, T]
    // A row of zeros with the shape of `silence`; it is the source row for every token that is
    // neither spoken nor blank.
    const auto unspoken = graph.mul(silence, graph.scalar(0.0f));
    // Scaling by spokenLogit and adding silencedValue sets a firing row to spokenLogit +
    // silencedValue and every other row to silencedValue alone.
    const auto rows = graph.add(graph.mul(graph.concat({heard, silence, unspoken}, 1), graph.scalar(spokenLogit)),
                                graph.scalar(tone::ToneGraph::silencedValue));  // [1, S + 2, T]
    // Column map from token id to source row: the blank reads the silence row (index S), spoken
    // pieces read their slot rows, and every tag reads the zero row (S + 1).
    std::vector<std::int32_t> columns(static_cast<std::size_t>(size), slots + 1);
    columns[0] = slots;
    for (const auto& token : toneVocabulary().tokens()) columns[static_cast<std::size_t>(token.tokenId)] = token.slot;
    // The gather along axis 1 yields [1, V, T]; the transpose turns it into [1, T, V] so that it
    // can follow the tag rows on the same axis.
    const auto speechRows = graph.transpose(graph.gather(rows, graph.intLiteral({size}, columns), 1), {0, 2, 1});

    // The four tag rows come before the speech rows, so frame t of the speech appears at row 4 +
    // t.
    graph.addOutput("ctc_logits", graph.concat({languageRow, emotionRow, eventRow, itnRow, speechRows}, 1), outputType);
}

fs::path SenseVoiceModelSet::write(const fs::path& modelsRoot) {
    tone::ModelSetWriter set(modelsRoot, sonvex::Repo::senseVoiceSmall);
    // Each bundle is built in its own fresh GraphBuilder, so graphs never share nodes.
    const auto bundle = [&](const std::string& name, auto&& build) {
        GraphBuilder graph;
        build(graph);
        set.writeBundle(name, graph);
    };
    bundle("SenseVoicePreprocessor.mlmodelc", [](GraphBuilder& graph) { buildPreprocessor(graph); });
    bundle("SenseVoiceSmall.mlmodelc", [](GraphBuilder& graph) { buildEncoder(graph, f32); });
    // This bundle differs from the two f32 encoders only in its float16 output type.
    bundle("SenseVoiceSmall_int8.mlmodelc",
           [](GraphBuilder& graph) { buildEncoder(graph, MLMultiArrayDataType::float16); });
    bundle("SenseVoiceSmall_fp32.mlmodelc", [](GraphBuilder& graph) { buildEncoder(graph, f32); });
    set.writeVocabularyArray("vocab.json", pieces());
    // Commits only after every bundle and the vocabulary have been written, and returns the path
    // the writer gives back.
    return set.commit();
}

}  // namespace korvane::tools
