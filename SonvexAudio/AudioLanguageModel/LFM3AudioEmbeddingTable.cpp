/*
 * Turns a token feed into rows of float16 embeddings for the language model. Each row is copied
 * either from a vocab x hidden table or, for an audio feed's placeholder ids, from the feed's own
 * audio rows in order. The table's bytes are viewed through a span, while a type-erased shared
 * owner keeps either a mapped file or a moved-in vector alive. Both constructors validate the byte
 * count before storing anything. writeRows() advances a caller-held audio cursor, so a feed can be
 * written in several chunks.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioEmbeddingTable.hpp"

#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"

#include <cstring>
#include <string>

namespace sonvex {

const std::vector<std::int32_t>& LFM3AudioFeed::tokenIds() const {
    // Both alternatives have an ids member, so one generic lambda returns either by reference.
    return std::visit([](const auto& feed) -> const std::vector<std::int32_t>& { return feed.ids; }, value);
}

namespace {

void checkSize(std::int64_t vocab, std::int64_t hidden, std::size_t bytes) {
    // The division test rejects a vocab whose product with hidden would overflow before anything
    // is multiplied; then the product must match the bytes exactly, so vocab 4 and hidden 3 need
    // 24 bytes. With hidden 0, only an empty buffer passes.
    if (vocab < 0 || hidden < 0 || (hidden > 0 && vocab > static_cast<std::int64_t>(bytes / 2) / hidden) ||
        static_cast<std::size_t>(vocab * hidden) * 2 != bytes) {
        throw LFM3AudioError::invalidModel("embedding table is " + std::to_string(bytes) + " bytes, expected " +
                                           std::to_string(vocab) + " x " + std::to_string(hidden) + " float16 values");
    }
}

}  // namespace

LFM3AudioEmbeddingTable::LFM3AudioEmbeddingTable(std::int64_t vocab, std::int64_t hidden,
                                                 std::shared_ptr<const MappedData> data)
    : vocab_(vocab), hidden_(hidden) {
    // A null data pointer becomes an empty span, which passes only when vocab x hidden is 0.
    const std::span<const std::byte> bytes = data ? data->bytes() : std::span<const std::byte>();
    checkSize(vocab, hidden, bytes.size());
    owner_ = std::move(data);
    data_ = bytes;
}

LFM3AudioEmbeddingTable::LFM3AudioEmbeddingTable(std::int64_t vocab, std::int64_t hidden,
                                                 std::vector<std::uint16_t> values)
    : vocab_(vocab), hidden_(hidden) {
    checkSize(vocab, hidden, values.size() * 2);
    auto owned = std::make_shared<const std::vector<std::uint16_t>>(std::move(values));
    // The span is taken before the pointer moves into owner_; moving the shared pointer leaves the
    // vector's buffer in place, so the span stays valid while owner_ lives.
    data_ = std::as_bytes(std::span<const std::uint16_t>(*owned));
    owner_ = std::move(owned);
}

void LFM3AudioEmbeddingTable::writeRows(const LFM3AudioFeed& feed, std::int64_t start, std::int64_t count,
                                        std::span<std::uint16_t> destination, std::int64_t& audioCursor) const {
    const std::vector<std::int32_t>& ids = feed.tokenIds();
    // All bounds are checked before any row is written: start + count must lie within the ids, and
    // the destination needs count x hidden values.
    if (start < 0 || count < 0 || start + count > static_cast<std::int64_t>(ids.size()) ||
        static_cast<std::int64_t>(destination.size()) < count * hidden_) {
        throw LFM3AudioError::processingFailed("feed rows " + std::to_string(start) + "..<" +
                                               std::to_string(start + count) + " outside its " +
                                               std::to_string(ids.size()) + " rows or their destination");
    }
    // Non-null only for an audio feed; for plain ids every id goes to the table.
    const auto* audio = std::get_if<LFM3AudioFeed::IdsWithAudio>(&feed.value);
    const std::size_t rowBytes = static_cast<std::size_t>(hidden_) * 2;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int32_t id = ids[static_cast<std::size_t>(start + i)];
        std::uint16_t* target = destination.data() + i * hidden_;
        // The placeholder test comes before the range test, so the placeholder need not be a table
        // row. With hidden 2048 and cursor 3, audio values 6144 to 8191 are copied and the cursor
        // becomes 4.
        if (audio != nullptr && id == audio->placeholder) {
            // If this throws partway, the rows before it stay written and the cursor stays
            // advanced past them.
            if (audioCursor < 0 || (audioCursor + 1) * hidden_ > static_cast<std::int64_t>(audio->audio.size())) {
                throw LFM3AudioError::processingFailed("more placeholders than audio rows");
            }
            std::memcpy(target, audio->audio.data() + audioCursor * hidden_, rowBytes);
            ++audioCursor;
            continue;
        }
        if (id < 0 || id >= vocab_) {
            throw LFM3AudioError::processingFailed("token id " + std::to_string(id) + " out of range");
        }
        // Row id starts at byte id x hidden x 2 of the table.
        std::memcpy(target, data_.data() + static_cast<std::size_t>(id) * rowBytes, rowBytes);
    }
}

}  // namespace sonvex
