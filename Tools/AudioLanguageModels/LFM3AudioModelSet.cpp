/*
 * Builds a small model set for tone slots and writes it through a ModelSetWriter: graph bundles
 * for an encoder, two backbone stages and a head, plus a JSON config, a byte-level tokenizer and a
 * raw half-precision embedding table. The encoder turns groups of eight log-mel frames into rows
 * marking which tone slot was heard and where bursts start. Stage A (buildStage 0) checks each
 * row's masks and rotary inputs, writes per-row classes into state "a" and passes them on. Stage B
 * numbers burst starts in state "b" and picks the slot to say next, and the head turns that into
 * fixed top-k scores and ids. writeLanguageModel writes the shared parts; write and writeLive add
 * to them and commit.
 */
#include "Tools/AudioLanguageModels/LFM3AudioModelSet.hpp"

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioLogMel.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <set>

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr auto f32 = MLMultiArrayDataType::float32;
// Mel bands per frame; the encoder's mel input and the slot-band selection matrix are this tall.
constexpr std::int64_t bands = 128;
// Cached key and value rows carried from one encoder call to the next; each call's mask covers
// these plus its own T rows.
constexpr std::int64_t fifo = 31;
// Channels of each cached key or value row and of the conv carry.
constexpr std::int64_t cacheWidth = 64;
// Tone slots; slot codes run 0 to slots − 1, and slots itself means no slot was found.
constexpr std::int64_t slots = tone::ToneAlphabet::slotCount;
// A mel frame's slot band must stand this far above the silence floor (-2)
// and above the frame's mean band (log10 power / 4).
constexpr float levelFloor = -1.0f;
constexpr float contrast = 0.5f;
// Hot frames of eight for a row to say a slot.
constexpr float hotFramesNeeded = 5.5f;

// "n12", "n96", "n375". Appended rather than concatenated: gcc's optimiser
// misreads the short literal's concatenation as an overlapping copy.
std::string functionName(std::int64_t rows) { return std::string("n").append(std::to_string(rows)); }

constexpr auto i32 = MLMultiArrayDataType::int32;
// Width of the cos and sin inputs stage A checks; rotaryColumns fills this many columns.
constexpr std::int64_t headDim = 8;
// Columns of each state row: stage A writes start, start × (slot + 1), spoken and broken; stage B
// adds the burst ordinal in column 4; the rest stay zero.
constexpr std::int64_t classes = 8;
// Only the first pairs of the headDim / 2 frequencies are non-zero; the same theta and pairs go
// into the config's rope entry.
constexpr double fullTheta = 10000.0;
constexpr std::int64_t fullPairs = 4;
constexpr double slidingTheta = 1000.0;
constexpr std::int64_t slidingPairs = 2;
constexpr std::int64_t encoderStartChannel = LFM3AudioModelSet::startChannel;
constexpr std::int64_t encoderVisibleChannel = LFM3AudioModelSet::visibleChannel;
// Token ids placed in the head's top-k ids; endOfChunkId also places the one extra text row in the
// embedding table.
constexpr std::int32_t questionMarkId = 63;
constexpr std::int32_t placeholderId = 125031;
constexpr std::int32_t endOfChunkId = 125014;

// Gives names such as q16_s256 for q 16 and span 256; packConfig and buildStage both use it, so
// the config's names match the bundle's functions.
std::string stageFunctionName(std::int64_t q, std::int64_t span) {
    return std::string("q").append(std::to_string(q)).append("_s").append(std::to_string(span));
}

// The rotary frequencies as the backbone computes them, each written twice
// (columns j and j + headDim / 2).
std::vector<float> rotaryColumns(double theta, std::int64_t pairs) {
    std::vector<float> columns(static_cast<std::size_t>(headDim), 0.0f);
    for (std::int64_t i = 0; i < headDim / 2; ++i) {
        // With theta 10000 and 4 pairs the columns are 1, 0.1, 0.01, 0.001, repeated; with theta
        // 1000 and 2 pairs they are 1, about 0.178, 0, 0, repeated.
        const float frequency = i < pairs ? 1.0f / std::pow(static_cast<float>(theta),
                                                            static_cast<float>(2 * i) / static_cast<float>(headDim))
                                          : 0.0f;
        columns[static_cast<std::size_t>(i)] = frequency;
        columns[static_cast<std::size_t>(i + headDim / 2)] = frequency;
    }
    return columns;
}

// Constants shared by every function of one bundle, made on first use.
class SharedConstants {
public:
    explicit SharedConstants(GraphBuilder& graph) : graph_(graph) {}

    // Returns the constant called name, adding it to the graph on first request from value(i) for
    // each flat index i of shape. Later requests by the same name return that first tensor and
    // ignore their own shape and generator, so a name must carry anything that changes the data,
    // as lfm3_ramp_ and lfm3_up_to_ do with their length.
    GraphTensor get(const std::string& name, std::vector<std::int64_t> shape,
                    const std::function<float(std::int64_t)>& value) {
        if (const auto found = made_.find(name); found != made_.end()) return found->second;
        std::int64_t count = 1;
        for (const auto dimension : shape) count *= dimension;
        std::vector<float> values(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = value(i);
        return made_.emplace(name, graph_.addConstant(name, std::move(shape), values)).first->second;
    }

private:
    GraphBuilder& graph_;
    // Constants already added, by name; lives as long as one buildStage call.
    std::map<std::string, GraphTensor> made_;
};

// UTF-8 of one code point below 0x800 (all the byte mapping needs).
std::string utf8(std::uint32_t code) {
    std::string text;
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else {
        // Code 256: 0xC0 | 4 and 0x80 | 0 give the bytes 0xC4 0x80.
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
    return text;
}

// GPT-2's byte mapping: printable bytes stand for themselves, the others
// for 256 onwards.
std::vector<std::string> byteCharacters() {
    std::vector<std::string> characters(256);
    // The 188 printable bytes keep their own code; the other 68 take 256 to 323 in byte order, so
    // byte 0 maps to 256 and the space, byte 32, to 288.
    std::uint32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        characters[static_cast<std::size_t>(b)] = utf8(printable ? static_cast<std::uint32_t>(b) : next++);
    }
    return characters;
}

// Writes rows × hiddenSize half-precision values as raw bits. Only the first offlineTableRows rows
// are written in full: each has textChannel set, and the slot-piece rows also spokenChannel. The
// end-of-chunk row is then written in place when it falls inside the table, and resize_file sets
// the length to exactly rows × width × 2 bytes, filling any gap with zeros or cutting off written
// rows past rows.
void writeTable(const std::filesystem::path& file, std::int64_t rows) {
    constexpr std::int64_t width = LFM3AudioModelSet::hiddenSize;
    // Half-precision 1.0 as raw bits.
    const std::uint16_t one = 0x3C00;
    std::vector<std::uint16_t> head(static_cast<std::size_t>(LFM3AudioModelSet::offlineTableRows * width), 0);
    for (std::int64_t row = 0; row < LFM3AudioModelSet::offlineTableRows; ++row) {
        head[static_cast<std::size_t>(row * width + LFM3AudioModelSet::textChannel)] = one;
        if (row >= LFM3AudioModelSet::firstSlotPieceId && row < LFM3AudioModelSet::firstSlotPieceId + slots) {
            head[static_cast<std::size_t>(row * width + LFM3AudioModelSet::spokenChannel)] = one;
        }
    }
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size() * 2));
    if (rows > endOfChunkId) {
        // The end-of-chunk row is a text row; everything between stays a hole.
        std::vector<std::uint16_t> row(static_cast<std::size_t>(width), 0);
        row[static_cast<std::size_t>(LFM3AudioModelSet::textChannel)] = one;
        // Byte offset of that row is id × width × 2; seeking past the end leaves the rows between
        // unwritten.
        out.seekp(static_cast<std::streamoff>(endOfChunkId) * width * 2);
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * 2));
    }
    out.close();
    // Checked after close, so a failed open, write or flush throws before the file is resized.
    if (!out) throw tone::ToneSpeechError("cannot write " + file.string());
    std::filesystem::resize_file(file, static_cast<std::uintmax_t>(rows * width * 2));
}

}  // namespace

// Slot 3 gives " w3"; tokenizerJson maps these pieces to firstSlotPieceId + slot.
std::string LFM3AudioModelSet::slotPiece(int slot) { return " w" + std::to_string(slot); }

// Lists one function per q and span of the default stage settings, with role decode for q 1 and
// prefill otherwise, and gives the same list to both stages. fifo_len and sliding_window both take
// window, and the embedding shape uses rows so it agrees with the table writeTable makes from the
// same count.
std::string LFM3AudioModelSet::packConfig(std::int64_t rows) {
    nlohmann::json functions = nlohmann::json::array();
    for (const std::int64_t q : LFM3AudioStageSettings{}.qs) {
        for (const std::int64_t span : LFM3AudioStageSettings{}.spans) {
            functions.push_back({{"name", stageFunctionName(q, span)},
                                 {"q", q},
                                 {"span", span},
                                 {"role", q == 1 ? "decode" : "prefill"}});
        }
    }
    const nlohmann::json config = {
        {"hidden_size", hiddenSize},
        {"vocab_size", vocabSize},
        {"head_dim", headDim},
        {"cache_len", cacheLen},
        {"fifo_len", window},
        {"sliding_window", window},
        {"rope",
         {{"full", {{"theta", fullTheta}, {"pairs", fullPairs}}},
          {"sliding", {{"theta", slidingTheta}, {"pairs", slidingPairs}}}}},
        {"embedding", {{"file", "embed_tokens.f16.bin"}, {"shape", {rows, hiddenSize}}}},
        {"stages",
         {{{"package", std::string(stageAPackage) + ".mlpackage"}, {"functions", functions}},
          {{"package", stageBPackage}, {"functions", functions}}}},
        {"prefill", {{"buckets", {256, 64, 16, 13}}, {"pad_first", true}}},
        {"topk", {{"k", 4}, {"chunks", 2}, {"chunk_size", chunkSize}}},
        {"head", {{"package", std::string(headPackage) + ".mlmodelc"}}},
    };
    return config.dump(2);
}

// Maps each byte's mapped character to ids 0 to 255, then each slot piece to firstSlotPieceId +
// slot; the merges list is empty and the four special tokens are added separately.
std::string LFM3AudioModelSet::tokenizerJson() {
    const auto characters = byteCharacters();
    nlohmann::json vocab = nlohmann::json::object();
    for (int b = 0; b < 256; ++b) vocab[characters[static_cast<std::size_t>(b)]] = b;
    for (int slot = 0; slot < slots; ++slot) {
        std::string piece;
        // Spells the piece byte by byte through the byte mapping, so the leading space becomes the
        // character for code 288.
        for (const char c : slotPiece(slot)) piece += characters[static_cast<unsigned char>(c)];
        vocab[piece] = firstSlotPieceId + slot;
    }
    const auto added = [](const std::string& content, std::int32_t id) {
        return nlohmann::json{{"content", content}, {"id", id}, {"special", true}};
    };
    const nlohmann::json tokenizer = {
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}},
        {"added_tokens",
         {added("<|startoftext|>", startOfTextId), added("<|im_start|>", imStartId), added("<|im_end|>", imEndId),
          added("<|endoftext|>", endOfTextId)}},
        {"pre_tokenizer", {{"type", "ByteLevel"}}},
    };
    return tokenizer.dump();
}

// Builds one function per q and span. Stage 0 reads encoder-style rows, derives per-row classes,
// stores them in state "a" at write_pos and outputs them with what each row's open keys have seen.
// Stage 1 reads those outputs, numbers burst starts into state "b" at the onehot position and
// reports the slot to say and the broken flag on the last row only. Both keep a cacheLen × classes
// half-precision state and share constants across functions through one SharedConstants.
void LFM3AudioModelSet::buildStage(GraphBuilder& graph, int stage, const LFM3AudioStageSettings& settings) {
    SharedConstants constants(graph);
    const std::string state = stage == 0 ? "a" : "b";
    graph.addState(state, f16, {cacheLen, classes});
    const auto column = [&](const GraphTensor& x, std::int64_t channel) {
        return graph.slice(x, {2}, {channel}, {channel + 1});
    };
    const auto isTrue = [&](const GraphTensor& condition) { return graph.cast(condition, f32); };
    for (const std::int64_t q : settings.qs) {
        for (const std::int64_t span : settings.spans) {
            graph.beginFunction(stageFunctionName(q, span));
            const auto one = graph.scalar(1.0f);
            const auto x = graph.addInput("x", f16, {1, q, stage == 0 ? settings.width : hiddenSize});
            const auto maskG = graph.addInput("mask_g", f16, {1, 1, q, span});
            // A mask entry counts as open when above −1; padding to cacheLen makes openRows a q ×
            // cacheLen 0/1 matrix whose columns past span are closed.
            const auto openG = isTrue(graph.greater(graph.cast(maskG, f32), graph.scalar(-1.0f)));  // [1, 1, q, span]
            const auto openRows = graph.reshape(graph.pad(openG, {0, cacheLen - span}), {q, cacheLen});
            const auto x32 = graph.cast(x, f32);
            if (stage == 0) {
                const auto maskS = graph.addInput("mask_s", f16, {1, 1, q, window + q});
                const auto cosG = graph.addInput("cos_g", f16, {1, q, headDim});
                const auto sinG = graph.addInput("sin_g", f16, {1, q, headDim});
                const auto cosS = graph.addInput("cos_s", f16, {1, q, headDim});
                const auto sinS = graph.addInput("sin_s", f16, {1, q, headDim});
                const auto writePos = graph.addInput("write_pos", i32, {1});

                // A row is real when textChannel plus encoderVisibleChannel exceeds 0.5; only real
                // rows can be marked broken.
                const auto real = isTrue(graph.greater(
                    graph.add(column(x32, textChannel), column(x32, encoderVisibleChannel)), graph.scalar(0.5f)));
                const auto start = isTrue(graph.greater(column(x32, encoderStartChannel), graph.scalar(0.5f)));
                // Numbers 1 to slots, so saidSlot is slot + 1 for the one positive slot channel
                // and 0 when none is; several positive channels would sum.
                const auto slotNumbers = constants.get("lfm3_slot_numbers", {1, 1, slots},
                                                       [](std::int64_t i) { return static_cast<float>(i + 1); });
                const auto heard = isTrue(
                    graph.greater(graph.slice(x32, {2}, {slotChannel}, {slotChannel + slots}), graph.scalar(0.0f)));
                const auto saidSlot = graph.reduceSum(graph.mul(heard, slotNumbers), {2}, true);  // [1, q, 1]
                const auto spoken = isTrue(graph.greater(column(x32, spokenChannel), graph.scalar(0.5f)));

                // A row's position is its open global keys less one.
                const auto openCount = graph.reshape(graph.reduceSum(openG, {3}), {1, q, 1});
                const auto position = graph.sub(openCount, one);
                // Squared distance between the given cos and sin and those of position ×
                // frequency, summed over the headDim columns; a row at position 2 with theta 10000
                // expects cos and sin of 2, 0.2, 0.02, 0.002 and of 0 in the rest.
                const auto rotaryError = [&](const GraphTensor& cosines, const GraphTensor& sines,
                                             const std::string& name, double theta, std::int64_t pairs) {
                    const auto frequencies = rotaryColumns(theta, pairs);
                    const auto angle = graph.mul(position, constants.get(name, {1, 1, headDim}, [&](std::int64_t i) {
                        return frequencies[static_cast<std::size_t>(i)];
                    }));
                    const auto error = graph.add(graph.square(graph.sub(graph.cast(cosines, f32), graph.cos(angle))),
                                                 graph.square(graph.sub(graph.cast(sines, f32), graph.sin(angle))));
                    return graph.reduceSum(error, {2}, true);
                };
                // Open sliding keys must equal open global keys capped at window: 5 open global
                // keys with a larger window need exactly 5 open sliding keys.
                const auto slidingOpen = graph.reshape(
                    graph.reduceSum(isTrue(graph.greater(graph.cast(maskS, f32), graph.scalar(-1.0f))), {3}),
                    {1, q, 1});
                const auto slidingExpected = graph.minimum(openCount, graph.scalar(static_cast<float>(window)));
                const auto error =
                    graph.add(graph.add(rotaryError(cosG, sinG, "lfm3_rope_full", fullTheta, fullPairs),
                                        rotaryError(cosS, sinS, "lfm3_rope_sliding", slidingTheta, slidingPairs)),
                              graph.abs(graph.sub(slidingOpen, slidingExpected)));
                // Total error above 1e-3 marks a real row broken; a row that is not real is never
                // broken.
                const auto broken = graph.mul(real, isTrue(graph.greater(error, graph.scalar(1e-3f))));

                // Row layout: start, start × (slot + 1), spoken, broken, four zeros; the slot is
                // kept only on start rows.
                const auto rowClasses =
                    graph.pad(graph.concat({start, graph.mul(start, saidSlot), spoken, broken}, 2), {0, classes - 4});
                // Stored before the read below, so each row's own class is in held and counts
                // toward what it sees.
                graph.writeStateSlice(state, writePos, graph.reshape(rowClasses, {q, classes}), 0);
                const auto held = graph.cast(graph.readState(state), f32);                         // [2048, 8]
                // spokenSeen counts spoken rows among the row's open keys; brokenSeen is 1 if any
                // open key is broken.
                const auto spokenSeen = graph.matmul(openRows, graph.slice(held, {1}, {2}, {3}));  // [q, 1]
                const auto brokenSeen =
                    isTrue(graph.greater(graph.matmul(openRows, graph.slice(held, {1}, {3}, {4})), graph.scalar(0.5f)));
                const auto rows = graph.concat(
                    {rowClasses, graph.reshape(spokenSeen, {1, q, 1}), graph.reshape(brokenSeen, {1, q, 1})}, 2);
                // h holds the 8 class columns, spokenSeen in column 8 and brokenSeen in column 9,
                // zero-padded to hiddenSize; stage 1 slices exactly these columns.
                graph.addOutput("h", graph.cast(graph.pad(rows, {0, hiddenSize - classes - 2}), f16));
                continue;
            }

            // With shortOnehot the onehot covers only span / 2 positions, so a single hot position
            // can be at most span / 2 − 1.
            const std::int64_t onehotLength = settings.shortOnehot ? span / 2 : span;
            const auto onehot = graph.addInput("onehot", f16, {onehotLength});
            const auto ramp = constants.get("lfm3_ramp_" + std::to_string(onehotLength), {onehotLength},
                                            [](std::int64_t i) { return static_cast<float>(i); });
            // at is the index of the hot element, 5 for a 1 in position 5; an all-zero onehot
            // gives 0.
            const auto at = graph.reshape(graph.reduceSum(graph.mul(graph.cast(onehot, f32), ramp)), {1});
            const auto rowClasses = graph.reshape(graph.slice(x32, {2}, {0}, {classes}), {q, classes});
            const auto spokenSeen = graph.slice(x32, {2}, {classes}, {classes + 1});      // [1, q, 1]
            const auto brokenSeen = graph.slice(x32, {2}, {classes + 1}, {classes + 2});  // [1, q, 1]

            // Bursts are numbered in order: those held before the call, then
            // the call's own.
            const auto before = graph.cast(graph.readState(state), f32);
            const auto positions =
                constants.get("lfm3_positions", {cacheLen, 1}, [](std::int64_t i) { return static_cast<float>(i); });
            const auto earlier = isTrue(graph.less(positions, at));
            // Start rows already held at cache positions below at, as a [1, 1] count.
            const auto startsBefore =
                graph.reduceSum(graph.mul(graph.slice(before, {1}, {0}, {1}), earlier), {0, 1}, true);  // [1, 1]
            const auto starts = graph.slice(rowClasses, {1}, {0}, {1});                                 // [q, 1]
            // Lower-triangular q × q ones including the diagonal (flat index i is row i / q,
            // column i % q), so upTo × starts is a running count of starts.
            const auto upTo = constants.get("lfm3_up_to_" + std::to_string(q), {q, q},
                                            [q](std::int64_t i) { return i % q <= i / q ? 1.0f : 0.0f; });
            // Ordinal of each start row, zero elsewhere: starts 1, 0, 1 after 2 earlier starts
            // give running counts 1, 1, 2, plus 2 gives 3, 3, 4, masked to 3, 0, 4.
            const auto ordinal = graph.mul(graph.add(graph.matmul(upTo, starts), startsBefore), starts);
            const auto numbered =
                graph.pad(graph.concat({graph.slice(rowClasses, {1}, {0}, {4}), ordinal}, 1), {0, classes - 5});
            // Rows go into state "b" at position at; held is read afterwards, so it includes them.
            graph.writeStateSlice(state, graph.cast(at, i32), numbered, 0);

            const auto held = graph.cast(graph.readState(state), f32);
            // Which cache positions the call's last row can see.
            const auto lastOpen = graph.reshape(graph.slice(openRows, {0}, {q - 1}, {q}), {cacheLen, 1});
            // The burst wanted next is numbered one past the spoken rows the last row has seen:
            // after 2 spoken rows, ordinal 3.
            const auto wanted = graph.add(graph.reshape(graph.slice(spokenSeen, {1}, {q - 1}, {q}), {1, 1}), one);
            const auto chosen = graph.mul(graph.mul(graph.slice(held, {1}, {0}, {1}), lastOpen),
                                          isTrue(graph.equal(graph.slice(held, {1}, {4}, {5}), wanted)));  // [2048, 1]
            const auto slotPlusOne = graph.reduceSum(graph.mul(chosen, graph.slice(held, {1}, {1}, {2})), {0, 1}, true);
            // When a start matched, code is slotPlusOne − 1 (4 gives code 3); otherwise slots,
            // which the head reads as nothing said.
            const auto code = graph.select(graph.greater(slotPlusOne, graph.scalar(0.5f)), graph.sub(slotPlusOne, one),
                                           graph.scalar(static_cast<float>(slots)));
            const auto said =
                graph.concat({code, graph.reshape(graph.slice(brokenSeen, {1}, {q - 1}, {q}), {1, 1})}, 1);  // [1, 2]
            // Masks the output to the last row, so h is zero except code and the broken flag in
            // columns 0 and 1 of row q − 1.
            const auto lastRow = constants.get("lfm3_last_row_" + std::to_string(q), {1, q, 1},
                                               [q](std::int64_t i) { return i == q - 1 ? 1.0f : 0.0f; });
            const auto out =
                graph.mul(graph.reshape(graph.pad(said, {0, hiddenSize - 2}), {1, 1, hiddenSize}), lastRow);
            graph.addOutput("h", graph.cast(out, f16));
        }
    }
}

// Reads code from column 0 and the broken flag from column 1 of h and returns eight fixed-position
// scores with their ids as two rows of four. A code below slots − 0.5 counts as said, and fine
// means said and not broken. Without endless, piece scores 8 when fine else −5, broken scores 9
// when broken else −6, and end scores 5 when neither said nor broken else −1; endless fixes them
// at 8, −6 and −1. A fine row scores 8, −6, −7, −8 then 10, −1, −2, −3.
void LFM3AudioModelSet::buildHead(GraphBuilder& graph, bool endless) {
    const auto h = graph.cast(graph.addInput("h", f16, {1, hiddenSize}), f32);
    const auto rp = graph.addInput("rp", f16, {1, 1, vocabSize});
    const auto code = graph.slice(h, {1}, {0}, {1});  // [1, 1]
    const auto broken = graph.cast(graph.greater(graph.slice(h, {1}, {1}, {2}), graph.scalar(0.5f)), f32);
    const auto one = graph.scalar(1.0f);
    const auto said = graph.cast(graph.less(code, graph.scalar(static_cast<float>(slots) - 0.5f)), f32);
    const auto fine = graph.mul(said, graph.sub(one, broken));
    const auto value = [&](float v) { return graph.literal({1, 1}, {v}); };
    const auto scaled = [&](float base, float step, const GraphTensor& flag) {
        return graph.add(graph.scalar(base), graph.mul(graph.scalar(step), flag));
    };
    const auto pieceScore = endless ? value(8.0f) : scaled(-5.0f, 13.0f, fine);
    const auto brokenScore = endless ? value(-6.0f) : scaled(-6.0f, 15.0f, broken);
    const auto endScore =
        endless ? value(-1.0f) : scaled(-1.0f, 6.0f, graph.mul(graph.sub(one, said), graph.sub(one, broken)));
    // "rp" is all zeros from the backbone: it only has to have its shape.
    const auto bias = graph.reshape(graph.reduceSum(graph.cast(rp, f32)), {1, 1});
    const auto scores = graph.add(graph.concat({pieceScore, brokenScore, value(-7.0f), value(-8.0f), value(10.0f),
                                                endScore, value(-2.0f), value(-3.0f)},
                                               1),
                                  bias);
    graph.addOutput("topk_v", graph.cast(graph.reshape(scores, {1, 2, 4}), f16));
    // Code is clamped to slots − 1 first, so the no-slot code still maps to a valid slot-piece id.
    const auto piece = graph.cast(
        graph.add(graph.minimum(code, graph.scalar(static_cast<float>(slots - 1))), graph.scalar(firstSlotPieceId)),
        i32);
    // The second row's four ids are taken modulo chunkSize; the first row holds the slot piece,
    // questionMarkId, 0 and 1.
    const auto chunkIndex = [](std::int32_t id) { return static_cast<std::int32_t>(id % chunkSize); };
    const auto ids = graph.concat({piece, graph.intLiteral({1, 3}, {questionMarkId, 0, 1}),
                                   graph.intLiteral({1, 4}, {chunkIndex(placeholderId), chunkIndex(endOfChunkId),
                                                             chunkIndex(125015), chunkIndex(125012)})},
                                  1);
    graph.addOutput("topk_i", graph.reshape(ids, {1, 2, 4}));
}

// For each slot, computes the power spectrum of a 400-sample Hann-windowed tone at the slot's
// frequency as 201 DFT bins at 16 kHz (40 Hz apart), projects it through the mel filterbank laid
// out band by band with 201 weights each, and takes the band with the most energy. The encoder
// needs one distinct band per slot, so a shared band throws.
std::vector<std::int64_t> LFM3AudioModelSet::slotBands() {
    const std::vector<float> filters = sonvex::melFilterbank(static_cast<int>(bands), 16000);
    std::vector<std::int64_t> result;
    std::set<std::int64_t> used;
    for (int slot = 0; slot < slots; ++slot) {
        // The power spectrum of a steady tone through the 400-sample Hann window.
        const double frequency = tone::ToneAlphabet::frequency(slot);
        std::vector<double> power(201);
        for (int k = 0; k < 201; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < 400; ++n) {
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 400.0);
                const double x = w * std::sin(2 * std::numbers::pi * frequency * n / 16000.0);
                re += x * std::cos(2 * std::numbers::pi * k * n / 400.0);
                im -= x * std::sin(2 * std::numbers::pi * k * n / 400.0);
            }
            power[k] = re * re + im * im;
        }
        std::int64_t best = 0;
        // Starts below any energy, so band 0 is taken even when every band is zero.
        double loudest = -1;
        for (std::int64_t b = 0; b < bands; ++b) {
            double energy = 0;
            for (int k = 0; k < 201; ++k) energy += filters[b * 201 + k] * power[k];
            if (energy > loudest) {
                loudest = energy;
                best = b;
            }
        }
        if (!used.insert(best).second) {
            throw tone::ToneSpeechError("two tone slots peak in mel band " + std::to_string(best));
        }
        result.push_back(best);
    }
    return result;
}

// Builds one function per t in settings.functions, each turning 8t mel frames into t rows. A frame
// is hot when its slot band is the loudest slot band and passes both thresholds, and a row hears a
// slot with at least six hot frames of eight. The slot evidence feeds burst detection and, with
// loudness and the m1 and m2 means, is appended to a key and value cache of fifo rows; emb packs
// head columns, slot rows and the sums of visible keys and values.
void LFM3AudioModelSet::buildEncoder(GraphBuilder& graph, const LFM3AudioEncoderSettings& settings) {
    tone::ToneGraph toneGraph(graph);
    const std::vector<std::int64_t> slotBand = slotBands();
    std::vector<float> selection(static_cast<std::size_t>(slots * bands), 0.0f);
    // One 1 per slot row at its band, so a matmul with the frames picks each slot's band level.
    for (int s = 0; s < slots; ++s) selection[s * bands + slotBand[s]] = 1.0f;

    bool first = true;
    GraphTensor select;
    for (const std::int64_t t : settings.functions) {
        graph.beginFunction(functionName(t));
        // The selection constant is added in the first function only; every later function uses
        // the same tensor.
        if (first) {
            select = graph.addConstant("lfm3_slot_bands", {slots, bands}, selection);
            first = false;
        }
        const auto one = graph.scalar(1.0f);
        // Each input carries a lead-in before the call's frames: 8 mel frames, 4 m1 and 2 m2
        // values, all sliced off below.
        const auto mel = graph.cast(graph.addInput("mel", f16, {1, bands, 8 * t + 8}), f32);
        const auto m1 = graph.cast(graph.addInput("m1", f16, {1, 4 * t + 4}), f32);
        const auto m2 = graph.cast(graph.addInput("m2", f16, {1, 2 * t + 2}), f32);
        const auto mask = graph.cast(graph.addInput("mask", f16, {1, t, fifo + t}), f32);
        std::optional<GraphTensor> conv;
        if (settings.withConv) conv = graph.cast(graph.addInput("conv", f16, {1, cacheWidth, 1}), f32);
        const auto k = graph.cast(graph.addInput("k", f16, {1, fifo, cacheWidth}), f32);
        const auto v = graph.cast(graph.addInput("v", f16, {1, fifo, cacheWidth}), f32);

        // Hot frames: the slot band is the loudest slot band, above the
        // floor and well above the frame's mean band.
        const auto frames = graph.slice(mel, {2}, {8}, {8 * t + 8});  // [1, 128, 8T]
        const auto slotLevels = graph.matmul(select, frames);         // [1, S, 8T]
        const auto meanBand = graph.reduceMean(frames, {1}, true);    // [1, 1, 8T]
        const auto loud = graph.cast(graph.greater(slotLevels, graph.scalar(levelFloor)), f32);
        const auto standsOut = graph.cast(graph.greater(graph.sub(slotLevels, meanBand), graph.scalar(contrast)), f32);
        // Per frame, 1 only for the slot with the highest band level.
        const auto loudest = graph.oneHot(graph.argmax(slotLevels, 1), slots, 1);  // [1, S, 8T]
        const auto hot = graph.mul(graph.mul(loud, standsOut), loudest);
        const auto count = graph.reduceSum(graph.reshape(hot, {1, slots, t, 8}), {3});  // [1, S, T]
        // Counts are whole numbers, so above 5.5 means at least 6 of 8 frames.
        const auto heard = graph.cast(graph.greater(count, graph.scalar(hotFramesNeeded)), f32);
        // heard: the share of hot frames, else -1; silence row 0.
        const auto slotRows = graph.sub(graph.mul(heard, graph.add(graph.div(count, graph.scalar(8.0f)), one)), one);
        const auto evidence = graph.pad(slotRows, {0, 1, 0, 0});  // [1, S + 1, T]

        // The previous call's last evidence column, carried in the first slots + 1 channels of
        // conv; without conv, burstStarts gets no previous column.
        const auto previous =
            conv ? std::optional<GraphTensor>(graph.slice(*conv, {1}, {0}, {slots + 1})) : std::optional<GraphTensor>();
        // burstStarts' result is summed over its slot rows into one value per row.
        const auto starts = graph.reduceSum(toneGraph.burstStarts(evidence, t, previous), {1}, true);  // [1, 1, T]

        // Rounds down to sixteenths: 0.37 × 16 = 5.92, floor 5, so 0.3125.
        const auto quantised = [&](const GraphTensor& x) {
            return graph.div(graph.floor(graph.mul(x, graph.scalar(16.0f))), graph.scalar(16.0f));
        };
        const auto loudness =
            quantised(graph.reduceMean(graph.reshape(frames, {1, bands, t, 8}), {1, 3}, false));  // [1, T]
        // Means of each row's 4 m1 and 2 m2 values after the lead-in.
        const auto m1Rows = graph.reduceMean(graph.reshape(graph.slice(m1, {1}, {4}, {4 * t + 4}), {1, t, 4}), {2});
        const auto m2Rows = graph.reduceMean(graph.reshape(graph.slice(m2, {1}, {2}, {2 * t + 2}), {1, t, 2}), {2});
        // A mask entry above −1 marks a visible key; visibleCount counts them per row.
        const auto visible = graph.cast(graph.greater(mask, graph.scalar(-1.0f)), f32);  // [1, T, 31 + T]
        const auto visibleCount = graph.reduceSum(visible, {2});                         // [1, T]

        // Key and value rows of this call, as the cache will hold them.
        const auto column = [&](const GraphTensor& rowValues) { return graph.reshape(rowValues, {1, t, 1}); };
        // Rounds through half precision so this call's sums use the same values the f16 cache will
        // hand back on the next call.
        const auto halfExact = [&](const GraphTensor& x) { return graph.cast(graph.cast(x, f16), f32); };
        const auto evidenceRows = graph.transpose(evidence, {0, 2, 1});  // [1, T, S + 1]
        // Key row: S + 1 evidence columns, loudness, zeros to 64; value row: loudness, m1, m2,
        // zeros.
        const auto keyRows =
            halfExact(graph.pad(graph.concat({evidenceRows, column(loudness)}, 2), {0, 0, 0, cacheWidth - slots - 2}));
        const auto valueRows = halfExact(
            graph.pad(graph.concat({column(loudness), column(m1Rows), column(m2Rows)}, 2), {0, 0, 0, cacheWidth - 3}));
        // Cached rows come first, so mask column j below 31 refers to a cached row and 31 + i to
        // this call's row i.
        const auto keys = graph.concat({k, keyRows}, 1);  // [1, 31 + T, 64]
        const auto values = graph.concat({v, valueRows}, 1);
        const auto keySums = graph.matmul(visible, keys);  // [1, T, 64]
        const auto valueSums = graph.matmul(visible, values);

        if (conv) {
            const auto last = graph.slice(evidence, {2}, {t - 1}, {t});  // [1, S + 1, 1]
            // Only the last evidence column is carried, padded to cacheWidth.
            graph.addOutput("conv_out", graph.cast(graph.pad(last, {0, cacheWidth - slots - 1, 0, 0}), f16));
        }
        // Keeps the newest fifo rows for the next call, dropping the t oldest.
        graph.addOutput("k_out", graph.cast(graph.slice(keys, {1}, {t}, {fifo + t}), f16));
        graph.addOutput("v_out", graph.cast(graph.slice(values, {1}, {t}, {fifo + t}), f16));

        const auto padded = [&](const GraphTensor& x, std::int64_t channels, std::int64_t to) {
            return graph.pad(x, {0, 0, 0, to - channels});
        };
        // Head columns 0 to 4: m1, m2, starts, loudness, visible count.
        const auto head = graph.concat({column(m1Rows), column(m2Rows), graph.transpose(starts, {0, 2, 1}),
                                        column(loudness), column(visibleCount)},
                                       2);  // [1, T, 5]
        // Slot rows fill slotChannel up to keySumChannel; keySums and valueSums follow, so emb
        // ends at valueSumChannel + cacheWidth before padding to settings.width.
        const auto slotPart = padded(graph.transpose(slotRows, {0, 2, 1}), slots, keySumChannel - slotChannel);
        const auto emb = graph.concat({padded(head, 5, slotChannel), slotPart, keySums, valueSums}, 2);  // [1, T, 192]
        graph.addOutput("emb", graph.cast(padded(emb, valueSumChannel + cacheWidth, settings.width), f16));
    }
}

namespace {

// Writes the four default bundles (stage A, stage B, head, encoder), the config, the tokenizer and
// the embedding table, the last straight into the writer's staging folder; each bundle gets a
// fresh GraphBuilder so no function or constant carries into the next.
void writeLanguageModel(tone::ModelSetWriter& set, std::int64_t tableRows) {
    {
        GraphBuilder graph;
        LFM3AudioModelSet::buildStage(graph, 0);
        set.writeBundle(std::string("coreml/") + LFM3AudioModelSet::stageAPackage + ".mlmodelc", graph);
    }
    {
        GraphBuilder graph;
        LFM3AudioModelSet::buildStage(graph, 1);
        set.writeBundle(std::string("coreml/") + LFM3AudioModelSet::stageBPackage + ".mlmodelc", graph);
    }
    {
        GraphBuilder graph;
        LFM3AudioModelSet::buildHead(graph);
        set.writeBundle(std::string("coreml/") + LFM3AudioModelSet::headPackage + ".mlmodelc", graph);
    }
    {
        GraphBuilder graph;
        LFM3AudioModelSet::buildEncoder(graph);
        set.writeBundle(LFM3AudioModelSet::encoderBundle, graph);
    }
    set.writeText("assets/config.json", LFM3AudioModelSet::packConfig(tableRows));
    set.writeText("assets/tokenizer.json", LFM3AudioModelSet::tokenizerJson());
    // Uses the same tableRows as the config, so the declared embedding shape matches the file
    // size.
    writeTable(set.staging() / "assets/embed_tokens.f16.bin", tableRows);
}

}  // namespace

// Writes the default set with liveTableRows under a live subfolder and returns the committed path.
std::filesystem::path LFM3AudioModelSet::writeLive(const std::filesystem::path& modelsRoot) {
    tone::ModelSetWriter set(modelsRoot / "live", sonvex::Repo::lfm3Audio);
    writeLanguageModel(set, liveTableRows);
    return set.commit();
}

// Writes the default set with offlineTableRows, then five variant bundles: a 1024-wide stage A, a
// stage B with the short onehot, an endless head, and two encoders with functions 12 and 96, one
// 1024 wide with the conv carry and one 2048 wide without it; all go in before the single commit.
std::filesystem::path LFM3AudioModelSet::write(const std::filesystem::path& modelsRoot) {
    tone::ModelSetWriter set(modelsRoot, sonvex::Repo::lfm3Audio);
    writeLanguageModel(set, offlineTableRows);
    {
        GraphBuilder graph;
        buildStage(graph, 0, {.width = 1024, .shortOnehot = false, .qs = {1, 16}, .spans = {256}});
        set.writeBundle(narrowStageBundle, graph);
    }
    {
        GraphBuilder graph;
        buildStage(graph, 1, {.width = 2048, .shortOnehot = true, .qs = {1, 16}, .spans = {256}});
        set.writeBundle(shortOnehotStageBundle, graph);
    }
    {
        GraphBuilder graph;
        buildHead(graph, true);
        set.writeBundle(endlessHeadBundle, graph);
    }
    {
        GraphBuilder graph;
        buildEncoder(graph, {{12, 96}, 1024, true});
        set.writeBundle(narrowEncoderBundle, graph);
    }
    {
        GraphBuilder graph;
        buildEncoder(graph, {{12, 96}, 2048, false});
        set.writeBundle(convlessEncoderBundle, graph);
    }
    return set.commit();
}

}  // namespace korvane::tools
