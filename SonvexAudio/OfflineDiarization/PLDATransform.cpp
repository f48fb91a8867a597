/*
 * Projects speaker embeddings of embeddingDimension floats through the PldaRho model into
 * rhoDimension doubles, in slices of at most maxBatchSize rows, and scores pairs of projected
 * vectors by cosine similarity. Each transform call first warms the model with a zero input. Each
 * slice is then copied into a fresh aligned array and predicted, and the "rho" output is written
 * into the matching rows of the result. Copies share the model pointer and psi but build their own
 * memory optimizer.
 */
#include "SonvexAudio/OfflineDiarization/PLDATransform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/ML/MLModel.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryOptimizer.hpp"
#include "SonvexAudio/Core/ML/ZeroCopyDiarizerFeatureProvider.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Feature names the PldaRho model is fed and read from.
constexpr const char* inputName = "embedding";
constexpr const char* outputName = "rho";

}  // namespace

PLDATransform::PLDATransform(std::shared_ptr<platform::ml::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()) {}

// The unique_ptr optimizer cannot be shared, so each copy gets a new one while the model pointer
// is shared.
PLDATransform::PLDATransform(const PLDATransform& other)
    : pldaRhoModel_(other.pldaRhoModel_),
      psi_(other.psi_),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()),
      logger_(other.logger_) {}

PLDATransform& PLDATransform::operator=(const PLDATransform& other) {
    if (this != &other) {
        pldaRhoModel_ = other.pldaRhoModel_;
        psi_ = other.psi_;
        memoryOptimizer_ = std::make_unique<ANEMemoryOptimizer>();
        logger_ = other.logger_;
    }
    return *this;
}

// Moves hand over the existing optimizer.
PLDATransform::PLDATransform(PLDATransform&&) noexcept = default;
PLDATransform& PLDATransform::operator=(PLDATransform&&) noexcept = default;
PLDATransform::~PLDATransform() = default;

// Empty input returns an empty matrix without touching the model, and a wrong column count throws
// invalidConfiguration. Rows are then cut into maxBatchSize slices, with the last slice holding
// the remainder.
Matrix<double> PLDATransform::transform(MatrixView<const float> embeddings, std::stop_token stopToken) const {
    if (embeddings.empty()) return {};
    if (embeddings.columns() != static_cast<std::size_t>(embeddingDimension))
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embeddings, got " +
                                                            std::to_string(embeddings.columns()));
    // Runs on every call, not only the first.
    warmUp();
    Matrix<double> rows(embeddings.rows(), rhoDimension);
    for (std::size_t start = 0; start < embeddings.rows(); start += maxBatchSize) {
        // Checked before each slice, so a stop waits for a running prediction.
        if (stopToken.stop_requested()) throw platform::CancellationError();
        const std::size_t count = std::min<std::size_t>(maxBatchSize, embeddings.rows() - start);
        projectSlice(embeddings.rowRange(start, count), rows.view().rowRange(start, count));
    }
    return rows;
}

// Wraps the single vector as a one-row view and returns that row.
std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, std::stop_token stopToken) const {
    if (embedding.size() != static_cast<std::size_t>(embeddingDimension))
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    const auto rows = transform(MatrixView<const float>(embedding.data(), 1, embedding.size()), stopToken);
    if (rows.empty()) return {};
    return std::vector<double>(rows[0].begin(), rows[0].end());
}

void PLDATransform::warmUp() const {
    // Failures are logged and swallowed; real slices report their own errors.
    try {
        auto buffer =
            memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                              {1, embeddingDimension}, MLMultiArrayDataType::float32);
        std::memset(buffer->dataPointer(), 0, buffer->storageByteCount());
        const ZeroCopyDiarizerFeatureProvider input({{inputName, buffer}});
        (void)pldaRhoModel_->prediction(input);
    } catch (const std::exception& error) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
}

void PLDATransform::projectSlice(MatrixView<const float> embeddings, MatrixView<double> out) const {
    const std::size_t count = embeddings.rows();
    if (count == 0) return;
    // Guards direct callers, since transform never passes more than maxBatchSize rows.
    if (count > static_cast<std::size_t>(maxBatchSize))
        throw OfflineDiarizationError::invalidBatchSize(
            "PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " + std::to_string(count));
    const auto n = static_cast<std::int64_t>(count);
    // Unlike warmup's pooled buffer, a new aligned array is created for each slice.
    auto input = memoryOptimizer_->createAlignedArray({n, embeddingDimension}, MLMultiArrayDataType::float32);
    // Rows are placed by the array's own stride, not by embeddingDimension.
    const std::int64_t rowStride = input->strides()[0];
    for (std::size_t row = 0; row < count; ++row) {
        std::memcpy(input->data<float>() + static_cast<std::int64_t>(row) * rowStride, embeddings[row].data(),
                    embeddingDimension * sizeof(float));
    }
    const ZeroCopyDiarizerFeatureProvider provider({{inputName, input}});
    const auto result = pldaRhoModel_->prediction(provider);
    const auto value = result->featureValue(outputName);
    if (!value || value->multiArrayValue() == nullptr)
        throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    const MLMultiArray& output = *value->multiArrayValue();
    // Read n x 128 values from the front; an output too small for that is a
    // broken model, never a read past its end.
    const std::int64_t needed = n * rhoDimension;
    if (output.count() < needed)
        throw OfflineDiarizationError::processingFailed("PldaRho rho output holds " + std::to_string(output.count()) +
                                                        " values, expected " + std::to_string(needed));
    // The whole output is converted to float, and its first count×rhoDimension values are copied
    // row-major into out, widening to double.
    std::vector<float> values(static_cast<std::size_t>(output.count()));
    output.copyToFloat32(values.data());
    std::copy_n(values.data(), count * rhoDimension, out.data());
}

// Returns 0 for vectors of the wrong length, different lengths or zero norm. Otherwise it returns
// the cosine in [−1, 1]; for a = (1, 0, …) and b = (2, 0, …), dot is 2 and the norms are 1 and 2,
// giving 1.0.
double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != static_cast<std::size_t>(rhoDimension) || a.size() != b.size()) return 0.0;
    double dot = 0.0, normA = 0.0, normB = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        normA += a[i] * a[i];
        normB += b[i] * b[i];
    }
    const double denominator = std::sqrt(normA) * std::sqrt(normB);
    return denominator > 0.0 ? dot / denominator : 0.0;
}

}  // namespace sonvex
