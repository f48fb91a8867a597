#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

/// The LFM3-Audio pack configuration ("assets/config.json"): how the
/// language model's backbone is cut into stage packages, each with named
/// functions per prompt length, plus the head package, the embedding table
/// and the backbone's geometry. A plain value, immutable after loading.
struct LFM3AudioPackConfig {
    struct Rope {
        double theta = 0;
        std::int64_t pairs = 0;
        bool operator==(const Rope&) const = default;
    };
    struct Embedding {
        std::string file;
        std::vector<std::int64_t> shape;  // [rows, columns]
        bool operator==(const Embedding&) const = default;
    };
    struct Function {
        std::string name;
        std::int64_t q = 0;
        std::optional<std::int64_t> span;
        std::string role;
        std::optional<std::vector<std::string>> calls;
        bool operator==(const Function&) const = default;
    };
    struct Stage {
        std::string package;
        std::vector<Function> functions;
        bool operator==(const Stage&) const = default;
    };
    struct Prefill {
        std::vector<std::int64_t> buckets;
        bool padFirst = false;
        bool operator==(const Prefill&) const = default;
    };
    struct TopK {
        std::int64_t k = 0;
        std::int64_t chunks = 0;
        std::int64_t chunkSize = 0;
        bool operator==(const TopK&) const = default;
    };
    struct Head {
        std::string package;
        bool operator==(const Head&) const = default;
    };
    /// One backbone function: q query positions per call over `span` cache
    /// positions, and the function to call in each stage.
    struct FunctionPlan {
        std::int64_t q = 0;
        std::int64_t span = 0;
        std::vector<std::string> calls;
        bool operator==(const FunctionPlan&) const = default;
    };

    std::int64_t hiddenSize = 0;
    std::int64_t vocabSize = 0;
    std::int64_t headDim = 0;
    std::int64_t cacheLen = 0;
    std::int64_t fifoLen = 0;
    std::int64_t slidingWindow = 0;
    std::map<std::string, Rope> rope;
    Embedding embedding;
    std::vector<Stage> stages;
    Prefill prefill;
    std::optional<TopK> topk;
    Head head;

    bool operator==(const LFM3AudioPackConfig&) const = default;

    /// Reads and validates the file. A missing file fails with
    /// LFM3AudioError::modelNotFound(<file name>); read and JSON decoding
    /// errors pass on unchanged; a geometry this recogniser cannot run fails
    /// with LFM3AudioError::invalidModel("unexpected backbone pack config"),
    /// and a size past its bound as checkSizes() says.
    static LFM3AudioPackConfig load(const std::filesystem::path& url);
    /// Decodes and validates the JSON text (what load() does after reading).
    static LFM3AudioPackConfig decode(std::string_view json);

    /// Throws LFM3AudioError::invalidModel("unexpected backbone pack config:
    /// <field> <value> is outside <lowest> ... <highest>") for a size the
    /// backbone would allocate or multiply by before any model is read:
    /// vocab_size, head_dim (2 up to the hidden size, and even: "head_dim
    /// <value> is not even"), cache_len, fifo_len, sliding_window (at least
    /// 1), topk.chunk_size (at most vocab_size) and each function's q and
    /// span. decode() runs it; so does the backbone.
    void checkSizes() const;

    /// The backbone's functions: the last stage's "prefill" and "decode"
    /// functions in file order, one entry per distinct call list.
    std::vector<FunctionPlan> functionPlans() const;

    /// The JSON form, keys as in the file; absent optional values are left out.
    std::string encoded() const;

    /// A package name as it is looked up under "coreml/": without its
    /// path extension.
    static std::string packageBaseName(std::string_view package);
};

}  // namespace sonvex
