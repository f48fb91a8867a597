// A cached "tokenizer.json" is a downloaded file: the check for a stray
// "<blank>" must answer for any bytes without throwing, and must only ever
// find the defect in a file that names the blank piece.

#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using Manager = sonvex::StreamingNemotronMultilingualAsrManager;
    for (const std::int64_t blankIndex : {std::int64_t{40}, std::int64_t{0}, std::int64_t{-1}}) {
        if (Manager::hasCorruptDuplicateBlank(text, blankIndex) && text.find("blank") == std::string_view::npos &&
            text.find('\\') == std::string_view::npos)
            std::abort();
    }
    return 0;
}
