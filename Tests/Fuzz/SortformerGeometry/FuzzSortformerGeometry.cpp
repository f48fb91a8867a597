// Splits arbitrary bytes into the five geometry values of a Sortformer
// model's creator metadata (one per line) and parses them, as installing a
// downloaded model does. The parser never throws; a geometry it returns must
// print back to the same decimal values.

#include "SonvexAudio/NeuralDiarization/SortformerModels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    static const char* const keys[] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len",
                                       "spkcache_len"};
    std::map<std::string, std::string, std::less<>> metadata;
    std::size_t start = 0;
    for (const char* key : keys) {
        if (start > text.size()) break;
        const auto end = std::min(text.find('\n', start), text.size());
        metadata[key] = std::string(text.substr(start, end - start));
        start = end + 1;
    }
    const auto geometry = sonvex::SortformerModels::parseEmbeddedConfig(metadata);
    if (!geometry) return 0;
    const std::int64_t values[] = {geometry->chunkLen, geometry->chunkLeftContext, geometry->chunkRightContext,
                                   geometry->fifoLen, geometry->spkcacheLen};
    for (std::size_t i = 0; i < 5; ++i) {
        std::string written = metadata[keys[i]];
        if (!written.empty() && written.front() == '+') written.erase(0, 1);
        // Leading zeros are allowed in the text; compare the numbers.
        if (std::to_string(values[i]) != written && std::stoll(written) != values[i]) std::abort();
    }
    return 0;
}
