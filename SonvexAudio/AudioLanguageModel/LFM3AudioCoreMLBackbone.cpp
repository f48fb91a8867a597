/*
 * Runs a language model that is split into stage models on the platform ML runtime. The
 * constructor checks the pack config, looks up each function plan's stage models in the map, sizes
 * the arrays those stages share and the head's inputs and top-k outputs, and then creates one
 * state per decode stage. forward splits the feed's rows into bucket-sized chunks. For each chunk
 * it picks the smallest function whose span covers the chunk, writes the embeddings, rotary
 * tables, masks and positions into the shared arrays, and runs the stages in order, each stage's h
 * becoming the next stage's x. The last row's hidden vector is copied into the head, whose top-k
 * scores choose the token. slot_ and nPad_ carry the sequence position across calls until reset,
 * and a mutex makes the public operations run one at a time.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioCoreMLBackbone.hpp"

#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLState.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sonvex {

using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Value that writeInputs stores at the current slot of the onehot tensor; every other position of
// that tensor is zeroed.
constexpr std::uint16_t halfOne = 0x3C00;

// Throws unless `size` values can hold rows × width. Dividing size by width, instead of
// multiplying, keeps large counts from overflowing. For example, with size 10 and width 4, 10 / 4
// = 2, so 2 rows pass and 3 rows throw; a width of 0 accepts any non-negative row count.
void requireRoom(std::size_t size, std::int64_t rows, std::int64_t width, const char* what) {
    if (rows < 0 || width < 0 || (width > 0 && rows > static_cast<std::int64_t>(size) / width)) {
        throw std::invalid_argument(std::string(what) + " of " + std::to_string(size) + " values cannot hold " +
                                    std::to_string(rows) + " rows of " + std::to_string(width));
    }
}

// Views the array's storage as count() raw 16-bit values; materialize checks that the arrays
// passed here are float16.
std::span<std::uint16_t> halves(MLMultiArray& array) {
    return {array.data<std::uint16_t>(), static_cast<std::size_t>(array.count())};
}

// Returns null for an absent name, so that inputs a model does not declare are simply skipped.
MLMultiArray* find(const LFM3AudioArrays& arrays, std::string_view name) {
    const auto found = arrays.find(name);
    return found == arrays.end() ? nullptr : found->second.get();
}

std::string sizeMessage(const std::string& name, std::int64_t count, std::int64_t expected) {
    return "tensor " + name + " holds " + std::to_string(count) + " values, expected " + std::to_string(expected);
}

}  // namespace

// Entry i is theta^(-2i/headDim) for i < pairs, and 0 otherwise, so those dimensions get angle 0
// (cosine 1, sine 0) at every position. For example, headDim 8, theta 10000 and pairs 2 give 1,
// 0.1, 0, 0.
LFM3AudioRope LFM3AudioRope::make(const LFM3AudioPackConfig::Rope& rope, std::int64_t headDim) {
    LFM3AudioRope result{headDim, {}};
    // A headDim of 0 or 1 leaves the table empty; writeRotary and materialize then skip the rotary
    // tables.
    if (headDim <= 1) return result;
    const float theta = static_cast<float>(rope.theta);
    for (std::int64_t i = 0; i < headDim / 2; ++i) {
        result.invFreq.push_back(
            i < rope.pairs ? 1.0f / std::pow(theta, static_cast<float>(2 * i) / static_cast<float>(headDim)) : 0.0f);
    }
    return result;
}

namespace LFM3AudioBackboneInputs {

// Query row i sits at absolute position slotStart + i. It opens keys from `first` up to min(keys -
// 1, query) and closes the rest, which makes the mask causal. Once a query is past the padding
// prefix, keys below nPad are closed. For example, with nPad 3, keys 8 and slotStart 0, row 4
// opens keys 3 and 4, while row 1 (itself padding) opens keys 0 and 1.
void writeGlobalMask(std::span<std::uint16_t> mask, std::int64_t q, std::int64_t keys, std::int64_t slotStart,
                     std::int64_t nPad) {
    requireRoom(mask.size(), q, keys, "global mask");
    // With no keys there is nothing to write; requireRoom has already accepted an empty row width.
    if (keys <= 0) return;
    for (std::int64_t i = 0; i < q; ++i) {
        const std::int64_t query = slotStart + i;
        const auto row = mask.subspan(static_cast<std::size_t>(i * keys), static_cast<std::size_t>(keys));
        std::fill(row.begin(), row.end(), closed);
        const std::int64_t first = nPad >= 1 && query >= nPad ? nPad : 0;
        const std::int64_t last = std::min(keys - 1, query);
        for (std::int64_t key = first; key <= last; ++key) row[static_cast<std::size_t>(key)] = 0;
    }
}

// Each row holds fifoLen cached keys followed by the q new ones, so column j is absolute key
// slotStart - fifoLen + j. For example, with fifoLen 4, q 2, slotStart 10 and window 4, the keys
// are 6 to 11. Query 10 opens keys 7 to 10 (10 - 6 = 4 is not below the window), and query 11
// opens keys 8 to 11.
void writeSlidingMask(std::span<std::uint16_t> mask, std::int64_t q, std::int64_t fifoLen, std::int64_t slidingWindow,
                      std::int64_t slotStart, std::int64_t nPad) {
    // Negative sizes are rejected before the width is summed, because a negative fifoLen plus q
    // could still give a width that requireRoom accepts.
    if (fifoLen < 0 || q < 0) throw std::invalid_argument("sliding mask of a negative size");
    const std::int64_t width = fifoLen + q;
    requireRoom(mask.size(), q, width, "sliding mask");
    for (std::int64_t i = 0; i < q; ++i) {
        const std::int64_t query = slotStart + i;
        for (std::int64_t j = 0; j < width; ++j) {
            const std::int64_t key = slotStart - fifoLen + j;
            const bool open = key >= 0 && key <= query && query - key < slidingWindow &&
                              (nPad == 0 || (key < nPad) == (query < nPad));
            mask[static_cast<std::size_t>(i * width + j)] = open ? 0 : closed;
        }
    }
}

// Subtracting nPad puts the first real token at rotary position 0, so padding rows get negative
// positions. Each frequency's value is written at j and again at j + half, so the two halves of
// every row repeat each other.
void writeRotary(std::span<std::uint16_t> cosines, std::span<std::uint16_t> sines, const LFM3AudioRope& rope,
                 std::int64_t q, std::int64_t slotStart, std::int64_t nPad) {
    const std::int64_t headDim = rope.headDim;
    if (headDim <= 1) return;
    const std::int64_t half = headDim / 2;
    // invFreq is indexed up to half - 1; make always builds exactly headDim / 2 entries.
    if (static_cast<std::int64_t>(rope.invFreq.size()) < half) throw std::invalid_argument("rotary table too short");
    requireRoom(cosines.size(), q, headDim, "cosine table");
    requireRoom(sines.size(), q, headDim, "sine table");
    for (std::int64_t i = 0; i < q; ++i) {
        const auto position = static_cast<float>(slotStart + i - nPad);
        for (std::int64_t j = 0; j < half; ++j) {
            const float angle = rope.invFreq[static_cast<std::size_t>(j)] * position;
            const std::uint16_t c = platform::ml::floatToHalfBits(std::cos(angle));
            const std::uint16_t s = platform::ml::floatToHalfBits(std::sin(angle));
            const auto at = static_cast<std::size_t>(i * headDim + j);
            cosines[at] = c;
            cosines[at + static_cast<std::size_t>(half)] = c;
            sines[at] = s;
            sines[at + static_cast<std::size_t>(half)] = s;
        }
    }
}

// Fills `plan` with chunks that together cover `count` feed rows, starting at `slot`.
void planChunks(std::int64_t count, const std::vector<std::int64_t>& buckets, bool padFirst, std::int64_t slot,
                std::vector<LFM3AudioChunk>& plan) {
    plan.clear();
    // An empty plan makes forward throw "no backbone call".
    if (buckets.empty() || count <= 0) return;
    // Callers hand in distinct sizes, largest first; anything else is put in that order here.
    if (!std::is_sorted(buckets.begin(), buckets.end(), std::greater<>()) ||
        std::adjacent_find(buckets.begin(), buckets.end()) != buckets.end() || buckets.back() < 1) {
        // Normalises a copy (descending, distinct, at least 1) and recurses once, since the copy
        // passes the check. If every bucket is below 1, the copy is empty and the plan stays
        // empty.
        std::vector<std::int64_t> sorted(buckets);
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        while (!sorted.empty() && sorted.back() < 1) sorted.pop_back();
        planChunks(count, sorted, padFirst, slot, plan);
        return;
    }
    // At slot 0 with padding allowed, the remainder count % largest goes first, left-padded up to
    // the smallest bucket that holds it, and whole largest buckets follow. For example, count 70
    // with buckets {64, 16, 8} gives {0, 8, 2} (2 padding slots plus 6 rows) and then {8, 64, 0}.
    if (padFirst && slot == 0) {
        const std::int64_t largest = buckets.front();
        const std::int64_t rest = count % largest;
        std::int64_t start = 0;
        if (rest > 0) {
            std::int64_t bucket = largest;
            for (const std::int64_t b : buckets) {
                // Because the buckets are descending, the last match is the smallest bucket at
                // least as large as the remainder; the largest bucket always qualifies, since rest
                // < largest.
                if (b >= rest) bucket = b;
            }
            plan.push_back({0, bucket, bucket - rest});
            start = bucket;
        }
        for (std::int64_t i = 0; i < count / largest; ++i) {
            plan.push_back({start, largest, 0});
            start += largest;
        }
        return;
    }
    // Otherwise the plan is greedy from the current slot: as many chunks of each bucket as fit,
    // largest first, then any leftover rows as single-row chunks. For example, count 27 at slot 5
    // with buckets {16, 8} gives {5, 16}, {21, 8}, and then q=1 chunks at slots 29, 30 and 31.
    std::int64_t start = slot;
    std::int64_t remaining = count;
    for (const std::int64_t bucket : buckets) {
        while (remaining >= bucket) {
            plan.push_back({start, bucket, 0});
            start += bucket;
            remaining -= bucket;
        }
    }
    // These q=1 chunks depend on the decode function that the constructor requires.
    for (; remaining > 0; --remaining) plan.push_back({start++, 1, 0});
}

}  // namespace LFM3AudioBackboneInputs

// One stage of a function: its model, an input record over the function's shared arrays, options
// that bind the outputs held here, and the h output that feeds the next stage.
struct LFM3AudioCoreMLBackbone::Stage {
    std::shared_ptr<MLModel> model;
    std::unique_ptr<LFM3AudioInputs> inputs;
    platform::ml::MLPredictionOptions options;
    LFM3AudioArrays outputs;
    std::shared_ptr<MLMultiArray> h;
};

// One compiled function for chunks of q rows, usable up to `span` positions. stageCount is known
// before loading. pending holds unresolved models until materialize, which then clears it.
struct LFM3AudioCoreMLBackbone::Function {
    std::int64_t q = 0;
    std::int64_t span = 0;
    std::size_t stageCount = 0;
    std::vector<Stage> stages;
    LFM3AudioArrays shared;
    std::optional<std::vector<LFM3AudioStageModel>> pending;
    // The shared arrays the backbone writes, found once.
    MLMultiArray* x = nullptr;
    MLMultiArray* maskG = nullptr;
    MLMultiArray* maskS = nullptr;
    MLMultiArray* cosG = nullptr;
    MLMultiArray* sinG = nullptr;
    MLMultiArray* cosS = nullptr;
    MLMultiArray* sinS = nullptr;
    MLMultiArray* writePos = nullptr;
    MLMultiArray* onehot = nullptr;
};

LFM3AudioCoreMLBackbone::LFM3AudioCoreMLBackbone(const LFM3AudioPackConfig& config, LFM3AudioEmbeddingTable embedding,
                                                 const LFM3AudioStageMap& stages, std::shared_ptr<MLModel> head)
    : config_(config), embedding_(std::move(embedding)) {
    // Before the rotary tables or any input array is sized from them.
    config_.checkSizes();
    // A record built by default or only in part holds no head.
    if (!head) throw LFM3AudioError::invalidModel("No model: head");
    // Both attention kinds need a rotary table.
    const auto full = config_.rope.find("full");
    const auto sliding = config_.rope.find("sliding");
    if (full == config_.rope.end() || sliding == config_.rope.end()) {
        throw LFM3AudioError::invalidModel("pack config has no RoPE tables");
    }
    // Embedding rows are written straight into x, whose rows are hiddenSize wide.
    if (embedding_.hidden() != config_.hiddenSize) {
        throw LFM3AudioError::invalidModel("embedding width " + std::to_string(embedding_.hidden()) +
                                           " is not the hidden size " + std::to_string(config_.hiddenSize));
    }
    ropeFull_ = LFM3AudioRope::make(full->second, config_.headDim);
    ropeSliding_ = LFM3AudioRope::make(sliding->second, config_.headDim);

    // Stage j of a plan is looked up under the key "j:" followed by its call name; for example,
    // calls {"a", "b"} look up "0:a" and "1:b".
    for (const auto& plan : config_.functionPlans()) {
        std::vector<LFM3AudioStageModel> models;
        for (std::size_t j = 0; j < plan.calls.size(); ++j) {
            const auto found = stages.find(std::to_string(j) + ":" + plan.calls[j]);
            if (found == stages.end()) {
                throw LFM3AudioError::modelNotFound("backbone stage " + std::to_string(j) + " function " +
                                                    plan.calls[j]);
            }
            models.push_back(found->second);
        }
        auto function = std::make_unique<Function>();
        function->q = plan.q;
        function->span = plan.span;
        function->stageCount = models.size();
        // If any stage model is deferred, the whole function waits for prepare or functionFor to
        // load it; otherwise it is loaded now.
        const bool deferred = std::any_of(models.begin(), models.end(), [](const auto& m) { return m.isDeferred(); });
        function->pending = std::move(models);
        if (!deferred) materialize(*function);
        functions_[plan.q].push_back(std::move(function));
    }
    // A q=1 function is required for the single-row chunks of planChunks and for creating the
    // states.
    const auto decode = functions_.find(1);
    if (decode == functions_.end() || decode->second.empty()) {
        throw LFM3AudioError::invalidModel("pack has no decode function");
    }
    for (auto& [q, list] : functions_) {
        // Sorting by ascending span lets functionFor take the first function that fits; the stable
        // sort keeps config order among equal spans.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->span < b->span; });
    }
    // runStages indexes states_ by stage number, and states_ is built from the decode function.
    // Rejecting a function with more stages than decode keeps every states_[i] in range.
    decodeStages_ = decode->second.front()->stageCount;
    for (const auto& [q, list] : functions_) {
        for (const auto& function : list) {
            if (function->stageCount > decodeStages_) {
                throw LFM3AudioError::invalidModel("function of q " + std::to_string(q) + " has " +
                                                   std::to_string(function->stageCount) +
                                                   " stages, the decode function " + std::to_string(decodeStages_));
            }
        }
    }

    // Normalised the same way planChunks does, so forward passes buckets that are already ordered
    // and the recursion there is avoided.
    buckets_ = config_.prefill.buckets;
    std::sort(buckets_.begin(), buckets_.end(), std::greater<>());
    buckets_.erase(std::unique(buckets_.begin(), buckets_.end()), buckets_.end());
    while (!buckets_.empty() && buckets_.back() < 1) buckets_.pop_back();

    head_ = std::move(head);
    // The head's "h" input receives one hidden row before every head prediction.
    LFM3AudioArrays headArrays = zeroInputs(head_->modelDescription());
    const auto hidden = headArrays.find("h");
    if (hidden == headArrays.end()) throw LFM3AudioError::invalidModel("missing tensor h");
    headHidden_ = hidden->second;
    // The head's h must hold exactly one float16 row of hiddenSize values.
    if (headHidden_->count() != config_.hiddenSize || headHidden_->dataType() != MLMultiArrayDataType::float16) {
        throw LFM3AudioError::invalidModel(sizeMessage("h", headHidden_->count(), config_.hiddenSize));
    }
    // A head that declares "rp" for another vocabulary would fail only at its
    // first prediction.
    if (const auto declared = headArrays.find("rp");
        declared != headArrays.end() && declared->second->count() != config_.vocabSize) {
        throw LFM3AudioError::invalidModel("vocab_size " + std::to_string(config_.vocabSize) + " is not the head's: " +
                                           sizeMessage("rp", declared->second->count(), config_.vocabSize));
    }
    // "rp" is replaced, or added if undeclared, with a fresh zero array of shape 1 × 1 ×
    // vocabSize.
    headArrays.insert_or_assign("rp", makeArray({1, 1, config_.vocabSize}, 0.0f));
    headInputs_ = std::make_unique<LFM3AudioInputs>(headArrays);
    // Outputs are bound as backings, so each head prediction writes into these arrays, and
    // chooseFromHeadLocked reads topk_v and topk_i from them.
    headOutputs_ = outputBackings(head_->modelDescription());
    headOptions_.setOutputBackings({headOutputs_.begin(), headOutputs_.end()});
    if (const auto values = headOutputs_.find("topk_v"); values != headOutputs_.end()) topkValues_ = values->second;
    if (const auto ids = headOutputs_.find("topk_i"); ids != headOutputs_.end()) topkIds_ = ids->second;
    // The pair is checked only when both outputs exist; if either is missing, choosing a token
    // throws later.
    if (topkValues_ && topkIds_) {
        if (topkIds_->dataType() != MLMultiArrayDataType::int32) {
            throw LFM3AudioError::invalidModel("tensor topk_i is not int32");
        }
        if (topkIds_->count() != topkValues_->count()) {
            throw LFM3AudioError::invalidModel(sizeMessage("topk_i", topkIds_->count(), topkValues_->count()));
        }
    }
    // States come last; makeStates loads the decode function if it is still pending.
    makeStates();
}

LFM3AudioCoreMLBackbone::~LFM3AudioCoreMLBackbone() = default;

// Loads a pending function and wires it up; a function that is already loaded returns at once.
// Fields are assigned only after every check passes, so a throw leaves the function pending and
// unchanged.
void LFM3AudioCoreMLBackbone::materialize(Function& function) {
    if (!function.pending) return;
    std::vector<std::shared_ptr<MLModel>> models;
    for (const auto& model : *function.pending) {
        models.push_back(model.resolve());
        // models.size() - 1 is the index of the stage whose model failed to resolve.
        if (!models.back()) {
            throw LFM3AudioError::invalidModel("No model: backbone stage " + std::to_string(models.size() - 1) +
                                               " of q " + std::to_string(function.q));
        }
    }

    LFM3AudioArrays shared;
    for (const auto& model : models) {
        // emplace keeps the first array under each name, so stages that declare the same input
        // share one array, and a single host write reaches all of them.
        for (auto& [name, array] : zeroInputs(model->modelDescription())) shared.emplace(name, std::move(array));
    }
    std::vector<Stage> stages;
    for (const auto& model : models) {
        LFM3AudioArrays declared;
        for (const auto& [name, feature] : model->modelDescription().inputDescriptionsByName) {
            // Only multi-array inputs go into a stage's record.
            if (feature.multiArrayConstraint) declared.emplace(name, shared.at(name));
        }
        Stage stage;
        stage.model = model;
        stage.inputs = std::make_unique<LFM3AudioInputs>(declared);
        stage.outputs = outputBackings(model->modelDescription());
        stage.options.setOutputBackings({stage.outputs.begin(), stage.outputs.end()});
        // Kept so that runStages can hand this output to the next stage as its x.
        if (const auto h = stage.outputs.find("h"); h != stage.outputs.end()) stage.h = h->second;
        stages.push_back(std::move(stage));
    }

    // Every array the backbone writes or reads must have the room the call needs.
    const std::int64_t q = function.q;
    // An absent array passes; a present one must match the element type and the exact value count.
    const auto check = [](const MLMultiArray* array, const std::string& name, std::int64_t expected,
                          MLMultiArrayDataType type) {
        if (array == nullptr) return;
        if (array->dataType() != type)
            throw LFM3AudioError::invalidModel("tensor " + name + " has another element type");
        if (array->count() != expected) throw LFM3AudioError::invalidModel(sizeMessage(name, array->count(), expected));
    };
    const auto f16 = MLMultiArrayDataType::float16;
    MLMultiArray* x = find(shared, "x");
    // x holds q rows of hiddenSize values.
    check(x, "x", q * config_.hiddenSize, f16);
    MLMultiArray* maskG = find(shared, "mask_g");
    if (maskG != nullptr) {
        // The last dimension of mask_g is its key count, and the mask holds q rows of it; for
        // example, q 64 with 512 keys needs 32768 values.
        if (maskG->shape().size() != 4) throw LFM3AudioError::invalidModel("tensor mask_g must have rank 4");
        check(maskG, "mask_g", q * maskG->shape().back(), f16);
    }
    MLMultiArray* maskS = find(shared, "mask_s");
    // Matches writeSlidingMask's row width of fifoLen + q; for example, fifoLen 4 and q 2 need 12
    // values.
    check(maskS, "mask_s", q * (config_.fifoLen + q), f16);
    MLMultiArray* cosG = find(shared, "cos_g");
    MLMultiArray* sinG = find(shared, "sin_g");
    MLMultiArray* cosS = find(shared, "cos_s");
    MLMultiArray* sinS = find(shared, "sin_s");
    // Checked only when both arrays exist and headDim > 1, which are exactly the cases in which
    // writeInputs and writeRotary write them.
    if (cosG && sinG && ropeFull_.headDim > 1) {
        check(cosG, "cos_g", q * ropeFull_.headDim, f16);
        check(sinG, "sin_g", q * ropeFull_.headDim, f16);
    }
    if (cosS && sinS && ropeSliding_.headDim > 1) {
        check(cosS, "cos_s", q * ropeSliding_.headDim, f16);
        check(sinS, "sin_s", q * ropeSliding_.headDim, f16);
    }
    MLMultiArray* writePos = find(shared, "write_pos");
    // writeInputs writes element 0 as an int32 slot.
    if (writePos != nullptr && (writePos->count() < 1 || writePos->dataType() != MLMultiArrayDataType::int32)) {
        throw LFM3AudioError::invalidModel("tensor write_pos is no int32 position");
    }
    MLMultiArray* onehot = find(shared, "onehot");
    // Only the type is checked here; whether the tensor is long enough is checked against each
    // chunk's slot in writeInputs.
    if (onehot != nullptr && onehot->dataType() != f16) {
        throw LFM3AudioError::invalidModel("tensor onehot has another element type");
    }
    // Each stage's h must hold q rows, because the next stage reads it as its x.
    for (const auto& stage : stages) check(stage.h.get(), "h", q * config_.hiddenSize, f16);

    function.stages = std::move(stages);
    function.shared = std::move(shared);
    function.x = x;
    function.maskG = maskG;
    function.maskS = maskS;
    function.cosG = cosG;
    function.sinG = sinG;
    function.cosS = cosS;
    function.sinS = sinS;
    function.writePos = writePos;
    function.onehot = onehot;
    function.pending.reset();
}

// Creates one state per decode stage; every function that runs stage i uses states_[i].
void LFM3AudioCoreMLBackbone::makeStates() {
    const auto decode = functions_.find(1);
    if (decode == functions_.end() || decode->second.empty()) throw LFM3AudioError::invalidModel("no decode function");
    Function& function = *decode->second.front();
    materialize(function);
    std::vector<std::shared_ptr<platform::ml::MLState>> states;
    for (const auto& stage : function.stages) states.push_back(stage.model->makeState());
    // Replacing the vector drops the previous sequence's states.
    states_ = std::move(states);
}

// Starts a new sequence: fresh states, and slot and padding back to 0, so the next forward may pad
// again.
void LFM3AudioCoreMLBackbone::reset() {
    const std::lock_guard lock(mutex_);
    makeStates();
    slot_ = 0;
    nPad_ = 0;
}

// An unknown q is ignored; otherwise every span of that q is loaded.
void LFM3AudioCoreMLBackbone::prepare(std::int64_t q) {
    const std::lock_guard lock(mutex_);
    const auto found = functions_.find(q);
    if (found == functions_.end()) return;
    for (auto& function : found->second) materialize(*function);
}

std::int64_t LFM3AudioCoreMLBackbone::slot() const {
    const std::lock_guard lock(mutex_);
    return slot_;
}

std::int64_t LFM3AudioCoreMLBackbone::nPad() const {
    const std::lock_guard lock(mutex_);
    return nPad_;
}

// Entries follow the span order set in the constructor; the flag is true while the function still
// waits for its models.
std::vector<std::pair<std::int64_t, bool>> LFM3AudioCoreMLBackbone::functionsOf(std::int64_t q) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::pair<std::int64_t, bool>> result;
    if (const auto found = functions_.find(q); found != functions_.end()) {
        for (const auto& function : found->second) result.emplace_back(function->span, function->pending.has_value());
    }
    return result;
}

// Static wrapper that returns the plan instead of filling a caller's vector.
std::vector<LFM3AudioChunk> LFM3AudioCoreMLBackbone::planChunks(std::int64_t count,
                                                                const std::vector<std::int64_t>& buckets, bool padFirst,
                                                                std::int64_t slot) {
    std::vector<LFM3AudioChunk> plan;
    LFM3AudioBackboneInputs::planChunks(count, buckets, padFirst, slot, plan);
    return plan;
}

// `needed` is one past the last slot the chunk writes. The first function of q, by ascending span,
// that covers it is loaded and returned. For example, with spans {256, 1024}, a chunk at slot 250
// with q 8 needs 258 and gets the 1024 function. Throws contextFull with the largest span, or with
// 0 when q has no functions.
LFM3AudioCoreMLBackbone::Function& LFM3AudioCoreMLBackbone::functionFor(std::int64_t q, std::int64_t needed) {
    const auto found = functions_.find(q);
    if (found == functions_.end() || found->second.empty()) throw LFM3AudioError::contextFull(needed, 0);
    for (auto& function : found->second) {
        if (function->span >= needed) {
            materialize(*function);
            return *function;
        }
    }
    throw LFM3AudioError::contextFull(needed, found->second.back()->span);
}

// firstRow is the feed row for the chunk's first non-padding position, and audioCursor carries
// audio consumption across chunks. The masks and rotary tables use the sequence's nPad_ rather
// than the chunk's, so that later chunks keep excluding the padding.
void LFM3AudioCoreMLBackbone::writeInputs(Function& function, const LFM3AudioChunk& chunk, const LFM3AudioFeed& feed,
                                          std::int64_t firstRow, std::int64_t& audioCursor) {
    using namespace LFM3AudioBackboneInputs;
    if (function.x == nullptr) throw LFM3AudioError::invalidModel("missing tensor x");
    const std::int64_t hidden = config_.hiddenSize;
    const auto x = halves(*function.x);
    // Padding rows of x are zeroed, and the chunk.q - chunk.nPad real rows follow them.
    std::fill_n(x.begin(), chunk.nPad * hidden, std::uint16_t{0});
    embedding_.writeRows(feed, firstRow, chunk.q - chunk.nPad, x.subspan(static_cast<std::size_t>(chunk.nPad * hidden)),
                         audioCursor);
    if (function.cosG && function.sinG) {
        writeRotary(halves(*function.cosG), halves(*function.sinG), ropeFull_, chunk.q, chunk.slotStart, nPad_);
    }
    if (function.cosS && function.sinS) {
        writeRotary(halves(*function.cosS), halves(*function.sinS), ropeSliding_, chunk.q, chunk.slotStart, nPad_);
    }
    if (function.maskG) {
        writeGlobalMask(halves(*function.maskG), chunk.q, function.maskG->shape().back(), chunk.slotStart, nPad_);
    }
    if (function.maskS) {
        writeSlidingMask(halves(*function.maskS), chunk.q, config_.fifoLen, config_.slidingWindow, chunk.slotStart,
                         nPad_);
    }
    if (function.writePos) {
        // The model reads the position as int32.
        if (chunk.slotStart > std::numeric_limits<std::int32_t>::max()) {
            throw LFM3AudioError::processingFailed("position " + std::to_string(chunk.slotStart) + " beyond int32");
        }
        function.writePos->data<std::int32_t>()[0] = static_cast<std::int32_t>(chunk.slotStart);
    }
    if (function.onehot) {
        const auto onehot = halves(*function.onehot);
        // The slot must fall inside onehot; the previous marker is cleared before the new one is
        // set.
        if (chunk.slotStart >= static_cast<std::int64_t>(onehot.size())) {
            throw LFM3AudioError::invalidModel("tensor onehot of " + std::to_string(onehot.size()) +
                                               " positions does not reach slot " + std::to_string(chunk.slotStart));
        }
        std::fill(onehot.begin(), onehot.end(), std::uint16_t{0});
        onehot[static_cast<std::size_t>(chunk.slotStart)] = halfOne;
    }
}

// Stage 0 reads the x written by the host. Each later stage has its x replaced by the previous
// stage's h, and stage i runs on states_[i]. The returned h is a bound output, so the next
// prediction overwrites it.
const MLMultiArray& LFM3AudioCoreMLBackbone::runStages(Function& function) {
    if (function.stages.empty()) throw LFM3AudioError::invalidModel("function has no stages");
    for (std::size_t i = 0; i < function.stages.size(); ++i) {
        Stage& stage = function.stages[i];
        if (i > 0) {
            const auto& previous = function.stages[i - 1].h;
            if (!previous) throw LFM3AudioError::invalidModel("missing tensor h");
            stage.inputs->set(previous, "x");
        }
        stage.model->prediction(*stage.inputs, *states_[i], stage.options);
    }
    const auto& last = function.stages.back().h;
    if (!last) throw LFM3AudioError::invalidModel("missing tensor h");
    return *last;
}

// Writes the whole feed across one or more chunks and returns the token chosen from the last row's
// hidden vector.
std::int32_t LFM3AudioCoreMLBackbone::forward(const LFM3AudioFeed& feed, const std::set<std::int32_t>& excluding) {
    const std::lock_guard lock(mutex_);
    const std::int64_t rows = feed.rowCount();
    if (rows <= 0) throw LFM3AudioError::processingFailed("empty feed");
    if (const auto* audio = std::get_if<LFM3AudioFeed::IdsWithAudio>(&feed.value);
        audio != nullptr && static_cast<std::int64_t>(audio->audio.size()) % config_.hiddenSize != 0) {
        throw LFM3AudioError::processingFailed("audio of " + std::to_string(audio->audio.size()) +
                                               " values is no whole number of rows of " +
                                               std::to_string(config_.hiddenSize));
    }
    // Padding is possible only on the sequence's first call (slot_ 0) and only when the config
    // allows it.
    LFM3AudioBackboneInputs::planChunks(rows, buckets_, config_.prefill.padFirst && slot_ == 0, slot_, plan_);
    if (plan_.empty()) throw LFM3AudioError::processingFailed("no backbone call");
    std::int64_t row = 0;
    std::int64_t audioCursor = 0;
    const MLMultiArray* hidden = nullptr;
    std::int64_t lastQ = 0;
    for (const LFM3AudioChunk& chunk : plan_) {
        Function& function = functionFor(chunk.q, chunk.slotStart + chunk.q);
        if (chunk.nPad > 0) {
            // planChunks pads only at slot 0; this guards the invariant that padding is a prefix
            // of the sequence.
            if (chunk.slotStart != 0) throw LFM3AudioError::processingFailed("padding after slot 0");
            // nPad_ is set before writeInputs, so this chunk's masks and positions already account
            // for it, and it lasts until reset.
            nPad_ = chunk.nPad;
        }
        writeInputs(function, chunk, feed, row, audioCursor);
        hidden = &runStages(function);
        // slot_ advances after each finished chunk, so a throw partway through leaves it at the
        // last chunk that ran.
        slot_ = chunk.slotStart + chunk.q;
        // Only real rows consume the feed.
        row += chunk.q - chunk.nPad;
        lastQ = chunk.q;
    }
    // Row lastQ - 1 of the last chunk's output is the newest position.
    return nextToken(*hidden, lastQ - 1, excluding);
}

std::int32_t LFM3AudioCoreMLBackbone::nextToken(const MLMultiArray& hidden, std::int64_t row,
                                                const std::set<std::int32_t>& excluding) {
    const std::int64_t width = config_.hiddenSize;
    // Copies that row's float16 bits into the head's h input.
    std::copy_n(hidden.data<std::uint16_t>() + row * width, width, headHidden_->data<std::uint16_t>());
    head_->prediction(*headInputs_, headOptions_);
    return chooseFromHeadLocked(excluding);
}

std::int32_t LFM3AudioCoreMLBackbone::chooseFromHead(const std::set<std::int32_t>& excluding) const {
    const std::lock_guard lock(mutex_);
    return chooseFromHeadLocked(excluding);
}

// With a rank-3 topk_v, the middle dimension is the number of chunks; otherwise there is a single
// chunk. A candidate's id is chunk × stride + its local index, where stride is the top-k chunk
// size if configured and the vocabulary size otherwise. For example, chunk size 1024, chunk 2 and
// index 5 give id 2053.
std::int32_t LFM3AudioCoreMLBackbone::chooseFromHeadLocked(const std::set<std::int32_t>& excluding) const {
    if (!topkValues_) throw LFM3AudioError::invalidModel("missing tensor topk_v");
    if (!topkIds_) throw LFM3AudioError::invalidModel("missing tensor topk_i");
    const auto& shape = topkValues_->shape();
    const std::int64_t chunks = shape.size() == 3 ? shape[1] : 1;
    const std::int64_t count = topkValues_->count();
    if (chunks <= 0 || count <= 0) throw LFM3AudioError::processingFailed("head returned no candidate");
    const std::int64_t perChunk = count / chunks;
    const std::int64_t stride = config_.topk ? config_.topk->chunkSize : config_.vocabSize;
    const std::uint16_t* scores = topkValues_->data<std::uint16_t>();
    const std::int32_t* indices = topkIds_->data<std::int32_t>();
    float best = -std::numeric_limits<float>::infinity();
    std::optional<std::int32_t> chosen;
    for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
        for (std::int64_t i = 0; i < perChunk; ++i) {
            const std::int64_t at = chunk * perChunk + i;
            const float score = platform::ml::halfBitsToFloat(scores[at]);
            // The strict comparison keeps the first of equal scores, and a NaN score never wins;
            // the score is tested before the costlier exclusion lookup.
            if (!(score > best)) continue;
            const std::int64_t id = chunk * stride + indices[at];
            // Ids outside the int32 range cannot be returned and are skipped.
            if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
                continue;
            if (excluding.contains(static_cast<std::int32_t>(id))) continue;
            best = score;
            chosen = static_cast<std::int32_t>(id);
        }
    }
    // Throws when every candidate is excluded, out of range, or not above negative infinity.
    if (!chosen) throw LFM3AudioError::processingFailed("head returned no candidate");
    return *chosen;
}

// Writes one decode step's inputs at the current slot without running the stages or advancing the
// slot. It also copies the current first row of the last stage's h into the head. audioCursor
// starts at 0, so audio is read from the start of the feed.
void LFM3AudioCoreMLBackbone::writeTokenInputs(const LFM3AudioFeed& feed) {
    const std::lock_guard lock(mutex_);
    Function& function = functionFor(1, slot_ + 1);
    std::int64_t audioCursor = 0;
    writeInputs(function, {slot_, 1, 0}, feed, 0, audioCursor);
    const auto* hidden = function.stages.empty() ? nullptr : function.stages.back().h.get();
    if (hidden != nullptr) {
        std::copy_n(hidden->data<std::uint16_t>(), config_.hiddenSize, headHidden_->data<std::uint16_t>());
    }
}

// Runs the stages and the head on the inputs as they stand; because the slot does not move,
// repeated calls predict at the same position.
void LFM3AudioCoreMLBackbone::predictToken() {
    const std::lock_guard lock(mutex_);
    runStages(functionFor(1, slot_ + 1));
    head_->prediction(*headInputs_, headOptions_);
}

}  // namespace sonvex
