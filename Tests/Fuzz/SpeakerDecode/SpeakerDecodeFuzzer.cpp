// Stored speaker databases come from outside: any text either decodes to a
// speaker whose JSON form decodes again to the same values, or fails with the
// decoding error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"
#include "SonvexAudio/ChunkedDiarization/Speaker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const sonvex::Speaker speaker = sonvex::Speaker::fromJsonText(text);
        const sonvex::Speaker again = sonvex::Speaker::fromJsonText(speaker.toJsonText());
        if (again.id != speaker.id || again.name != speaker.name || again.createdAt != speaker.createdAt ||
            again.updatedAt != speaker.updatedAt || again.rawEmbeddings != speaker.rawEmbeddings ||
            again.currentEmbedding != speaker.currentEmbedding || again.updateCount != speaker.updateCount)
            std::abort();
        (void)speaker.toSendable().label();
    } catch (const platform::json::DecodingError&) {
    } catch (const platform::json::EncodingError&) {}
    return 0;
}
