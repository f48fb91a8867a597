// "plda-parameters.json" ships with a model folder that may have been
// downloaded: any text gives psi values or one of the reader's own errors,
// never a crash or a read past the decoded bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerModels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto psi = sonvex::OfflineDiarizerModels::decodePldaParameters(text);
        // Four Base64 characters carry three bytes, so psi can never hold
        // more values than the text has characters.
        if (psi.empty() || psi.size() > size) std::abort();
    } catch (const sonvex::OfflineDiarizationError&) {
    } catch (const platform::json::DecodingError&) {}
    return 0;
}
