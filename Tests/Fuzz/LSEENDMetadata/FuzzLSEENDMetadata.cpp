// Decodes arbitrary text as an LS-EEND model's "config" metadata and
// validates it, as loading a downloaded model does. Only the decoder's and
// the validation's own errors may come out; a configuration that passes
// must give queue and array sizes that are positive and bounded.

#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDError.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDMetadata.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    sonvex::LSEENDMetadata metadata;
    try {
        metadata = sonvex::LSEENDMetadata::decode(text);
        metadata.validate();
    } catch (const platform::json::DecodingError&) {
        return 0;
    } catch (const sonvex::LSEENDError& error) {
        if (error.kind() != sonvex::LSEENDError::Kind::initializationFailed) std::abort();
        return 0;
    }
    const auto bound = sonvex::LSEENDMetadata::kMaxStateElements;
    if (metadata.headDim() < 1 || metadata.melFrames() < 1 || metadata.nFFT() < metadata.winLength) std::abort();
    if (metadata.melFrames() * metadata.nMels > bound) std::abort();
    if (metadata.chunkSize * metadata.subsampling * metadata.hopLength + metadata.nFFT() > bound) std::abort();
    if (sonvex::LSEENDMetadata::decode(metadata.encode()) != metadata) std::abort();
    return 0;
}
