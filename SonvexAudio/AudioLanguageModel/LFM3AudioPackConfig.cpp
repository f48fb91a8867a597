/*
 * Turns the backbone pack configuration JSON into an LFM3AudioPackConfig and back again. decode
 * parses the text, and decodeConfig reads each field, failing through the JSON reader on missing
 * or mistyped members. isRunnable then checks the model's shape and that every package name is a
 * single path component. checkSizes bounds the numeric fields, so later products of sizes fit in
 * 64 bits. functionPlans derives unique stage call lists from the last stage's prefill and decode
 * functions. encoded writes the same keys back.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioPackConfig.hpp"

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"
#include "Platform/System/FileContents.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace sonvex {

using platform::json::Reader;

namespace {

// span and calls are optional and stay nullopt when absent; the other members are required.
LFM3AudioPackConfig::Function decodeFunction(const Reader& reader) {
    LFM3AudioPackConfig::Function function;
    function.name = reader.get<std::string>("name");
    function.q = reader.get<std::int64_t>("q");
    function.span = reader.getOptional<std::int64_t>("span");
    function.role = reader.get<std::string>("role");
    function.calls = reader.getOptional<std::vector<std::string>>("calls");
    return function;
}

LFM3AudioPackConfig decodeConfig(const Reader& top) {
    LFM3AudioPackConfig config;
    config.hiddenSize = top.get<std::int64_t>("hidden_size");
    config.vocabSize = top.get<std::int64_t>("vocab_size");
    config.headDim = top.get<std::int64_t>("head_dim");
    config.cacheLen = top.get<std::int64_t>("cache_len");
    config.fifoLen = top.get<std::int64_t>("fifo_len");
    config.slidingWindow = top.get<std::int64_t>("sliding_window");

    const Reader rope = top.member("rope");
    // Each rope member's name becomes a map key. The child reader's coding path gains that name,
    // so a bad theta or pairs value is reported at its own entry.
    if (!rope.isObject()) rope.fail(platform::json::DecodingError::Kind::typeMismatch, "Expected a dictionary");
    for (const auto& [name, value] : rope.value().items()) {
        auto path = rope.codingPath();
        path.push_back({name, std::nullopt});
        const Reader entry(value, std::move(path));
        config.rope[name] = {entry.get<double>("theta"), entry.get<std::int64_t>("pairs")};
    }

    const Reader embedding = top.member("embedding");
    config.embedding = {embedding.get<std::string>("file"), embedding.get<std::vector<std::int64_t>>("shape")};

    for (const Reader& stage : top.member("stages").elements()) {
        LFM3AudioPackConfig::Stage decoded;
        decoded.package = stage.get<std::string>("package");
        for (const Reader& function : stage.member("functions").elements()) {
            decoded.functions.push_back(decodeFunction(function));
        }
        config.stages.push_back(std::move(decoded));
    }

    const Reader prefill = top.member("prefill");
    config.prefill = {prefill.get<std::vector<std::int64_t>>("buckets"), prefill.get<bool>("pad_first")};

    // An absent topk leaves nullopt; when topk is present, k, chunks and chunk_size are all
    // required.
    if (const auto topk = top.optionalMember("topk")) {
        config.topk = LFM3AudioPackConfig::TopK{topk->get<std::int64_t>("k"), topk->get<std::int64_t>("chunks"),
                                                topk->get<std::int64_t>("chunk_size")};
    }
    config.head = {top.member("head").get<std::string>("package")};
    return config;
}

// A package name from the downloaded file becomes "coreml/" + name +
// ".mlmodelc": only a single plain path component stays inside the folder.
bool isPlainComponent(const std::string& name) {
    // The three-character string covers slash, backslash and NUL. For example, "../x" fails on the
    // slash, and "." and ".." are rejected outright.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool isRunnable(const LFM3AudioPackConfig& config) {
    // hiddenSize must be exactly 2048, and both the "full" and "sliding" rope entries must be
    // present.
    if (config.hiddenSize != 2048 || !config.rope.contains("full") || !config.rope.contains("sliding") ||
        config.stages.empty()) {
        return false;
    }
    // What the backbone divides by or counts down with: a chunk of no
    // positions never ends a prompt, and mask rows cannot be shorter than a chunk.
    if (config.fifoLen < 0) return false;
    // An empty bucket list passes; any bucket below 1 fails.
    for (const std::int64_t bucket : config.prefill.buckets) {
        if (bucket < 1) return false;
    }
    for (const auto& stage : config.stages) {
        // Names are checked after the extension is stripped, since that stripped name is what the
        // loader appends to "coreml/".
        if (!isPlainComponent(LFM3AudioPackConfig::packageBaseName(stage.package))) return false;
        for (const auto& function : stage.functions) {
            if (function.q < 1) return false;
        }
    }
    return isPlainComponent(LFM3AudioPackConfig::packageBaseName(config.head.package));
}

// Far beyond any attention cache or chunk, yet small enough that every
// product the backbone forms with them (q × hidden size, q × (fifo_len + q),
// q × head_dim) stays well inside 64 bits.
constexpr std::int64_t maxPositions = std::int64_t{1} << 24;
// Far beyond any language model's vocabulary; the head's "rp" input holds
// one value per entry.
constexpr std::int64_t maxVocabulary = std::int64_t{1} << 24;

// Both bounds are inclusive. Example: cache_len 0 throws "cache_len 0 is outside 1 ... 16777216".
void requireWithin(std::int64_t value, std::int64_t lowest, std::int64_t highest, const std::string& field) {
    if (value < lowest || value > highest) {
        throw LFM3AudioError::invalidModel("unexpected backbone pack config: " + field + " " + std::to_string(value) +
                                           " is outside " + std::to_string(lowest) + " ... " + std::to_string(highest));
    }
}

}  // namespace

void LFM3AudioPackConfig::checkSizes() const {
    requireWithin(vocabSize, 1, maxVocabulary, "vocab_size");
    // A head is never wider than the hidden vectors it is cut from, and its
    // rotary tables turn it in pairs of columns: a head of no pair would run
    // every position unrotated and read back as noise.
    requireWithin(headDim, 2, hiddenSize, "head_dim");
    // A hidden size of 2048 admits head_dim 3 by range, but it fails here.
    if (headDim % 2 != 0) {
        throw LFM3AudioError::invalidModel("unexpected backbone pack config: head_dim " + std::to_string(headDim) +
                                           " is not even");
    }
    requireWithin(cacheLen, 1, maxPositions, "cache_len");
    // Unlike cache_len, a fifo_len of 0 is allowed.
    requireWithin(fifoLen, 0, maxPositions, "fifo_len");
    // A window of no positions closes every sliding mask row.
    requireWithin(slidingWindow, 1, maxPositions, "sliding_window");
    // chunk_size must lie between 1 and vocab_size.
    if (topk) requireWithin(topk->chunkSize, 1, vocabSize, "topk.chunk_size");
    for (const auto& stage : stages) {
        for (const auto& function : stage.functions) {
            requireWithin(function.q, 1, maxPositions, "q of function " + function.name);
            if (function.span) requireWithin(*function.span, 1, maxPositions, "span of function " + function.name);
        }
    }
}

LFM3AudioPackConfig LFM3AudioPackConfig::load(const std::filesystem::path& url) {
    std::error_code error;
    // A missing file is reported by its file name alone; a filesystem error during the check
    // counts as missing.
    if (!std::filesystem::exists(url, error)) throw LFM3AudioError::modelNotFound(url.filename().string());
    return decode(platform::readFileContents(url));
}

LFM3AudioPackConfig LFM3AudioPackConfig::decode(std::string_view json) {
    const nlohmann::json document = platform::json::parse(json);
    LFM3AudioPackConfig config = decodeConfig(Reader(document));
    // isRunnable runs first, so checkSizes bounds head_dim against a hidden size already fixed at
    // 2048.
    if (!isRunnable(config)) throw LFM3AudioError::invalidModel("unexpected backbone pack config");
    config.checkSizes();
    return config;
}

// Only the last stage's functions are scanned. Missing calls default to the function's own name
// once per stage, and span defaults to cacheLen. Plans whose joined call list repeats an earlier
// one are dropped, keeping the first. Example: three stages, with "p" (q 64) and no calls, give
// {"p","p","p"}, signature "p|p|p".
std::vector<LFM3AudioPackConfig::FunctionPlan> LFM3AudioPackConfig::functionPlans() const {
    std::vector<FunctionPlan> plans;
    if (stages.empty()) return plans;
    std::set<std::string> signatures;
    for (const auto& function : stages.back().functions) {
        if (function.role != "prefill" && function.role != "decode") continue;
        std::vector<std::string> calls =
            function.calls.value_or(std::vector<std::string>(stages.size(), function.name));
        std::string signature;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (i > 0) signature += '|';
            signature += calls[i];
        }
        if (!signatures.insert(signature).second) continue;
        plans.push_back({function.q, function.span.value_or(cacheLen), std::move(calls)});
    }
    return plans;
}

// Keys match decodeConfig's, so decode(encoded()) reads the same fields. span, calls and topk are
// written only when set.
std::string LFM3AudioPackConfig::encoded() const {
    nlohmann::json top = nlohmann::json::object();
    top["hidden_size"] = hiddenSize;
    top["vocab_size"] = vocabSize;
    top["head_dim"] = headDim;
    top["cache_len"] = cacheLen;
    top["fifo_len"] = fifoLen;
    top["sliding_window"] = slidingWindow;
    nlohmann::json ropes = nlohmann::json::object();
    for (const auto& [name, entry] : rope) ropes[name] = {{"theta", entry.theta}, {"pairs", entry.pairs}};
    top["rope"] = std::move(ropes);
    top["embedding"] = {{"file", embedding.file}, {"shape", embedding.shape}};
    nlohmann::json stageList = nlohmann::json::array();
    for (const auto& stage : stages) {
        nlohmann::json functionList = nlohmann::json::array();
        for (const auto& function : stage.functions) {
            nlohmann::json entry = {{"name", function.name}, {"q", function.q}, {"role", function.role}};
            if (function.span) entry["span"] = *function.span;
            if (function.calls) entry["calls"] = *function.calls;
            functionList.push_back(std::move(entry));
        }
        stageList.push_back({{"package", stage.package}, {"functions", std::move(functionList)}});
    }
    top["stages"] = std::move(stageList);
    top["prefill"] = {{"buckets", prefill.buckets}, {"pad_first", prefill.padFirst}};
    if (topk) top["topk"] = {{"k", topk->k}, {"chunks", topk->chunks}, {"chunk_size", topk->chunkSize}};
    top["head"] = {{"package", head.package}};
    return platform::json::writeLine(top);
}

// Only the last extension is removed: "Stage0.mlpackage" becomes "Stage0", and "a.b.c" becomes
// "a.b". A name with no extension comes back unchanged.
std::string LFM3AudioPackConfig::packageBaseName(std::string_view package) {
    const std::filesystem::path path{std::string(package)};
    if (!path.has_extension()) return std::string(package);
    const std::string extension = path.extension().string();
    return std::string(package.substr(0, package.size() - extension.size()));
}

}  // namespace sonvex
