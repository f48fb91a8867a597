/*
 * Builds a small synthetic CTC model set for the two parakeet CTC repositories: a mel-spectrogram
 * bundle, an audio encoder whose logits come from the tone speech graph, a vocab.json and a BPE
 * tokenizer.json over one fixed piece list. pieces() is built once from the letters, two signs and
 * the merge list. toneTokens() gives a subset of those pieces tone slots, and the same
 * ToneVocabulary drives both the encoder's logits and speakIds' synthesis. write and writeWide go
 * through ModelSetWriter and commit. writeContractVariants builds bundles that break the contract
 * in a staging folder and then swaps it in. writeSourcePackageFolder puts an uncompiled package
 * under a compiled bundle's name.
 */
#include "Tools/CtcModels/CtcModelSet.hpp"

#include <map>
#include <random>
#include <stdexcept>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/ModelWeights/ModelWeights.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"

namespace korvane::tools {

namespace fs = std::filesystem;
using platform::ml::GraphBuilder;
using platform::ml::MLMultiArrayDataType;

namespace {

// Mel frames in one full window, matching "mel_length": 240000 / 160 + 1 = 1501.
constexpr std::int64_t windowMelFrames = 1501;
// Floor of the log-mel features (natural log of 1e-10): what padding reads as.
constexpr double melFloor = -23.025850929940457;
// The word-start piece; it has id 1 in pieces() and tone slot 0.
const std::string marker = "\u2581";

// Merged pieces, in merge rank order; each is the concatenation of its pair.
const std::vector<std::pair<std::string, std::string>>& mergeList() {
    // Five merges, ranked by their index; tokenizerJson writes them in this order, so the order
    // sets merge priority.
    static const std::vector<std::pair<std::string, std::string>> all = {
        {"t", "h"}, {"e", "r"}, {"o", "n"}, {marker, "c"}, {"a", "t"}};
    return all;
}

// Ids come out as 0 "<unk>", 1 the marker, 2 to 27 "a" to "z", 28 "'", 29 "-", then 30 to 34 the
// merged pieces "th", "er", "on", marker+"c", "at": 35 pieces, so vocabularySize() is 35 and the
// blank is column 35.
std::vector<std::string> allPieces() {
    std::vector<std::string> all = {"<unk>", marker};
    for (char letter = 'a'; letter <= 'z'; ++letter) all.emplace_back(1, letter);
    all.emplace_back("'");
    all.emplace_back("-");
    for (const auto& [left, right] : mergeList()) all.push_back(left + right);
    return all;
}

// The marker, the merged pieces, then the letters and signs; "<unk>" and the
// rarest letters (j, q, x, z) stay silent so the table fits the alphabet.
std::vector<tone::ToneToken> toneTokens() {
    const auto& all = CtcModelSet::pieces();
    // The spoken order gives the marker slot 0, the merges slots 1 to 5, the 22 kept letters slots
    // 6 to 27 and the signs slots 28 and 29: 30 slots in all.
    std::vector<std::string> spoken = {marker};
    for (const auto& [left, right] : mergeList()) spoken.push_back(left + right);
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        if (letter == 'j' || letter == 'q' || letter == 'x' || letter == 'z') continue;
        spoken.emplace_back(1, letter);
    }
    spoken.emplace_back("'");
    spoken.emplace_back("-");
    std::vector<tone::ToneToken> tokens;
    int slot = 0;
    for (const auto& piece : spoken) {
        std::int32_t id = 0;
        while (all[static_cast<std::size_t>(id)] != piece) ++id;
        tokens.push_back({id, piece, slot++});
    }
    return tokens;
}

// How a bundle departs from the set's own contract (the variants loaders
// must also read, or must refuse with a message).
struct MelContract {
    // The audio is fed in this type and cast to float32 before the log-mel.
    MLMultiArrayDataType audioType = MLMultiArrayDataType::float32;
    // Takes "audio" as [240000] and reshapes it to [1, 240000] before the log-mel.
    bool rankOneAudio = false;
    // [1, 80, 1501, 1] instead of [1, 80, 1501].
    bool rankFourFeatures = false;
    // The output name; the set's own contract name unless a variant renames it.
    std::string featuresName = "melspectrogram_features";
};

// The output head of the encoder. V is the columns before the blank, so V + 1 counts the blank.
enum class CtcHead {
    raw,           // "ctc_head_raw_output" [1, T, V + 1]
    rankFourRaw,   // "ctc_head_raw_output" [1, V + 1, 1, T]
    logProbsOnly,  // "ctc_head_output" [1, T, V + 1], already log-probabilities
    none,          // the logits under another name
    rankFive,      // "ctc_head_raw_output" [1, 2, 3, 4, 5]
};

struct EncoderContract {
    // Takes "melspectrogram_features" as [1, 80, 1501, 1] and reshapes it back to rank three.
    bool rankFourFeatures = false;
    CtcHead head = CtcHead::raw;
    // Columns before the blank; the set's own vocabulary size when 0.
    std::int64_t vocabularySize = 0;
};

// "audio" [1, 240000], "audio_length" [1] -> "melspectrogram_features"
// [1, 80, 1501], "mel_length" [1] = audio_length / 160 + 1.
void buildMelSpectrogram(GraphBuilder& graph, const std::string& variant, const MelContract& contract = {}) {
    tone::ToneGraph toneGraph(graph);
    graph.setCreatorDefined("variant", variant);
    auto audio = contract.rankOneAudio ? graph.addInput("audio", contract.audioType, {tone::windowSamples})
                                       : graph.addInput("audio", contract.audioType, {1, tone::windowSamples});
    if (contract.audioType != MLMultiArrayDataType::float32) audio = graph.cast(audio, MLMultiArrayDataType::float32);
    if (contract.rankOneAudio) audio = graph.reshape(audio, {1, tone::windowSamples});
    const auto length = graph.addInput("audio_length", MLMultiArrayDataType::int32, {1});
    // The log-mel covers 1504 frames, and only the first 1501 are kept.
    const auto mel = toneGraph.logMel(audio, length, tone::windowSamples);  // [1, 80, 1504]
    auto features = graph.slice(mel, {2}, {0}, {windowMelFrames});
    if (contract.rankFourFeatures) features = graph.reshape(features, {1, tone::melBands, windowMelFrames, 1});
    graph.addOutput(contract.featuresName, features);
    // floor(length / 160) + 1, computed in float32, which holds these lengths exactly. For
    // example, 240000 gives 1501 and 16000 gives 101.
    graph.addOutput(
        "mel_length",
        graph.add(
            graph.cast(graph.floor(graph.div(graph.cast(length, MLMultiArrayDataType::float32), graph.scalar(160.0f))),
                       MLMultiArrayDataType::int32),
            graph.intScalar(1)));
}

// "melspectrogram_features" [1, 80, 1501], "mel_length" [1], "input_1"
// [1, 1, 1, 1] -> "ctc_head_raw_output" [1, 188, V + 1]. The length and the
// extra input are taken as the real encoder takes them but not needed: the
// features past the length already sit at the floor.
void buildAudioEncoder(GraphBuilder& graph, const std::string& variant, const EncoderContract& contract = {}) {
    tone::ToneGraph toneGraph(graph);
    graph.setCreatorDefined("variant", variant);
    auto mel = contract.rankFourFeatures ? graph.addInput("melspectrogram_features", MLMultiArrayDataType::float32,
                                                          {1, tone::melBands, windowMelFrames, 1})
                                         : graph.addInput("melspectrogram_features", MLMultiArrayDataType::float32,
                                                          {1, tone::melBands, windowMelFrames});
    if (contract.rankFourFeatures) mel = graph.reshape(mel, {1, tone::melBands, windowMelFrames});
    graph.addInput("mel_length", MLMultiArrayDataType::int32, {1});
    graph.addInput("input_1", MLMultiArrayDataType::float16, {1, 1, 1, 1});
    // Encoder frames for one full window; the mel is padded out to exactly frames *
    // melFramesPerFrame so pooling groups whole frames.
    const std::int64_t frames = tone::framesOf(tone::windowSamples);
    // The padding uses the floor value, so frames past 1501 read like the padding the front end
    // itself leaves past "audio_length".
    const auto padded = graph.pad(mel, {0, frames * tone::melFramesPerFrame - windowMelFrames}, "constant", melFloor);
    const auto evidence = toneGraph.evidence(toneGraph.pool(padded), frames);
    // Doubled so the leading column's margin is wide enough to read as
    // near-certain after a softmax.
    const std::int64_t columns = contract.vocabularySize > 0 ? contract.vocabularySize : CtcModelSet::vocabularySize();
    const auto logits = graph.mul(toneGraph.ctcLogits(evidence, CtcModelSet::toneVocabulary(), columns),
                                  graph.scalar(2.0f));  // [1, T, V + 1]
    switch (contract.head) {
        case CtcHead::raw:
            graph.addOutput("ctc_head_raw_output", logits);
            break;
        case CtcHead::rankFourRaw:
            // Moves the columns to axis 1 and the frames to the last axis, giving [1, V + 1, 1,
            // T].
            graph.addOutput("ctc_head_raw_output", graph.reshape(graph.transpose(logits, {0, 2, 1}),
                                                                 {1, CtcModelSet::vocabularySize() + 1, 1, frames}));
            break;
        case CtcHead::logProbsOnly:
            graph.addOutput("ctc_head_output", graph.logSoftmax(logits, -1));
            break;
        case CtcHead::none:
            graph.addOutput("logits", logits);
            break;
        case CtcHead::rankFive:
            graph.addOutput("ctc_head_raw_output",
                            graph.reshape(graph.slice(logits, {1, 2}, {0, 0}, {4, 30}), {1, 2, 3, 4, 5}));
            break;
    }
}

// The pieces by id, then silent fillers up to `size` entries.
std::map<std::int64_t, std::string> vocabularyObject(std::int64_t size = 0) {
    // With size 0 or any size up to 35, only the 35 pieces are written. A larger size adds filler
    // pieces for ids 35 to size - 1.
    std::map<std::int64_t, std::string> object;
    const auto& all = CtcModelSet::pieces();
    for (std::size_t id = 0; id < all.size(); ++id) object.emplace(static_cast<std::int64_t>(id), all[id]);
    for (auto id = static_cast<std::int64_t>(all.size()); id < size; ++id)
        object.emplace(id, "\u2581filler" + std::to_string(id));
    return object;
}

}  // namespace

const std::vector<sonvex::Repo>& CtcModelSet::repos() {
    // Both repositories share one set; only the variant name differs.
    static const std::vector<sonvex::Repo> all = {sonvex::Repo::parakeetCtc110m, sonvex::Repo::parakeetCtc06b};
    return all;
}

std::string CtcModelSet::variantName(sonvex::Repo repo) {
    // Any repository other than the 0.6b one is named "ctc110m".
    return repo == sonvex::Repo::parakeetCtc06b ? "ctc06b" : "ctc110m";
}

const std::vector<std::string>& CtcModelSet::pieces() {
    static const std::vector<std::string> all = allPieces();
    return all;
}

std::int64_t CtcModelSet::vocabularySize() { return static_cast<std::int64_t>(pieces().size()); }

// The blank is the column right after the last piece, so it equals the piece count.
std::int64_t CtcModelSet::blankId() { return vocabularySize(); }

std::int32_t CtcModelSet::idOf(const std::string& piece) {
    const auto& all = pieces();
    for (std::size_t id = 0; id < all.size(); ++id)
        if (all[id] == piece) return static_cast<std::int32_t>(id);
    // An unknown piece throws instead of mapping to "<unk>".
    throw std::out_of_range("no CTC piece \"" + piece + "\"");
}

const tone::ToneVocabulary& CtcModelSet::toneVocabulary() {
    // Built on first use and then shared by the encoder graph and by speakIds.
    static const tone::ToneVocabulary vocabulary(toneTokens());
    return vocabulary;
}

const std::vector<std::pair<std::string, std::string>>& CtcModelSet::merges() { return mergeList(); }

// Builds the JSON by hand. Every key and merge goes through jsonString, and each merge is written
// as its two parts joined by one space.
std::string CtcModelSet::tokenizerJson() {
    using tone::ModelSetWriter;
    std::string vocab;
    const auto& all = pieces();
    for (std::size_t id = 0; id < all.size(); ++id)
        vocab += (id ? ", " : "") + ModelSetWriter::jsonString(all[id]) + ": " + std::to_string(id);
    std::string mergeText;
    for (std::size_t rank = 0; rank < merges().size(); ++rank)
        mergeText +=
            (rank ? ", " : "") + ModelSetWriter::jsonString(merges()[rank].first + " " + merges()[rank].second);
    return "{\"version\": \"1.0\", \"added_tokens\": [{\"id\": 0, \"content\": \"<unk>\", \"special\": true}], "
           "\"normalizer\": null, \"model\": {\"type\": \"BPE\", \"unk_token\": \"<unk>\", \"vocab\": {" +
           vocab + "}, \"merges\": [" + mergeText + "]}}\n";
}

std::vector<std::string> CtcModelSet::spokenLetterWords(std::size_t count, std::uint32_t seed, int maxLength) {
    // The same letters that toneTokens keeps spoken, so every generated word can be synthesised.
    // Word lengths are uniform in [3, maxLength], and the same seed always gives the same words.
    static const std::string letters = "abcdefghiklmnoprstuvwy";
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> letter(0, letters.size() - 1);
    std::uniform_int_distribution<int> length(3, maxLength);
    std::vector<std::string> made;
    for (std::size_t index = 0; index < count; ++index) {
        std::string word;
        for (int n = length(random); n > 0; --n) word += letters[letter(random)];
        made.push_back(word);
    }
    return made;
}

tone::ToneUtterance CtcModelSet::speakIds(const std::vector<int>& ids, const tone::ToneSpeechOptions& options) {
    std::vector<std::string> spoken;
    for (const int id : ids) {
        // Ids outside [0, 35) throw before any audio is made.
        if (id < 0 || id >= vocabularySize()) throw std::out_of_range("no CTC token id " + std::to_string(id));
        spoken.push_back(pieces()[static_cast<std::size_t>(id)]);
    }
    return tone::ToneSynthesiser::speakPieces(toneVocabulary(), spoken, options);
}

// Each GraphBuilder sits in its own block, so each graph is released once its bundle is written.
fs::path CtcModelSet::write(const fs::path& modelsRoot, sonvex::Repo repo) {
    const std::string variant = variantName(repo);
    tone::ModelSetWriter set(modelsRoot, repo);
    {
        GraphBuilder graph;
        buildMelSpectrogram(graph, variant);
        set.writeBundle("MelSpectrogram.mlmodelc", graph);
    }
    {
        GraphBuilder graph;
        buildAudioEncoder(graph, variant);
        set.writeBundle("AudioEncoder.mlmodelc", graph);
    }
    set.writeVocabularyObject("vocab.json", vocabularyObject());
    set.writeText("tokenizer.json", tokenizerJson());
    return set.commit();
}

// The encoder gets wideVocabularySize columns before the blank, and vocab.json is padded with
// fillers to the same size. tokenizer.json still lists only the 35 real pieces.
fs::path CtcModelSet::writeWide(const fs::path& modelsRoot) {
    const std::string variant = variantName(sonvex::Repo::parakeetCtc110m);
    tone::ModelSetWriter set(modelsRoot, sonvex::Repo::parakeetCtc110m);
    {
        GraphBuilder graph;
        buildMelSpectrogram(graph, variant);
        set.writeBundle("MelSpectrogram.mlmodelc", graph);
    }
    {
        GraphBuilder graph;
        buildAudioEncoder(graph, variant, {.vocabularySize = wideVocabularySize});
        set.writeBundle("AudioEncoder.mlmodelc", graph);
    }
    set.writeVocabularyObject("vocab.json", vocabularyObject(wideVocabularySize));
    set.writeText("tokenizer.json", tokenizerJson());
    return set.commit();
}

const std::vector<std::string>& CtcModelSet::contractVariantBundles() {
    static const std::vector<std::string> names = {"MelSpectrogramFloat16Audio.mlmodelc",
                                                   "MelSpectrogramRankOneAudio.mlmodelc",
                                                   "MelSpectrogramRankFourFeatures.mlmodelc",
                                                   "MelSpectrogramNoFeatures.mlmodelc",
                                                   "AudioEncoderRankFourOutput.mlmodelc",
                                                   "AudioEncoderHeadOutputOnly.mlmodelc",
                                                   "AudioEncoderNoHead.mlmodelc",
                                                   "AudioEncoderRankFourFeatures.mlmodelc",
                                                   "AudioEncoderRankFiveOutput.mlmodelc"};
    return names;
}

fs::path CtcModelSet::writeContractVariants(const fs::path& folder) {
    // Builds everything in a sibling ".building" folder that is cleared first. The old folder is
    // removed only after every bundle is written, then the staging folder is renamed into its
    // place.
    const fs::path staging = fs::path(folder.string() + ".building");
    fs::remove_all(staging);
    fs::create_directories(staging);
    const std::string variant = variantName(sonvex::Repo::parakeetCtc110m);
    const auto writeMel = [&](const std::string& name, const MelContract& contract) {
        GraphBuilder graph;
        buildMelSpectrogram(graph, variant, contract);
        graph.writeCompiled(staging / name);
    };
    const auto writeEncoder = [&](const std::string& name, const EncoderContract& contract) {
        GraphBuilder graph;
        buildAudioEncoder(graph, variant, contract);
        graph.writeCompiled(staging / name);
    };
    const auto& names = contractVariantBundles();
    // Each call's contract goes with the name at the same index in contractVariantBundles(), so
    // the two lists must keep one order.
    writeMel(names[0], {.audioType = MLMultiArrayDataType::float16});
    writeMel(names[1], {.rankOneAudio = true});
    writeMel(names[2], {.rankFourFeatures = true});
    writeMel(names[3], {.featuresName = "features"});
    writeEncoder(names[4], {.head = CtcHead::rankFourRaw});
    writeEncoder(names[5], {.head = CtcHead::logProbsOnly});
    writeEncoder(names[6], {.head = CtcHead::none});
    writeEncoder(names[7], {.rankFourFeatures = true});
    writeEncoder(names[8], {.head = CtcHead::rankFive});
    fs::remove_all(folder);
    fs::rename(staging, folder);
    return folder;
}

fs::path CtcModelSet::writeSourcePackageFolder(const fs::path& folder) {
    // Clears the folder, so nothing from an earlier run stays behind.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string variant = variantName(sonvex::Repo::parakeetCtc110m);
    {
        GraphBuilder graph;
        buildMelSpectrogram(graph, variant);
        // The package is written under its own extension, then given the
        // compiled bundle's name: a bundle that only a compile can read.
        const fs::path package = graph.writePackage(folder / "MelSpectrogram.mlpackage");
        fs::rename(package, folder / "MelSpectrogram.mlmodelc");
    }
    {
        GraphBuilder graph;
        buildAudioEncoder(graph, variant);
        graph.writeCompiled(folder / "AudioEncoder.mlmodelc");
    }
    std::string vocab = "{";
    const auto object = vocabularyObject();
    // The map iterates by ascending id, so id 0 comes first and is the only entry written without
    // a leading comma. Keys are written as quoted strings, as JSON requires.
    for (const auto& [id, piece] : object)
        vocab += (id ? ", " : "") + tone::ModelSetWriter::jsonString(std::to_string(id)) + ": " +
                 tone::ModelSetWriter::jsonString(piece);
    writeText(folder / "vocab.json", vocab + "}\n");
    writeText(folder / "tokenizer.json", tokenizerJson());
    return folder;
}

}  // namespace korvane::tools
