// "vocab.json" is downloaded with the CTC models: the reader must refuse any
// input with the model-loading error or the JSON parser's, and never return
// an empty vocabulary (its size is the blank id).

#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/Transducer/AsrModelsError.hpp"
#include "SonvexAudio/Vocabulary/CtcModels.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        if (sonvex::CtcModels::parseVocabulary(bytes, "vocab.json").empty()) std::abort();
    } catch (const sonvex::AsrModelsError&) {
    } catch (const platform::json::DecodingError&) {
    } catch (...) {
        std::abort();
    }
    return 0;
}
