#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/MLPredictionOptions.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioEmbeddingTable.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioInputs.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioModels.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioPackConfig.hpp"

namespace platform::ml {
class MLModel;
class MLState;
}  // namespace platform::ml

namespace sonvex {

/// What the recogniser's manager needs of a language model: a new sequence,
/// functions loaded ahead of use, and rows written with the next token back.
class LFM3AudioLanguageModel {
public:
    virtual ~LFM3AudioLanguageModel() = default;
    virtual void reset() = 0;
    virtual void prepare(std::int64_t q) = 0;
    virtual std::int32_t forward(const LFM3AudioFeed& feed, const std::set<std::int32_t>& excluding) = 0;
};

/// Rotary frequencies of one attention kind: headDim / 2 entries, the first
/// `pairs` of them rotating, the rest 0.
struct LFM3AudioRope {
    std::int64_t headDim = 0;
    std::vector<float> invFreq;

    static LFM3AudioRope make(const LFM3AudioPackConfig::Rope& rope, std::int64_t headDim);
    bool operator==(const LFM3AudioRope&) const = default;
};

/// One backbone call: q positions from slotStart, the first nPad of them padding.
struct LFM3AudioChunk {
    std::int64_t slotStart = 0;
    std::int64_t q = 0;
    std::int64_t nPad = 0;
    bool operator==(const LFM3AudioChunk&) const = default;
};

/// The host side of the inputs of one chunk, written into caller arrays of
/// float16 bits (tests and fuzzing drive them without a model).
namespace LFM3AudioBackboneInputs {
/// Mask value of a closed position: -30000 in float16.
inline constexpr std::uint16_t closed = 0xF753;
/// q rows of `keys` entries of the global mask; `nPad` is the sequence's.
void writeGlobalMask(std::span<std::uint16_t> mask, std::int64_t q, std::int64_t keys, std::int64_t slotStart,
                     std::int64_t nPad);
/// q rows of fifoLen + q entries of the sliding mask.
void writeSlidingMask(std::span<std::uint16_t> mask, std::int64_t q, std::int64_t fifoLen, std::int64_t slidingWindow,
                      std::int64_t slotStart, std::int64_t nPad);
/// q rows of rope.headDim cosines and sines at positions slotStart + i - nPad.
void writeRotary(std::span<std::uint16_t> cosines, std::span<std::uint16_t> sines, const LFM3AudioRope& rope,
                 std::int64_t q, std::int64_t slotStart, std::int64_t nPad);
/// Largest bucket first; padding only when `padFirst` (and slot is 0).
void planChunks(std::int64_t count, const std::vector<std::int64_t>& buckets, bool padFirst, std::int64_t slot,
                std::vector<LFM3AudioChunk>& plan);
}  // namespace LFM3AudioBackboneInputs

/// The LFM3-Audio language model on the compiled-model runtime: stage
/// packages run one after the other, one state per stage shared by all of
/// its functions, prompts written in bucket-sized chunks, generated tokens
/// one at a time, and the next token chosen from the head's top-k
/// candidates. Its operations run one at a time (callers wait).
class LFM3AudioCoreMLBackbone final : public LFM3AudioLanguageModel {
public:
    /// Throws LFM3AudioError: invalidModel for a pack or model outside the
    /// contract (a size past its bound, see LFM3AudioPackConfig::checkSizes;
    /// "No model: ..." for a missing head or stage model), modelNotFound for
    /// a stage function the map lacks.
    LFM3AudioCoreMLBackbone(const LFM3AudioPackConfig& config, LFM3AudioEmbeddingTable embedding,
                            const LFM3AudioStageMap& stages, std::shared_ptr<platform::ml::MLModel> head);
    ~LFM3AudioCoreMLBackbone() override;
    LFM3AudioCoreMLBackbone(const LFM3AudioCoreMLBackbone&) = delete;
    LFM3AudioCoreMLBackbone& operator=(const LFM3AudioCoreMLBackbone&) = delete;

    /// A new sequence: fresh states, nothing written.
    void reset() override;
    /// Loads now every function of `q` still waiting for its models.
    void prepare(std::int64_t q) override;
    /// Writes the feed's rows from the current slot on and returns the best
    /// head candidate outside `excluding`.
    std::int32_t forward(const LFM3AudioFeed& feed, const std::set<std::int32_t>& excluding) override;

    static std::vector<LFM3AudioChunk> planChunks(std::int64_t count, const std::vector<std::int64_t>& buckets,
                                                  bool padFirst, std::int64_t slot);

    std::int64_t slot() const;
    std::int64_t nPad() const;
    const std::vector<std::int64_t>& buckets() const noexcept { return buckets_; }
    const LFM3AudioRope& ropeFull() const noexcept { return ropeFull_; }
    const LFM3AudioRope& ropeSliding() const noexcept { return ropeSliding_; }
    /// Spans of the functions of `q`, smallest first, and whether each still waits.
    std::vector<std::pair<std::int64_t, bool>> functionsOf(std::int64_t q) const;

    /// The host work of one generated token, apart from the predictions (for
    /// the benchmark): the chunk's inputs for `feed` at the current slot, and
    /// the choice among the head's current outputs.
    void writeTokenInputs(const LFM3AudioFeed& feed);
    std::int32_t chooseFromHead(const std::set<std::int32_t>& excluding) const;
    /// The predictions of that token alone: every stage of the decode-sized
    /// function and the head, with the inputs as they are; slot unchanged.
    void predictToken();

private:
    struct Stage;
    struct Function;

    void makeStates();
    Function& functionFor(std::int64_t q, std::int64_t needed);
    void materialize(Function& function);
    void writeInputs(Function& function, const LFM3AudioChunk& chunk, const LFM3AudioFeed& feed, std::int64_t firstRow,
                     std::int64_t& audioCursor);
    const platform::ml::MLMultiArray& runStages(Function& function);
    std::int32_t nextToken(const platform::ml::MLMultiArray& hidden, std::int64_t row,
                           const std::set<std::int32_t>& excluding);
    std::int32_t chooseFromHeadLocked(const std::set<std::int32_t>& excluding) const;

    mutable std::mutex mutex_;
    LFM3AudioPackConfig config_;
    LFM3AudioEmbeddingTable embedding_;
    LFM3AudioRope ropeFull_;
    LFM3AudioRope ropeSliding_;
    std::map<std::int64_t, std::vector<std::unique_ptr<Function>>> functions_;
    std::vector<std::int64_t> buckets_;
    std::shared_ptr<platform::ml::MLModel> head_;
    std::unique_ptr<LFM3AudioInputs> headInputs_;
    platform::ml::MLPredictionOptions headOptions_;
    LFM3AudioArrays headOutputs_;
    std::shared_ptr<platform::ml::MLMultiArray> headHidden_;
    std::shared_ptr<platform::ml::MLMultiArray> topkValues_;
    std::shared_ptr<platform::ml::MLMultiArray> topkIds_;
    std::vector<std::shared_ptr<platform::ml::MLState>> states_;
    std::size_t decodeStages_ = 0;
    std::int64_t slot_ = 0;
    std::int64_t nPad_ = 0;
    std::vector<LFM3AudioChunk> plan_;
};

}  // namespace sonvex
