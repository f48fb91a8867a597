#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "SonvexAudio/Core/Audio/MappedData.hpp"

namespace sonvex {

/// What the language model reads: token ids alone, or token ids with audio
/// rows (float16, the model's hidden width each) whose placeholder id takes
/// the next audio row instead of a table row. Its row count is the number of ids.
struct LFM3AudioFeed {
    struct Ids {
        std::vector<std::int32_t> ids;
    };
    struct IdsWithAudio {
        std::vector<std::int32_t> ids;
        std::vector<std::uint16_t> audio;
        std::int32_t placeholder = 0;
    };

    std::variant<Ids, IdsWithAudio> value;

    static LFM3AudioFeed ids(std::vector<std::int32_t> ids) { return {Ids{std::move(ids)}}; }
    static LFM3AudioFeed idsWithAudio(std::vector<std::int32_t> ids, std::vector<std::uint16_t> audio,
                                      std::int32_t placeholder) {
        return {IdsWithAudio{std::move(ids), std::move(audio), placeholder}};
    }
    const std::vector<std::int32_t>& tokenIds() const;
    std::int64_t rowCount() const { return static_cast<std::int64_t>(tokenIds().size()); }
};

/// The language model's token embedding table: `vocab` rows of `hidden`
/// float16 values, row by row, read from a mapped file and never copied.
class LFM3AudioEmbeddingTable {
public:
    /// The bytes must hold vocab x hidden float16 values (else
    /// LFM3AudioError::invalidModel); the table keeps them alive.
    LFM3AudioEmbeddingTable(std::int64_t vocab, std::int64_t hidden, std::shared_ptr<const MappedData> data);
    LFM3AudioEmbeddingTable(std::int64_t vocab, std::int64_t hidden, std::vector<std::uint16_t> values);

    std::int64_t vocab() const noexcept { return vocab_; }
    std::int64_t hidden() const noexcept { return hidden_; }
    std::span<const std::byte> data() const noexcept { return data_; }

    /// Writes rows start ..< start + count of the feed into `destination`
    /// (count x hidden float16 values): the table row of each id, or for a
    /// placeholder of an audio feed the audio row at `audioCursor`, which
    /// then advances. Rows are raw copies. Throws
    /// LFM3AudioError::processingFailed for a placeholder without an audio
    /// row left ("more placeholders than audio rows") and for an id outside
    /// the table ("token id <id> out of range").
    void writeRows(const LFM3AudioFeed& feed, std::int64_t start, std::int64_t count,
                   std::span<std::uint16_t> destination, std::int64_t& audioCursor) const;

private:
    std::int64_t vocab_;
    std::int64_t hidden_;
    std::shared_ptr<const void> owner_;
    std::span<const std::byte> data_;
};

}  // namespace sonvex
