/*
 * Converts strided runs of model array storage into floats. The source element width is chosen
 * from the array's data type, so each element pointer advances by its real size.
 */
#include "SonvexAudio/Core/ML/MLMultiArrayReading.hpp"

#include <cstring>

#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace sonvex {

using platform::ml::MLMultiArrayDataType;

void readFloatRun(const platform::ml::MLMultiArray& array, std::int64_t start, std::int64_t count, std::int64_t step,
                  float* out) {
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32: {
            // start and step count elements, not bytes, because the pointer is already typed.
            const float* row = array.data<float>() + start;
            // Contiguous float32 runs are copied in one memcpy; count > 0 keeps a zero or negative
            // count from being cast to a huge size.
            if (step == 1 && count > 0) {
                std::memcpy(out, row, static_cast<std::size_t>(count) * sizeof(float));
                return;
            }
            for (std::int64_t index = 0; index < count; ++index) out[index] = row[index * step];
            return;
        }
        case MLMultiArrayDataType::float16: {
            // float16 elements are read as raw 16-bit patterns and converted, since the storage
            // holds half-precision bits rather than floats.
            const std::uint16_t* row = array.data<std::uint16_t>() + start;
            if (step == 1) {
                platform::ml::convertFloat16ToFloat32(row, out, static_cast<std::size_t>(count));
            } else {
                for (std::int64_t index = 0; index < count; ++index)
                    out[index] = platform::ml::halfBitsToFloat(row[index * step]);
            }
            return;
        }
        case MLMultiArrayDataType::float64: {
            const double* row = array.data<double>() + start;
            for (std::int64_t index = 0; index < count; ++index) out[index] = static_cast<float>(row[index * step]);
            return;
        }
        case MLMultiArrayDataType::int32: {
            const std::int32_t* row = array.data<std::int32_t>() + start;
            for (std::int64_t index = 0; index < count; ++index) out[index] = static_cast<float>(row[index * step]);
            return;
        }
    }
}

}  // namespace sonvex
