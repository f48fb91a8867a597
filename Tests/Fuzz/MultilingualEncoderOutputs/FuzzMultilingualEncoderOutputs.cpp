// The multilingual recogniser keeps a chunk's encoder outputs only after
// checking them, and they come from downloaded models: fed outputs of any
// names, shapes and element types, the check either refuses them with the
// recogniser's own error or hands back arrays whose frames the decode can
// rely on; the chunk gate's loudness takes samples of any value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualEncoderRun.hpp"
#include "Tests/Fuzz/FuzzInput.hpp"

namespace {

using korvane::fuzz::FuzzInput;

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

MLMultiArrayDataType typeOf(std::uint8_t byte) {
    switch (byte % 3) {
        case 0:
            return MLMultiArrayDataType::float32;
        case 1:
            return MLMultiArrayDataType::float16;
        default:
            return MLMultiArrayDataType::int32;
    }
}

std::shared_ptr<MLMultiArray> array(FuzzInput& reader) {
    std::vector<std::int64_t> shape(reader.byte() % 5);
    for (auto& dimension : shape) dimension = reader.byte() % 5;
    return MLMultiArray::make(std::move(shape), typeOf(reader.byte()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput reader(data, size);
    static const char* const names[] = {"encoded",        "encoder_proj",  "cache_channel_out",
                                        "cache_time_out", "cache_len_out", "encoded_length"};
    platform::ml::MLDictionaryFeatureProvider::Dictionary outputs;
    const std::uint8_t present = reader.byte();
    for (std::size_t index = 0; index < std::size(names); ++index)
        if (present & (1u << index)) outputs.emplace(names[index], array(reader));
    try {
        const auto kept = sonvex::multilingualencoder::read(platform::ml::MLDictionaryFeatureProvider(outputs));
        const auto& shape = kept.encoded->shape();
        if (shape.size() < 3 || kept.frames != shape[2]) std::abort();
        if (kept.projection && (kept.projection->shape().size() != 3 || kept.projection->shape()[1] != kept.frames))
            std::abort();
        if (kept.cacheLen && kept.cacheLen->dataType() != MLMultiArrayDataType::int32) std::abort();
    } catch (const sonvex::ASRError&) {}

    std::vector<float> samples(reader.left() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), reader.rest(), samples.size() * sizeof(float));
    const bool quiet = sonvex::multilingualencoder::isQuiet(samples, 0.01f);
    if (samples.empty() && !quiet) std::abort();
    return 0;
}
